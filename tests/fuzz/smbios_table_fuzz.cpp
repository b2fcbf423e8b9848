// The SMBIOS structure table (sys/firmware/dmi/tables/DMI), with every read
// the board and processor classes make of a structure.
#include "Platform/smbios.h"
#include "Platform/wmi_classes.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table = vantorix::fuzz::AsText(data, size);
  for (const auto& structure : vantorix::platform::ParseSmbiosTable(table)) {
    for (std::size_t offset = 0; offset <= structure.formatted.size() + 4; ++offset) {
      (void)structure.Byte(offset);
      (void)structure.Word(offset);
      (void)structure.Dword(offset);
      (void)structure.StringAt(offset);
    }
  }
  (void)vantorix::platform::ParseSmbiosSocketDesignations(table);
  return 0;
}
