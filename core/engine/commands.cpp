// The local command API: one handler per command, replies as JSON text.
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "boundedjson/boundedjson.h"
#include "capture/connections.h"
#include "buildsettings/build_settings.h"
#include "engine/core.h"
#include "log/log.h"
#include "resolver/resolver.h"
#include "routerinstall/routerinstall.h"

namespace veyra::engine {

namespace {

using json = nlohmann::json;

// 2026-01-01 00:00:00 UTC: a connected clock set before this was never started.
constexpr std::chrono::system_clock::time_point kClockEpoch{std::chrono::seconds(1767225600)};

std::string errorReply(std::string_view text) { return json{{"error", text}}.dump(); }

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// "data" as a JSON text: the decoded string, or none when it is not one.
std::optional<std::string> dataString(const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  auto v = boundedjson::Parse(*data);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The same with surrounding double quotes removed (node hashes sent quoted twice).
std::optional<std::string> dataText(const std::optional<std::string>& data) {
  auto text = dataString(data);
  if (!text) return std::nullopt;
  return std::string(trimQuotes(*text));
}

bool dataAbsent(const std::optional<std::string>& data) {
  if (!data) return true;
  std::string_view d = *data;
  while (!d.empty() && (d.front() == ' ' || d.front() == '\t' || d.front() == '\n' || d.front() == '\r'))
    d.remove_prefix(1);
  return d.empty() || d == "null";
}

// The settings a session is made with (the capture method ends the process instead): a change of any of them
// takes a new session.
bool sameSessionSettings(const config::Config& a, const config::Config& b) {
  return a.Transport == b.Transport && a.ConnectCountry == b.ConnectCountry && a.Socks5Enabled == b.Socks5Enabled &&
         a.Socks5Port == b.Socks5Port && a.KillSwitch == b.KillSwitch;
}

// The exit choices of the rules reach the node only with the registration.
bool sameExits(const brain::Rules& a, const brain::Rules& b) {
  const auto rules = [](const brain::Rules& r) {
    return r.ExitRules ? *r.ExitRules : std::vector<brain::ExitRule>();
  };
  return a.ExitDefaultCountry.value_or("") == b.ExitDefaultCountry.value_or("") && rules(a) == rules(b);
}

// The settings reply keeps its keys in this order; other replies are sorted.
nlohmann::ordered_json settingsObject(const config::Config& c) {
  return nlohmann::ordered_json{{"transport", c.Transport},
                                {"capture_method", c.CaptureMethod},
                                {"connect_country", c.ConnectCountry},
                                {"socks5_enabled", c.Socks5Enabled},
                                {"socks5_port", c.Socks5Port},
                                {"kill_switch", c.KillSwitch}};
}

// Decodes the settings keys of `data` over `cfg`; keys it lacks keep their values. Every value must be one
// a stored configuration could hold (config::valid...); otherwise nothing changes.
Status decodeSettings(std::string_view data, config::Config& cfg) {
  auto parsed = boundedjson::Parse(data);
  if (!parsed) return parsed.error();
  const json& v = *parsed;
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("settings must be an object");
  config::Config out = cfg;
  auto text = [&](const char* key, std::string& field, bool (*valid)(std::string_view)) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return Error::format("\"{}\" must be a text", key);
    const auto& value = it->get_ref<const std::string&>();
    if (!valid(value)) return Error::format("\"{}\" out of range", key);
    field = value;
    return {};
  };
  for (Status st : {text("transport", out.Transport, config::validMethodName),
                    text("capture_method", out.CaptureMethod, config::validMethodName),
                    text("connect_country", out.ConnectCountry, config::validCountry)})
    if (!st) return st;
  if (auto it = v.find("socks5_enabled"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error("\"socks5_enabled\" must be a boolean");
    out.Socks5Enabled = it->get<bool>();
  }
  if (auto it = v.find("kill_switch"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error("\"kill_switch\" must be a boolean");
    out.KillSwitch = it->get<bool>();
  }
  if (auto it = v.find("socks5_port"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error("\"socks5_port\" must be an integer");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 65535) return Error("\"socks5_port\" out of range");
    const auto port = it->get<std::int64_t>();
    if (!config::validSocks5Port(port)) return Error("\"socks5_port\" out of range");
    out.Socks5Port = port;
  }
  cfg = std::move(out);
  return {};
}

// ---- why a destination goes where it goes ----------------------------------------------------------------

using ojson = nlohmann::ordered_json;

ojson ruleJson(const brain::RuleRef& r) { return ojson{{"list", brain::RuleListKey(r.list)}, {"entry", r.entry}}; }

std::string countryText(const brain::CountryCode& c) {
  return c == brain::CountryCode{} ? std::string() : std::string(c.data(), c.size());
}

// The DNS answer that taught a learned verdict; null when the verdict did not come from one.
ojson learnedJson(const brain::Why& why) {
  if (!why.learned || (why.learnedName.empty() && why.learnedCountry == brain::CountryCode{})) return nullptr;
  return ojson{{"name", why.learnedName}, {"country", countryText(why.learnedCountry)}};
}

// A host name as a program would look it up: dot-separated labels of 1 to 63 letters, digits, '-' and '_',
// neither starting nor ending with '-'; one trailing dot allowed; at most 253 characters.
bool validHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// The name's addresses through the machine's resolver, as any program's lookup goes (while the tunnel is up,
// through the tunnel, where the brain sees the answer). Gives up after `limit`; the lookup itself then
// finishes on its own thread.
std::vector<helpers::Addr16> systemLookup(const std::string& name, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<helpers::Addr16> addrs;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, name] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      std::vector<helpers::Addr16> found;
      if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
        for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
          char text[NI_MAXHOST];
          if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
          const helpers::Addr16 addr = helpers::IpStrTo16uint8(text);
          if (addr != helpers::Addr16{} && std::find(found.begin(), found.end(), addr) == found.end())
            found.push_back(addr);
        }
        ::freeaddrinfo(res);
      }
      std::lock_guard lock(shared->mu);
      shared->addrs = std::move(found);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, limit, [&] { return shared->done; });
  return shared->addrs;
}

