#pragma once

// Inverse-kinematics joint moves of the robot device (moveJ to a pose,
// moveJ_IK, servoJ to a pose and the two delta commands: one solve, then the
// right arm's joints go to the solution) and the Cartesian servo step servoL.

#include <glog/logging.h>

#include <algorithm>
#include <array>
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
#include "devices/robot/humanoid_robot/src/humanoid_robot_joint_moves.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_kinematics.hpp"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

// The arrival wait's polling step.
constexpr std::chrono::milliseconds kArrivalPollStep{2};
// Added to the arrival bound for the drives' own acceleration, which the
// device does not know, s.
constexpr double kArrivalMarginSeconds = 10.0;
// servoL solves from the present angles instead of the kinematic state once
// a motor is this far from the state, rad.
constexpr double kServoSeedMargin = 0.01;

// The numbers of servoL's short solve.
constexpr double kServoLDt = 1.0;
constexpr int kServoLMaxIters = 60;
constexpr double kServoLTol = 1e-4;

inline void requirePositiveVel(const std::string& command, double vel) {
  if (!(std::isfinite(vel) && vel > 0.0)) {
    throw std::runtime_error(command + ": vel must be positive");
  }
}

}  // namespace humanoid_robot_detail

// ---- Shared steps ----

template <int DOF>
void HumanoidRobot<DOF>::requireRightArmTargets(
    const std::string& command, const std::string& base_link,
    const std::vector<zuvo::ctrl::PoseTarget>& targets) {
  const auto& right_arm = humanoid_robot_detail::kRightArmJoints;
  for (const auto& target : targets) {
    for (const auto& joint : chainJoints(base_link, target.link_name)) {
      if (std::find(right_arm.begin(), right_arm.end(), joint) == right_arm.end()) {
        throw std::runtime_error(command + ": target link " + target.link_name +
                                 " is moved by joints outside the right arm");
      }
    }
  }
}

template <int DOF>
std::vector<JointPoint> HumanoidRobot<DOF>::solveRightArm(
    const std::string& command, const std::string& base_link,
    const std::vector<zuvo::ctrl::PoseTarget>& targets, bool log_q_init, VecD& q_init) {
  q_init = currentJointVector();
  if (log_q_init) LOG(INFO) << "q_init: " << q_init;
  setKinematicState(q_init);
  // The solver moves every joint of a target's chain, but only the right arm
  // is sent: a chain through other joints would leave the link elsewhere.
  requireRightArmTargets(command, base_link, targets);
  VecD q_cmd;
  if (!solveIk(base_link, targets, IkSettings(), q_cmd)) {
    throw std::runtime_error("solve IK failed");
  }
  return rightArmJointPoints(q_cmd);
}

