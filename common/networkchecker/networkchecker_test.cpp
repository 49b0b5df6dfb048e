/*
 * Runs a NetworkChecker against a scripted server and checks which pages it fetches, which
 * statuses count and what its subscribers hear. The tests that step through passes script the
 * pages, release the requests a pass should make with Allow, then wait for one more, which belongs
 * to the next pass and so proves the previous one over. Signal drops an offer when nobody waits,
 * so Listener threads must be blocked in Wait before a pass is released. Destroying the checker or
 * ending its context closes the channels.
 */
#include "networkchecker/networkchecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "buildsettings/build_settings.h"
#include "check_server.h"
#include "log/log.h"

namespace veyra::networkchecker {
namespace {

using namespace std::chrono_literals;
using testing::CheckServer;
using testing::Reply;
using testing::Request;

const std::string kCaptive = "/hotspot-detect.html";
const std::string kIp = "/ip";
const std::string kGen = "/generate_204";

// Index of the page's host in the checker's host list, to compare with Request::host. Any other
// path, such as "/followed", gives -1.
int position(const std::string& path) { return path == kCaptive ? 0 : path == kIp ? 1 : path == kGen ? 2 : -1; }

Reply answer(int status, std::string body = "", std::string headers = "") {
  return {Reply::Kind::answer, status, std::move(headers), std::move(body)};
}
Reply closed() { return {Reply::Kind::close, 0, "", ""}; }
Reply stalled() { return {Reply::Kind::stall, 0, "", ""}; }
Reply stalledBody(int status) { return {Reply::Kind::stallBody, status, "", "partial"}; }

// Polls `done` until it holds; gives up after a minute so that a broken case fails instead of hanging.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A subscriber that keeps waiting on its channel and counts what it hears until the channel closes.
class Listener {
 public:
  explicit Listener(std::shared_ptr<Signal> sig)
      : sig_(std::move(sig)), thread_([this](std::stop_token stop) { run(stop); }) {}
  int signals() const { return signals_; }
  bool closed() const { return closed_; }
  // A handed signal takes the receiver off the waiting count until it enters Wait again, and run()
  // counts the signal before that. With one listener on a channel, true here therefore means that
  // each signal handed over so far is in signals().
  bool waiting() const { return sig_->Waiting() > 0; }
  const Signal& channel() const { return *sig_; }

 private:
  void run(std::stop_token stop) {
    while (true) {
      const auto r = sig_->Wait(stop);
      if (r != Signal::Received::signal) {
        // A stop request comes from the destructor of thread_ and leaves closed_ false, so
        // closed() reports a real close of the channel.
        closed_ = r == Signal::Received::closed;
        return;
      }
      ++signals_;
    }
  }