std::string_view protoText(helpers::Proto p) {
  switch (p) {
    case helpers::Proto::tcp: return "tcp";
    case helpers::Proto::udp: return "udp";
    default: return "other";
  }
}

}  // namespace

cmdapi::Reply Core::HandleCommand(const cmdapi::Request& request) {
  const std::string& cmd = request.cmd;
  if (cmd == "hello") {
    return json{{"app_version", buildsettings::kVersion},
                {"os", systemInfo_.Os},
                {"os_name", systemInfo_.OsVendor},
                {"os_version", systemInfo_.OsVersion},
                {"device_type", systemInfo_.DeviceType}}
        .dump();
  }
  if (cmd == "start") {
    StartTunnel();
    return "null";
  }
  if (cmd == "stop") {
    StopTunnel();
    return "null";
  }
  if (cmd == "status") return statusReply().dump();
  if (cmd == "client_info") return clientInfoReply().dump();
  if (cmd == "settings") return settingsCommand(request.data);
  if (cmd == "routing_rules") return routingRulesCommand(request.data);
  if (cmd == "ban_node") return banNode(request.data).dump();
  if (cmd == "unban_node") return unbanNode(request.data).dump();
  if (cmd == "banned_nodes") return json{{"banned_nodes", store_.BannedViews()}}.dump();
  if (cmd == "log_dump") return logStream_.Dump().dump();
  if (cmd == "explain") return explainCommand(request.data);
  if (cmd == "connections") return connectionsReply().dump();
  if (cmd == "rule_hits") return ruleHitsReply().dump();
  if (cmd == "selection") return selectionReply().dump();
  if (cmd == "router_install") {
    // The password exactly as sent: a quote is as much a part of it as any other character.
    auto password = dataString(request.data);
    if (!password) return errorReply("router password must be a text");
    auto done = routerInstallCore(*password);
    return done ? "null" : errorReply(done.error().message());
  }
  return "null";
}

Status Core::routerInstallCore(std::string_view password) {
  routerinstall::Settings settings;
  settings.target.knownHostsFile = store_.StoragePath() + "/router_known_hosts";
  settings.downloadBase = std::string(buildsettings::kDownloadSite);
  settings.version = std::string(buildsettings::kVersion);
  log::info("router install started");
  auto done = routerinstall::Install(settings, password);
  if (!done) {
    log::error("router install error", {log::Err(done.error())});
    return done;
  }
  log::info("router install done");
  return {};
}

