// The update manager's progress listeners, mutes and plan caches.

#include "Core/service-engine/update/update_manager.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Core/service-engine/update/update_plan.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace update = vantorix::update;
using vantorix::testing::WaitUntil;

// Runs an UpdateManager inside the test process and watches it through its listeners, which record
// the events they get. Each test builds its own manager, so listener ids start at 1 again and no
// mute carries over. The progress tests publish events directly and read the recorded values as
// soon as the publishing call returns, since the listeners have run by then. The plan test writes
// versions to the registry first, then hands manifests to BuildPlanFrom and checks the returned
// plan, the cached plan and the event sent for each outcome.
UpdateEvent Event(const char* message) {
  UpdateEvent event;
  event.stage = UpdateStage::checking;
  event.message = message;
  return event;
}

TEST(UpdateManagerProgress, IdsCountUpAndAThrowingListenerDoesNotStopTheOthers) {
  UpdateManager manager;
  manager.PublishProgress(Event("nobody listens"));
  std::vector<std::string> seen;
  EXPECT_EQ(manager.AddProgressListener([](const UpdateEvent&) { throw std::runtime_error("listener broke"); }), 1u);
  EXPECT_EQ(manager.AddProgressListener([&seen](const UpdateEvent& e) { seen.push_back(e.message); }), 2u);
  manager.RemoveProgressListener(1);
  manager.RemoveProgressListener(99);  // not registered: nothing happens
  // Id 1 was freed above but is not handed out again, so a late removal by an old id cannot hit a
  // newer listener. This listener throws an int, which a handler for std::exception alone would
  // let through.
  EXPECT_EQ(manager.AddProgressListener([](const UpdateEvent&) { throw 7; }), 3u);
  manager.AddProgressListener([&seen](const UpdateEvent& e) { seen.push_back("4:" + e.message); });
  manager.PublishProgress(Event("a"));
  // Listeners run in the order they were added, and the event published before any was registered
  // is not replayed.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "4:a"}));
}

