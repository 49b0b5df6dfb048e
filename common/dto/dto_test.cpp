/*
 * Pins the JSON form of the registration records in both directions. The request test compares the
 * dumped text character for character, so a renamed, moved or added key shows up. The reply tests
 * merge several messages into one record to see what each keeps, replaces or clears, then check
 * that a rejected message leaves the record as it was.
 */
#include "dto/dto.h"

#include <gtest/gtest.h>

namespace veyra::dto {
namespace {

TEST(RegisterClientRequest, KeyOrderAndOmissions) {
  RegisterClientRequest r;
  r.UsedInterfaces = {"127.0.0.1", "::1"};
  r.Os = "linux";
  r.Version = "26.11.22";
  // The two empty fields differ: unset ExitRules still appears as null, while an empty BannedNodes
  // leaves no key at all.
  EXPECT_EQ(ToJson(r).dump(),
            R"({"used_interfaces":["127.0.0.1","::1"],"public_ip":"","os":"linux","os_vendor":"","os_version":"",)"
            R"("locale":"","arch":"","machine_id":"","device_model":"","device_type":"","version":"26.11.22",)"
            R"("exit_default_country":"","exit_rules":null,"dropped_node":""})");

  r.ExitRules = std::vector<ExitRule>{{"domain", "example.com", "DE"}};
  r.BannedNodes = {"203.0.113.9"};
  r.DroppedNode = "node1.lab.example";
  const auto j = ToJson(r);
  EXPECT_EQ(j["exit_rules"].dump(), R"([{"match_type":"domain","match_value":"example.com","exit_country":"DE"}])");
  EXPECT_EQ(j["dropped_node"], "node1.lab.example");
  // This relies on ordered_json keeping insertion order; plain json sorts its keys, and back()
  // would then be "version".
  EXPECT_EQ(j.back(), nlohmann::ordered_json({"203.0.113.9"}));  // "banned_nodes" comes last
}

TEST(MergeResponse, MergesOverTheStoredRecord) {
  RegisterClientResponse r;
  ASSERT_TRUE(MergeResponse(R"({"interface_ip":"10.77.0.2/24","client_ip":"198.51.100.2","connect_id":7,
      "nodes":{"NL":["a:1","b:2","c:3"],"DE":["d:4","e:5"]},"cdns":["cdn.example:pq"],
      "countries":{"NL":"Netherlands"},"links":[{"icon":"i","title":"t","url":"u"}],"stp_ports":[443],
      "unknown_key":{"x":1}})", r));
  EXPECT_EQ(r.InterfaceIp, "10.77.0.2/24");
  EXPECT_EQ(r.ConnectId, 7);
  EXPECT_EQ(r.Nodes.size(), 2u);
  EXPECT_EQ(r.Links, (std::vector<Link>{{"i", "t", "u"}}));

  // A later status with only a banner and partial lists and maps.
  ASSERT_TRUE(MergeResponse(R"({"notification_banner":"hi","nodes":{"NL":["z:9"]},"countries":{"DE":"Germany"},
      "cdns":[]})", r));
  EXPECT_EQ(r.NotificationBanner, "hi");
  EXPECT_EQ(r.InterfaceIp, "10.77.0.2/24");                         // absent key: kept
  EXPECT_EQ(r.Nodes["NL"], (std::vector<std::string>{"z:9"}));      // map entry replaced
  EXPECT_EQ(r.Nodes["DE"].size(), 2u);                              // other entries kept
  EXPECT_EQ(r.Countries.size(), 2u);                                // map merged
  EXPECT_TRUE(r.Cdns.empty());                                      // list replaced
  EXPECT_EQ(r.StpPorts, (std::vector<std::uint16_t>{443}));

  ASSERT_TRUE(MergeResponse(R"({"client_ip":null,"links":null})", r));
  EXPECT_EQ(r.ClientIp, "198.51.100.2");  // null keeps a text
  EXPECT_TRUE(r.Links.empty());           // and clears a list
}

TEST(MergeResponse, BadMessagesChangeNothing) {
  // In the second message the banner is valid and comes before the bad map, so a merge that wrote
  // fields as it went would leave "x" behind. 18446744073709551615 is 2^64 - 1, beyond the signed
  // 64-bit ConnectId, and 70000 is beyond the 65535 that a 16-bit port can hold.
  const char* cases[] = {
      R"({"interface_ip":5})",
      R"({"notification_banner":"x","nodes":{"NL":"a:1"}})",
      R"({"connect_id":"7"})",
      R"({"connect_id":18446744073709551615})",
      R"({"stp_ports":[70000]})",
      R"([1,2])",
      R"({"interface_ip":)",
      "",
  };
  for (const char* raw : cases) {
    RegisterClientResponse r;
    r.InterfaceIp = "10.0.0.2";
    r.NotificationBanner = "old";
    EXPECT_FALSE(MergeResponse(raw, r)) << raw;
    EXPECT_EQ(r.InterfaceIp, "10.0.0.2") << raw;
    EXPECT_EQ(r.NotificationBanner, "old") << raw;
  }
}

}  // namespace
}  // namespace veyra::dto