json Core::statusReply() {
  std::uint64_t connected = 0, input = 0, output = 0, dnsQueries = 0, dnsLocked = 0;
  {
    std::lock_guard lock(stats_.startedMu);
    const auto now = std::chrono::system_clock::now();
    if (stats_.started < kClockEpoch) stats_.started = now;
    if (!paused_.load()) {
      input = stats_.inputTraffic.load();
      output = stats_.outputTraffic.load();
      dnsQueries = stats_.dnsQueries.load();
      dnsLocked = stats_.dnsLockDomains.load();
      connected = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - stats_.started).count()));
    }
  }
  const bool isPaused = paused_.load();
  auto [hash, country] = NodeSnapshot();
  return json{{"connected", connected},     {"input", input},          {"output", output},
              {"dns_queries", dnsQueries},  {"dns_locked", dnsLocked}, {"node_hash", hash},
              {"node_country", country},    {"paused", isPaused},      {"link_up", isConnected()},
              {"tunnel_up", tunUp()}, {"all_banned", allBanned_.load()}, {"kill_switch", killSwitchEngaged()}};
}

json Core::clientInfoReply() {
  json reply;
  {
    std::lock_guard lock(clientInfoMu_);
    const dto::RegisterClientResponse& ci = clientInfo_;
    json nodes = json::object();
    for (const auto& [country, list] : ci.Nodes) nodes[country] = list.size();
    json links = nullptr;
    if (!ci.Links.empty()) {
      links = json::array();
      for (const auto& l : ci.Links) links.push_back({{"icon", l.Icon}, {"title", l.Title}, {"url", l.Url}});
    }
    reply = json{{"location", ci.ClientLocation}, {"interface_ip", ci.InterfaceIp}, {"ip", ci.ClientIp},
                 {"client_id", ci.ClientId},      {"nodes", std::move(nodes)},      {"node_country", ci.NodeCountry},
                 {"node_city", ci.NodeCity},      {"links", std::move(links)},      {"banner", ci.NotificationBanner}};
  }
  reply["node_hash"] = NodeSnapshot().first;
  reply["banned_nodes"] = store_.BannedViews();
  reply["all_banned"] = allBanned_.load();
  return reply;
}

// A change is in force only once it is stored; what it needs then happens in place (the proxy, the kill
// switch), and a new session starts only when the settings a session is made with changed. A new capture
// method ends the process once the client has the reply.
cmdapi::Reply Core::settingsCommand(const std::optional<std::string>& data) {
  if (dataAbsent(data)) return settingsObject(store_.Snapshot()).dump();

  Status decoded;
  auto stored = store_.ChangeSettings([&](config::Config& cfg) {
    decoded = decodeSettings(*data, cfg);
    return decoded;
  });
  if (!decoded) {
    log::error("unmarshal settings error", {log::Err(decoded.error())});
    return errorReply("invalid settings");
  }
  if (!stored) {
    log::error("save settings error", {log::Err(stored.error())});
    return errorReply("save settings error");
  }
  const config::Config& before = stored->before;
  const config::Config& cfg = stored->after;

  if (cfg.CaptureMethod != before.CaptureMethod) {
    cmdapi::Reply reply(settingsObject(cfg).dump());
    reply.afterWrite = [this, method = cfg.CaptureMethod] {
      log::info("capture method changed, exiting", {{"capture_method", method}});
      deps_.restartProcess();
    };
    return reply;
  }
  if (cfg.Socks5Enabled != before.Socks5Enabled || cfg.Socks5Port != before.Socks5Port) {
    stopSocks5Server();
    if (cfg.Socks5Enabled) {
      if (auto st = runSocks5Server(static_cast<std::uint16_t>(cfg.Socks5Port)); !st)
        log::error("start socks5 server error", {log::Err(st.error())});
    }
  }
  if (cfg.KillSwitch != before.KillSwitch) applyKillSwitch();
  if (!sameSessionSettings(before, cfg)) {
    resetStats();
    reloadForUser();
  }
  return settingsObject(cfg).dump();
}

