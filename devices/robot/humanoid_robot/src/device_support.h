#pragma once

// Helpers that every command of the robot device shares and that do not
// depend on the number of joints: the lock of the shared planner, the
// cyclic-synchronous-position streaming step, and running one motor operation
// on many motors at once.

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/motor/abstract_motor.h"
#include "devices/robot/humanoid_robot/include/joint_group.h"

namespace zuvo {
namespace device {

// The planner factory hands every device of the process the same planner,
// which has no lock of its own. This one mutex is held around configuring,
// planning and sampling with it, by every device of every size.
std::mutex& sharedPlannerMutex();

// The period of a trajectory timer that plays one waypoint every `dt`
// seconds: 1e9 * dt ns truncated toward zero; 1 ms for anything shorter
// (zero, negative and NaN `dt` included), as the timer would raise it; at
// most about 292 years.
std::chrono::nanoseconds waypointPeriod(double dt);

// Switches `motor` to `mode` unless it reports that mode already; true when
// it switched.
bool ensureMode(AbstractMotor& motor, zuvo::msgs::RunMode mode);

// "<command>: motor group <marker> is busy", for the group that refused
// `claim`.
std::string busyText(const std::string& command, const GroupClaim& claim);

// One joint set-point in cyclic synchronous position: the mode switch when
// needed, then set(q, qd). `qd` is the signed joint velocity of the motion at
// this set-point (the drive's velocity offset until the next one), 0 for a
// set-point that is held.
void cspWrite(AbstractMotor& motor, double q, double qd);

// Runs `op` on every motor at once, one thread per motor, and returns when
// all have finished: a drive that is slow to answer holds up none of the
// others. The result holds, in the order of `motors`, the exception each
// motor's operation threw, or null. A thread that cannot be started runs its
// motor on the calling thread.
std::vector<std::exception_ptr> runOnEachMotor(
    const std::vector<std::shared_ptr<AbstractMotor>>& motors,
    const std::function<void(AbstractMotor&)>& op);

// The text of an exception held by `error`.
std::string exceptionText(const std::exception_ptr& error);

// For each motor whose entry of `errors` (as runOnEachMotor gives them) holds
// an exception, an ERROR line `prefix` + joint name + ": " + its text; returns
// the first such exception, or null.
std::exception_ptr logMotorFailures(const std::string& prefix,
                                    const std::vector<std::shared_ptr<AbstractMotor>>& motors,
                                    const std::vector<std::exception_ptr>& errors);

// After an emergency stop that a command saw during its writes or its wait:
// brake() on each of `motors` once more, at once (this closes the race with a
// set-point that passed the stop check just before the emergency stop
// braked). Failures are logged as "<command>: brake failed for <joint>: ...",
// not thrown: the host asked for the stop.
void brakeAgain(const std::string& command,
                const std::vector<std::shared_ptr<AbstractMotor>>& motors);

// A stream of joint set-points to a fixed list of motors in cyclic synchronous
// position. It watches the device's stop counter: once the counter differs
// from its value when the command started, nothing more is sent.
class CspStream {
 public:
  // Motor i takes entry `index[i]` of every vector written. `command` names
  // the command in log lines; `stop_counter` is the device's stop counter and
  // `entry_epoch` its value when the command started.
  CspStream(std::string command, std::vector<std::shared_ptr<AbstractMotor>> motors,
            std::vector<Eigen::Index> index, const std::atomic<uint64_t>& stop_counter,
            uint64_t entry_epoch);
  // Motor i takes entry i.
  CspStream(std::string command, std::vector<std::shared_ptr<AbstractMotor>> motors,
            const std::atomic<uint64_t>& stop_counter, uint64_t entry_epoch);

  // Switches every motor that reports another mode to CSP, once before the
  // stream; with `log_switches`, one INFO line per switched motor,
  // `line_prefix` + joint name + " switched to CSP mode". A motor's
  // exception passes.
  void prepare(bool log_switches = false, const std::string& line_prefix = "Motor ");

  // True once eStop() has run since the command started.
  bool stopped() const { return stop_counter_.load() != entry_epoch_; }

  // One set-point per motor: q[index[i]] with velocity qd[index[i]]. Returns
  // false, without sending to the motors not yet reached, once the stop
  // counter has changed (checked before every motor). A motor's exception
  // passes.
  bool write(const Eigen::Ref<const Eigen::VectorXd>& q,
             const Eigen::Ref<const Eigen::VectorXd>& qd);
  // A set-point that is held: velocity 0 for every motor.
  bool writeHeld(const Eigen::Ref<const Eigen::VectorXd>& q);
  // One set-point to motor i alone: q with velocity qd. Returns false,
  // sending nothing, once the stop counter has changed. A motor's exception
  // passes; a later set-point that succeeds makes the motor count as sent
  // again for hold().
  bool writeOne(size_t i, double q, double qd);

  // After a stop: brakeAgain() on every motor of the stream.
  void brake();
  // After an early end that does not brake: every motor that took a
  // set-point, except one whose set-point threw, gets its last target again
  // with velocity 0, so no velocity offset stays in force. Failures are
  // logged, not thrown.
  void hold();

  const std::vector<std::shared_ptr<AbstractMotor>>& motors() const { return motors_; }
  // The last angle sent to motor i (NaN before the first).
  double lastTarget(size_t i) const { return last_q_[i]; }

 private:
  // qd null: velocity 0 for every motor.
  bool send(const Eigen::Ref<const Eigen::VectorXd>& q, const double* qd);

  std::string command_;
  std::vector<std::shared_ptr<AbstractMotor>> motors_;
  std::vector<Eigen::Index> index_;
  const std::atomic<uint64_t>& stop_counter_;
  const uint64_t entry_epoch_;
  std::vector<double> last_q_;
  std::vector<bool> failed_;
};

// A run of waypoints that a timer of its own plays, one per tick, while the
// calling thread waits: how the run ends, and the wait. The tick and the
// caller may both end it; the first end counts.
class TimedRun {
 public:
  enum class End { Completed, Stopped, Interrupted, Failed, TimedOut };

  // `stream` streams the run's set-points; `interrupt` is the device's
  // interrupt request; `on_end` is called once, with how the run ended,
  // after the stream's motors were braked or held.
  TimedRun(CspStream& stream, std::atomic<bool>& interrupt, std::function<void(End)> on_end);

  // Ends the run, once: after a stop the stream's motors are braked once
  // more, after any other early end they hold their last targets without
  // velocity offset, and an interrupt's request is cleared. Later calls do
  // nothing.
  void finish(End why);
  // finish(End::Failed), with `text` as the failure.
  void fail(const std::string& text);
  // The tick's first test: true when the run has ended, or ends now because
  // eStop() ran or an interrupt is requested.
  bool over();

  // Starts `tick` on a timer of its own, every `period` (the first tick one
  // period after the start), and waits, polling every millisecond, until the
  // run ends. The caller ends it itself on a stop or an interrupt (within a
  // poll, however long the period), and with End::TimedOut once `overdue()`
  // holds. The timer is stopped before this returns, on every way out. The
  // timer's std::system_error passes.
  End play(std::chrono::nanoseconds period, const std::function<void()>& tick,
           const std::function<bool()>& overdue);

  // The text of End::Failed.
  const std::string& failure() const { return failure_; }

 private:
  CspStream& stream_;
  std::atomic<bool>& interrupt_;
  const std::function<void(End)> on_end_;
  std::atomic<bool> traj_completed_{false};
  End how_ = End::Completed;  // written by whoever ends the run
  std::string failure_;
};

}  // namespace device
}  // namespace zuvo
