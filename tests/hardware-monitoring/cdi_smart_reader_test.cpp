/*
 * Runs the SMART reader against a fake disk library made of plain functions, so the results do not
 * depend on real drives. The functions answer from one global disk, which a test fills before it
 * builds a reader. Reader() passes in a factory that wires them into the library table, and can
 * leave one out to imitate an incomplete library.
 */
#include "Core/hardware-monitoring/cdi_smart_reader.h"

#include <gtest/gtest.h>

namespace vantorix::hardware {
namespace {

// One disk of a stand-in library, set per case.
struct FakeDisk {
  std::u16string model, interface_name, letters;
  int status = 0, temperature = 0, life_left = 0, nvme_flag = 0;
};
FakeDisk disk;

void* Create() { return &disk; }
void Destroy(void*) {}
void Init(void*, std::uint32_t) {}
int Count(void*) { return 1; }
// The requested code is ignored, so the flag answers any boolean query.
int Bool(void*, int, int) { return disk.nvme_flag; }
int Int(void*, int, int code) {
  if (code == 1) return disk.status;
  if (code == 6) return disk.temperature;
  if (code == 13) return disk.life_left;
  return 0;
}
std::uint32_t Dword(void*, int, int) { return 0; }
const char16_t* String(void*, int, int code) {
  // The strings returned here stay owned by the global disk, so Free has nothing to release;
  // assigning a new disk may invalidate them.
  if (code == 2) return disk.model.empty() ? nullptr : disk.model.c_str();
  if (code == 3) return disk.letters.c_str();
  if (code == 6) return disk.interface_name.c_str();
  return nullptr;
}
void Free(const char16_t*) {}

std::unique_ptr<CdiSmartReader> Reader(bool with_dword = true) {
  return std::make_unique<CdiSmartReader>(
      [with_dword] {
        auto library = std::make_unique<platform::CdiLibrary>();
        library->create_smart = Create;
        library->destroy_smart = Destroy;
        library->init_smart = Init;
        library->get_disk_count = Count;
        library->get_bool = Bool;
        library->get_int = Int;
        if (with_dword) library->get_dword = Dword;
        library->get_string = String;
        library->free_string = Free;
        return library;
      },
      [](std::chrono::milliseconds) {});
}

TEST(CdiSmartReader, PropertiesOfOneDisk) {
  // Status 0 gives no verdict, and the disk then counts as available only with a model. A
  // temperature of 100 is reported as 0, while 40 is kept. Percentage used is 100 minus the life
  // left, 100 - 3 = 97, but a life left of 0 gives 0, not 100. Either the interface name or the
  // flag is enough for NVMe.
  struct Case {
    const char* label;
    FakeDisk disk;
    bool available, passed, verdict, nvme;
    double temperature;
    int percentage_used;
  } cases[] = {
      {"failed status with a model", {u"X", u"SATA", u"C", 2, 40, 0, 0}, true, false, true, false, 40, 0},
      {"no verdict, no model", {u"", u"SATA", u"C", 0, 0, 0, 0}, false, false, false, false, 0, 0},
      {"no verdict, a model", {u"X", u"SATA", u"C", 0, 0, 0, 0}, true, false, false, false, 0, 0},
      {"worn NVMe", {u"N", u"NVM Express", u"C", 1, 100, 3, 0}, true, true, true, true, 0, 97},
      {"NVMe by flag", {u"N", u"", u"C", 1, 0, 0, 1}, true, true, true, true, 0, 0},
  };
  for (const Case& c : cases) {
    disk = c.disk;
    const auto reader = Reader();
    ASSERT_TRUE(reader->IsUsable()) << c.label;
    const SmartInfo info = reader->ReadDisk(0);
    EXPECT_EQ(info.smart_available, c.available) << c.label;
    EXPECT_EQ(info.smart_passed, c.passed) << c.label;
    EXPECT_EQ(info.verdict_known, c.verdict) << c.label;
    EXPECT_EQ(info.is_nvme, c.nvme) << c.label;
    EXPECT_DOUBLE_EQ(info.temperature, c.temperature) << c.label;
    EXPECT_EQ(info.percentage_used, c.percentage_used) << c.label;
  }
}

TEST(CdiSmartReader, DriveLettersAndMissingEntryPoints) {
  disk = {u"X", u"SATA", u"CD", 1, 30, 0, 0};
  auto reader = Reader();
  // Case and the colon do not matter: "d:" finds the D in "CD".
  EXPECT_EQ(reader->FindDiskIndexForDrive("d:"), 0);
  EXPECT_EQ(reader->FindDiskIndexForDrive("E:"), -1);
  EXPECT_TRUE(reader->ReadDiskForDrive("E:").model.empty());  // disks exist: no rescan
  EXPECT_EQ(reader->ReadDisk(1).model, "");                   // out of range
  reader = Reader(/*with_dword=*/false);
  EXPECT_TRUE(reader->IsUsable());
  EXPECT_TRUE(reader->ReadDisk(0).model.empty());  // FillSmartInfo needs every reading entry point
}

}  // namespace
}  // namespace vantorix::hardware
