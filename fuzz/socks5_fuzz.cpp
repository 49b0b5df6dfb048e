// The SOCKS5 greeting and request parsers, fed the way the proxy reads a client: start with nothing, read
// exactly as many bytes as the parser asks for, parse again. Checks that every "incomplete" asks for more
// than it has (the session always makes progress), that a complete message is exactly the bytes read, that
// parsing the whole input at once agrees with the step-by-step walk, that addresses come out as valid
// address texts, and that the address checks treat an IPv4-mapped address like its IPv4 form.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "socks5/socks5.h"

namespace {

namespace ip = boost::asio::ip;
namespace s5 = veyra::socks5;

// Walks `parse` over `input` as the session does; returns the final parse and how many bytes it took.
template <class Parse>
auto walk(std::span<const std::uint8_t> input, Parse parse, std::size_t& used) {
  std::vector<std::uint8_t> head;
  for (;;) {
    auto p = parse(std::span<const std::uint8_t>(head));
    if (p.state != s5::ParseState::incomplete) {
      if (p.state == s5::ParseState::complete && p.size != head.size()) std::abort();
      used = head.size();
      return p;
    }
    if (p.size <= head.size()) std::abort();
    if (p.size > input.size()) {  // the client stopped sending
      used = input.size();
      return p;
    }
    head.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(p.size));
  }
}

void checkAddressRules(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return;
  ip::address_v4::bytes_type b4{data[0], data[1], data[2], data[3]};
  const ip::address v4(ip::address_v4{b4});
  const ip::address mapped(ip::make_address_v6(ip::v4_mapped, ip::address_v4{b4}));
  if (s5::isAllowedIP(v4) != s5::isAllowedIP(mapped)) std::abort();
  if (s5::isAllowedTarget(v4) != s5::isAllowedTarget(mapped)) std::abort();
  if (data.size() < 16) return;
  ip::address_v6::bytes_type b6;
  for (std::size_t i = 0; i < 16; ++i) b6[i] = data[i];
  const ip::address v6(ip::address_v6{b6});
  // A loopback address is a client network and never a target.
  if (v6.is_loopback() && (!s5::isAllowedIP(v6) || s5::isAllowedTarget(v6))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  checkAddressRules(input);

  std::size_t used = 0;
  const auto greeting = walk(input, s5::parseGreeting, used);
  if (greeting.state != s5::ParseState::complete) return 0;
  const auto once = s5::parseGreeting(input);
  if (once.state != s5::ParseState::complete || once.size != greeting.size) std::abort();

  const auto rest = input.subspan(used);
  std::size_t request_size = 0;
  const auto request = walk(rest, s5::parseRequest, request_size);
  if (request.state != s5::ParseState::complete) return 0;
  const auto whole = s5::parseRequest(rest);
  if (whole.state != s5::ParseState::complete || whole.size != request.size ||
      whole.request.host != request.request.host || whole.request.port != request.request.port) {
    std::abort();
  }
  const s5::Request& r = request.request;
  if (r.port != (rest[request.size - 2] << 8 | rest[request.size - 1])) std::abort();
  switch (r.address_type) {
    case s5::kAddressIPv4:
    case s5::kAddressIPv6: {
      boost::system::error_code ec;
      const ip::address a = ip::make_address(r.host, ec);
      if (ec) std::abort();
      if (r.address_type == s5::kAddressIPv4 && !a.is_v4()) std::abort();
      break;
    }
    case s5::kAddressDomain:
      if (r.host.size() != rest[4] || request.size != 5 + r.host.size() + 2) std::abort();
      break;
    default: std::abort();
  }
  return 0;
}