TEST(UpdateManagerProgress, TheShutdownMuteStaysWhenAStopPhaseEnds) {
  UpdateManager manager;
  int calls = 0;
  manager.AddProgressListener([&calls](const UpdateEvent&) { ++calls; });
  manager.RaiseStopPhaseMute();
  manager.PublishProgress(Event("muted by the stop phase"));
  manager.LowerStopPhaseMute();
  manager.PublishProgress(Event("heard"));
  EXPECT_EQ(calls, 1);
  manager.MuteForShutdown();
  // The two mutes are kept apart: raising and lowering the stop phase mute after the shutdown mute
  // must leave the manager muted, so calls stays at 1.
  manager.RaiseStopPhaseMute();
  manager.LowerStopPhaseMute();  // a stop phase ending lowers only its own mute
  manager.PublishProgress(Event("never heard"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(manager.Muted());
}

TEST(UpdateManagerProgress, RemovingAListenerWaitsForItsCallInFlight) {
  UpdateManager manager;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> removed{false};
  const auto id = manager.AddProgressListener([&](const UpdateEvent&) {
    entered = true;
    while (!release) std::this_thread::yield();
    EXPECT_FALSE(removed.load());  // its removal has not returned while it runs
  });
  std::thread publisher([&] { manager.PublishProgress(Event("slow")); });
  // The removal may start only once the listener is inside its call. Otherwise it could win the
  // race, and the listener would never run.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, std::chrono::seconds(60)));
  std::thread remover([&] {
    manager.RemoveProgressListener(id);
    removed = true;
  });
  release = true;
  publisher.join();
  remover.join();
  EXPECT_TRUE(removed);

  // A listener may remove itself from inside its call.
  std::uint64_t self = 0;
  int calls = 0;
  // The listener captures self by reference because its id is known only when AddProgressListener
  // returns. Nothing is published before that assignment.
  self = manager.AddProgressListener([&](const UpdateEvent&) {
    ++calls;
    // Here the removal cannot wait for the call in flight, because that call is its own and the
    // wait would never end.
    manager.RemoveProgressListener(self);
  });
  manager.PublishProgress(Event("once"));
  manager.PublishProgress(Event("twice"));
  EXPECT_EQ(calls, 1);
}

TEST(UpdateManagerProgress, DownloadRecords) {
  UpdateManager manager;
  std::vector<UpdateEvent> events;
  manager.AddProgressListener([&events](const UpdateEvent& e) { events.push_back(e); });
  // 1572864 / 1048576 is 1.5 and 10485760 / 1048576 is 10.0, which gives the text; 1.5 / 10 gives
  // the progress of 0.15.
  manager.PublishDownloadProgress("UI", 1572864, 10485760);
  // With a total of 0 there is no fraction to compute, so the text carries no sizes and the
  // progress stays 0.0.
  manager.PublishDownloadProgress("UI", 10, 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Downloading (1.5/10.0 MB) (UI)");
  EXPECT_DOUBLE_EQ(events[0].progress, 0.15);
  EXPECT_EQ(events[0].componentId, "UI");
  EXPECT_EQ(events[0].stage, UpdateStage::downloading);
  EXPECT_EQ(events[1].message, "Downloading... (UI)");
  EXPECT_EQ(events[1].progress, 0.0);
  EXPECT_TRUE(StartsWithIgnoreCase("ABCdef", "abc"));
  EXPECT_FALSE(StartsWithIgnoreCase("ab", "abc"));
  EXPECT_FALSE(StartsWithIgnoreCase("ab", nullptr));
}

update::Component Component(update::ComponentName name, const std::string& version) {
  update::Component c;
  c.set_name(name);
  c.set_version(version);
  // The version is part of the address, so a plan entry's source shows which component it was
  // taken from.
  c.set_package_url("https://feed.example/" + version + "/package.zip");
  return c;
}

TEST(UpdateManagerPlan, ComponentsNewerThanTheRegistryAreAndFailuresKeepTheCaches) {
  UpdateManager manager;
  std::vector<UpdateEvent> events;
  manager.AddProgressListener([&events](const UpdateEvent& e) { events.push_back(e); });
  EXPECT_TRUE(manager.GetInstalledVersions().versions.empty());
  ASSERT_TRUE(WriteInstalledVersions({{update::SERVICE, "1.2.3"}, {update::UI, "2.0.0"}}));

  update::Manifest manifest;
  manifest.set_channel("stable");
  *manifest.add_components() = Component(update::SERVICE, "1.2.10");
  *manifest.add_components() = Component(update::UI, "2.0.0");
  *manifest.add_components() = Component(update::COMPONENT_NAME_UNSPECIFIED, "9.9.9");
  *manifest.add_components() = Component(update::LHM, "0.0.1");  // nothing recorded
  const auto plan = manager.BuildPlanFrom(manifest);
  ASSERT_TRUE(plan.has_value());
  // SERVICE is planned because 10 is greater than 3 as a number, although "1.2.10" sorts before
  // "1.2.3" as text. UI is equal and drops out, the unnamed component drops out despite its 9.9.9,
  // and LHM counts as newer because nothing is recorded for it.
  ASSERT_EQ(plan->components.size(), 2u);
  EXPECT_EQ(plan->components[0].component.name(), update::SERVICE);
  EXPECT_EQ(plan->components[0].installed_version, "1.2.3");
  EXPECT_EQ(plan->components[0].source, "https://feed.example/1.2.10/package.zip");
  EXPECT_EQ(plan->components[1].component.name(), update::LHM);
  // The plan keeps the whole manifest, including the two components it does not update.
  EXPECT_EQ(plan->manifest.components_size(), 4);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Updates available");
  EXPECT_FALSE(events[0].terminal);
  EXPECT_EQ(manager.GetInstalledVersions().versions.at(update::UI), "2.0.0");

  EXPECT_FALSE(manager.BuildPlanFrom(std::nullopt).has_value());
  EXPECT_EQ(events.back().message, "Failed to load update manifest");
  EXPECT_EQ(events.back().stage, UpdateStage::failed);
  EXPECT_TRUE(events.back().terminal);
  EXPECT_EQ(manager.GetCurrentPlan().components.size(), 2u);  // the previous plan stays

  // An empty manifest is a valid answer, unlike the missing one above: it replaces the cached plan
  // with one that has no components.
  const auto none = manager.BuildPlanFrom(update::Manifest{});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->HasComponents());
  EXPECT_EQ(events.back().message, "No updates available");
  EXPECT_TRUE(events.back().terminal);
  EXPECT_FALSE(manager.GetCurrentPlan().HasComponents());
}

}  // namespace
}  // namespace Vantorix
