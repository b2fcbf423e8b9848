// The rule of the event-stream slots: free places for anyone; when all are
// held, a newcomer whose account holds fewer than the account holding the
// most takes that account's oldest place, and a newcomer of the account
// holding the most is refused.

#include "Bridge/browser/http-server/stream_slots.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorix::service {
namespace {

constexpr StreamSlots::Account kUser = 1000;
constexpr StreamSlots::Account kNobody = 65534;
constexpr StreamSlots::Account kOther = 1001;
constexpr StreamSlots::Account kUnknown = StreamSlots::kUnknownAccount;

TEST(StreamSlots, OneAccountNeverShutsAnotherOut) {
  StreamSlots slots(4);
  std::vector<std::string> closed;
  auto hold = [&](StreamSlots::Account account, const std::string& name) {
    std::optional<StreamSlots::Grant> grant = slots.Reserve(account);
    if (!grant) return false;
    if (grant->close_taken) grant->close_taken();
    EXPECT_TRUE(slots.Attach(grant->id, [&closed, name] { closed.push_back(name); }));
    return true;
  };
  // One account fills every place: its own newcomer is refused.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(hold(kNobody, "nobody" + std::to_string(i)));
  EXPECT_FALSE(hold(kNobody, "nobody4"));
  EXPECT_TRUE(closed.empty());
  // Another account's newcomer takes the oldest place of the one holding the most.
  EXPECT_TRUE(hold(kUser, "user0"));
  EXPECT_EQ(closed, (std::vector<std::string>{"nobody0"}));
  EXPECT_FALSE(hold(kNobody, "nobody5")) << "nobody still holds the most";
  EXPECT_TRUE(hold(kUser, "user1"));
  EXPECT_EQ(closed, (std::vector<std::string>{"nobody0", "nobody1"}));
  // Two each: neither may take from the other now.
  EXPECT_FALSE(hold(kUser, "user2"));
  EXPECT_FALSE(hold(kNobody, "nobody6"));
  // A third account takes from the two holding the most: the oldest of theirs.
  EXPECT_TRUE(hold(kOther, "other0"));
  EXPECT_EQ(closed.back(), "nobody2");
  EXPECT_EQ(slots.Held(), 4u);
  EXPECT_EQ(slots.HeldBy(kNobody), 1u);
  EXPECT_EQ(slots.HeldBy(kUser), 2u);
  EXPECT_EQ(slots.HeldBy(kOther), 1u);
  // The user now holds the most; its next newcomer is refused, nobody's is not.
  EXPECT_FALSE(hold(kUser, "user3"));
  EXPECT_TRUE(hold(kNobody, "nobody7"));
  EXPECT_EQ(closed.back(), "user0");
}

TEST(StreamSlots, ReleasedPlacesAreFreeAndATakenPlaceCannotBeAttachedOrReleasedTwice) {
  StreamSlots slots(2);
  std::optional<StreamSlots::Grant> first = slots.Reserve(kNobody);
  std::optional<StreamSlots::Grant> second = slots.Reserve(kNobody);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->close_taken);
  // Taken before its holder attached: no close to call; the holder learns at
  // its attach that the place is gone.
  std::optional<StreamSlots::Grant> user = slots.Reserve(kUser);
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->close_taken);
  EXPECT_FALSE(slots.Attach(first->id, [] {}));
  EXPECT_TRUE(slots.Attach(second->id, [] {}));
  // The taken place's late release frees nothing of the newcomer's.
  slots.Release(first->id);
  EXPECT_EQ(slots.Held(), 2u);
  slots.Release(second->id);
  EXPECT_EQ(slots.Held(), 1u);
  EXPECT_TRUE(slots.Reserve(kNobody));
  EXPECT_EQ(slots.Held(), 2u);
}

TEST(StreamSlots, RefusalsByCapacityAndAccount) {
  const struct {
    const char* name;
    std::size_t capacity;
    std::vector<StreamSlots::Account> held;  // in order of taking
    StreamSlots::Account newcomer;
    bool granted;
    std::size_t taken;  // index into held of the place taken; held.size() for none
  } kCases[] = {
      {"a free place", 3, {kNobody, kNobody}, kNobody, true, 2},
      {"no places at all", 0, {}, kUser, false, 0},
      {"one user's many tabs share every place", 3, {kUser, kUser, kUser}, kUser, false, 3},
      {"the only holder gives way to another", 1, {kNobody}, kUser, true, 0},
      {"the oldest of the account holding the most", 3, {kUser, kNobody, kNobody}, kUser, true, 1},
      {"equal holders: refused", 2, {kUser, kNobody}, kUser, false, 2},
      {"equal holders: a third takes the oldest of theirs", 2, {kUser, kNobody}, kOther, true, 0},
      {"clients nobody can name count as one account", 3, {kUnknown, kUnknown, kUser}, kUnknown, false, 3},
      {"and give way like one", 3, {kUnknown, kUnknown, kUser}, kNobody, true, 0},
  };
  for (const auto& c : kCases) {
    StreamSlots slots(c.capacity);
    std::vector<int> closed;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      std::optional<StreamSlots::Grant> grant = slots.Reserve(c.held[i]);
      ASSERT_TRUE(grant) << c.name;
      const int index = static_cast<int>(i);
      ASSERT_TRUE(slots.Attach(grant->id, [&closed, index] { closed.push_back(index); })) << c.name;
    }
    std::optional<StreamSlots::Grant> grant = slots.Reserve(c.newcomer);
    EXPECT_EQ(grant.has_value(), c.granted) << c.name;
    if (grant && grant->close_taken) grant->close_taken();
    if (c.taken < c.held.size()) {
      EXPECT_EQ(closed, std::vector<int>{static_cast<int>(c.taken)}) << c.name;
    } else {
      EXPECT_TRUE(closed.empty()) << c.name;
    }
    EXPECT_LE(slots.Held(), c.capacity) << c.name;
  }
}

}  // namespace
}  // namespace vantorix::service
