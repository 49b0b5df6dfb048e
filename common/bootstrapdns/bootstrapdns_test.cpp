/*
 * Checks the sealing and opening of node records, the strict base64 under them, the parsers for
 * DNS and JSON answers, and the lookup over DNS-over-HTTPS. Most opening tests build their records
 * with the Seal helper and the key from the build settings, so a failure can be narrowed by
 * swapping one input: the key, a character or the payload length. Two tests cross-check the format
 * against Python's cryptography package. The lookup tests talk to an HTTP server on a thread of
 * this process and to a port that refuses connections. That server records the request targets, so
 * the tests can check which resolvers were asked, and in what order, as well as what came back.
 */
#include "bootstrapdns/bootstrapdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrapdns/test_support.h"
#include "buildsettings/build_settings.h"

namespace veyra::bootstrapdns {
namespace {

using testsupport::RunProgram;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

const std::string kKey(buildsettings::kSealingKey);
// Exactly 32 bytes, so it passes the key length check and a record opened with the wrong key fails
// at authentication instead.
const std::string kOtherKey = "another-key-of-32-bytes-length!!";

// Uses EXPECT because ASSERT needs a function returning void. After a failed seal the test goes on
// with an empty string, which carries no record prefix. The streamed r.error() is evaluated only
// when the check fails; on a success it would trip the assert in Result::error().
std::string Seal(const Lines& lines, const std::string& key = kKey) {
  auto r = EncodeNodes(lines, key);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

std::string Base64(std::string_view bytes) {
  return detail::EncodeBase64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The loop variable must be unsigned: as a signed char, 0xfb would be negative and the shift would
// give a negative index. As written, 0xfb gives digits 15 and 11, "fb".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// ---- sealing and opening ----

TEST(Seal, FreshNonceEverySealAndBothOpen) {
  const Lines lines = {"n1.example:198.51.100.10:NL", "n2.example:198.51.100.11:DE"};
  const std::string a = Seal(lines);
  const std::string b = Seal(lines);
  // Equal records for equal lines would mean a repeated nonce, which AES-GCM must not have under
  // one key.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("v=1;data="));
  for (const auto& record : {a, b}) {
    auto opened = DecodeNodes(Lines{record}, kKey);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, lines);
  }
  // Layout: 12-byte nonce, ciphertext of the joined lines, 16-byte tag.
  auto raw = detail::DecodeBase64(std::string_view(a).substr(kRecordPrefix.size()));
  ASSERT_TRUE(raw.ok());
  // GCM ciphertext is as long as its plaintext. Both lines have 27 bytes, so the sum is 12 + (27 +
  // 1 + 27) + 16 = 83; the 1 is the line feed between them, and none follows the last line.
  EXPECT_EQ(raw->size(), 12 + (lines[0].size() + 1 + lines[1].size()) + 16);
}

TEST(Seal, EmptyListOpensToEmptyList) {
  // Nothing to join leaves an empty plaintext, so the payload is just nonce and tag. Opening must
  // give no lines, not one empty line.
  auto opened = DecodeNodes(Lines{Seal({})}, kKey);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(opened->empty());
}

TEST(Seal, KeyLengthChecked) {
  // Lengths 0, 31 and 33: empty, and one byte to either side of the required 32.
  for (const auto& key : {std::string(), kKey.substr(1), kKey + "x"}) {
    auto sealed = EncodeNodes(Lines{"a"}, key);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().message(), "invalid key length, must be 32 bytes");
  }
}

// One input for DecodeNodes and its outcome. When want_error is set, want is not compared.
struct DecodeCase {
  const char* name;
  Lines texts;
  std::string key;
  Lines want;
  std::string want_error;  // empty: success
};

class DecodeNodesTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeNodesTest, Opens) {
  const DecodeCase& c = GetParam();
  auto got = DecodeNodes(c.texts, c.key);
  if (c.want_error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    // ASSERT, not EXPECT: calling error() on a successful Result trips its assert, so the test has
    // to stop here.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want_error);
  }
}

std::string Tampered() {
  std::string record = Seal({"a.example:198.51.100.1:NL"});
  // Flip one bit of a ciphertext byte: the character after the nonce's 16 base64 characters.
  char& c = record[kRecordPrefix.size() + 17];
  // Index 17 holds bits of the first two ciphertext bytes. The swap gives a different character
  // that is still valid base64, so decoding succeeds and the tag check is what must refuse the
  // record.
  c = c == 'A' ? 'B' : 'A';
  return record;
}

// The limits behind the less obvious cases: 11 bytes cannot hold the 12-byte nonce, so the length
// check refuses them; 27 bytes hold a nonce but only 15 of the tag's 16 bytes, so authentication
// fails. Trimming turns "v=1;data=   " into the bare prefix, which does not count as a record. In
// FirstRecordWins a broken first record hides the good one after it. Byte positions in the base64
// errors count from the end of the prefix. The last argument names the tests, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeNodesTest,
    ::testing::Values(
        DecodeCase{"SecondOfThree", {"google-site-verification=abc", Seal({"x", "y"}), Seal({"z"})}, kKey, {"x", "y"}, ""},
        DecodeCase{"TrimsLinesDropsBlank", {Seal({"  a.example:1.2.3.4:NL  ", "", "\t", " b ", ""})}, kKey,
                   {"a.example:1.2.3.4:NL", "b"}, ""},
        DecodeCase{"RecordTextTrimmed", {"  \t" + Seal({"x"}) + " \n"}, kKey, {"x"}, ""},
        DecodeCase{"ExactlyThePrefix", {"v=1;data="}, kKey, {}, "no valid bootstrap record found"},
        DecodeCase{"PrefixWithOnlySpaces", {"v=1;data=   "}, kKey, {}, "no valid bootstrap record found"},
        DecodeCase{"NoPrefix", {"hello", "v=2;data=AAAA"}, kKey, {}, "no valid bootstrap record found"},
        DecodeCase{"NoTexts", {}, kKey, {}, "no valid bootstrap record found"},
        DecodeCase{"OtherKey", {Seal({"x"}, kOtherKey)}, kKey, {}, "cipher: message authentication failed"},
        DecodeCase{"Tampered", {Tampered()}, kKey, {}, "cipher: message authentication failed"},
        DecodeCase{"ShortPayload", {"v=1;data=" + Base64(std::string(11, 'n'))}, kKey, {}, "invalid payload length"},
        DecodeCase{"NonceWithoutTag", {"v=1;data=" + Base64(std::string(27, 'n'))}, kKey, {},
                   "cipher: message authentication failed"},
        DecodeCase{"BadBase64", {"v=1;data=AAAA*AAA"}, kKey, {}, "illegal base64 data at input byte 4"},
        DecodeCase{"FirstRecordWins", {"v=1;data=!!!!", Seal({"x"})}, kKey, {}, "illegal base64 data at input byte 0"},
        DecodeCase{"ShortKey", {Seal({"x"})}, kKey.substr(0, 31), {}, "invalid key length, must be 32 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FastPingCase {
  const char* name;
  Lines lines;
  std::vector<Entry> want;
};

TEST(FastPingNodes, ParsesNodeLines) {
  // The number of separators decides, not the content: "x::" splits into "x", "" and "" and is
  // kept with an empty address and country, while "a:b" has two fields and is dropped without an
  // error.
  const FastPingCase cases[] = {
      {"Three", {"a.example:198.51.100.1:NL"}, {{"a.example", "198.51.100.1", "NL"}}},
      {"FourFieldsKeepThree", {"a:b:c:d"}, {{"a", "b", "c"}}},
      {"TwoFieldsSkipped", {"a:b", "c:d:e"}, {{"c", "d", "e"}}},
      {"NoColonSkipped", {"plain", "x::"}, {{"x", "", ""}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeFastPingNodes(Lines{Seal(c.lines)}, kKey);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FastPingNodes, RoundTripAndErrors) {
  const std::vector<Entry> nodes = {{"a.example", "198.51.100.1", "NL"}, {"b.example", "198.51.100.2", "DE"}};
  auto sealed = EncodeFastPingNodes(nodes, kKey);
  ASSERT_TRUE(sealed.ok());
  // Opening with the plain decoder first pins the stored line format; a round trip alone would
  // also pass if both directions agreed on a different one.
  auto lines = DecodeNodes(Lines{*sealed}, kKey);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (Lines{"a.example:198.51.100.1:NL", "b.example:198.51.100.2:DE"}));
  auto back = DecodeFastPingNodes(Lines{*sealed}, kKey);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, nodes);

  // Differs from DecodeNodes, which reports "no valid bootstrap record found" when given no texts.
  auto none = DecodeFastPingNodes(Lines{}, kKey);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto wrong = DecodeFastPingNodes(Lines{*sealed}, kOtherKey);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "cipher: message authentication failed");
}

// ---- base64 ----

TEST(Base64, StandardVectorsAndStrictness) {
  // Lengths 0 to 6 cover each padding form twice or more. The bytes fb ff bf split into the 6-bit
  // values 62, 63, 62, 63, which reach the two symbols "+" and "/" where the standard alphabet
  // differs from the URL one.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base64(plain), text);
    auto back = detail::DecodeBase64(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, plain);
  }
  // The number is the offset the error must name. An incomplete group is reported at its start
  // ("Zm9vY" at 4), a foreign character at its own place, and misplaced padding at its first "="
  // ("Zg==Zg==" at 2). For non-zero pad bits it is the last data character: "h" is 33, binary
  // 100001, and the low four bits that "Zh==" would discard are not zero, so the offset is 1.
  const std::pair<std::string, std::size_t> bad[] = {
      {"Zg", 0},      {"Zm9vY", 4},   {"Zg=a", 2},     {"Z===", 1},   {"Zg==Zg==", 2},
      {"Zm9v\nYmF", 4}, {"Zm-v", 2}, {"Zm_v", 2},     {"Zm9v Zm9", 4},
      {"Zh==", 1},    {"Zm9=", 2},
  };
  for (const auto& [text, at] : bad) {
    auto r = detail::DecodeBase64(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(at)) << text;
  }
}

// ---- interop with an independent AES-GCM implementation ----

constexpr const char* kPythonSealer = R"(import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key, data = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
if mode == "seal":
    nonce = os.urandom(12)
    print("v=1;data=" + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(data), None)).decode())
