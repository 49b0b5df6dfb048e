// Shared pieces of the brain tests: a throw-away storage folder, log capture, addresses and hand-built
// packets.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain/brain.h"
#include "config/config.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::brain::testing {

inline Addr16 A(std::string_view text) { return helpers::IpStrTo16uint8(text); }

// A storage folder of its own (APPDATA points at a fresh temporary directory) and an open store on it.
class TempStorage {
 public:
  TempStorage() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veyra-brain-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    ::setenv("APPDATA", base_.c_str(), 1);
    store_ = std::make_unique<config::Store>("0123456789abcdef0123456789abcdef");
    auto s = store_->Init();
    if (!s) throw std::runtime_error("store init: " + s.error().message());
  }
  TempStorage(const TempStorage&) = delete;
  TempStorage& operator=(const TempStorage&) = delete;
  ~TempStorage() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  const config::Store& store() const { return *store_; }
  std::string folder() const { return base_ + "/Veyra"; }
  std::string rulesPath() const { return folder() + "/rules.json"; }

  void writeRules(std::string_view text) const {
    std::ofstream f(rulesPath(), std::ios::binary | std::ios::trunc);
    f << text;
  }
  bool hasRules() const { return std::filesystem::exists(rulesPath()); }
  std::string readRules() const {
    std::ifstream f(rulesPath(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string base_;
  std::unique_ptr<config::Store> store_;
};

// Collects the JSON lines of every log event while it lives.
class LogCapture {
 public:
  LogCapture()
      : handle_(log::AddJsonSink([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}

  // Events with this level and message, as parsed JSON objects.
  std::vector<nlohmann::json> events(std::string_view level, std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("level", "") == level && j.value("message", "") == message) out.push_back(j);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::SinkHandle handle_;
};

// The rules JSON with every array of strings sorted: IP and country lists are written in set order.
inline nlohmann::json Canonical(nlohmann::json j) {
  if (j.is_array()) {
    bool strings = true;
    for (auto& e : j) {
      e = Canonical(e);
      strings = strings && e.is_string();
    }
    if (strings) std::sort(j.begin(), j.end());
  } else if (j.is_object()) {
    for (auto& [k, v] : j.items()) v = Canonical(v);
  }
  return j;
}

inline nlohmann::json CurrentJson(const Brain& b) {
  return Canonical(nlohmann::json::parse(RulesToJsonText(b.CurrentRules())));
}

// ---- hand-built packets --------------------------------------------------------------------------------

using Packet = std::vector<std::uint8_t>;

inline void Put16(Packet& p, std::uint16_t v) {
  p.push_back(static_cast<std::uint8_t>(v >> 8));
  p.push_back(static_cast<std::uint8_t>(v));
}

inline void PutName(Packet& p, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    p.push_back(static_cast<std::uint8_t>(label.size()));
    p.insert(p.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  p.push_back(0);
}

// IPv4 + UDP around a payload (checksums left zero: nothing here verifies them).
inline Packet Ipv4Udp(std::string_view src, std::string_view dst, std::uint16_t sport, std::uint16_t dport,
                      const Packet& payload) {
  Packet p;
  const auto total = static_cast<std::uint16_t>(20 + 8 + payload.size());
  p.push_back(0x45);
  p.push_back(0);
  Put16(p, total);
  Put16(p, 0x1234);
  Put16(p, 0);
  p.push_back(64);
  p.push_back(17);
  Put16(p, 0);
  const Addr16 s = A(src);
  const Addr16 d = A(dst);
  p.insert(p.end(), s.begin() + 12, s.end());
  p.insert(p.end(), d.begin() + 12, d.end());
  Put16(p, sport);
  Put16(p, dport);
  Put16(p, static_cast<std::uint16_t>(8 + payload.size()));
  Put16(p, 0);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// IPv6 + UDP around a payload.
inline Packet Ipv6Udp(std::string_view src, std::string_view dst, std::uint16_t sport, std::uint16_t dport,
                      const Packet& payload) {
  Packet p = {0x60, 0, 0, 0};
  Put16(p, static_cast<std::uint16_t>(8 + payload.size()));
  p.push_back(17);
  p.push_back(64);
  const Addr16 s = A(src);
  const Addr16 d = A(dst);
  p.insert(p.end(), s.begin(), s.end());
  p.insert(p.end(), d.begin(), d.end());
  Put16(p, sport);
  Put16(p, dport);
  Put16(p, static_cast<std::uint16_t>(8 + payload.size()));
  Put16(p, 0);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Packet DnsQuery(std::string_view name) {
  Packet m;
  Put16(m, 0xBEEF);
  Put16(m, 0x0100);  // RD
  Put16(m, 1);
  Put16(m, 0);
  Put16(m, 0);
  Put16(m, 0);
  PutName(m, name);
  Put16(m, 1);
  Put16(m, 1);
  return m;
}

struct DnsAnswer {
  std::uint16_t type;  // 1 A, 28 AAAA, 5 CNAME
  std::string data;    // address text, or the CNAME target
};

// A response to `name` with the answers in order, and an OPT record carrying `options` (code, bytes)
// when `withOpt`.
inline Packet DnsResponse(std::string_view name, const std::vector<DnsAnswer>& answers, bool withOpt,
                          const std::vector<std::pair<std::uint16_t, std::string>>& options = {}) {
  Packet m;
  Put16(m, 0xBEEF);
  Put16(m, 0x8180);  // QR, RD, RA
  Put16(m, 1);
  Put16(m, static_cast<std::uint16_t>(answers.size()));
  Put16(m, 0);
  Put16(m, withOpt ? 1 : 0);
  PutName(m, name);
  Put16(m, 1);
  Put16(m, 1);
  for (const auto& a : answers) {
    Put16(m, 0xC00C);  // pointer to the question name
    Put16(m, a.type);
    Put16(m, 1);
    Put16(m, 0);
    Put16(m, 300);
    Packet rdata;
    if (a.type == 5) {
      PutName(rdata, a.data);
    } else {
      const Addr16 addr = A(a.data);
      if (a.type == 1) rdata.assign(addr.begin() + 12, addr.end());
      else rdata.assign(addr.begin(), addr.end());
    }
    Put16(m, static_cast<std::uint16_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  if (withOpt) {
    m.push_back(0);     // root owner name
    Put16(m, 41);       // OPT
    Put16(m, 1232);     // UDP payload size
    Put16(m, 0);
    Put16(m, 0);
    Packet rdata;
    for (const auto& [code, bytes] : options) {
      Put16(rdata, code);
      Put16(rdata, static_cast<std::uint16_t>(bytes.size()));
      rdata.insert(rdata.end(), bytes.begin(), bytes.end());
    }
    Put16(m, static_cast<std::uint16_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

// What a capture device does with an incoming packet: parse it and ask ThinkForIn.
inline Decision DecideIn(const Brain& b, const Packet& p) {
  const auto info = helpers::GetInfoFromIpPackage(p);
  const bool isResponse = helpers::IsDNSResponse(p);
  helpers::DnsInfo dns;
  if (isResponse) dns = helpers::ExtractPayloadFromDnsInfo(p);
  return b.ThinkForIn(info.src_port, info.dst_port, info.proto, isResponse, dns.name,
                      InPacket{info.src, info.dst, dns.addrs, dns.country});
}

// What a capture device does with an outgoing packet.
inline Decision DecideOut(const Brain& b, const Packet& p) {
  const auto info = helpers::GetInfoFromIpPackage(p);
  const bool isQuery = helpers::IsDNSQuery(p);
  const std::string name = isQuery ? helpers::MustExtractDomain(p) : std::string();
  return b.ThinkForOut(info.src_port, info.dst_port, info.proto, isQuery, name, info.src, info.dst);
}

// A TCP-like outgoing decision to `dst` (no packet needed).
inline Decision Out(const Brain& b, std::string_view dst) {
  return b.ThinkForOut(50000, 443, helpers::Proto::tcp, false, "", A("192.168.1.2"), A(dst));
}

// A brain on a storage folder whose rules.json holds `rulesJson`.
struct BrainOn {
  explicit BrainOn(std::string_view rulesJson, std::vector<std::string> domainsForTun = {}) {
    storage.writeRules(rulesJson);
    brain = New(storage.store(), domainsForTun);
  }
  TempStorage storage;
  std::unique_ptr<Brain> brain;
};

// Quiet console for the test binaries; events still reach the JSON sinks.
struct QuietConsole {
  QuietConsole() { log::SetConsole(false); }
};
inline const QuietConsole kQuietConsole;

}  // namespace veyra::brain::testing
