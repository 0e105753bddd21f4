#include "utils/base/include/timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <utility>

namespace zuvo {

namespace {

constexpr std::chrono::nanoseconds kMinInterval = std::chrono::milliseconds(1);

// The timer whose worker runs on this thread, if any.
thread_local const FDTimer* tls_current_timer = nullptr;

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void reportReadError(int err) {
  std::cerr << "Error reading timerfd: " << std::strerror(err) << '\n';
}

}  // namespace

FDTimer::FDTimer() : fd_(-1), wake_fd_(-1), running_(false) {}

FDTimer::~FDTimer() {
  if (tls_current_timer == this) {
    // Destroyed from its own callback: the thread cannot join itself. Clearing the
    // marker tells the worker that its timer is gone, so it leaves without touching
    // the freed object once the callback returns.
    running_.store(false);
    tls_current_timer = nullptr;
    if (worker_thread_.joinable()) worker_thread_.detach();
    closeFd(fd_);
    closeFd(wake_fd_);
    return;
  }
  stop();
}

timespec FDTimer::toTimespec(std::chrono::nanoseconds ns) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

void FDTimer::start(std::chrono::nanoseconds interval, Callback callback) {
  if (tls_current_timer == this) {
    std::cerr << "FDTimer: start from the timer's own callback ignored\n";
    return;
  }
  if (running_.load()) return;
  release();  // a worker that stopped itself from its callback

  if (interval < kMinInterval) interval = kMinInterval;

  const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer_fd < 0) {
    throw std::system_error(errno, std::system_category(), "timerfd_create failed");
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(timer_fd);
    throw std::system_error(err, std::system_category(), "eventfd failed");
  }
  fd_ = timer_fd;
  wake_fd_ = wake_fd;

  itimerspec setting{};
  setting.it_value = toTimespec(interval);
  setting.it_interval = toTimespec(interval);
  if (::timerfd_settime(fd_, 0, &setting, nullptr) < 0) {
    const int err = errno;
    closeFd(fd_);
    closeFd(wake_fd_);
    throw std::system_error(err, std::system_category(), "timerfd_settime failed");
  }

  running_.store(true);
  callback_ = std::move(callback);
  try {
    // The worker waits for this lock before its first tick, so the thread object is
    // in place before a callback could destroy the timer.
    const std::lock_guard<std::mutex> lock(start_mutex_);
    worker_thread_ = std::thread(&FDTimer::workerLoop, this, fd_, wake_fd_);
  } catch (...) {
    running_.store(false);
    callback_ = nullptr;
    closeFd(fd_);
    closeFd(wake_fd_);
    throw;
  }
}

void FDTimer::stop() {
  const bool was_running = running_.exchange(false);
  if (tls_current_timer == this) return;  // joined later from another thread
  if (was_running && wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Cannot fail short of a full counter, which one write per stop never reaches.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
  release();
}

void FDTimer::release() {
  if (worker_thread_.joinable()) worker_thread_.join();
  closeFd(fd_);
  closeFd(wake_fd_);
}

void FDTimer::workerLoop(int timer_fd, int wake_fd) {
  { const std::lock_guard<std::mutex> lock(start_mutex_); }  // start has stored the thread
  tls_current_timer = this;
  pollfd fds[2] = {{timer_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (running_.load()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;  // a signal is not an error of the timer
      reportReadError(errno);
      break;
    }
    if (!running_.load() || fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        reportReadError(EBADF);
        break;
      }
      continue;
    }
    std::uint64_t expirations = 0;
    const ssize_t n = ::read(timer_fd, &expirations, sizeof(expirations));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (!running_.load()) break;
    if (n != static_cast<ssize_t>(sizeof(expirations))) {
      reportReadError(n < 0 ? errno : EIO);
      break;
    }
    if (!callback_) continue;
    try {
      callback_();
    } catch (const std::exception& e) {
      std::cerr << "Callback error: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "Callback error: unknown exception\n";
    }
    if (tls_current_timer != this) return;  // the callback destroyed the timer
  }
  tls_current_timer = nullptr;
}

}  // namespace zuvo