// New rules apply to the next packet of the running session: the brain swaps its record whole, and the
// capture device forgets the bypass routes the new rules no longer want. Only new exit choices, which the
// node learns at registration, take a new session. A patch that is refused or cannot be stored changes
// nothing; one that cannot be stored is answered with an error, so that the window does not show rules that
// are not in force.
std::string Core::routingRulesCommand(const std::optional<std::string>& data) {
  if (!brain_) {
    log::error("Brain is nil");
    return "null";
  }
  if (!dataAbsent(data)) {
    auto patch = brain::RulesFromJsonText(*data);
    if (!patch) {
      log::error("unmarshal rules error", {log::Err(patch.error())});
      return brain::RulesToJsonText(brain_->CurrentRules());
    }
    const brain::Rules before = brain_->CurrentRules();
    brain::Brain::UpdateError why{};
    if (auto st = brain_->UpdateRules(&*patch, &why); !st) {
      log::error("update rules error", {log::Err(st.error())});
      if (why == brain::Brain::UpdateError::notStored) return errorReply("save rules error");
      return brain::RulesToJsonText(brain_->CurrentRules());
    }
    if (auto pruned = osTun_->PruneRoutingRules(*brain_); !pruned) {
      log::error("clear runtime routing rules error", {log::Err(pruned.error())});
    }
    const brain::Rules after = brain_->CurrentRules();
    const bool newSession = !sameExits(before, after);
    log::info("routing rules applied", {{"new_session", newSession}});
    if (newSession) {
      resetStats();
      reloadForUser();
    }
    return brain::RulesToJsonText(after);
  }
  return brain::RulesToJsonText(brain_->CurrentRules());
}

json Core::banNode(const std::optional<std::string>& data) {
  const std::string hash = dataText(data).value_or("");
  const std::optional<Node> node = bestNode();
  if (!node) return json{{"error", "no active node"}};
  if (!hash.empty() && hash != helpers::NodeHash(node->Ip)) return json{{"error", "node is not active"}};
  if (auto st = store_.BanNode(node->Domain, node->Ip, node->Country); !st) {
    log::error("ban node error", {log::Err(st.error())});
    return json{{"error", "ban node error"}};
  }
  resetStats();
  reloadForUser();
  return json{{"banned_nodes", store_.BannedViews()}};
}

json Core::unbanNode(const std::optional<std::string>& data) {
  const std::optional<std::string> hash = dataText(data);
  if (!hash) return json{{"error", "invalid node hash"}};
  if (auto st = store_.UnbanNode(*hash); !st) {
    log::error("unban node error", {log::Err(st.error())});
    return json{{"error", "unban node error"}};
  }
  allBanned_.store(false);
  reloadForUser();
  return json{{"banned_nodes", store_.BannedViews()}};
}

// ---- why ------------------------------------------------------------------------------------------------