else:
    raw = base64.b64decode(data[len("v=1;data="):], validate=True)
    print(AESGCM(key).decrypt(raw[:12], raw[12:], None).hex())
)";

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.path() + "/sealer.py";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before Python reads it.
    std::ofstream(script_) << kPythonSealer;
  }
  // The key travels as hex because a program argument cannot carry a zero byte. `data` is hex
  // plaintext for "seal" and the record text itself for "open".
  testsupport::RunResult Python(const std::string& mode, const std::string& data) {
    return RunProgram({"/usr/bin/python3", script_, mode, Hex(kKey), data});
  }
  TempDir dir_;
  std::string script_;
};

TEST_F(Interop, PythonSealsWeOpen) {
  const Lines lines = {"a.example:198.51.100.1:NL", "узел.example:198.51.100.2:RU", "c:d:e"};
  // The plaintext has a blank line and a leading space that `lines` lacks, so the result also
  // shows the trimming. The output of print ends in a line feed, which DecodeNodes must trim from
  // the record.
  auto sealed = Python("seal", Hex("a.example:198.51.100.1:NL\n  \n узел.example:198.51.100.2:RU\nc:d:e"));
  ASSERT_EQ(sealed.status, 0) << sealed.out;
  auto opened = DecodeNodes(Lines{"other", sealed.out}, kKey);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, lines);
}

