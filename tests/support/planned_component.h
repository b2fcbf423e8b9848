#pragma once
// A plan entry for a package of the given bytes: the component's name,
// version, package file, digest and size, and how it installs.

#include <string>
#include <vector>

#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "support/raw_sha256.h"

namespace vantorix::testing {

inline Vantorix::PlannedComponent PlannedPackage(update::ComponentName name, const std::string& version,
                                                 const std::string& file, const std::string& bytes,
                                                 const std::string& type, const std::string& target,
                                                 const std::vector<std::string>& stop = {},
                                                 const std::vector<std::string>& start = {}) {
  Vantorix::PlannedComponent planned;
  update::Component& c = planned.component;
  c.set_name(name);
  c.set_version(version);
  c.set_package_url(file);
  c.set_sha256(RawSha256(bytes));
  c.set_size(bytes.size());
  c.mutable_install()->set_type(type);
  c.mutable_install()->set_target(target);
  for (const std::string& s : stop) c.mutable_install()->add_stop_services(s);
  for (const std::string& s : start) c.mutable_install()->add_start_services(s);
  return planned;
}

}  // namespace vantorix::testing
