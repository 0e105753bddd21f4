/*
 * Runs FDTimer in real time: callbacks count ticks in atomics while the test thread polls them
 * with a deadline. Upper bounds on ticks are computed from the elapsed time, because a loaded
 * machine may delay or lose ticks but must not add any. Later tests cover stopping, restarting,
 * throwing callbacks, a callback that stops or deletes its timer, descriptor shortage and signals.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/base/include/timer.h"

namespace zuvo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls `done` every millisecond until it holds or `timeout` has passed.
bool waitFor(const std::function<bool()>& done, milliseconds timeout = milliseconds(5000)) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero timeout.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

TEST(FDTimer, IntervalsBelowOneMillisecondTickEveryMillisecond) {
  for (std::chrono::nanoseconds interval :
       {std::chrono::nanoseconds(std::chrono::microseconds(200)), std::chrono::nanoseconds(0),
        std::chrono::nanoseconds(milliseconds(-5))}) {
    SCOPED_TRACE(interval.count());
    // Declared before the timer, so that when a failed ASSERT returns early the timer is
    // destroyed, and thereby stopped, while the counter still exists.
    std::atomic<int> ticks{0};
    FDTimer timer;
    const auto t0 = Clock::now();
    timer.start(interval, [&] { ++ticks; });
    EXPECT_TRUE(timer.is_running());
    ASSERT_TRUE(waitFor([&] { return ticks.load() >= 5; }));
    // Gives a timer that is too fast time to break the bound: at 200 us, five ticks take 1 ms and
    // about 155 have come after 31 ms, where the bound is 32.
    std::this_thread::sleep_for(milliseconds(30));
    timer.stop();
    const double elapsed = msSince(t0);
    // Late wake-ups only lose ticks; at 200 us there would be about five times more.
    EXPECT_LE(ticks.load(), elapsed + 1.0);
  }
}

TEST(FDTimer, FirstTickComesAfterOnePeriod) {
  std::atomic<int> ticks{0};
  std::atomic<double> first_ms{-1.0};
  FDTimer timer;
  const auto t0 = Clock::now();
  timer.start(milliseconds(20), [&] {
    // fetch_add returns the count before the increment, so 0 marks the first tick. Waiting for
    // four ticks below ensures that this store has happened before first_ms is read.
    if (ticks.fetch_add(1) == 0) first_ms.store(msSince(t0));
  });
  ASSERT_TRUE(waitFor([&] { return ticks.load() >= 4; }));
  timer.stop();
  const double elapsed = msSince(t0);
  EXPECT_GE(first_ms.load(), 20.0);
  // The start time is taken before start() and the elapsed time after stop(), so every counted
  // tick lies inside the span. Four ticks in 80 ms meet a bound of 5.
  EXPECT_LE(ticks.load(), elapsed / 20.0 + 1.0);
}

TEST(FDTimer, StartWhileRunningKeepsFirstIntervalAndCallback) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  FDTimer timer;
  const auto t0 = Clock::now();
  timer.start(milliseconds(20), [&] { ++first; });
  timer.start(milliseconds(1), [&] { ++second; });
  ASSERT_TRUE(waitFor([&] { return first.load() >= 3; }));
  timer.stop();
  EXPECT_EQ(second.load(), 0);
  // Catches a changed period as well: if the second call had set it to 1 ms, three ticks would be
  // in after about 3 ms, where the bound is only 1.15.
  EXPECT_LE(first.load(), msSince(t0) / 20.0 + 1.0);
}

TEST(FDTimer, StopIsIdempotentAndTheDestructorStops) {
  FDTimer idle;
  idle.stop();
  idle.stop();
  EXPECT_FALSE(idle.is_running());

  // The callbacks hold their own reference to the counter, so a tick arriving after the timer is
  // gone would be counted instead of touching a dead local.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  {
    FDTimer timer;
    timer.start(milliseconds(1), [ticks] { ++*ticks; });
    ASSERT_TRUE(waitFor([&] { return ticks->load() >= 3; }));
    timer.stop();
    EXPECT_FALSE(timer.is_running());
    timer.stop();
    const int after_stop = ticks->load();
    std::this_thread::sleep_for(milliseconds(10));
    // A worker still running would have added about ten ticks during the sleep.
    EXPECT_EQ(ticks->load(), after_stop);

    timer.start(milliseconds(1), [ticks] { ++*ticks; });
    ASSERT_TRUE(waitFor([&] { return ticks->load() >= after_stop + 3; }));
  }  // destroyed while running
  const int after_destruction = ticks->load();
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(ticks->load(), after_destruction);
}

TEST(FDTimer, StopDoesNotWaitForTheNextExpiry) {
  FDTimer timer;
  timer.start(std::chrono::seconds(30), [] {});
  const auto t0 = Clock::now();
  timer.stop();
  // Far below the 30 s period, yet wide enough for a slow machine: a stop that waited for the
  // expiry would exceed it.
  EXPECT_LT(msSince(t0), 5000.0);
  EXPECT_FALSE(timer.is_running());
}

TEST(FDTimer, ThrowingCallbackStillGetsTheNextTick) {
  std::atomic<int> ticks{0};
  testing::internal::CaptureStderr();
  {
    FDTimer timer;
    timer.start(milliseconds(2), [&] {
      // The count goes up before the throw, so the two failing ticks are included and reaching 4
      // takes two normal ones after them.
      const int n = ticks.fetch_add(1);
      if (n == 0) throw std::runtime_error("boom");
      if (n == 1) throw 42;  // not a std::exception
    });
    // EXPECT rather than ASSERT, because returning here would leave stderr captured.
    EXPECT_TRUE(waitFor([&] { return ticks.load() >= 4; }));
    timer.stop();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("Callback error: boom\n"));
  EXPECT_THAT(err, testing::HasSubstr("Callback error: unknown exception\n"));
}

TEST(FDTimer, RestartWithANewIntervalAndCallback) {
  std::atomic<int> slow{0};
  std::atomic<int> fast{0};
  FDTimer timer;
  timer.start(milliseconds(50), [&] { ++slow; });
  ASSERT_TRUE(waitFor([&] { return slow.load() >= 1; }));
  timer.stop();
  const int slow_after_stop = slow.load();
  const auto t0 = Clock::now();
  timer.start(milliseconds(1), [&] { ++fast; });
  ASSERT_TRUE(waitFor([&] { return fast.load() >= 10; }));
  timer.stop();
  // The old callback must not survive the restart, so its count stays where it was after stop().
  EXPECT_EQ(slow.load(), slow_after_stop);
  EXPECT_LT(msSince(t0), 5000.0);
}

TEST(FDTimer, CallbackMayStopItsOwnTimer) {
  std::atomic<int> ticks{0};
  FDTimer timer;
  timer.start(milliseconds(1), [&] {
    // This stop() runs inside the callback, so it cannot wait for that callback to finish without
    // blocking itself for good.
    if (++ticks == 3) timer.stop();
  });
  ASSERT_TRUE(waitFor([&] { return !timer.is_running(); }));
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(ticks.load(), 3);

  // Restarting the timer from its own callback is refused.
  testing::internal::CaptureStderr();
  timer.start(milliseconds(1), [&] {
    timer.start(milliseconds(5), [] {});
    ++ticks;
  });
  // The count goes on from 3, so 6 means three more ticks, each after a refused nested start.
  ASSERT_TRUE(waitFor([&] { return ticks.load() >= 6; }));
  timer.stop();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("ignored"));
  EXPECT_FALSE(timer.is_running());
}

// A callback that destroys its own timer: the worker must not touch the freed timer
// afterwards (AddressSanitizer reports it if it does) and no further tick comes.
TEST(FDTimer, CallbackMayDestroyItsOwnTimer) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto* timer = new FDTimer;
  timer->start(milliseconds(1), [timer, ticks] {
    // The previous value 1 marks the second tick. The test keeps its own reference to the counter,
    // which therefore outlives the timer and its callback.
    if (ticks->fetch_add(1) == 1) delete timer;
  });
  ASSERT_TRUE(waitFor([&] { return ticks->load() >= 2; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ticks->load(), 2);
}

// Uses up the process's file descriptors, leaving `spare` of them free.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Only the soft limit is lowered, which keeps the number of opens small. The hard limit stays,
    // so the destructor may raise the soft one again without privileges.
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    // Descriptors that were open already count towards the limit too, so the loop runs until open
    // fails instead of a fixed number of times.
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
      fds_.push_back(fd);
    }
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~DescriptorExhaustion() {
    for (int fd : fds_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST(FDTimer, SetUpFailureThrowsAndLeavesTheTimerIdle) {
  FDTimer timer;
  std::atomic<int> ticks{0};
  {
    // UndefinedBehaviorSanitizer checks the dynamic type of an exception with the
    // help of a pipe, which it cannot open while no descriptor is free: let it see
    // the type once beforehand.
    const std::system_error warm(EMFILE, std::system_category(), "warm");
    EXPECT_EQ(warm.code().value(), EMFILE);
  }
  for (int spare : {0, 1}) {  // no descriptor for the timer, none for its wake-up
    SCOPED_TRACE(spare);
    std::exception_ptr error;
    {
      // Only the exception is kept here: the sanitizers' own checks need descriptors.
      DescriptorExhaustion exhaustion(spare);
      try {
        timer.start(milliseconds(1), [&] { ++ticks; });
      } catch (...) {
        // The exception_ptr keeps the exception alive beyond the handler, so it can be examined
        // after the descriptors have been given back.
        error = std::current_exception();
      }
    }
    ASSERT_TRUE(error) << "start did not throw";
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EMFILE);
      EXPECT_THAT(e.what(),
                  testing::HasSubstr(spare == 0 ? "timerfd_create failed" : "eventfd failed"));
    } catch (...) {
      ADD_FAILURE() << "not a std::system_error";
    }
    EXPECT_FALSE(timer.is_running());
  }
  // Nothing leaked and the timer still works.
  timer.start(milliseconds(1), [&] { ++ticks; });
  EXPECT_TRUE(waitFor([&] { return ticks.load() >= 3; }));
  timer.stop();
}

// An empty handler is needed: by default SIGUSR1 ends the process, and an ignored signal would not
// interrupt a blocking call.
void ignoreSignal(int) {}

TEST(FDTimer, SignalsDoNotSilenceTheTimer) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<int> ticks{0};
  std::atomic<pthread_t> worker{};
  std::atomic<bool> have_worker{false};
  testing::internal::CaptureStderr();
  FDTimer timer;
  timer.start(milliseconds(5), [&] {
    if (!have_worker.load()) {
      // The id is stored before the flag, so a test thread that sees the flag reads a valid id.
      worker.store(pthread_self());
      have_worker.store(true);
    }
    ++ticks;
  });
  ASSERT_TRUE(waitFor([&] { return have_worker.load(); }));
  for (int i = 0; i < 20; ++i) {
    pthread_kill(worker.load(), SIGUSR1);
    // Spreads the 20 signals over at least 14 ms, nearly three periods, so that they arrive at
    // different points of the worker's wait.
    std::this_thread::sleep_for(std::chrono::microseconds(700));
  }
  const int after_signals = ticks.load();
  // Counts from after the last signal, so ticks that came before the interruptions cannot satisfy
  // it.
  EXPECT_TRUE(waitFor([&] { return ticks.load() >= after_signals + 5; }));
  timer.stop();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::Not(testing::HasSubstr("Error reading timerfd")));
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace zuvo
