#pragma once

// The linear Cartesian moves of the robot device: moveL to a pose (one link
// on a straight line at its start orientation, timed by the trapezoidal
// profile), its relative form moveDeltaL, and moveL with pose targets (several
// links on straight lines at once, sent to the right arm).

#include <glog/logging.h>

#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "devices/robot/humanoid_robot/src/humanoid_robot_kinematics.hpp"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

using LinearClock = std::chrono::steady_clock;

// A straight-line distance below this is no move.
constexpr double kReachedDistance = 1e-6;
// The longest plan of a linear move, in intervals: 5.5 h of samples at 20 ms
// (moveL to a pose), 2.8 h of points at 10 ms (moveL with pose targets). The
// plan is held in memory whole before anything moves.
constexpr double kMaxLinearIntervals = 1e6;
// moveL with pose targets counts its points in a 32-bit int.
constexpr double kMaxPointCount = 2147483648.0;  // 2^31

// The sampling period of moveL to a pose.
constexpr double kLinearSamplePeriod = 0.02;
// moveL with pose targets: points per second, the period they are sent at,
// and how long the joints may take to report the last point reached.
constexpr double kTargetPointsPerSecond = 100.0;
constexpr double kTargetPointPeriod = 0.01;
constexpr std::chrono::milliseconds kTargetPointSpacing(10);
constexpr std::chrono::milliseconds kArrivalPoll(2);
constexpr std::chrono::seconds kArrivalBound(2);

constexpr const char* kLinearStopped = "moveL: stopped by eStop";

// Switches the stream's motors to cyclic synchronous position and runs
// `send`, which returns false when it saw the stop counter change. After a
// stop (whenever it came) the motors are braked once more and the move fails
// with "moveL: stopped by eStop"; any other failure first re-sends the last
// targets with velocity 0, so that no velocity offset stays in force.
inline void runLinearStream(CspStream& stream, const std::function<bool()>& send) {
  bool sent = false;
  try {
    if (!stream.stopped()) {
      stream.prepare();
      sent = send();
    }
  } catch (...) {
    if (!stream.stopped()) {
      stream.hold();
      throw;
    }
  }
  if (!sent || stream.stopped()) {
    stream.brake();
    throw std::runtime_error(kLinearStopped);
  }
}

}  // namespace humanoid_robot_detail

// ---- Helpers ----

template <int DOF>
typename HumanoidRobot<DOF>::StreamJoints HumanoidRobot<DOF>::streamJoints(
    const std::vector<std::string>& joint_names) const {
  StreamJoints joints;
  for (const auto& name : joint_names) {
    const auto it = std::find(joint_names_.begin(), joint_names_.end(), name);
    if (it == joint_names_.end()) continue;
    auto motor = motor_manager_->getMotor(name);
    if (!motor) continue;
    joints.names.push_back(name);
    joints.motors.push_back(std::move(motor));
    joints.index.push_back(static_cast<Eigen::Index>(it - joint_names_.begin()));
  }
  return joints;
}

template <int DOF>
void HumanoidRobot<DOF>::requireWithinVelocityLimits(const char* command,
                                                     const std::vector<VecD>& velocities) const {
  const VecD limits = velocityLimits();
  for (size_t i = 0; i < velocities.size(); ++i) {
    const int j = jointOverVelocityLimit(velocities[i], limits);
    if (j < 0) continue;
    throw std::runtime_error(std::string(command) + ": joint " +
                             joint_names_[static_cast<size_t>(j)] +
                             " would exceed its velocity limit at point " + std::to_string(i));
  }
}

template <int DOF>
int HumanoidRobot<DOF>::jointOverVelocityLimit(const VecD& qd, const VecD& limits) {
  for (int j = 0; j < DOF; ++j) {
    if (!(std::abs(qd[j]) <= limits[j])) return j;
  }
  return -1;
}

// ---- moveL to a pose ----

