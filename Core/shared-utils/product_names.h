#pragma once
// The product's names as the system registers and shows them: the event-log
// source and data folder, the services, the registry keys. One place, so the
// service manager, the updater, the logger and the HTTP routes name the same
// things.

namespace Vantorix {

// The product: the event-log source, the data folder, the system-log tag.
inline constexpr const char* kProductName = "Vantorix";

// The service itself: its service name (also the logger's application name
// and the service the updater restarts), display name and description.
inline constexpr const char* kServiceName = "VantorixService";
inline constexpr const char* kServiceDisplayName = "Vantorix Service";
inline constexpr const char* kServiceDescription = "Vantorix background monitoring service";

// The sensor program: its service name, program file and socket name.
inline constexpr const char* kSensorServiceName = "VantorixLHMService";

// The product's registry keys (version, update time, components).
inline constexpr const char* kProductRegistryKey = "SOFTWARE\\Vantorix";
inline constexpr const char* kComponentsRegistryKey = "SOFTWARE\\Vantorix\\Components";

}  // namespace Vantorix
