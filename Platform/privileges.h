#pragma once
// Whether this process runs with administrator rights (on Linux: effective
// user root), the stand-in for membership of the built-in Administrators group.

namespace vantorix::platform {

bool IsAdministrator() noexcept;

}  // namespace vantorix::platform