template <int DOF>
void HumanoidRobot<DOF>::moveL(const std::string& base_link, const std::string& ee_link,
                               zuvo::msgs::Pose3d target_pose, double vel, double acc) {
  namespace detail = humanoid_robot_detail;
  using Clock = detail::LinearClock;
  constexpr double CONTROL_PERIOD = detail::kLinearSamplePeriod;
  // NaN and infinity would reach a count converted from NaN.
  if (!(std::isfinite(vel) && vel > 0.0 && std::isfinite(acc) && acc > 0.0)) {
    throw std::runtime_error("moveL: vel and acc must be positive");
  }
  const uint64_t entry_epoch = stop_epoch_.load();
  // A request raised before this command does not end it.
  flash_cmd_.store(false);
  try {
    requireBound();
    const StreamJoints joints = streamJoints(joint_names_);
    const GroupClaim claim = claimGroupsOf(joints.names);
    if (!claim) throw std::runtime_error(busyText("moveL", claim));

    const zuvo::msgs::Pose3d current_pose = fk(base_link, ee_link);
    const Eigen::Matrix4d T_current = targetTransform(current_pose);
    const Eigen::Matrix3d start_orientation = T_current.template topLeftCorner<3, 3>();
    const Eigen::Matrix4d T_target = targetTransform(target_pose);

    const VecD q_current = currentJointVector();
    LOG(INFO) << "Current joint configuration: " << q_current;
    setKinematicState(q_current);

    // The target position at the start orientation. A non-finite target
    // fails here: the controller refuses it.
    Eigen::Matrix4d T_check = T_target;
    T_check.template topLeftCorner<3, 3>() = start_orientation;
    VecD q_check;
    if (!solveIk(base_link, {ikTarget(ee_link, T_check)}, IkSettings(), q_check)) {
      throw std::runtime_error("moveL: Target pose is unreachable with constant orientation");
    }

    const Eigen::Vector3d start = T_current.template block<3, 1>(0, 3);
    const Eigen::Vector3d delta_pos = T_target.template block<3, 1>(0, 3) - start;
    const double total_distance = delta_pos.norm();
    if (total_distance < detail::kReachedDistance) {
      LOG(INFO) << "moveL: Target is already reached";
      return;
    }
    // The samples are solved one from the other, starting where the robot
    // is: seeded from the check's solution at the goal, the first sample
    // could land on another configuration of a redundant arm, far from the
    // start.
    setKinematicState(q_current);

    const double move_time = calculateMoveTime(total_distance, vel, acc);
    // Compared as a double: a tiny vel makes the count astronomically large
    // or infinite.
    const double intervals = move_time / CONTROL_PERIOD;
    if (!(intervals <= detail::kMaxLinearIntervals)) {
      throw std::runtime_error("moveL: move too long");
    }
    const uint64_t num_points = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(intervals)), 2);
    std::vector<double> time_points;
    std::vector<double> distance_ratios;
    generateSTrapezoidalProfile(total_distance, vel, acc, move_time, num_points, time_points,
                                distance_ratios);
    LOG(INFO) << "moveL: Planning trajectory - points=" << num_points
              << ", total distance=" << total_distance << "m, move time=" << move_time << "s";

    std::vector<Eigen::Matrix4d> cartesian_trajectory(num_points + 1, T_current);
    for (uint64_t i = 0; i <= num_points; ++i) {
      cartesian_trajectory[i].template block<3, 1>(0, 3) = start + distance_ratios[i] * delta_pos;
    }
    IkSettings sample_settings;
    sample_settings.dt = CONTROL_PERIOD;
    std::vector<VecD> joint_positions(num_points + 1, q_current);
    for (uint64_t i = 1; i <= num_points; ++i) {
      if (!solveIk(base_link, {ikTarget(ee_link, cartesian_trajectory[i])}, sample_settings,
                   joint_positions[i])) {
        throw std::runtime_error("Pre-computation IK failed");
      }
    }
    std::vector<VecD> joint_velocities(num_points + 1, VecD::Zero());
    for (uint64_t i = 1; i <= num_points; ++i) {
      joint_velocities[i] =
          (joint_positions[i] - joint_positions[i - 1]) / (time_points[i] - time_points[i - 1]);
    }
    // Near a singularity consecutive solutions can lie far apart although
    // each converged: the drives could not follow, and the link would leave
    // the line.
    requireWithinVelocityLimits("moveL", joint_velocities);

    std::cout << "\n"
              << std::string(37, '=') << " 轨迹规划信息 " << std::string(37, '=') << std::endl;
    std::cout << "轨迹点总数: " << num_points + 1 << " 个" << std::endl;
    std::cout << "总路径长度: " << std::fixed << std::setprecision(6) << total_distance << "m"
              << std::endl;
    std::cout << "最大速度: " << std::fixed << std::setprecision(6) << vel << "m/s" << std::endl;
    std::cout << "加速度: " << std::fixed << std::setprecision(6) << acc << "m/s²" << std::endl;
    std::cout << "总时间: " << std::fixed << std::setprecision(6) << move_time << "s" << std::endl;
    std::cout << "起点位置: (x=" << start.x() << ", y=" << start.y() << ", z=" << start.z() << ")"
              << std::endl;
    std::cout << "终点位置: (x=" << T_target(0, 3) << ", y=" << T_target(1, 3)
              << ", z=" << T_target(2, 3) << ")" << std::endl;
    std::cout << "保持姿态不变" << std::endl;
    std::cout << std::string(89, '-') << std::endl;

    CspStream stream("moveL", joints.motors, joints.index, stop_epoch_, entry_epoch);
    bool interrupted = false;
    detail::runLinearStream(stream, [&] {
      // Point i goes out when point i - 1's time has come, with the velocity
      // that leads to it; the last one is held.
      const VecD at_rest = VecD::Zero();
      const auto loop_start_time = Clock::now();
      for (uint64_t i = 0; i <= num_points; ++i) {
        if (stream.stopped()) return false;
        setKinematicState(joint_positions[i]);
        const VecD& velocity = i == num_points ? at_rest : joint_velocities[i];
        if (!stream.write(joint_positions[i], velocity)) return false;
        if (flash_cmd_.load()) {
          flash_cmd_.store(false);
          LOG(INFO) << "moveL: Interrupted by external command";
          stream.hold();
          interrupted = true;
          return true;
        }
        const auto expected_time_point =
            loop_start_time + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * time_points[i]));
        const auto now = Clock::now();
        if (now < expected_time_point) {
          std::this_thread::sleep_until(expected_time_point);
        } else {
          LOG(WARNING) << "moveL: Behind schedule at point " << i << " by "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(now -
                                                                                expected_time_point)
                              .count()
                       << "ms";
        }
      }
      return true;
    });
    if (interrupted) return;

    rsm_ = ROBOT_READY;
    LOG(INFO) << "moveL: Trajectory completed successfully";
  } catch (const std::exception& e) {
    LOG(ERROR) << "moveL failed: " << e.what();
    rsm_ = ROBOT_ERROR;
    throw std::runtime_error(std::string("moveL error: ") + e.what());
  }
}

