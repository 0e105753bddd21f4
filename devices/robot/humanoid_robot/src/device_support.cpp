/*
 * Streams position setpoints to a set of motors and ends a timed run exactly once. CspStream
 * remembers the last position each motor accepted, so that a run ending early can either brake the
 * motors or hold them there. TimedRun drives a tick from a timer while the calling thread polls
 * for a stop, an interrupt or a timeout; whichever side ends the run first goes through finish(),
 * which settles the motors before calling the end callback. The free functions supply the tick
 * period, mode switching and per-motor parallel calls with error collection.
 */
#include "devices/robot/humanoid_robot/src/device_support.h"

#include <glog/logging.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/base/include/timer.h"

namespace zuvo {
namespace device {

// Function-local static: one mutex for the whole process, built on first use, with thread-safe
// initialisation.
std::mutex& sharedPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::chrono::nanoseconds waypointPeriod(double dt) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr std::chrono::nanoseconds kShortest = std::chrono::milliseconds(1);
  // Just under the largest count of nanoseconds (about 292 years).
  constexpr double kLongest = 9.2e18;
  // Compared before converting: a value outside the range of the count is
  // never converted.
  const double ns = dt * 1e9;
  // Written as a negated >= so that NaN, which fails every comparison, also lands here, as do zero
  // and negative values. A dt of 0.002 gives 2,000,000 ns; 0.0002 is raised to 1 ms.
  if (!(ns >= static_cast<double>(kShortest.count()))) return kShortest;
  if (!(ns < kLongest)) return std::chrono::nanoseconds(static_cast<Rep>(kLongest));
  return std::chrono::nanoseconds(static_cast<Rep>(ns));
}

// Returns true only when the mode had to be changed, which prepare() uses to log real switches
// alone.
bool ensureMode(AbstractMotor& motor, zuvo::msgs::RunMode mode) {
  if (motor.getMode() == mode) return false;
  motor.setMode(mode);
  return true;
}

std::string busyText(const std::string& command, const GroupClaim& claim) {
  return command + ": motor group " + jointGroupMarker(claim.refused()) + " is busy";
}

void cspWrite(AbstractMotor& motor, double q, double qd) {
  ensureMode(motor, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  motor.set(q, qd);
}

// Runs `op` on the motors concurrently, so `op` must tolerate parallel calls. Entry i of the
// result belongs to motors[i], and an exception from one motor does not keep the others from being
// tried.
std::vector<std::exception_ptr> runOnEachMotor(
    const std::vector<std::shared_ptr<AbstractMotor>>& motors,
    const std::function<void(AbstractMotor&)>& op) {
  std::vector<std::exception_ptr> errors(motors.size());
  auto run = [&](size_t i) {
    try {
      op(*motors[i]);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  // Joined on every way out, so no thread outlives `errors` and `op`.
  struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } joiner;
  joiner.threads.reserve(motors.size());
  for (size_t i = 0; i < motors.size(); ++i) {
    try {
      joiner.threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      // No thread could be started, so this motor is served on the calling thread rather than
      // skipped.
      run(i);
    }
  }
  return errors;
}

// `error` must not be null, since rethrowing a null exception_ptr is undefined; logMotorFailures()
// skips null entries first.
std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs each failure and returns the first in motor order, not in time, or null if there was none.
std::exception_ptr logMotorFailures(const std::string& prefix,
                                    const std::vector<std::shared_ptr<AbstractMotor>>& motors,
                                    const std::vector<std::exception_ptr>& errors) {
  std::exception_ptr first;
  for (size_t i = 0; i < motors.size(); ++i) {
    if (!errors[i]) continue;
    LOG(ERROR) << prefix << motors[i]->jointName() << ": " << exceptionText(errors[i]);
    if (!first) first = errors[i];
  }
  return first;
}

CspStream::CspStream(std::string command, std::vector<std::shared_ptr<AbstractMotor>> motors,
                     std::vector<Eigen::Index> index, const std::atomic<uint64_t>& stop_counter,
                     uint64_t entry_epoch)
    : command_(std::move(command)),
      motors_(std::move(motors)),
      index_(std::move(index)),
      stop_counter_(stop_counter),
      entry_epoch_(entry_epoch),
      last_q_(motors_.size(), std::numeric_limits<double>::quiet_NaN()),
      failed_(motors_.size(), false) {
  if (index_.size() != motors_.size()) {
    throw std::invalid_argument("CspStream: one index per motor");
  }
}

namespace {

std::vector<Eigen::Index> identityIndex(size_t n) {
  std::vector<Eigen::Index> index(n);
  for (size_t i = 0; i < n; ++i) index[i] = static_cast<Eigen::Index>(i);
  return index;
}

}  // namespace

// `motors` is copied, not moved, because motors.size() is read in the same argument list and the
// evaluation order is unspecified.
CspStream::CspStream(std::string command, std::vector<std::shared_ptr<AbstractMotor>> motors,
                     const std::atomic<uint64_t>& stop_counter, uint64_t entry_epoch)
    : CspStream(std::move(command), motors, identityIndex(motors.size()), stop_counter,
                entry_epoch) {}

void CspStream::prepare(bool log_switches, const std::string& line_prefix) {
  for (const auto& motor : motors_) {
    if (ensureMode(*motor, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION) && log_switches) {
      LOG(INFO) << line_prefix << motor->jointName() << " switched to CSP mode";
    }
  }
}

bool CspStream::write(const Eigen::Ref<const Eigen::VectorXd>& q,
                      const Eigen::Ref<const Eigen::VectorXd>& qd) {
  return send(q, qd.data());
}

bool CspStream::writeHeld(const Eigen::Ref<const Eigen::VectorXd>& q) { return send(q, nullptr); }

// Motor i takes element index_[i]: with indices {3, 5}, motor 0 gets q[3] and motor 1 gets q[5]. A
// null `qd` means zero velocity. A stop seen midway returns false with the earlier motors already
// written.
bool CspStream::send(const Eigen::Ref<const Eigen::VectorXd>& q, const double* qd) {
  for (size_t i = 0; i < motors_.size(); ++i) {
    const Eigen::Index j = index_[i];
    if (!writeOne(i, q[j], qd ? qd[j] : 0.0)) return false;
  }
  return true;
}

void brakeAgain(const std::string& command,
                const std::vector<std::shared_ptr<AbstractMotor>>& motors) {
  logMotorFailures(command + ": brake failed for ", motors,
                   runOnEachMotor(motors, [](AbstractMotor& motor) { motor.brake(); }));
}

bool CspStream::writeOne(size_t i, double q, double qd) {
  if (stopped()) return false;
  try {
    motors_[i]->set(q, qd);
  } catch (...) {
    // Marks the motor so that hold() leaves it alone; last_q_ keeps the older position until a
    // later write succeeds.
    failed_[i] = true;
    throw;
  }
  failed_[i] = false;
  last_q_[i] = q;
  return true;
}

void CspStream::brake() { brakeAgain(command_, motors_); }

void CspStream::hold() {
  for (size_t i = 0; i < motors_.size(); ++i) {
    if (failed_[i] || std::isnan(last_q_[i])) continue;  // never sent
    try {
      motors_[i]->set(last_q_[i], 0.0);
    } catch (const std::exception& e) {
      LOG(ERROR) << command_ << ": holding " << motors_[i]->jointName() << " failed: " << e.what();
    }
  }
}

TimedRun::TimedRun(CspStream& stream, std::atomic<bool>& interrupt, std::function<void(End)> on_end)
    : stream_(stream), interrupt_(interrupt), on_end_(std::move(on_end)) {}

void TimedRun::finish(End why) {
  // The exchange lets one caller through, so the motors are settled and on_end_ runs once even if
  // the tick and the polling thread finish together.
  if (traj_completed_.exchange(true)) return;
  how_ = why;
  if (why == End::Stopped) {
    stream_.brake();
  } else if (why != End::Completed) {
    stream_.hold();
  }
  if (why == End::Interrupted) interrupt_ = false;
  on_end_(why);
}

void TimedRun::fail(const std::string& text) {
  if (traj_completed_.load()) return;
  // Stored before finish(), so the text is already in place when on_end_ runs.
  failure_ = text;
  finish(End::Failed);
}

bool TimedRun::over() {
  if (traj_completed_.load()) return true;
  // Stop is tested before interrupt: if both are set the motors brake instead of holding, and the
  // interrupt flag stays set.
  if (stream_.stopped()) {
    finish(End::Stopped);
    return true;
  }
  if (interrupt_.load()) {
    finish(End::Interrupted);
    return true;
  }
  return false;
}

TimedRun::End TimedRun::play(std::chrono::nanoseconds period, const std::function<void()>& tick,
                             const std::function<bool()>& overdue) {
  constexpr std::chrono::milliseconds kPollStep{1};
  // Stopped (and its worker joined) by its destructor on every way out.
  zuvo::FDTimer timer;
  timer.start(period, tick);
  bool caller_ends = false;
  End caller_end = End::Completed;
  while (!traj_completed_.load()) {
    if (stream_.stopped()) {
      caller_ends = true;
      caller_end = End::Stopped;
    } else if (interrupt_.load()) {
      caller_ends = true;
      caller_end = End::Interrupted;
    } else if (overdue()) {
      caller_ends = true;
      caller_end = End::TimedOut;
    }
    if (caller_ends) break;
    std::this_thread::sleep_for(kPollStep);
  }
  timer.stop();
  // If a tick ended the run after the loop broke, this call does nothing and how_ keeps the tick's
  // reason.
  if (caller_ends) finish(caller_end);
  return how_;
}

}  // namespace device
}  // namespace zuvo
