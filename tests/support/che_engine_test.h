#pragma once
// An engine of the test's own on a manual clock over the test's real
// database (CheDbTest), for the suites that start from an initialised engine.

#include <memory>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "support/che_db_test.h"

namespace Vantorix::CHE::testing {

class CheEngineTest : public CheDbTest {
 protected:
  // A new engine on clock_, initialised over the test's database, with the
  // writes of its initialisation stored.
  std::unique_ptr<CHEEngine> Initialized() {
    auto engine = CHEEngine::CreateForTesting(clock_);
    EXPECT_TRUE(engine->Initialize(nullptr, db()));
    EXPECT_TRUE(queue()->WaitForDrain(10000));
    return engine;
  }

  ManualClock clock_;
};

}  // namespace Vantorix::CHE::testing
