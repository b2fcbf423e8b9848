// Readers of the settings during rewrites and reloads; run under ThreadSanitizer too.

#include <thread>

#include <gtest/gtest.h>

#include "Core/shared-utils/config_manager.h"
#include "support/temp_folder.h"

namespace Vantorix {
namespace {

TEST(ConcurrentConfig, ReadersSeeWholeSnapshotsDuringReloads) {
  vantorix::testing::TempFolder dir;
  ConfigManager manager;
  manager.Initialize(dir.path());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // One snapshot serves the whole check. Asking again for each field could straddle a reload
        // and count a mix that no snapshot held.
        const auto config = manager.GetConfig();
        // Every write sets these three together; a snapshot never mixes them.
        const bool greek = config->LANGUAGE == "el";
        // "el" belongs with "ymd" and 99, and "en" with neither; "el" beside "dmy" would count as
        // torn.
        if ((config->DATE_FORMAT == "ymd") != greek || (config->CPU_TEMP_THRESHOLD == 99) != greek) ++torn;
        (void)manager.GetValue("LANGUAGE");
        (void)manager.GetInt("HTTP_PORT");
        ++reads;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const bool greek = i % 2 == 0;
    ASSERT_TRUE(manager.WriteCanonicalConfig({{"LANGUAGE", greek ? "el" : "en"},
                                              {"DATE_FORMAT", greek ? "ymd" : "dmy"},
                                              {"CPU_TEMP_THRESHOLD", greek ? "99" : "80"}}));
    // The write changes the file; this reads it back in while the readers run.
    ASSERT_TRUE(manager.Reload());
  }
  // The readers loop until they see this, so it must come before the joins.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  // Without any reads, a torn count of zero would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // The last round is i = 39, an odd one, which writes "en".
  EXPECT_EQ(manager.GetConfig()->LANGUAGE, "en");
}

}  // namespace
}  // namespace Vantorix
