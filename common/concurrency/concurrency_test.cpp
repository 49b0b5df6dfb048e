/*
 * Exercises the ownership, signalling and thread helpers with real descriptors and threads. Where
 * a test needs threads to reach a point in a given order, OneSlot signals hold them there; sleeps
 * only widen a window or pace a poll. The ten-second deadlines are upper bounds that a passing run
 * does not normally reach.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency/end_report.h"
#include "concurrency/fd.h"
#include "concurrency/one_slot.h"
#include "concurrency/sink_slot.h"
#include "concurrency/task_set.h"
#include "concurrency/worker.h"

namespace veyra::concurrency {
namespace {

using namespace std::chrono_literals;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhenItGoesIsResetOrReplacedAndNotWhenReleased) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    Fd a(raw[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw[0]);
    b = Fd(raw[1]);  // the old one is closed when replaced
    EXPECT_FALSE(isOpen(raw[0]));
    EXPECT_TRUE(isOpen(raw[1]));
  }
  EXPECT_FALSE(isOpen(raw[1]));

  ASSERT_EQ(::pipe(raw), 0);
  Fd kept(raw[0]);
  EXPECT_EQ(kept.release(), raw[0]);
  // After release the owner is empty, so this closes nothing; the next reset closes raw[1], and
  // raw[0] stays open until the test closes it.
  kept.reset(raw[1]);
  kept.reset();
  EXPECT_TRUE(isOpen(raw[0]));
  EXPECT_FALSE(isOpen(raw[1]));
  ::close(raw[0]);
}

TEST(EndReport, FirstReportWinsAndAtMostTwoAreKept) {
  struct Case {
    std::vector<std::optional<std::string>> offers;
    std::vector<bool> accepted;
    std::vector<std::optional<std::string>> taken;
  };
  const Case cases[] = {
      {{std::nullopt}, {true}, {std::nullopt}},
      {{"read error", std::nullopt}, {true, true}, {"read error", std::nullopt}},
      {{"a", "b", "c"}, {true, true, false}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    EndReport r;
    for (std::size_t i = 0; i < c.offers.size(); ++i) {
      std::optional<Error> e;
      if (c.offers[i]) e = Error(*c.offers[i]);
      EXPECT_EQ(r.Offer(std::move(e)), c.accepted[i]);
    }
    // taken lists exactly the reports that were kept, so the slot is empty afterwards. In the
    // third case "c" finds two waiting and is dropped.
    for (const auto& want : c.taken) {
      auto got = r.Take();
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(got->message(), *want);
      }
    }
    EXPECT_FALSE(r.Pending());
  }
}

TEST(EndReport, TakeWaitsForTheReportAndResetForgetsStaleOnes) {
  EndReport r;
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    r.Offer(Error("late"));
  });
  EXPECT_EQ(r.Take()->message(), "late");
  late.join();
  r.Offer(std::nullopt);
  r.Reset();
  EXPECT_FALSE(r.Pending());
}

TEST(TaskSet, ReapJoinsFinishedTasksAndStopAllInterruptsTheRest) {
  TaskSet set;
  ASSERT_TRUE(set.Start([] {}));
  ASSERT_TRUE(set.WaitIdle(std::chrono::steady_clock::now() + 10s));
  set.Reap();
  EXPECT_EQ(set.Running(), 0u);

  OneSlot wake[3];
  std::atomic<int> ended{0};
  for (auto& w : wake) {
    ASSERT_TRUE(set.Start(
        [&] {
          // No deadline ends this wait, so a task finishes only through its interrupt. OneSlot
          // keeps a raise that comes before the wait begins, so StopAll also ends a task that is
          // slow to start.
          w.WaitUntil(std::chrono::steady_clock::time_point::max());
          ++ended;
        },
        [&] { w.Raise(); }));
  }
  EXPECT_EQ(set.Running(), 3u);
  EXPECT_FALSE(set.WaitIdle(std::chrono::steady_clock::now() + 20ms));
  set.StopAll();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(set.Running(), 0u);
}

TEST(TaskSet, AThrowingBodyEndsOnlyItsTask) {
  TaskSet set;
  // An exception that left a thread's function would end the process; the set catches it and still
  // marks the task done, which lets WaitIdle succeed.
  ASSERT_TRUE(set.Start([] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(set.WaitIdle(std::chrono::steady_clock::now() + 10s));
}

TEST(SinkSlot, DetachWaitsForTheCallInProgress) {
  struct Sink {
    OneSlot entered, release;
    std::atomic<int> calls{0};
    int take(int v) {
      entered.Raise();
      release.WaitUntil(std::chrono::steady_clock::time_point::max());
      ++calls;
      return v;
    }
  } sink;
  SinkSlot<Sink> slot;
  EXPECT_EQ(slot.With([](Sink& s) { return s.take(1); }, -1), -1);  // nothing attached: discarded
  slot.Attach(&sink);
  std::thread producer([&] { EXPECT_EQ(slot.With([](Sink& s) { return s.take(2); }, -1), 2); });
  // The producer must be inside the sink, holding the slot's lock, before the consumer starts;
  // otherwise Detach could win and With would return -1.
  sink.entered.WaitUntil(std::chrono::steady_clock::time_point::max());
  std::atomic<bool> detached{false};
  std::thread consumer([&] {
    slot.Detach();
    detached = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(detached.load());
  sink.release.Raise();
  producer.join();
  consumer.join();
  EXPECT_TRUE(detached.load());
  EXPECT_EQ(sink.calls.load(), 1);
}

TEST(Worker, RunsJobsInOrderAndRefusesWhenFull) {
  OneSlot gate, started;
  std::mutex mu;
  std::vector<int> ran;
  Worker<int> w(2, [&](int& job) {
    if (job == 0) {
      started.Raise();
      gate.WaitUntil(std::chrono::steady_clock::time_point::max());
    }
    std::lock_guard lock(mu);
    ran.push_back(job);
  });
  ASSERT_TRUE(w.Post(0));
  started.WaitUntil(std::chrono::steady_clock::time_point::max());  // job 0 runs and holds the worker
  EXPECT_TRUE(w.Post(1));
  // The limit of 2 counts waiting jobs only. Job 0 has left the queue by now, so 1 and 2 fit.
  EXPECT_TRUE(w.Post(2));
  EXPECT_FALSE(w.Post(3));  // two waiting: full
  gate.Raise();
  // Stop drops jobs that have not started, so the test first polls, for at most 500 rounds of 10
  // ms, until all three have run.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (ran.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  w.Stop();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(w.Post(4));
}

TEST(OneSlot, RaisesCollapseAndWaitsEndBySignalDeadlineOrStop) {
  OneSlot s;
  s.Raise();
  s.Raise();
  EXPECT_EQ(s.WaitUntil(std::chrono::steady_clock::now() + 10s), OneSlot::Woke::signal);
  // The first wait took the one signal both raises left, so this one runs to its deadline.
  EXPECT_EQ(s.WaitUntil(std::chrono::steady_clock::now() + 10ms), OneSlot::Woke::timeout);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(s.WaitUntil(std::chrono::steady_clock::now() + 10s, stop.get_token()), OneSlot::Woke::stopped);
  EXPECT_FALSE(SleepFor(stop.get_token(), 10s));
  EXPECT_TRUE(SleepFor(std::stop_token{}, 1ms));
  WaitForStop(stop.get_token());  // returns at once
}

}  // namespace
}  // namespace veyra::concurrency
