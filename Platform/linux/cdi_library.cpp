#include "Platform/cdi_library.h"

namespace vantorix::platform {

// libcdi is a Windows library; there is nothing to load here.
std::unique_ptr<CdiLibrary> LoadCdiLibrary() { return nullptr; }

}  // namespace vantorix::platform
