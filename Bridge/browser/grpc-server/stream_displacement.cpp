#include "Bridge/browser/grpc-server/stream_displacement.h"

#include <algorithm>
#include <unordered_map>

namespace vantorix::service {

std::optional<std::size_t> StreamToDisplace(const std::vector<std::uint64_t>& accounts, std::uint64_t newcomer) {
  std::unordered_map<std::uint64_t, std::size_t> held;
  std::size_t most = 0;
  for (const std::uint64_t account : accounts) most = std::max(most, ++held[account]);
  const auto own = held.find(newcomer);
  const std::size_t newcomer_holds = own == held.end() ? 0 : own->second;
  if (newcomer_holds >= most) return std::nullopt;
  // The first stream, oldest first, of an account holding the most: the
  // oldest of the account whose oldest stream is oldest among them.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (held[accounts[i]] == most) return i;
  }
  return std::nullopt;
}

}  // namespace vantorix::service