// What the next packet to an address gets, or what a name's DNS answers get and the addresses they taught,
// with the rule behind each verdict: the brain's own decision steps, run without teaching or counting.
std::string Core::explainCommand(const std::optional<std::string>& data) {
  if (!brain_) return errorReply("routing brain unavailable");
  if (dataAbsent(data)) return errorReply("explain needs a target");
  auto parsed = boundedjson::Parse(*data);
  if (!parsed || !parsed->is_object()) return errorReply("explain data must be an object");
  const json& v = *parsed;
  const auto target = v.find("target");
  if (target == v.end() || !target->is_string()) return errorReply("\"target\" must be a text");
  bool resolve = false;
  if (auto it = v.find("resolve"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return errorReply("\"resolve\" must be a boolean");
    resolve = it->get<bool>();
  }
  const std::string text = target->get<std::string>();

  ojson reply{{"target", text}};
  if (auto addr = brain::parseIP(text); addr && resolver::IsIpLiteral(text)) {
    brain::Why why;
    const brain::Decision d = brain_->ExplainAddress(*addr, why);
    const std::string learnedName = brain_->LearnedName(*addr);
    reply["is_address"] = true;
    reply["decision"] = static_cast<int>(d);
    reply["rule"] = ruleJson(why.rule);
    reply["learned_from"] = learnedJson(why);
    reply["seen_in_dns"] = !learnedName.empty();
    reply["resolved"] = false;
    reply["addresses"] = ojson::array();
    return reply.dump();
  }
  if (!validHostName(text)) return errorReply("invalid target: not a host name or an IP address");

  brain::Brain::NameVerdict verdict = brain_->ExplainName(text);
  std::vector<helpers::Addr16> looked;
  bool resolved = false;
  if (resolve && !verdict.seenInDns) {
    looked = systemLookup(text, std::chrono::seconds(5));
    resolved = true;
    verdict = brain_->ExplainName(text);  // the answer, when the brain saw it, taught what it decides
  }
  // Addresses the lookup found that no rule taught: each with the verdict its next packet gets.
  for (const auto& a : looked) {
    if (std::any_of(verdict.addresses.begin(), verdict.addresses.end(), [&](const auto& x) { return x.addr == a; }))
      continue;
    brain::Brain::NameVerdict::Address extra;
    extra.addr = a;
    extra.decision = brain_->ExplainAddress(a, extra.why);
    verdict.addresses.push_back(std::move(extra));
  }
  reply["is_address"] = false;
  reply["decision"] = static_cast<int>(verdict.decision);
  reply["rule"] = ruleJson(verdict.why.rule);
  reply["learned_from"] = learnedJson(verdict.why);
  reply["seen_in_dns"] = verdict.seenInDns;
  reply["resolved"] = resolved;
  ojson addresses = ojson::array();
  for (const auto& a : verdict.addresses) {
    addresses.push_back(ojson{{"address", helpers::Ip16uint8ToStr(a.addr)},
                              {"decision", static_cast<int>(a.decision)},
                              {"rule", ruleJson(a.why.rule)},
                              {"learned_from", learnedJson(a.why)}});
  }
  reply["addresses"] = std::move(addresses);
  return reply.dump();
}

// The recent flows of the capture device. The device never records its node; the addresses of every node
// the last selection knew, and of the node in use, are left out here as well.
nlohmann::ordered_json Core::connectionsReply() {
  const std::int64_t now = capture::NowMs();
  std::vector<helpers::Addr16> nodes;
  const auto addNode = [&](std::string_view ip) {
    const helpers::Addr16 a = helpers::IpStrTo16uint8(ip);
    if (a != helpers::Addr16{}) nodes.push_back(a);
  };
  if (auto node = bestNode()) addNode(node->Ip);
  for (const auto& c : LastSelection().candidates) addNode(c.ip);

  ojson rows = ojson::array();
  if (const capture::Connections* flows = osTun_ ? osTun_->connections() : nullptr) {
    for (const auto& r : flows->Snapshot(now)) {
      if (std::find(nodes.begin(), nodes.end(), r.key.addr) != nodes.end()) continue;
      rows.push_back(ojson{{"proto", protoText(r.key.proto)},
                           {"address", helpers::Ip16uint8ToStr(r.key.addr)},
                           {"port", r.key.port},
                           {"name", r.name},
                           {"decision", static_cast<int>(r.decision)},
                           {"rule", ruleJson(r.rule)},
                           {"bytes_out", r.bytesOut},
                           {"bytes_in", r.bytesIn},
                           {"first_seen", r.firstSeen},
                           {"last_seen", r.lastSeen}});
    }
  }
  return ojson{{"now", now}, {"connections", std::move(rows)}};
}

// New flows per rule since the rules last changed: lists with entries as objects, the fixed steps as numbers.
nlohmann::ordered_json Core::ruleHitsReply() {
  if (!brain_) return ojson{{"since", nullptr}, {"hits", ojson::object()}};
  const brain::ruleHits::View v = brain_->RuleHits();
  ojson hits = ojson::object();
  for (const auto& [rule, n] : v.hits) {
    const std::string key(brain::RuleListKey(rule.list));
    switch (rule.list) {
      case brain::RuleList::default_:
      case brain::RuleList::private_:
      case brain::RuleList::dns: {
        const std::uint64_t before = hits.contains(key) ? hits[key].get<std::uint64_t>() : 0;
        hits[key] = before + n;
        break;
      }
      default: hits[key][rule.entry] = n; break;
    }
  }
  return ojson{{"since", v.sinceMs}, {"hits", std::move(hits)}};
}

nlohmann::ordered_json Core::selectionReply() {
  const SelectionFacts f = LastSelection();
  ojson candidates = ojson::array();
  for (const auto& c : f.candidates) {
    candidates.push_back(ojson{{"hash", c.hash},
                               {"country", c.country},
                               {"source", c.source},
                               {"connect_ms", c.connectMs},
                               {"banned", c.banned},
                               {"quarantine_s", c.quarantineS},
                               {"chosen", c.chosen},
                               {"note", c.note}});
  }
  return ojson{{"time", f.timeMs == 0 ? ojson(nullptr) : ojson(f.timeMs)},
               {"preferred_country", f.preferredCountry},
               {"chosen", f.chosen},
               {"reason", f.reason},
               {"fallback", f.fallback},
               {"candidates", std::move(candidates)}};
}

}  // namespace veyra::engine
