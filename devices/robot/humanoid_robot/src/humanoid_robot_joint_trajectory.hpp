#pragma once

// Joint trajectory following of the robot device: a timer of its own plays
// one waypoint per tick while the calling thread holds the execution lock
// and waits for the run to end.

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "devices/robot/humanoid_robot/src/humanoid_robot_joint_moves.hpp"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

// The shortest waypoint period the trajectory timer plays, s.
constexpr double kShortestWaypointSeconds = 0.001;
// Ticks in a row on which one waypoint may fail before the run fails.
constexpr int kWaypointTries = 3;
// Beyond the run's own length, how long the caller waits for it to end.
constexpr std::chrono::seconds kRunDeadlineMargin{1};

}  // namespace humanoid_robot_detail

template <int DOF>
bool HumanoidRobot<DOF>::check_joint_traj_(const std::vector<std::vector<JointPoint>>& traj,
                                           double dt) const {
  namespace detail = humanoid_robot_detail;
  if (!std::isfinite(dt)) return false;
  // A run of n waypoints takes n periods; an empty one still takes one.
  const double period = std::max(dt, detail::kShortestWaypointSeconds);
  const double waypoints = static_cast<double>(std::max<size_t>(traj.size(), 1));
  if (!(waypoints * period <= detail::kMaxTrajectorySeconds)) return false;
  std::set<std::string> named;
  for (const auto& waypoint : traj) {
    named.clear();
    if (goalOutsideLimits(waypoint)) return false;
    for (const auto& p : waypoint) {
      if (!std::isfinite(p.rad)) return false;
      if (!named.insert(p.joint_name).second) return false;
    }
  }
  return true;
}