template <int DOF>
void HumanoidRobot<DOF>::moveRightArmInProfilePosition(
    const std::string& command, const std::string& base_link,
    const std::vector<zuvo::ctrl::PoseTarget>& targets, double vel, bool log_q_init,
    uint64_t entry_epoch) {
  namespace detail = humanoid_robot_detail;
  using Clock = std::chrono::steady_clock;
  requireBound();
  // Claimed before the present angles are read, so that no other command
  // moves the arm between the solve and the writes.
  const GroupClaim claim = claimGroupsOf(
      std::vector<std::string>(detail::kRightArmJoints.begin(), detail::kRightArmJoints.end()));
  if (!claim) throw std::runtime_error(busyText(command, claim));
  flash_cmd_ = false;
  VecD q_init;
  const std::vector<JointPoint> points =
      solveRightArm(command, base_link, targets, log_q_init, q_init);

  // The wait's bound: twice the time the largest step takes at `vel`, and a
  // margin for the drives' acceleration. Checked as a double before it
  // becomes a duration (a tiny vel makes it infinite).
  const std::vector<JointPoint> start = rightArmJointPoints(q_init);
  double largest_step = 0.0;
  for (size_t k = 0; k < points.size(); ++k) {
    largest_step = std::max(largest_step, std::abs(points[k].rad - start[k].rad));
  }
  const double travel_seconds = 2.0 * largest_step / vel;
  if (!(travel_seconds <= detail::kMaxTrajectorySeconds)) {
    std::ostringstream text;
    text << command << ": a step of " << largest_step << " rad at vel " << vel
         << " would take longer than " << detail::kMaxTrajectorySeconds << " s";
    throw std::runtime_error(text.str());
  }
  const double bound_seconds = travel_seconds + detail::kArrivalMarginSeconds;

  // A point without a motor is skipped, and counts as arrived.
  std::vector<std::shared_ptr<AbstractMotor>> motors;
  std::vector<double> goals;
  for (const auto& p : points) {
    if (auto motor = motor_manager_->getMotor(p.joint_name)) {
      motors.push_back(std::move(motor));
      goals.push_back(p.rad);
    }
  }
  // After an emergency stop the command's motors are braked once more.
  auto stopped = [&] {
    if (stop_epoch_.load() == entry_epoch) return false;
    brakeAgain(command, motors);
    return true;
  };
  for (size_t i = 0; i < motors.size(); ++i) {
    if (stopped()) throw std::runtime_error(command + ": stopped by eStop");
    AbstractMotor& motor = *motors[i];
    ensureMode(motor, zuvo::msgs::RUN_MODE_PROFILE_POSITION);
    motor.setQd(vel);
    motor.setQ(goals[i]);
  }

  // Arrival: every motor reports its target reached. The stop counter is
  // compared after each look at the motors: a brake in profile position
  // re-targets the present position, which would otherwise read as arrival.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(bound_seconds));
  for (;;) {
    const bool arrived = std::all_of(motors.begin(), motors.end(),
                                     [](const auto& motor) { return motor->reachedTargetQ(); });
    if (stopped()) throw std::runtime_error(command + ": stopped by eStop");
    if (flash_cmd_.exchange(false)) return;
    std::this_thread::sleep_for(detail::kArrivalPollStep);
    if (arrived) return;
    if (Clock::now() >= deadline) {
      std::ostringstream text;
      text << command << ": joints did not reach the target within " << bound_seconds << " s";
      throw std::runtime_error(text.str());
    }
  }
}

template <int DOF>
zuvo::msgs::Pose3d HumanoidRobot<DOF>::deltaTarget(const zuvo::msgs::Pose3d& current,
                                                   const zuvo::msgs::Pose3d& delta) {
  zuvo::msgs::Pose3d target;
  target.mutable_position()->set_x(current.position().x() + delta.position().x());
  target.mutable_position()->set_y(current.position().y() + delta.position().y());
  target.mutable_position()->set_z(current.position().z() + delta.position().z());
  target.mutable_euler()->set_rx(current.euler().rx() + delta.euler().rx());
  target.mutable_euler()->set_ry(current.euler().ry() + delta.euler().ry());
  target.mutable_euler()->set_rz(current.euler().rz() + delta.euler().rz());
  return target;
}

// ---- Inverse-kinematics joint moves ----

