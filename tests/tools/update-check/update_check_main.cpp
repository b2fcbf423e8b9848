// update-check: one update check of the real update manager, as the service
// runs it, for tests and by hand.
//
//   update-check [--feed-root URL]
//
// The feed roots are the service's: VANTORIX_FEED_ROOT from the environment,
// then URL as the settings' update feed root. Prints one line per planned
// component, "planned <label> <installed or -> -> <version>", then
// "outcome: <stage> <message>" for the check's progress record. Exit code 0
// when a plan was built (with or without components), 1 when none was, 2 on
// bad arguments.

#include <cstdio>
#include <string>

#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_plan.h"
#include "Core/shared-utils/config_manager.h"

int main(int argc, char** argv) {
  Vantorix::ServiceConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--feed-root" && i + 1 < argc) {
      config.update_feed_root = argv[++i];
    } else {
      std::fprintf(stderr, "usage: update-check [--feed-root URL]\n");
      return 2;
    }
  }
  Vantorix::ConfigManager::GetInstance().PublishForTesting(config);

  auto& manager = Vantorix::UpdateManager::GetInstance();
  std::string outcome = "outcome: none";
  manager.AddProgressListener([&outcome](const Vantorix::UpdateEvent& event) {
    outcome = std::string("outcome: ") + Vantorix::UpdateStageName(event.stage) + " " + event.message;
  });
  const auto plan = manager.RefreshPlan();
  if (plan) {
    for (const Vantorix::PlannedComponent& entry : plan->components) {
      std::printf("planned %s %s -> %s\n", Vantorix::ComponentLabel(entry.component).c_str(),
                  entry.installed_version.empty() ? "-" : entry.installed_version.c_str(),
                  entry.component.version().c_str());
    }
  }
  std::printf("%s\n", outcome.c_str());
  return plan ? 0 : 1;
}
