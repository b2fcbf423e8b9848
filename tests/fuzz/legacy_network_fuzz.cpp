// The earlier network's weights file (20-20-5), and its migration once read.
#include <cstring>

#include "Core/che_v3/neural_migration.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/model_overlay.h"

namespace {

// Three 8-byte sizes, then 400 + 100 + 20 + 5 = 525 doubles: 24 + 4200 = 4224 bytes in the host's
// byte order. The type given to put sets the width written, so the explicit std::uint64_t matters.
std::string ValidFile() {
  std::string file;
  const auto put = [&file](const auto value) {
    char bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    file.append(bytes, sizeof(value));
  };
  put(std::uint64_t{20});
  put(std::uint64_t{20});
  put(std::uint64_t{5});
  for (int i = 0; i < 20 * 20 + 20 * 5 + 20 + 5; ++i) put(0.25);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string valid = ValidFile();
  const std::string file = vantorix::fuzz::ModelFileInput(vantorix::fuzz::AsText(data, size), valid);
  // The sizes match the valid file's header; migration runs just for a network that loaded.
  Vantorix::CHE::NeuralNetwork network(20, 20, 5);
  if (network.LoadFromBytes(file)) (void)Vantorix::CHE::NeuralMigration::MigrateFromV2(network);
  return 0;
}
