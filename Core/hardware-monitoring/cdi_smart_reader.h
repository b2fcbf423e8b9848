#pragma once
// CdiSmartReader: SMART readings through the optional libcdi disk-information
// library. The library is loaded at run time when present and never shipped;
// on Linux the platform reports it absent, so a reader is never usable there
// and every read gives an empty SmartInfo.
//
// A reader is used by one thread at a time; construction waits about 1.9 s
// when a library is present (the library's own settling), nothing otherwise.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Core/hardware-monitoring/smart_info.h"
#include "Platform/cdi_library.h"

namespace vantorix::hardware {

class CdiSmartReader {
 public:
  using Loader = std::function<std::unique_ptr<platform::CdiLibrary>()>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Initialises at once; the outcome shows in IsInitialized/IsUsable.
  CdiSmartReader();
  // Tests: a provider of the library's entry points and a sleep to use.
  CdiSmartReader(Loader loader, Sleeper sleeper);
  ~CdiSmartReader();
  CdiSmartReader(const CdiSmartReader&) = delete;
  CdiSmartReader& operator=(const CdiSmartReader&) = delete;

  bool Initialize();
  bool Load();
  int GetDiskCount() const;
  SmartInfo ReadDisk(int index) const;
  // drive: a drive text whose first character names the drive.
  SmartInfo ReadDiskForDrive(const std::string& drive) const;
  int FindDiskIndexForDrive(const std::string& drive) const;
  SmartInfo FillSmartInfo(int index) const;
  void Release();

  bool IsInitialized() const { return initialized_; }
  // Initialised, with a SMART object and a disk count entry point.
  bool IsUsable() const;

 private:
  std::string TakeString(int index, int code) const;

  Loader loader_;
  Sleeper sleeper_;
  std::unique_ptr<platform::CdiLibrary> library_;  // null when none
  void* smart_handle_ = nullptr;                   // the library's SMART object
  bool initialized_ = false;
};

}  // namespace vantorix::hardware