TEST_F(Interop, WeSealPythonOpens) {
  const Lines lines = {"a.example:198.51.100.1:NL", "узел.example:198.51.100.2:RU", "", "last"};
  auto opened = Python("open", Seal(lines));
  ASSERT_EQ(opened.status, 0) << opened.out;
  // Python shows the raw plaintext, so the empty third line is visible as two line feeds in a row:
  // EncodeNodes keeps empty lines, and only DecodeNodes drops them. The final line feed comes from
  // print.
  EXPECT_EQ(opened.out, Hex("a.example:198.51.100.1:NL\nузел.example:198.51.100.2:RU\n\nlast") + "\n");
  // A record sealed with another key does not open there either.
  auto refused = Python("open", Seal(lines, kOtherKey));
  // A bad tag makes decrypt raise, and the uncaught exception gives the non-zero exit status.
  EXPECT_NE(refused.status, 0);
}

// ---- DNS answers ----

std::vector<std::uint8_t> DnsMessage(const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& answers) {
  // The 12-byte header: an id, the flags of a successful response, one question and the answer
  // count. Only the count's low byte is filled, so a message can have at most 255 answers.
  std::vector<std::uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<std::uint8_t>(answers.size()), 0, 0, 0, 0};
  // The name a.example as length-prefixed labels ending in a zero byte, then type 16 (TXT) and
  // class 1 (IN).
  const std::uint8_t question[] = {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 16, 0, 1};
  m.insert(m.end(), std::begin(question), std::end(question));
  for (const auto& [type, rdata] : answers) {
    // 0xc0 0x0c is a compression pointer to offset 12, where the question's name begins right
    // after the header. Then come type, class 1, a TTL of 60 and the two-byte rdata length.
    const std::uint8_t head[] = {0xc0, 0x0c, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                 0, 1, 0, 0, 0, 60, static_cast<std::uint8_t>(rdata.size() >> 8),
                                 static_cast<std::uint8_t>(rdata.size())};
    m.insert(m.end(), std::begin(head), std::end(head));
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

TEST(TxtResponse, JoinsCharacterStringsSkipsOtherTypes) {
  const auto msg = DnsMessage({
      {5, {1, 'b', 0}},                             // CNAME
      {16, {3, 'a', 'b', 'c', 2, 'd', 'e'}},         // two character-strings
      {16, {0}},                                    // one empty character-string
  });
  auto texts = detail::ParseTxtResponse(msg);
  ASSERT_TRUE(texts.ok()) << texts.error().message();
  // The CNAME leaves no entry, but the record holding one empty character-string does.
  EXPECT_EQ(*texts, (Lines{"abcde", ""}));

  // The character-string claims 5 bytes while only 2 follow within its rdata. The record length
  // itself is right, so the inner check has to catch this.
  auto overrun = detail::ParseTxtResponse(DnsMessage({{16, {5, 'a', 'b'}}}));
  ASSERT_FALSE(overrun.ok());
  EXPECT_EQ(overrun.error().message(), "malformed txt record");

  auto cut = DnsMessage({{16, {3, 'a', 'b', 'c'}}});
  // Now the record length still says 4 while only 2 bytes of rdata remain in the message.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(detail::ParseTxtResponse(cut).ok());
}

TEST(DohAnswer, Decodes) {
  // Surrounding quotes go however many there are, inner ones stay: ""a"b"" becomes a"b. An entry
  // without "data" gives an empty text, and one without "type" is accepted. A missing, empty or
  // null answer is a success with no texts; a wrong JSON type or broken JSON is an error.
  const struct {
    const char* body;
    Lines want;
    bool ok;
  } cases[] = {
      {R"({"Status":0,"Answer":[{"name":"x","type":16,"data":"\"v=1;data=AA\""},{"data":"plain"}]})",
       {"v=1;data=AA", "plain"}, true},
      {R"({"Answer":[{"data":"\"\"a\"b\"\""},{"data":"\"\""},{"type":16}]})", {"a\"b", "", ""}, true},
      {R"({"Status":3})", {}, true},
      {R"({"Answer":[]})", {}, true},
      {R"(null)", {}, true},
      {R"({"Answer":{"data":"x"}})", {}, false},
      {R"({"Answer":[{"data":5}]})", {}, false},
      {R"([1,2])", {}, false},
      {R"(<html>)", {}, false},
      {R"({"Answer":[{"data":"x"})", {}, false},
  };
  for (const auto& c : cases) {
    auto got = detail::ParseDohAnswer(c.body);
    ASSERT_EQ(got.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    }
  }
}