  std::shared_ptr<Signal> sig_;
  std::atomic<int> signals_{0};
  std::atomic<bool> closed_{false};
  // Declared last so that the members run() uses exist before the thread starts. It is also
  // destroyed first: jthread requests a stop, which ends a pending Wait, and joins while they are
  // still alive.
  std::jthread thread_;
};

// The messages of the error-level events logged while it lives.
class ErrorLog {
 public:
  ErrorLog() {
    log::SetConsole(false);
    handle_ = log::AddJsonSink([this](std::string_view line) {
      const auto event = nlohmann::json::parse(line);
      if (event.at("level") != "error") return;
      std::lock_guard lock(mu_);
      messages_.push_back(event.at("message").get<std::string>());
    });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  log::SinkHandle handle_;  // declared last: unregistered before the rest goes
};

// The timeout applies to one request, not to a pass: three stalled pages at 300 ms take about 900
// ms.
Options optionsFor(const CheckServer& server, std::chrono::milliseconds timeout = 5s) {
  Options o;
  o.hosts = server.hosts();
  o.port = server.port();
  o.requestTimeout = timeout;
  return o;
}

// Joining with semicolons pins both the order and the number of hosts, since a fourth host in the
// setting would make the strings differ. A setting of ";;" would still match three empty hosts,
// which the loop rules out.
TEST(DefaultHosts, AreTheThreeBuildSettingHostsInOrder) {
  const auto hosts = DefaultHosts();
  EXPECT_EQ(hosts[0] + ";" + hosts[1] + ";" + hosts[2], std::string(buildsettings::kCheckHosts));
  for (const auto& h : hosts) EXPECT_FALSE(h.empty());
}

TEST(SignalChannel, DeliversOnlyToWaitingReceiversAndWakesThemOnClose) {
  Signal sig;
  EXPECT_FALSE(sig.Offer()) << "nobody waits, so the signal is dropped";

  Signal::Received got = Signal::Received::stopped;
  {
    std::jthread receiver([&] { got = sig.Wait(); });
    ASSERT_TRUE(eventually([&] { return sig.Waiting() == 1; }));
    EXPECT_TRUE(sig.Offer());
    // The first offer moved the receiver from waiting to handed (1 and 0 became 0 and 1), so this
    // one fails even if the receiver has not woken yet.
    EXPECT_FALSE(sig.Offer()) << "the only receiver has its signal already";
  }
  EXPECT_EQ(got, Signal::Received::signal);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(sig.Wait(stop.get_token()), Signal::Received::stopped) << "the dropped offers left nothing behind";

  std::vector<Signal::Received> results(2, Signal::Received::signal);
  {
    std::jthread a([&] { results[0] = sig.Wait(); });
    std::jthread b([&] { results[1] = sig.Wait(); });
    ASSERT_TRUE(eventually([&] { return sig.Waiting() == 2; }));
    sig.Close();
  }
  EXPECT_EQ(results, std::vector<Signal::Received>(2, Signal::Received::closed));
  EXPECT_FALSE(sig.Offer());
  EXPECT_EQ(sig.Wait(), Signal::Received::closed);
}

// One pass against scripted pages. The first pass tries the connectivity check first.
struct PassCase {
  const char* name;
  Reply captive, ip, gen;
  std::chrono::milliseconds timeout;
  std::vector<std::string> requests;  // paths fetched by the first pass, in order
  bool reachable;
  std::vector<std::string> errors;  // error-level log messages of the pass
  friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
};

class FirstPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(FirstPass, CountsOnlyTheExpectedStatusOfEachPage) {
  const PassCase& c = GetParam();
  CheckServer server;
  ASSERT_TRUE(server.listening());
  server.Set(kCaptive, c.captive);
  server.Set(kIp, c.ip);
  server.Set(kGen, c.gen);
  // Makes a followed redirect visible: fetching this page would add a request that the case does
  // not list.
  server.Set("/followed", answer(200));
  ErrorLog errors;

  std::stop_source ctx;
  auto checker = NetworkChecker::New(ctx.get_token(), 1ms, optionsFor(server, c.timeout));
  Listener ok(checker->SubscribeOk());
  Listener fail(checker->SubscribeFail());
  ASSERT_TRUE(eventually([&] { return ok.waiting() && fail.waiting(); }));

  // Exactly the expected number is released. If the checker wanted one page more, that request
  // would be held with the pass unfinished and no signal sent, and the counts below would not
  // match.
  server.Allow(c.requests.size());
  // The second pass has begun (its first request is held), so the first one is complete.
  const auto seen = server.WaitRequests(c.requests.size() + 1);
  // The signal may have been handed over but not counted yet; once both listeners wait again, the
  // counts are final for this pass.
  ASSERT_TRUE(eventually([&] { return ok.waiting() && fail.waiting(); }));

  ASSERT_EQ(seen.size(), c.requests.size() + 1);
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    EXPECT_EQ(seen[i], (Request{position(c.requests[i]), c.requests[i]})) << "request " << i;
  }
  EXPECT_EQ(seen.back(), (Request{0, kCaptive})) << "the second pass starts with the captive-portal page";
  EXPECT_EQ(ok.signals(), c.reachable ? 1 : 0);
  EXPECT_EQ(fail.signals(), c.reachable ? 0 : 1);
  EXPECT_EQ(errors.messages(), c.errors);

