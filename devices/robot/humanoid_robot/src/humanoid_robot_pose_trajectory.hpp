#pragma once

// Pose trajectory following of the robot device: the first waypoint is
// solved and ramped to on the calling thread, then a timer of its own solves
// and sends one waypoint per tick while the calling thread holds the
// execution lock and waits for the run to end.

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "devices/robot/humanoid_robot/src/humanoid_robot_jogging.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_joint_trajectory.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_kinematics.hpp"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

// The longest waypoint period, s.
constexpr double kLongestPoseWaypointSeconds = 0.1;
// Beyond its length at its speed, how long the ramp to the first waypoint
// may take to arrive, s.
constexpr double kRampMarginSeconds = 5.0;
// Beyond kWaypointTries periods, how long the caller waits for the next
// waypoint to go out.
constexpr std::chrono::seconds kPoseWaypointMargin{10};

// How the ramp to the first waypoint ended.
enum class RampEnd { Arrived, Interrupted, Stopped };

// The ramp from `q_current` to `q_first` along the joint-space line at
// `speed` (the norm over the joint vector): one set-point per pass with
// each joint's signed share of the speed, then `q_first` once, held, and
// then passes that only ask the drives for arrival, until every motor of
// `stream` reports it. A pass every `pass` until `interrupt` is set, the
// stop counter changes or `bound_seconds` have passed (a std::runtime_error
// "followPoseTrajectory: transition to first waypoint timed out"). A motor's
// exception passes.
template <typename Vec>
RampEnd rampToFirstWaypoint(CspStream& stream, const std::atomic<bool>& interrupt,
                            const Vec& q_current, const Vec& q_first, double speed,
                            std::chrono::nanoseconds pass, double bound_seconds) {
  using Clock = std::chrono::steady_clock;
  const Vec delta = q_first - q_current;
  const double length = delta.norm();
  const Vec ramp_vel = length > 0.0 ? Vec(delta / length * speed) : Vec(Vec::Zero());
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(bound_seconds));
  bool final_sent = false;
  while (!interrupt.load()) {
    if (stream.stopped()) return RampEnd::Stopped;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double alpha = length > 0.0 ? std::min(elapsed * speed / length, 1.0) : 1.0;
    if (alpha < 1.0) {
      const Vec q_transition = q_current + delta * alpha;
      if (!stream.write(q_transition, ramp_vel)) return RampEnd::Stopped;
    } else if (!final_sent) {
      if (!stream.writeHeld(q_first)) return RampEnd::Stopped;
      final_sent = true;
    } else {
      // Arrival is only asked after the last set-point: a drive never
      // reports a set-point reached right after it was sent.
      const auto& motors = stream.motors();
      const bool arrived = std::all_of(motors.begin(), motors.end(),
                                       [](const auto& motor) { return motor->reachedTargetQ(); });
      // A brake re-targets the present position, which would read as arrival.
      if (stream.stopped()) return RampEnd::Stopped;
      if (arrived) return RampEnd::Arrived;
    }
    if (Clock::now() >= deadline) {
      throw std::runtime_error("followPoseTrajectory: transition to first waypoint timed out");
    }
    std::this_thread::sleep_for(pass);
  }
  return RampEnd::Interrupted;
}

}  // namespace humanoid_robot_detail