template <int DOF>
void HumanoidRobot<DOF>::moveJ(const std::string& base_link, const std::string& ee_link,
                               zuvo::msgs::Pose3d pose, double vel, double /*acc*/) {
  try {
    const uint64_t entry_epoch = stop_epoch_.load();
    humanoid_robot_detail::requirePositiveVel("moveJ", vel);
    moveRightArmInProfilePosition("moveJ", base_link, {ikTarget(ee_link, targetTransform(pose))},
                                  vel, false, entry_epoch);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

template <int DOF>
void HumanoidRobot<DOF>::moveJ_IK(const std::string& base_link,
                                  const std::vector<zuvo::ctrl::PoseTarget>& targets, double vel,
                                  double /*acc*/) {
  try {
    const uint64_t entry_epoch = stop_epoch_.load();
    humanoid_robot_detail::requirePositiveVel("moveJ_IK", vel);
    moveRightArmInProfilePosition("moveJ_IK", base_link, targets, vel, true, entry_epoch);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

template <int DOF>
void HumanoidRobot<DOF>::moveDeltaJ(const std::string& base_link, const std::string& ee_link,
                                    zuvo::msgs::Pose3d delta_pose, double vel, double acc) {
  // fk and moveJ throw their failures as std::runtime_error already.
  humanoid_robot_detail::requirePositiveVel("moveDeltaJ", vel);
  moveJ(base_link, ee_link, deltaTarget(fk(base_link, ee_link), delta_pose), vel, acc);
}

template <int DOF>
void HumanoidRobot<DOF>::servoJ(const std::string& base_link, const std::string& ee_link,
                                zuvo::msgs::Pose3d pose, double /*vel*/, double /*acc*/) {
  try {
    const uint64_t entry_epoch = stop_epoch_.load();
    requireBound();
    VecD q_init;
    const std::vector<JointPoint> points = solveRightArm(
        "servoJ", base_link, {ikTarget(ee_link, targetTransform(pose))}, true, q_init);
    // A single jump that is then held: no velocity feed-forward.
    servoCore("servoJ", points, true, entry_epoch);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

template <int DOF>
void HumanoidRobot<DOF>::servoDeltaJ(const std::string& base_link, const std::string& ee_link,
                                     zuvo::msgs::Pose3d delta_pose, double vel, double acc) {
  servoJ(base_link, ee_link, deltaTarget(fk(base_link, ee_link), delta_pose), vel, acc);
}

// ---- Cartesian servo ----

template <int DOF>
void HumanoidRobot<DOF>::seedStateFromMotorsIfDrifted() {
  const VecD present = currentJointVector();
  const VecD held = m_state_->GetQ();
  for (int i = 0; i < DOF; ++i) {
    if (!motor_manager_->getMotor(joint_names_[static_cast<size_t>(i)])) continue;
    if (!(std::abs(present[i] - held[i]) <= humanoid_robot_detail::kServoSeedMargin)) {
      setKinematicState(present);
      return;
    }
  }
}

template <int DOF>
void HumanoidRobot<DOF>::servoL(std::string& base_link,
                                std::vector<zuvo::ctrl::PoseTarget>& targets, double /*dt*/) {
  namespace detail = humanoid_robot_detail;
  try {
    const uint64_t entry_epoch = stop_epoch_.load();
    requireBound();
    // Only the joints that move a target link are sent: the others may be
    // another command's to move.
    std::array<bool, DOF> in_chain{};
    for (const auto& target : targets) {
      for (const auto& joint : chainJoints(base_link, target.link_name)) {
        const auto at = std::find(joint_names_.begin(), joint_names_.end(), joint);
        in_chain[static_cast<size_t>(at - joint_names_.begin())] = true;
      }
    }
    // Successive calls chain from the state the last one left; a state the
    // drives are no longer near (a joint-space move, a failed solve, a fresh
    // device) would send the joints towards stale angles.
    seedStateFromMotorsIfDrifted();
    IkSettings settings;
    settings.dt = detail::kServoLDt;
    settings.max_iters = detail::kServoLMaxIters;
    settings.tol = detail::kServoLTol;
    VecD q_cmd;
    if (!solveIk(base_link, targets, settings, q_cmd)) {
      LOG(WARNING) << "[HumanoidRobot] (servoL): solve IK failed, id=" << id_;
      throw std::runtime_error("IK failed");
    }
    std::vector<JointPoint> joints;
    for (int i = 0; i < DOF; ++i) {
      if (!in_chain[static_cast<size_t>(i)]) continue;
      joints.emplace_back(joint_names_[static_cast<size_t>(i)], q_cmd[i], 0.0);
    }
    servoCore("servoL", joints, true, entry_epoch);
    rsm_ = ROBOT_READY;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace device
}  // namespace zuvo
