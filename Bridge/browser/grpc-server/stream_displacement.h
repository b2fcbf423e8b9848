#pragma once
// Which telemetry stream gives its place to a newcomer when the service's
// stream limit is reached: the oldest stream of the account holding the
// most, provided the newcomer's account holds fewer. One account can thus
// hold every place only while no other account asks; a fresh stream of
// another account is always served, and each account's share tends to an
// equal one. Among accounts holding equally many, the one whose oldest
// stream is oldest gives way. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantorix::service {

// The account key of a peer whose account could not be told: all such
// peers count as one account.
inline constexpr std::uint64_t kUnknownStreamAccount = ~std::uint64_t{0};

// accounts: the account of each stream that holds a place, oldest first.
// The index of the stream to end for a newcomer of account newcomer, or
// none when the newcomer is to be refused.
std::optional<std::size_t> StreamToDisplace(const std::vector<std::uint64_t>& accounts, std::uint64_t newcomer);

}  // namespace vantorix::service
