/*
 * Reads disk health records through a table of library entry points that may be absent.
 * Construction runs Initialize, which loads the table, creates the SMART object and lets it
 * settle. A read then goes from drive letter to disk index, refreshes that index and collects its
 * properties into a SmartInfo. library_, smart_handle_ and initialized_ carry the state between
 * calls, and Release clears them together. While the reader is unusable, ReadDisk returns an empty
 * record.
 */
#include "Core/hardware-monitoring/cdi_smart_reader.h"

#include <cctype>
#include <thread>

#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

constexpr std::uint32_t kFirstInitFlags = 0x01FBFF81;
constexpr std::uint32_t kAllFlags = 0xFFFFFFFF;

// libcdi property codes used here.
constexpr int kStringSerial = 0, kStringFirmware = 1, kStringModel = 2, kStringDriveLetters = 3, kStringInterface = 6;
constexpr int kIntStatus = 1, kIntPowerOnHours = 5, kIntTemperature = 6, kIntLifeLeft = 13;
constexpr int kBoolNvme = 1;
constexpr int kDwordPowerCycles = 5;

}  // namespace

CdiSmartReader::CdiSmartReader()
    : CdiSmartReader(platform::LoadCdiLibrary, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

CdiSmartReader::CdiSmartReader(Loader loader, Sleeper sleeper)
    : loader_(std::move(loader)), sleeper_(std::move(sleeper)) {
  Initialize();
}

CdiSmartReader::~CdiSmartReader() { Release(); }

bool CdiSmartReader::Load() {
  // No privilege is raised on this platform: the library, when a platform has
  // one, reads what the process may read.
  library_ = loader_ ? loader_() : nullptr;
  if (!library_) return false;
  const platform::CdiLibrary& l = *library_;
  // These six entry points are the minimum for loading. update_smart and get_version are tested
  // before use, and FillSmartInfo returns an empty record when get_bool, get_dword or free_string
  // is missing.
  if (!l.create_smart || !l.destroy_smart || !l.init_smart || !l.get_disk_count || !l.get_string || !l.get_int) {
    library_.reset();
    return false;
  }
  return true;
}

bool CdiSmartReader::Initialize() {
  if (!Load()) return false;
  platform::CdiLibrary& l = *library_;
  smart_handle_ = l.create_smart();
  if (smart_handle_ == nullptr) return false;
  try {
    l.init_smart(smart_handle_, kFirstInitFlags);
  } catch (...) {
    // The handle stays set here so that Release can still destroy the object.
    return false;
  }
  // With update_smart present the waits add up to 500 + 1000 + 4 * 100 = 1900 ms, otherwise to
  // 1500 ms. They go through sleeper_, so a caller-supplied one decides how long they really take.
  sleeper_(std::chrono::milliseconds(500));
  if (l.get_version) l.get_version();
  // The library settles only after a probe of the first indices and a fresh
  // SMART object initialised with every flag.
  try {
    // A throw during this probe is swallowed, because the object is replaced right afterwards
    // anyway.
    if (l.update_smart) {
      for (int i = 0; i < 10; ++i) l.update_smart(smart_handle_, i);
    }
  } catch (...) {
  }
  l.destroy_smart(smart_handle_);
  smart_handle_ = l.create_smart();
  if (smart_handle_ != nullptr) {
    try {
      l.init_smart(smart_handle_, kAllFlags);
      sleeper_(std::chrono::milliseconds(1000));
      if (l.update_smart) {
        for (int i = 0; i < 4; ++i) {
          l.update_smart(smart_handle_, i);
          sleeper_(std::chrono::milliseconds(100));
        }
        l.update_smart(smart_handle_, 0);
      }
    } catch (...) {
    }
  }
  // This is reached even when the second object is null or its setup threw, so true does not
  // promise readable disks. IsUsable therefore tests the handle as well.
  initialized_ = true;
  return true;
}

bool CdiSmartReader::IsUsable() const {
  return initialized_ && library_ && smart_handle_ != nullptr && library_->get_disk_count != nullptr;
}

int CdiSmartReader::GetDiskCount() const { return IsUsable() ? library_->get_disk_count(smart_handle_) : 0; }

SmartInfo CdiSmartReader::ReadDisk(int index) const {
  if (!IsUsable() || index < 0 || index >= GetDiskCount()) return {};
  // The refresh has to come before the property reads. Without update_smart the disk is read as it
  // stands.
  if (library_->update_smart) library_->update_smart(smart_handle_, index);
  return FillSmartInfo(index);
}

// Copies the text into a UTF-8 string before handing the library's buffer back through
// free_string; the pointer must not be used after that. A null text becomes an empty string.
std::string CdiSmartReader::TakeString(int index, int code) const {
  const char16_t* text = library_->get_string(smart_handle_, index, code);
  if (text == nullptr) return {};
  std::string converted = platform::WideToUtf8(std::u16string_view(text));
  if (library_->free_string) library_->free_string(text);
  return converted;
}

// Neither refreshes the disk nor checks the index and handle; ReadDisk does so before calling it.
SmartInfo CdiSmartReader::FillSmartInfo(int index) const {
  SmartInfo info;
  if (!library_ || !library_->get_string || !library_->get_int || !library_->get_bool || !library_->get_dword ||
      !library_->free_string) {
    return info;
  }
  const platform::CdiLibrary& l = *library_;
  info.model = TakeString(index, kStringModel);
  info.serial_number = TakeString(index, kStringSerial);
  info.firmware_version = TakeString(index, kStringFirmware);
  const std::string bus = TakeString(index, kStringInterface);
  for (const char* marker : {"NVMe", "NVME", "nvme", "NVM Express"}) {
    if (bus.find(marker) != std::string::npos) info.is_nvme = true;
  }
  if (l.get_bool(smart_handle_, index, kBoolNvme) != 0) info.is_nvme = true;
  // Status 1 is a known pass, 2 and 3 are a known verdict without a pass, and other values leave
  // verdict_known unset.
  const int status = l.get_int(smart_handle_, index, kIntStatus);
  if (status == 1) {
    info.smart_available = info.smart_passed = info.verdict_known = true;
  } else if (status == 2 || status == 3) {
    info.smart_available = info.verdict_known = true;
  }
  const int temperature = l.get_int(smart_handle_, index, kIntTemperature);
  if (temperature >= 1 && temperature <= 99) info.temperature = temperature;
  const int hours = l.get_int(smart_handle_, index, kIntPowerOnHours);
  if (hours > 0) info.power_on_hours = static_cast<std::uint32_t>(hours);
  const std::uint32_t cycles = l.get_dword(smart_handle_, index, kDwordPowerCycles);
  if (cycles != 0) info.power_cycles = cycles;
  if (info.is_nvme) {
    const int life_left = l.get_int(smart_handle_, index, kIntLifeLeft);
    // Remaining life is turned into used life: 97 left gives 3 used.
    if (life_left > 0) info.percentage_used = static_cast<std::uint8_t>(100 - life_left);
  }
  if (!info.model.empty() || info.is_nvme) info.smart_available = true;
  return info;
}

// Looks for the upper-cased first character in each disk's drive-letter text, so "c:" searches for
// "C". The lowest matching index wins, and -1 means no match.
int CdiSmartReader::FindDiskIndexForDrive(const std::string& drive) const {
  if (!initialized_ || smart_handle_ == nullptr || !library_ || !library_->get_string || !library_->free_string ||
      !library_->get_disk_count) {
    return -1;
  }
  const std::string key = drive.empty()
                              ? std::string()
                              : std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0]))));
  const int count = library_->get_disk_count(smart_handle_);
  for (int i = 0; i < count; ++i) {
    const char16_t* text = library_->get_string(smart_handle_, i, kStringDriveLetters);
    if (text == nullptr) continue;
    const std::string letters = platform::WideToUtf8(std::u16string_view(text));
    library_->free_string(text);
    if (letters.find(key) != std::string::npos) return i;
  }
  return -1;
}

SmartInfo CdiSmartReader::ReadDiskForDrive(const std::string& drive) const {
  int index = FindDiskIndexForDrive(drive);
  if (index >= 0) return ReadDisk(index);
  // The fallback runs only when no disk is counted. It refreshes index 0, retries the letter and
  // then settles for the first NVMe disk, which need not carry that letter.
  if (GetDiskCount() == 0 && library_ && library_->update_smart && smart_handle_ != nullptr) {
    try {
      library_->update_smart(smart_handle_, 0);
    } catch (...) {
    }
    const int count = GetDiskCount();
    if (count > 0) {
      index = FindDiskIndexForDrive(drive);
      if (index >= 0) return ReadDisk(index);
      for (int i = 0; i < count; ++i) {
        SmartInfo info = ReadDisk(i);
        if (info.is_nvme) return info;
      }
    }
  }
  return {};
}

// The object must be destroyed before library_ is reset, since destroy_smart is reached through
// it. A second call finds a null handle and does nothing more.
void CdiSmartReader::Release() {
  if (library_ && smart_handle_ != nullptr && library_->destroy_smart) library_->destroy_smart(smart_handle_);
  smart_handle_ = nullptr;
  library_.reset();
  initialized_ = false;
}

}  // namespace vantorix::hardware
