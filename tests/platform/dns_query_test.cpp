#include "Platform/dns_query.h"

#include <gtest/gtest.h>

#include "support/dns_stub.h"

namespace vantorix::platform {
namespace {

using Reply = vantorix::testing::DnsStub::Reply;

TEST(QueryDnsA, MapsServerAnswersToStatuses) {
  vantorix::testing::DnsStub stub([](const std::string& name) {
    if (name.starts_with("listed.")) return Reply::kListed;
    if (name.starts_with("other.")) return Reply::kOtherAddress;
    if (name.starts_with("missing.")) return Reply::kNameError;
    if (name.starts_with("broken.")) return Reply::kServerFailure;
    return Reply::kDrop;
  });
  SetDnsServer(DnsServer{"127.0.0.1", stub.port()});

  const auto listed = QueryDnsA("listed.example.test", std::chrono::seconds(1));
  ASSERT_EQ(listed.status, DnsQueryStatus::kAnswered);
  ASSERT_EQ(listed.records.size(), 1u);
  EXPECT_EQ(listed.records[0].type, 1);
  EXPECT_EQ(listed.records[0].ipv4, (std::array<std::uint8_t, 4>{127, 0, 0, 2}));
  EXPECT_EQ(QueryDnsA("other.example.test", std::chrono::seconds(1)).records.at(0).ipv4[3], 1);
  EXPECT_EQ(QueryDnsA("missing.example.test", std::chrono::seconds(1)).status, DnsQueryStatus::kNameError);
  EXPECT_EQ(QueryDnsA("broken.example.test", std::chrono::seconds(1)).status, DnsQueryStatus::kNoAnswer);
  EXPECT_EQ(QueryDnsA("silent.example.test", std::chrono::seconds(1)).status, DnsQueryStatus::kNoAnswer);
  const std::size_t asked = stub.Queries().size();

  // A label longer than 63 octets is not a DNS name: refused without asking.
  EXPECT_EQ(QueryDnsA(std::string(64, 'a') + ".example.test", std::chrono::seconds(1)).status,
            DnsQueryStatus::kNameError);
  EXPECT_EQ(stub.Queries().size(), asked);
  SetDnsServer(std::nullopt);
}

}  // namespace
}  // namespace vantorix::platform
