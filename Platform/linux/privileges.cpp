/*
 * Takes an effective user ID of 0 as administrator rights.
 */
#include "Platform/privileges.h"

#include <unistd.h>

namespace vantorix::platform {

bool IsAdministrator() noexcept { return ::geteuid() == 0; }

}  // namespace vantorix::platform
