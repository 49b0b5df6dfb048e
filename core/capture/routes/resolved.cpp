/*
 * Points systemd-resolved at one network link for DNS, through its D-Bus manager object.
 * UseLinkForDns opens the system bus, checks that the service is running, then sends three
 * settings in turn: the link's servers, a routing domain that covers all names, and the
 * default-route mark. A missing bus or service counts as success, because there is nothing to
 * configure; a refused setting is an error.
 */
#include "routes/resolved.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace veyra::routes {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// Two seconds in microseconds, applied to each call sent through Call, so a service that hangs
// holds the caller up for a bounded time.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

struct BusUnref {
  // Sends what is still queued before closing, which a plain unref would not promise.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The error of a failed call: D-Bus's message when there is one, else the system's text for `rc`.
class CallError {
 public:
  CallError() = default;
  ~CallError() { sd_bus_error_free(&e_); }
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  sd_bus_error* get() { return &e_; }
  // Expects sd-bus's negative errno in rc, hence the sign change for strerror.
  Error text(int rc) const {
    if (sd_bus_error_is_set(&e_) && e_.message != nullptr) return Error(e_.message);
    return Error(std::string(std::strerror(-rc)));
  }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

Status Call(sd_bus* bus, sd_bus_message* m) {
  CallError err;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call(bus, m, kCallTimeoutUsec, err.get(), &reply);
  // The reply's content is not needed, but it must be released; it stays null when the call fails.
  Message owned(reply);
  if (rc < 0) return err.text(rc);
  return {};
}

Result<Message> NewCall(sd_bus* bus, const char* method) {
  sd_bus_message* m = nullptr;
  if (const int rc = sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, method); rc < 0)
    return Error(std::string(std::strerror(-rc)));
  return Message(m);
}

// Whether systemd-resolved holds its name on the bus (asking it directly could start it by activation).
bool Running(sd_bus* bus) {
  CallError err;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", err.get(), &reply, "s", kService);
  Message owned(reply);
  int has = 0;
  // The order matters: the reply is read only after the call succeeded. Any failure counts as "not
  // running".
  return rc >= 0 && sd_bus_message_read(reply, "b", &has) >= 0 && has != 0;
}

Status SetDns(sd_bus* bus, int ifindex, std::span<const std::uint32_t> servers) {
  auto m = NewCall(bus, "SetLinkDNS");
  if (!m) return m.error();
  int rc = sd_bus_message_append(m->get(), "i", ifindex);
  if (rc >= 0) rc = sd_bus_message_open_container(m->get(), 'a', "(iay)");
  for (const std::uint32_t server : servers) {
    const std::uint32_t be = htonl(server);
    if (rc >= 0) rc = sd_bus_message_open_container(m->get(), 'r', "iay");
    if (rc >= 0) rc = sd_bus_message_append(m->get(), "i", AF_INET);
    if (rc >= 0) rc = sd_bus_message_append_array(m->get(), 'y', &be, sizeof be);
    if (rc >= 0) rc = sd_bus_message_close_container(m->get());
  }
  if (rc >= 0) rc = sd_bus_message_close_container(m->get());
  if (rc < 0) return Error(std::string(std::strerror(-rc)));
  return Call(bus, m->get());
}

Status SetEveryName(sd_bus* bus, int ifindex) {
  auto m = NewCall(bus, "SetLinkDomains");
  if (!m) return m.error();
  // "~.": "." as a routing-only domain, which every name falls under.
  const int rc = sd_bus_message_append(m->get(), "ia(sb)", ifindex, 1, ".", 1);
  if (rc < 0) return Error(std::string(std::strerror(-rc)));
  return Call(bus, m->get());
}

Status SetDefaultRoute(sd_bus* bus, int ifindex) {
  auto m = NewCall(bus, "SetLinkDefaultRoute");
  if (!m) return m.error();
  const int rc = sd_bus_message_append(m->get(), "ib", ifindex, 1);
  if (rc < 0) return Error(std::string(std::strerror(-rc)));
  return Call(bus, m->get());
}

}  // namespace

Status UseLinkForDns(int ifindex, std::span<const std::uint32_t> servers) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return {};  // no system bus: nothing routes DNS by link
  Bus bus(raw);
  if (!Running(bus.get())) return {};
  const auto refused = [](const Error& e) { return Error::wrap("systemd-resolved refused the tunnel's DNS settings", e); };
  // The servers go first, so the link has them by the time names are directed to it. A refusal
  // ends the sequence and leaves the settings already made in place.
  if (auto st = SetDns(bus.get(), ifindex, servers); !st) return refused(st.error());
  if (auto st = SetEveryName(bus.get(), ifindex); !st) return refused(st.error());
  if (auto st = SetDefaultRoute(bus.get(), ifindex); !st) return refused(st.error());
  return {};
}

}  // namespace veyra::routes
