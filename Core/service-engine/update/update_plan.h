#pragma once
// The update plan (the manifest's components newer than the installed ones)
// and the outcome of a run, as UpdateManager builds and applies them. Plain
// values; copy freely.

#include <filesystem>
#include <string>
#include <vector>

#include "proto/update_manifest.pb.h"

namespace Vantorix {

struct PlannedComponent {
  vantorix::update::Component component;
  std::string installed_version;  // empty when none is recorded
  std::filesystem::path source;   // the component's package_url
  std::filesystem::path local_package;
};

struct UpdatePlan {
  vantorix::update::Manifest manifest;
  std::vector<PlannedComponent> components;  // the newer ones, in manifest order

  bool HasComponents() const { return !components.empty(); }
};

// The outcome of an update run or of its hand-off to the updater program.
struct UpdateResult {
  bool success = false;
  std::string message;
  std::vector<PlannedComponent> components;
};

}  // namespace Vantorix