// ---- DNS-over-HTTPS against a local HTTP server ----

// Answers every request on 127.0.0.1 with the body configured for the longest matching path prefix
// (404 when none matches) and records the request targets.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::initializer_list<std::pair<const std::string, std::string>> bodies)
      : bodies_(bodies) {
    // The port in `addr` stays 0, so the kernel picks a free one and getsockname reads it back.
    // The socket already listens before the thread starts, so a client connecting early waits in
    // the backlog instead of being refused.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LocalHttpServer() {
    // The order matters: the thread polls fd_, so it must have ended before the descriptor is
    // closed. joinable() is false when the constructor gave up before starting it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Lines Targets() {
    // Serve appends from its own thread, so the copy is made under the lock.
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no client connects, which bounds the wait
      // in the destructor.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers. It also ends at 64 KiB, on a closed connection or after 2 s of silence, so a
      // stuck client cannot hang the test.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = request.find(' ');
      const auto sp2 = request.find(' ', sp1 + 1);
      // The text between the first two spaces: "GET /good?name=x HTTP/1.1" gives "/good?name=x".
      const std::string target = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        // Recorded before the reply is written, so a test that has its answer also finds the
        // request in Targets().
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      std::string status = "404 Not Found";
      std::string body = "not found";
      std::size_t best = 0;
      for (const auto& [prefix, text] : bodies_) {
        // Two different prefixes of equal length cannot both match, so ">=" matters only for an
        // empty prefix, which can then serve as the default.
        if (target.starts_with(prefix) && prefix.size() >= best) {
          best = prefix.size();
          status = "200 OK";
          body = text;
        }
      }
      // One request is served per connection, so the reply announces the close.
      const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::map<std::string, std::string> bodies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Lines targets_;
  std::thread thread_;
};

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() {
    // The socket stays bound for the object's lifetime, which keeps other programs from taking the
    // port and answering on it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Doh : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback requests must not go to a proxy of the environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(Doh, EmptyFirstAnswerAsksSecondAndUnquotes) {
  const std::string record = Seal({"a.example:198.51.100.1:NL"});
  // One server plays both resolvers, told apart by path. The first gives a well-formed but empty
  // answer, which must count as no answer.
  LocalHttpServer server({
      {"/resolve", R"({"Status":0,"Answer":[]})"},
      {"/dns-query", R"({"Answer":[{"data":"\"hello\""},{"data":"\")" + record + R"(\""}]})"},
  });
  const DohResolvers resolvers{server.Url("/resolve?name="), server.Url("/dns-query?name=")};
  auto texts = lookupTXTDoH("boot.example", resolvers);
  ASSERT_TRUE(texts.ok()) << texts.error().message();
  // The unrelated "hello" stays in: the lookup returns the texts as they are, and picking out the
  // record is left to DecodeNodes.
  EXPECT_EQ(*texts, (Lines{"hello", record}));
  EXPECT_EQ(server.Targets(),
            (Lines{"/resolve?name=boot.example&type=TXT", "/dns-query?name=boot.example&type=TXT"}));
}

