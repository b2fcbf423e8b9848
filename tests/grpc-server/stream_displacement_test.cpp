// Which telemetry stream gives its place to a newcomer at the stream limit:
// the oldest of the account holding the most, when the newcomer's account
// holds fewer.

#include "Bridge/browser/grpc-server/stream_displacement.h"

#include <gtest/gtest.h>

namespace vantorix::service {
namespace {

// A newcomer is served only if its account holds strictly fewer streams than the largest holder.
// Its own new stream is not counted, as it is not in the list.
TEST(StreamDisplacement, TheOldestStreamOfTheAccountHoldingTheMostGivesWay) {
  constexpr std::uint64_t kRoot = 0;
  constexpr std::uint64_t kUser = 1000;
  constexpr std::uint64_t kNobodyUid = 65534;
  constexpr std::uint64_t kUnknown = kUnknownStreamAccount;
  const struct {
    const char* name;
    std::vector<std::uint64_t> accounts;  // oldest first
    std::uint64_t newcomer;
    // An index into accounts, so 0 is the oldest stream; no value means the newcomer is refused.
    std::optional<std::size_t> displaced;
  } kCases[] = {
      {"one account holds every place: another's newcomer takes its oldest",
       {kNobodyUid, kNobodyUid, kNobodyUid, kNobodyUid},
       kRoot,
       0},
      {"the holder itself is refused", {kNobodyUid, kNobodyUid, kNobodyUid}, kNobodyUid, std::nullopt},
      {"the oldest of the account holding the most, not the oldest stream",
       {kRoot, kUser, kNobodyUid, kNobodyUid, kUser, kNobodyUid},
       kRoot,
       2},
      {"a newcomer holding fewer than the most, though not none",
       {kNobodyUid, kRoot, kNobodyUid, kNobodyUid},
       kRoot,
       0},
      {"equal shares: the newcomer holds as many as the most and is refused",
       {kNobodyUid, kRoot, kNobodyUid, kRoot},
       kRoot,
       std::nullopt},
      {"equal shares: a third account takes from the one whose oldest is oldest",
       {kRoot, kNobodyUid, kNobodyUid, kRoot},
       kUser,
       0},
      {"equal shares, the other order", {kNobodyUid, kRoot, kRoot, kNobodyUid}, kUser, 0},
      {"one stream more than the newcomer is enough", {kUser, kNobodyUid, kNobodyUid}, kUser, 1},
      {"peers that cannot be told count as one account", {kUnknown, kUnknown, kUnknown, kRoot}, kUnknown, std::nullopt},
      {"and give way like any other", {kRoot, kUnknown, kUnknown, kUnknown}, kNobodyUid, 1},
      {"no stream holds a place", {}, kRoot, std::nullopt},
  };
  for (const auto& c : kCases) {
    // In the six-stream case the accounts hold 3, 2 and 1, so the stream at index 2 goes, the
    // first of the largest holder, although older ones stand before it. With two accounts at 2
    // each and a newcomer holding none, the tie falls to the account found at index 0. With one
    // stream against two, the newcomer displaces index 1.
    EXPECT_EQ(StreamToDisplace(c.accounts, c.newcomer), c.displaced) << c.name;
  }
}

}  // namespace
}  // namespace vantorix::service
