#include "tcpclient/tcpclient.h"

#include <regex>

#include <gtest/gtest.h>

namespace veyra::tcpclient {
namespace {

TEST(TcpClientHead, AddressTargetAndHead) {
  EXPECT_EQ(DialAddress("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(DialAddress("192.0.2.1", 443), "192.0.2.1:443");
  EXPECT_EQ(RequestTarget("/sync/upload", "ID"), "/sync/upload?sId=ID");
  EXPECT_EQ(RequestTarget("/a?b=1", "ID"), "/a?b=1&sId=ID");
  EXPECT_EQ(RequestHead("/sync/upload?sId=ID", "n1.example"),
            "POST /sync/upload?sId=ID HTTP/1.1\r\nHost: n1.example\r\nUser-Agent: Mozilla/5.0\r\n"
            "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n");
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace veyra::tcpclient