  checker.reset();  // with the second pass's request still in flight
  // The listeners share ownership of the channels, so these outlive the checker. They must be
  // closed by the time reset() returns, hence no polling.
  EXPECT_TRUE(ok.channel().Closed());
  EXPECT_TRUE(fail.channel().Closed());
}

const Reply kGood200 = answer(200, "<HTML><BODY>Success</BODY></HTML>");
const Reply kGood204 = answer(204);

// An answer with a wrong status is logged as an error, whereas a closed connection or a timeout is
// not. In CaptivePageAfterTwoFailures gen answers 503 and ip 404, so two errors are expected
// before captive's 200 makes the pass reachable.
INSTANTIATE_TEST_SUITE_P(
    Pages, FirstPass,
    ::testing::Values(
        PassCase{"ConnectivityAnswering204IsEnough", kGood200, kGood200, kGood204, 5s, {kGen}, true, {}},
        PassCase{"Connectivity200FailsThenIpCounts", kGood200, answer(200, "203.0.113.7"), answer(200), 5s,
                 {kGen, kIp}, true, {"google connect fail"}},
        PassCase{"AnyBodyOfAGoodStatusCounts", kGood200, answer(200, "not an address at all"), closed(), 5s,
                 {kGen, kIp}, true, {}},
        PassCase{"CaptivePageAfterTwoFailures", kGood200, answer(404), answer(503), 5s, {kGen, kIp, kCaptive},
                 true, {"google connect fail", "ifconfig connect fail"}},
        PassCase{"RedirectIsTheAnswerAndNotFollowed", answer(302, "", "Location: /followed\r\n"), closed(),
                 closed(), 5s, {kGen, kIp, kCaptive}, false, {"apple connect fail"}},
        PassCase{"SuccessCodesAreNotInterchangeable", answer(204), answer(204), answer(200), 5s,
                 {kGen, kIp, kCaptive}, false, {"google connect fail", "ifconfig connect fail", "apple connect fail"}},
        PassCase{"StalledPagesHitTheTimeLimit", stalled(), stalled(), stalled(), 300ms, {kGen, kIp, kCaptive},
                 false, {}},
        PassCase{"StatusCountsWithoutWaitingForTheBody", kGood200, stalledBody(200), stalled(), 300ms,
                 {kGen, kIp}, true, {}},
        PassCase{"ClosedWithoutAnswerIsSilent", closed(), closed(), closed(), 5s, {kGen, kIp, kCaptive}, false,
                 {}}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

TEST(Passes, AlternateTheirDirectionStartingWithTheConnectivityCheck) {
  CheckServer server;
  ASSERT_TRUE(server.listening());
  // No page answers, so each pass has to try all three hosts and shows its full direction.
  for (const auto& p : {kCaptive, kIp, kGen}) server.Set(p, closed());
  std::stop_source ctx;
  auto checker = NetworkChecker::New(ctx.get_token(), 1ms, optionsFor(server));

  // Three passes of three requests, plus the held tenth: 2 1 0, then 0 1 2, then 2 1 0, and the
  // fourth pass starts at 0.
  server.Allow(9);
  const auto seen = server.WaitRequests(10);
  std::vector<int> hosts;
  for (const auto& r : seen) {
    EXPECT_EQ(position(r.path), r.host) << r.path;
    hosts.push_back(r.host);
  }
  EXPECT_EQ(hosts, (std::vector<int>{2, 1, 0, 0, 1, 2, 2, 1, 0, 0}));
}

// A run of passes with the notifications the subscribers have heard after each one.
struct Script {
  const char* name;
  std::vector<bool> reachable;  // result of each pass
  std::vector<int> fails;       // signals heard by each waiting fail-subscriber so far
  std::vector<int> oks;         // signals heard by the waiting ok-subscriber so far
  friend void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }
};

class Subscribers : public ::testing::TestWithParam<Script> {};

TEST_P(Subscribers, HearTheFirstResultAndEveryChangeOnly) {
  const Script& s = GetParam();
  CheckServer server;
  ASSERT_TRUE(server.listening());
  std::stop_source ctx;
  auto checker = NetworkChecker::New(ctx.get_token(), 1ms, optionsFor(server));
  Listener fail1(checker->SubscribeFail());
  Listener fail2(checker->SubscribeFail());
  Listener ok(checker->SubscribeOk());
  // Offers to these two are dropped, which must neither hold up the checker nor leave a signal to
  // collect at the end.
  const auto idleFail = checker->SubscribeFail();  // subscribed, never waiting
  const auto idleOk = checker->SubscribeOk();
  const auto allWaiting = [&] { return fail1.waiting() && fail2.waiting() && ok.waiting(); };

  std::size_t total = 0;
  for (std::size_t i = 0; i < s.reachable.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    for (const auto& p : {kCaptive, kIp, kGen}) {
      // From the second round on, the pass's first request is already held when the page changes;
      // the test relies on the reply being chosen once the request is allowed.
      server.Set(p, s.reachable[i] ? answer(p == kGen ? 204 : 200) : closed());
    }
    ASSERT_TRUE(eventually(allWaiting));
    // A good page ends the pass at once, whichever direction it runs in; an unreachable pass tries
    // all three. StartingUnreachable thus releases 3, 3, 1, 1, 3 and 1 requests, 12 in total, and
    // its last wait is for the 13th.
    const std::size_t requests = s.reachable[i] ? 1 : 3;
    server.Allow(requests);
    total += requests;
    ASSERT_EQ(server.WaitRequests(total + 1).size(), total + 1);
    ASSERT_TRUE(eventually(allWaiting));
    EXPECT_EQ(fail1.signals(), s.fails[i]);
    EXPECT_EQ(fail2.signals(), s.fails[i]);
    EXPECT_EQ(ok.signals(), s.oks[i]);
  }

  checker.reset();
  EXPECT_EQ(idleFail->Wait(), Signal::Received::closed) << "missed signals are not kept";
  EXPECT_EQ(idleOk->Wait(), Signal::Received::closed);
  EXPECT_TRUE(eventually([&] { return fail1.closed() && fail2.closed() && ok.closed(); }));
}

// In StartingUnreachable pass 0 brings the first fail, pass 1 repeats the result silently, pass 2
// brings the first ok, pass 4 the second fail and pass 5 the second ok.
INSTANTIATE_TEST_SUITE_P(
    Changes, Subscribers,
    ::testing::Values(Script{"StartingUnreachable",
                             {false, false, true, true, false, true},
                             {1, 1, 1, 1, 2, 2},
                             {0, 0, 1, 1, 1, 2}},
                      Script{"StartingReachable", {true, true, false, false, true}, {0, 0, 1, 1, 1}, {1, 1, 1, 1, 2}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST(Lifecycle, EndOfContextDuringARequestClosesEveryChannel) {
  CheckServer server;
  ASSERT_TRUE(server.listening());
  for (const auto& p : {kCaptive, kIp, kGen}) server.Set(p, stalled());
  std::stop_source ctx;
  // Ten minutes is far beyond the minute eventually() grants, so the channels can close in time
  // only if the stop interrupts the request.
  auto checker = NetworkChecker::New(ctx.get_token(), 1ms, optionsFor(server, 10min));
  Listener fail(checker->SubscribeFail());
  Listener ok(checker->SubscribeOk());
  ASSERT_EQ(server.WaitRequests(1).size(), 1u);  // a request is in flight and will not be answered

  ctx.request_stop();
  EXPECT_TRUE(eventually([&] { return fail.closed() && ok.closed(); }));
  EXPECT_EQ(fail.signals() + ok.signals(), 0) << "an interrupted pass reports nothing";
  EXPECT_EQ(checker->SubscribeFail()->Wait(), Signal::Received::closed) << "late subscribers do not hang";
}

TEST(Lifecycle, DestroyingTheCheckerAbandonsARequestInFlight) {
  CheckServer server;
  ASSERT_TRUE(server.listening());
  for (const auto& p : {kCaptive, kIp, kGen}) server.Set(p, stalled());
  // Unlike the case above, the request is let through to the stalling page instead of being held
  // before its reply.
  server.Allow(3);
  std::stop_source ctx;
  auto checker = NetworkChecker::New(ctx.get_token(), 1ms, optionsFor(server, 10min));
  const auto fail = checker->SubscribeFail();
  ASSERT_EQ(server.WaitRequests(1).size(), 1u);
  checker.reset();
  EXPECT_EQ(fail->Wait(), Signal::Received::closed);
}

TEST(Lifecycle, ContextAlreadyEndedGivesClosedChannels) {
  std::stop_source ctx;
  ctx.request_stop();
  Options o;
  o.hosts = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  o.port = 9;  // never reached: the checker ends before its first tick
  // With an interval of 1 h the waits below return promptly only if the ended context closes the
  // channels without waiting for a tick.
  auto checker = NetworkChecker::New(ctx.get_token(), 1h, o);
  EXPECT_EQ(checker->SubscribeOk()->Wait(), Signal::Received::closed);
  EXPECT_EQ(checker->SubscribeFail()->Wait(), Signal::Received::closed);
}

}  // namespace
}  // namespace veyra::networkchecker
