#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace zuvo {

/// Periodic timer on a Linux timer descriptor (CLOCK_MONOTONIC). A worker thread
/// calls the callback once per expiry; late wake-ups do not make up missed ticks.
///
/// `start` and `stop` are meant to be called from one controlling thread. The
/// callback may call `stop` on its own timer: the worker then leaves its loop when
/// the callback returns, and the next `start`, `stop` or the destructor, called from
/// another thread, joins it. The callback may also destroy its own timer: the worker
/// then ends on its own once the callback returns. Restarting a timer from its own
/// callback is refused.
class FDTimer {
 public:
  using Callback = std::function<void()>;

  FDTimer();
  ~FDTimer();
  FDTimer(const FDTimer&) = delete;
  FDTimer& operator=(const FDTimer&) = delete;

  /// Arms the timer (first expiry after one interval, then every interval; intervals
  /// below 1 ms are raised to 1 ms) and starts the worker. Does nothing while the
  /// timer runs. Throws std::system_error when the descriptor cannot be set up; the
  /// timer then stays idle.
  void start(std::chrono::nanoseconds interval, Callback callback);

  /// Ends the worker and releases the descriptor; does nothing when idle. Returns
  /// promptly: the worker is woken without waiting for the next expiry.
  void stop();

  bool is_running() const { return running_.load(); }

 private:
  static timespec toTimespec(std::chrono::nanoseconds ns);
  void workerLoop(int timer_fd, int wake_fd);
  // Joins a finished or stopping worker and closes the descriptors.
  void release();

  int fd_;
  int wake_fd_;  // eventfd that wakes the worker on stop
  std::atomic<bool> running_;
  Callback callback_;
  std::thread worker_thread_;
  // Held by start while it stores worker_thread_; the worker takes it once at its start.
  std::mutex start_mutex_;
};

}  // namespace zuvo