template <int DOF>
void HumanoidRobot<DOF>::followPoseTrajectory(
    std::string& base_link, std::vector<std::vector<zuvo::ctrl::PoseTarget>>& targets, double dt) {
  namespace detail = humanoid_robot_detail;
  using Clock = std::chrono::steady_clock;
  constexpr double TRANSITION_VEL = 0.5;
  // Read before anything else, so that a stop during the set-up ends the run
  // at its first set-point.
  const uint64_t entry_epoch = stop_epoch_.load();
  std::string failure;
  try {
    if (targets.empty()) throw std::runtime_error("followPoseTrajectory: pose trajectory is empty");
    if (!(dt > 0.0 && dt <= detail::kLongestPoseWaypointSeconds)) {
      throw std::runtime_error("followPoseTrajectory: invalid dt=" + std::to_string(dt) +
                               " (must be 0 < dt ≤ 0.1)");
    }
    requireBound();
    // The timer's worker reads these copies only.
    const std::string base = base_link;
    const std::vector<std::vector<zuvo::ctrl::PoseTarget>> waypoints = targets;
    // Every link is known before anything is locked or sent.
    m_robot_->GetLinkIdx(base);
    for (const auto& waypoint : waypoints) {
      for (const auto& target : waypoint) m_robot_->GetLinkIdx(target.link_name);
    }

    std::lock_guard<std::mutex> exec_lock(exec_mtx_);
    // A request raised before this run is not meant for it.
    flash_cmd_ = false;
    const StreamJoints configured = streamJoints(joint_names_);
    const GroupClaim claim = claimGroupsOf(configured.names);
    if (!claim) throw std::runtime_error(busyText("followPoseTrajectory", claim));
    CSP_buffer_->clear();
    const VecD q_current = currentJointVector();
    setKinematicState(q_current);
    IkSettings first_settings;
    first_settings.dt = dt;
    VecD q_first;
    if (!solveIk(base, waypoints.front(), first_settings, q_first)) {
      throw std::runtime_error(
          "followPoseTrajectory: IK failed for the FIRST waypoint (unreachable target)");
    }
    LOG(INFO) << "followPoseTrajectory: first waypoint IK solved successfully, q_first="
              << q_first.transpose();
    rsm_ = ROBOT_RUNNING;
    LOG(INFO) << "followPoseTrajectory: moving from current position to first waypoint...";

    CspStream stream("followPoseTrajectory", configured.motors, configured.index, stop_epoch_,
                     entry_epoch);
    stream.prepare(true, "followPoseTrajectory: motor ");

    // ---- The ramp to the first waypoint ----
    detail::RampEnd ramp_end = detail::RampEnd::Arrived;
    try {
      const double ramp_bound =
          (q_first - q_current).norm() / TRANSITION_VEL + detail::kRampMarginSeconds;
      ramp_end = detail::rampToFirstWaypoint(
          stream, flash_cmd_, q_current, q_first, TRANSITION_VEL,
          std::chrono::nanoseconds(static_cast<int64_t>(1e9 * dt)), ramp_bound);
    } catch (...) {
      // No joint keeps the velocity offset of the ramp.
      stream.hold();
      throw;
    }
    if (ramp_end != detail::RampEnd::Arrived) {
      if (ramp_end == detail::RampEnd::Stopped) {
        stream.brake();
      } else {
        flash_cmd_ = false;
        stream.hold();
      }
      rsm_ = ROBOT_ESTOP;
      throw std::runtime_error("followPoseTrajectory: transition to first waypoint interrupted");
    }
    LOG(INFO) << "followPoseTrajectory: reached first waypoint, start trajectory execution";

    // ---- The timer phase ----
    const VecD qd_limit = velocityLimits();
    IkSettings tick_settings;
    tick_settings.dt = dt;
    tick_settings.max_iters = 5000;
    tick_settings.tol = 5e-4;
    // The velocity of a set-point is taken over the period the timer runs at.
    const double tick_seconds = std::max(dt, detail::kShortestWaypointSeconds);

    // Shared by the caller and the tick; declared before the run's timer,
    // which is stopped before play() returns.
    using End = TimedRun::End;
    std::atomic<size_t> waypoint_idx{0};
    int failed_ticks = 0;  // the tick's only
    // The configuration sent last: the seed of the next solve and the start
    // of its velocity.
    VecD last_valid_q = q_first;
    TimedRun run(stream, flash_cmd_, [this](End why) {
      rsm_ = ROBOT_ESTOP;
      if (why == End::Completed) {
        LOG(INFO) << "followPoseTrajectory: trajectory executed completely";
      } else if (why == End::Stopped || why == End::Interrupted) {
        LOG(INFO) << "followPoseTrajectory: trajectory interrupted by external command";
      }
    });
    auto tick = [&] {
      if (run.over()) return;
      const size_t current_idx = waypoint_idx.load();
      if (current_idx >= waypoints.size()) return run.finish(End::Completed);
      try {
        setKinematicState(last_valid_q);
        VecD q_cmd;
        if (!solveIk(base, waypoints[current_idx], tick_settings, q_cmd)) {
          LOG(WARNING) << "followPoseTrajectory: IK failed at waypoint " << current_idx
                       << ", use last valid config (q_last_valid=" << last_valid_q.transpose()
                       << ")";
          return run.fail("followPoseTrajectory: IK failed at waypoint " +
                          std::to_string(current_idx));
        }
        VecD q_vel = (q_cmd - last_valid_q) / tick_seconds;
        const int too_fast = jointOverVelocityLimit(q_vel, qd_limit);
        if (too_fast >= 0) {
          return run.fail(
              "followPoseTrajectory: joint " + joint_names_[static_cast<size_t>(too_fast)] +
              " would exceed its velocity limit at waypoint " + std::to_string(current_idx));
        }
        // The trajectory ends at its last waypoint, which is then held.
        if (current_idx + 1 == waypoints.size()) q_vel.setZero();
        for (size_t i = 0; i < configured.motors.size(); ++i) {
          const Eigen::Index j = configured.index[i];
          if (!stream.writeOne(i, q_cmd[j], q_vel[j])) return run.finish(End::Stopped);
          LOG(INFO) << "followPoseTrajectory: waypoint " << current_idx << ", joint "
                    << configured.names[i] << " -> pos=" << q_cmd[j] << " rad";
        }
        last_valid_q = q_cmd;
      } catch (const std::exception& e) {
        // The refusals of a drive in fault or without torque do not clear by
        // themselves: a few tries are enough.
        if (++failed_ticks >= detail::kWaypointTries) run.fail(e.what());
        return;
      } catch (...) {
        if (++failed_ticks >= detail::kWaypointTries) run.fail("unknown exception");
        return;
      }
      failed_ticks = 0;
      waypoint_idx = current_idx + 1;
    };

    // The caller waits for each waypoint no longer than a few ticks and a
    // margin for its solve.
    const std::chrono::nanoseconds period = waypointPeriod(dt);
    const auto stall_limit =
        period * detail::kWaypointTries +
        std::chrono::duration_cast<std::chrono::nanoseconds>(detail::kPoseWaypointMargin);
    size_t seen_idx = 0;
    auto stall_deadline = Clock::now() + stall_limit;
    const End how = run.play(period, tick, [&] {
      const size_t idx = waypoint_idx.load();
      if (idx != seen_idx) {
        seen_idx = idx;
        stall_deadline = Clock::now() + stall_limit;
      }
      return Clock::now() >= stall_deadline;
    });
    if (how == End::Failed) throw std::runtime_error(run.failure());
    if (how == End::TimedOut) {
      std::ostringstream text;
      text << "followPoseTrajectory: waypoint " << seen_idx << " was not sent within "
           << std::chrono::duration<double>(stall_limit).count() << " s";
      throw std::runtime_error(text.str());
    }
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The execution lock and the claims are given back by now.
  rsm_ = ROBOT_ESTOP;
  LOG(ERROR) << "followPoseTrajectory failed: " << failure;
  throw std::runtime_error("followPoseTrajectory error: " + failure);
}

}  // namespace device
}  // namespace zuvo