template <int DOF>
void HumanoidRobot<DOF>::followJointTrajectory(std::vector<std::vector<JointPoint>>& traj,
                                               double dt) {
  namespace detail = humanoid_robot_detail;
  using Clock = std::chrono::steady_clock;
  // Read before anything else, so that a stop during the admission or the
  // mode switch ends the run at its first tick.
  const uint64_t entry_epoch = stop_epoch_.load();
  std::string failure;
  try {
    requireBound();
    if (!check_joint_traj_(traj, dt)) {
      throw std::runtime_error("followJointTrajectory: invalid trajectory");
    }
    // The timer's worker reads this copy only.
    const std::vector<std::vector<JointPoint>> waypoints = traj;
    std::lock_guard<std::mutex> exec_lock(exec_mtx_);
    // A request raised before this run is not meant for it.
    flash_cmd_ = false;

    // The named joints, in the order they first appear, and their motors.
    std::vector<std::string> names;
    std::unordered_map<std::string, int> slot_of;  // joint -> motor slot, -1 without a motor
    std::vector<std::shared_ptr<AbstractMotor>> motors;
    for (const auto& waypoint : waypoints) {
      for (const auto& p : waypoint) {
        if (slot_of.count(p.joint_name)) continue;
        names.push_back(p.joint_name);
        auto motor = motor_manager_->getMotor(p.joint_name);
        slot_of[p.joint_name] = motor ? static_cast<int>(motors.size()) : -1;
        if (motor) motors.push_back(std::move(motor));
      }
    }
    const GroupClaim claim = claimGroupsOf(names);
    if (!claim) throw std::runtime_error(busyText("followJointTrajectory", claim));
    std::vector<std::vector<int>> slots(waypoints.size());
    for (size_t i = 0; i < waypoints.size(); ++i) {
      for (const auto& p : waypoints[i]) slots[i].push_back(slot_of.at(p.joint_name));
    }

    // No joint with a limit may have to move faster than it: from its
    // present angle to its first waypoint, and from each waypoint to its
    // next, one period per waypoint between them.
    {
      const double period = std::max(dt, detail::kShortestWaypointSeconds);
      struct Last {
        double rad;
        size_t tick;  // 0: now; waypoint i goes out at tick i + 1
      };
      std::unordered_map<std::string, Last> last;
      for (size_t i = 0; i < waypoints.size(); ++i) {
        for (size_t j = 0; j < waypoints[i].size(); ++j) {
          const JointPoint& p = waypoints[i][j];
          const JointLimit* limit = modelLimit(p.joint_name);
          if (slots[i][j] < 0 || !limit) continue;
          auto it = last.find(p.joint_name);
          if (it == last.end()) {
            it = last.emplace(p.joint_name,
                              Last{motors[static_cast<size_t>(slots[i][j])]->getQ(), 0})
                     .first;
          }
          const double seconds = static_cast<double>(i + 1 - it->second.tick) * period;
          if (std::abs(p.rad - it->second.rad) > limit->velocity * seconds) {
            throw std::runtime_error("followJointTrajectory: joint " + p.joint_name +
                                     " would exceed its velocity limit at waypoint " +
                                     std::to_string(i));
          }
          it->second = {p.rad, i + 1};
        }
      }
    }

    CSP_buffer_->clear();
    rsm_ = ROBOT_RUNNING;
    CspStream stream("followJointTrajectory", motors, stop_epoch_, entry_epoch);
    stream.prepare(true);

    // Shared by the caller and the tick; declared before the run's timer,
    // which is stopped before play() returns.
    using End = TimedRun::End;
    std::atomic<unsigned long> waypoint_idx{0};
    int failed_ticks = 0;  // the tick's only
    TimedRun run(stream, flash_cmd_, [this](End why) {
      rsm_ = ROBOT_ESTOP;
      if (why == End::Completed) {
        LOG(INFO) << "followJointTrajectory: trajectory completed";
      } else if (why == End::Stopped || why == End::Interrupted) {
        LOG(INFO) << "followJointTrajectory: interrupted by external command";
      }
    });
    auto tick = [&] {
      if (run.over()) return;
      const unsigned long current_idx = waypoint_idx.load();
      if (current_idx >= waypoints.size()) return run.finish(End::Completed);
      const auto& current_waypoint = waypoints[current_idx];
      try {
        for (size_t j = 0; j < current_waypoint.size(); ++j) {
          const int slot = slots[current_idx][j];
          if (slot < 0) continue;
          const JointPoint& p = current_waypoint[j];
          const double target_vel = std::isfinite(p.vel) ? p.vel : 0.0;
          if (!stream.writeOne(static_cast<size_t>(slot), p.rad, target_vel)) {
            return run.finish(End::Stopped);
          }
          LOG(INFO) << "Joint " << p.joint_name << " -> pos=" << p.rad << " rad, vel=" << target_vel
                    << " rad/s";
        }
      } catch (const std::exception& e) {
        // The refusals of a drive in fault or without torque do not clear by
        // themselves: a few tries are enough.
        if (++failed_ticks >= detail::kWaypointTries) {
          run.fail("waypoint " + std::to_string(current_idx) + " failed " +
                   std::to_string(failed_ticks) + " times: " + e.what());
        }
        return;
      }
      failed_ticks = 0;
      waypoint_idx = current_idx + 1;
    };

    // The caller waits no longer than the run can take.
    const std::chrono::nanoseconds period = waypointPeriod(dt);
    const auto limit =
        period * static_cast<int64_t>(waypoints.size() + 1) +
        std::chrono::duration_cast<std::chrono::nanoseconds>(detail::kRunDeadlineMargin);
    const auto deadline = Clock::now() + limit;
    const End how = run.play(period, tick, [&] { return Clock::now() >= deadline; });
    if (how == End::Failed) throw std::runtime_error(run.failure());
    if (how == End::TimedOut) {
      std::ostringstream text;
      text << "followJointTrajectory: the run did not finish within "
           << std::chrono::duration<double>(limit).count() << " s";
      throw std::runtime_error(text.str());
    }
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The execution lock and the claims are given back by now.
  rsm_ = ROBOT_ESTOP;
  LOG(ERROR) << "followJointTrajectory failed: " << failure;
  throw std::runtime_error("followJointTrajectory error: " + failure);
}

}  // namespace device
}  // namespace zuvo