TEST_F(Doh, FirstAnswerWins) {
  LocalHttpServer server({{"/resolve", R"({"Answer":[{"data":"one"}]})"}, {"/dns-query", R"({"Answer":[{"data":"two"}]})"}});
  auto texts = lookupTXTDoH("boot.example", {server.Url("/resolve?name="), server.Url("/dns-query?name=")});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, Lines{"one"});
  // The second resolver would have answered too; a single target proves it was not asked.
  EXPECT_EQ(server.Targets().size(), 1u);
}

TEST_F(Doh, FailuresFallThrough) {
  ClosedPort closed;
  LocalHttpServer server({{"/bad", "<html>oops</html>"}, {"/good", R"({"Answer":[{"data":"ok"}]})"}});
  // The cases cover a refused connection, a body that is not JSON and a 404. The 404 falls through
  // because its body "not found" does not parse, as the status code is not examined.
  const struct {
    const char* name;
    DohResolvers resolvers;
    Lines want;  // empty: "all DoH servers failed"
  } cases[] = {
      {"RefusedThenAnswer", {closed.Url("/x?name="), server.Url("/good?name=")}, {"ok"}},
      {"NotJsonThenAnswer", {server.Url("/bad?name="), server.Url("/good?name=")}, {"ok"}},
      {"NotFoundThenAnswer", {server.Url("/missing?name="), server.Url("/good?name=")}, {"ok"}},
      {"BothFail", {server.Url("/bad?name="), closed.Url("/x?name=")}, {}},
      {"BothRefused", {closed.Url("/a?name="), closed.Url("/b?name=")}, {}},
  };
  for (const auto& c : cases) {
    auto texts = lookupTXTDoH("boot.example", c.resolvers);
    if (c.want.empty()) {
      ASSERT_FALSE(texts.ok()) << c.name;
      EXPECT_EQ(texts.error().message(), "all DoH servers failed") << c.name;
    } else {
      ASSERT_TRUE(texts.ok()) << c.name << ": " << texts.error().message();
      EXPECT_EQ(*texts, c.want) << c.name;
    }
  }
}

TEST_F(Doh, NameCannotChangeTheRequest) {
  LocalHttpServer server({{"/resolve", R"({"Answer":[{"data":"x"}]})"}});
  // Unescaped, "&type=A" would add a second query parameter and "#" would cut off the rest of the
  // target. Both resolvers share one URL, and since the first answers, one target is expected.
  auto texts = lookupTXTDoH("a b&type=A#x/../y", {server.Url("/resolve?name="), server.Url("/resolve?name=")});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(server.Targets(), Lines{"/resolve?name=a%20b%26type%3DA%23x%2F..%2Fy&type=TXT"});
}

TEST(DefaultResolvers, FromBuildSettings) {
  // Only the URLs are compared and no lookup is made. The two paths differ, so swapping the hosts
  // or the paths would show.
  const DohResolvers d = DefaultDohResolvers();
  EXPECT_EQ(d.first, "https://" + std::string(buildsettings::kDohHost1) + "/resolve?name=");
  EXPECT_EQ(d.second, "https://" + std::string(buildsettings::kDohHost2) + "/dns-query?name=");
}

}  // namespace
}  // namespace veyra::bootstrapdns