template <int DOF>
void HumanoidRobot<DOF>::moveDeltaL(const std::string& base_link, const std::string& ee_link,
                                    zuvo::msgs::Pose3d delta_pose, double vel, double acc) {
  try {
    const VecD q_current_for_ik = currentJointVector();
    LOG(INFO) << "q_current_for_ik: " << q_current_for_ik;
    const zuvo::msgs::Pose3d current_pose = fk(base_link, ee_link);
    const auto& p = current_pose.position();
    const auto& e = current_pose.euler();
    LOG(INFO) << p.x() << " " << p.y() << " " << p.z() << " " << e.rx() << " " << e.ry() << " "
              << e.rz();
    moveL(base_link, ee_link, deltaTarget(current_pose, delta_pose), vel, acc);
  } catch (const std::exception& e) {
    LOG(ERROR) << "moveDeltaL failed: " << e.what();
    throw std::runtime_error(std::string("moveDeltaL error: ") + e.what());
  }
}

// ---- moveL with pose targets ----

template <int DOF>
void HumanoidRobot<DOF>::moveL(std::string& base_link, std::vector<zuvo::ctrl::PoseTarget>& targets,
                               double vel, double /*acc*/) {
  namespace detail = humanoid_robot_detail;
  using Clock = detail::LinearClock;
  const uint64_t entry_epoch = stop_epoch_.load();
  // A request raised before this command does not end it.
  flash_cmd_.store(false);
  try {
    detail::requirePositiveVel("moveL", vel);
    if (targets.empty()) throw std::runtime_error("moveL: no targets");
    for (const auto& target : targets) {
      if (!target.T_target.allFinite()) throw std::runtime_error("moveL: target is not finite");
    }
    requireBound();
    // Only the right arm is sent to: a link that other joints move would stop
    // short of its line while the command reported success.
    requireRightArmTargets("moveL", base_link, targets);
    const StreamJoints joints = streamJoints(
        std::vector<std::string>(detail::kRightArmJoints.begin(), detail::kRightArmJoints.end()));
    const GroupClaim claim = claimGroupsOf(joints.names);
    if (!claim) throw std::runtime_error(busyText("moveL", claim));

    const VecD q_init = currentJointVector();
    LOG(INFO) << "q_init: " << q_init;
    setKinematicState(q_init);

    std::vector<Eigen::Matrix4d> current_poses;
    current_poses.reserve(targets.size());
    for (const auto& target : targets) {
      current_poses.push_back(stateTransform(base_link, target.link_name));
    }
    const Eigen::Matrix4d& first = current_poses.front();
    const Eigen::Vector3d euler =
        rotationMatrixToEulerZYX(Eigen::Matrix3d(first.template topLeftCorner<3, 3>()));
    LOG(INFO) << "Starting point (Initial position): "
              << "X: " << first(0, 3) << ", Y: " << first(1, 3) << ", Z: " << first(2, 3);
    LOG(INFO) << "Starting orientation (Euler angles): "
              << "RX: " << euler[0] << ", RY: " << euler[1] << ", RZ: " << euler[2];

    double max_distance = 0.0;
    for (size_t j = 0; j < targets.size(); ++j) {
      const double distance = (targets[j].T_target.template block<3, 1>(0, 3) -
                               current_poses[j].template block<3, 1>(0, 3))
                                  .norm();
      max_distance = std::max(max_distance, distance);
    }
    const double move_time = max_distance / vel;
    // Compared as a double before any count is formed: a tiny vel makes it
    // astronomically large or infinite.
    const double intervals = detail::kTargetPointsPerSecond * move_time;
    if (!(intervals < detail::kMaxPointCount) || intervals > detail::kMaxLinearIntervals) {
      throw std::runtime_error("moveL: move too long");
    }
    if (max_distance < detail::kReachedDistance) {
      LOG(INFO) << "moveL: Target is already reached";
      return;
    }
    const int num_points = std::max(static_cast<int>(intervals), 1);

    std::vector<VecD> joint_trajectory;
    joint_trajectory.reserve(static_cast<size_t>(num_points) + 1);
    std::vector<zuvo::ctrl::PoseTarget> interpolated_targets = targets;
    for (int i = 0; i <= num_points; ++i) {
      if (flash_cmd_.load()) {
        flash_cmd_.store(false);
        rsm_ = ROBOT_READY;
        return;
      }
      const double t = static_cast<double>(i) / static_cast<double>(num_points);
      for (size_t j = 0; j < targets.size(); ++j) {
        const Eigen::Vector3d p = current_poses[j].template block<3, 1>(0, 3);
        const Eigen::Vector3d g = targets[j].T_target.template block<3, 1>(0, 3);
        Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
        T.template topLeftCorner<3, 3>() = current_poses[j].template topLeftCorner<3, 3>();
        T.template block<3, 1>(0, 3) = p + t * (g - p);
        interpolated_targets[j].T_target = T;
      }
      VecD q_cmd;
      // A point that does not solve ends the command before anything moves:
      // holding the last good configuration would stop the links short.
      if (!solveIk(base_link, interpolated_targets, IkSettings(), q_cmd)) {
        throw std::runtime_error("moveL: IK failed at point " + std::to_string(i));
      }
      // A solve that succeeds leaves the state at its solution.
      joint_trajectory.push_back(q_cmd);
      if (i % 10 == 0) {
        const Eigen::Matrix4d T = stateTransform(base_link, targets.front().link_name);
        LOG(INFO) << "IK solution at point " << i << " : "
                  << "X: " << T(0, 3) << ", Y: " << T(1, 3) << ", Z: " << T(2, 3);
      }
    }
    // Point i is sent 10 ms after point i - 1 (point 0 after the start).
    std::vector<VecD> joint_velocities(joint_trajectory.size());
    for (size_t i = 0; i < joint_trajectory.size(); ++i) {
      const VecD& before = i == 0 ? q_init : joint_trajectory[i - 1];
      joint_velocities[i] = (joint_trajectory[i] - before) / detail::kTargetPointPeriod;
    }
    requireWithinVelocityLimits("moveL", joint_velocities);

    CspStream stream("moveL", joints.motors, joints.index, stop_epoch_, entry_epoch);
    detail::runLinearStream(stream, [&] {
      const VecD at_rest = VecD::Zero();
      const auto t0 = Clock::now();
      auto last_sent = t0;
      for (size_t i = 0; i < joint_trajectory.size(); ++i) {
        if (flash_cmd_.load()) {
          // The points not yet sent are dropped; the ones sent are awaited.
          flash_cmd_.store(false);
          stream.hold();
          last_sent = Clock::now();
          break;
        }
        const bool last = i + 1 == joint_trajectory.size();
        if (!stream.write(joint_trajectory[i], last ? at_rest : joint_velocities[i])) {
          return false;
        }
        last_sent = Clock::now();
        // A late point goes out at once; the later ones keep their times.
        std::this_thread::sleep_until(t0 + static_cast<int>(i + 1) * detail::kTargetPointSpacing);
      }

      // Only the joints sent to: a motor never given a target since its last
      // mode change never reports one reached.
      const auto deadline = last_sent + detail::kArrivalBound;
      while (true) {
        if (stream.stopped()) return false;
        bool completion = true;
        for (const auto& motor : stream.motors()) {
          if (!motor->reachedTargetQ()) {
            completion = false;
            break;
          }
        }
        if (flash_cmd_.load()) {
          flash_cmd_.store(false);
          return true;
        }
        std::this_thread::sleep_for(detail::kArrivalPoll);
        if (completion) return true;
        if (Clock::now() >= deadline) {
          throw std::runtime_error("moveL: joints did not reach the target within 2 s");
        }
      }
    });
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace device
}  // namespace zuvo
