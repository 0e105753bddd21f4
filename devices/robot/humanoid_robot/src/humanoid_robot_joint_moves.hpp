#pragma once

// Joint moves of the robot device: moveJ by joint points (planned and
// streamed at 1 ms), servoJ (one set-point per joint) and speedJ (one joint
// jogged in profile velocity).

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/src/device_support.h"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

// The longest trajectory a command plans or plays, s. moveJ builds all its
// samples before anything moves (a few hundred bytes per millisecond), and a
// played trajectory holds the device's execution lock for its whole run.
constexpr double kMaxTrajectorySeconds = 600.0;
// moveJ's sampling and streaming step.
constexpr double kMoveJStepSeconds = 0.001;
constexpr std::chrono::milliseconds kMoveJStep{1};
// speedJ's polling step for a stop, an interrupt and the joint's limit.
constexpr std::chrono::milliseconds kJogPollStep{1};

// An end of the servo core of its own: a refusal, with nothing sent, or an
// emergency stop during its writes. The public servoJ reports it by an ERROR
// line, a command that forwards to the core throws it.
class ServoEnd : public std::runtime_error {
 public:
  ServoEnd(const std::string& text, bool refused) : std::runtime_error(text), refused_(refused) {}
  // True when nothing was sent.
  bool refused() const { return refused_; }

 private:
  bool refused_;
};

}  // namespace humanoid_robot_detail

template <int DOF>
const typename HumanoidRobot<DOF>::JointLimit* HumanoidRobot<DOF>::modelLimit(
    const std::string& joint_name) const {
  const auto it = joint_limits_.find(joint_name);
  return it == joint_limits_.end() ? nullptr : &it->second;
}

template <int DOF>
const JointPoint* HumanoidRobot<DOF>::goalOutsideLimits(
    const std::vector<JointPoint>& points) const {
  for (const auto& p : points) {
    const JointLimit* limit = modelLimit(p.joint_name);
    if (limit && !(limit->lower <= p.rad && p.rad <= limit->upper)) return &p;
  }
  return nullptr;
}

namespace humanoid_robot_detail {

// "<command>: goal <rad> of <name> outside its limits [<lower>, <upper>]".
template <typename Limit>
std::string goalOutsideLimitsText(const std::string& command, const JointPoint& point,
                                  const Limit& limit) {
  std::ostringstream text;
  text << command << ": goal " << point.rad << " of " << point.joint_name << " outside its limits ["
       << limit.lower << ", " << limit.upper << "]";
  return text.str();
}

}  // namespace humanoid_robot_detail

template <int DOF>
bool HumanoidRobot<DOF>::refuseGoalsOutsideLimits(const char* command,
                                                  const std::vector<JointPoint>& points) const {
  const JointPoint* outside = goalOutsideLimits(points);
  if (!outside) return false;
  LOG(ERROR) << humanoid_robot_detail::goalOutsideLimitsText(command, *outside,
                                                             *modelLimit(outside->joint_name))
             << ", skipping command.";
  return true;
}

// ---- moveJ ----

template <int DOF>
void HumanoidRobot<DOF>::moveJ(std::vector<JointPoint>& cmd, double vel, double acc) {
  namespace detail = humanoid_robot_detail;
  using Clock = std::chrono::steady_clock;
  if (cmd.empty()) return;
  // Read before anything else, so that a stop during the checks, the
  // planning or the mode switch ends the move before its first set-point.
  const uint64_t entry_epoch = stop_epoch_.load();
  if (const char* reason = unboundReason()) {
    LOG(ERROR) << reason;
    return;
  }
  LOG(INFO) << "vel : " << vel << "acc : " << acc;
  for (const auto& p : cmd) LOG(INFO) << p.joint_name << " , " << p.rad;

  const JointGroup group = jointGroupOf(cmd.front().joint_name);
  if (group == JointGroup::None) {
    LOG(ERROR) << "Unknown joint group for " << cmd.front().joint_name;
    return;
  }
  for (const auto& p : cmd) {
    if (jointGroupOf(p.joint_name) != group) {
      LOG(ERROR) << "Mixed motor groups detected, skipping command.";
      return;
    }
  }
  // Every motor is looked up before anything is planned, switched or sent.
  std::vector<std::shared_ptr<AbstractMotor>> motors;
  std::vector<std::string> names;
  for (const auto& p : cmd) {
    auto motor = motor_manager_->getMotor(p.joint_name);
    if (!motor) {
      LOG(ERROR) << "getMotor failed for " << p.joint_name;
      return;
    }
    motors.push_back(std::move(motor));
    names.push_back(p.joint_name);
  }
  // One motor planned as two coordinates would get two set-points per
  // millisecond towards different goals.
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (!seen.insert(name).second) {
      LOG(ERROR) << "moveJ: joint " << name << " named twice, skipping command.";
      return;
    }
  }
  if (refuseGoalsOutsideLimits("moveJ", cmd)) return;
  // The plan holds every joint to `vel`: it may not exceed the slowest
  // joint's own limit. Joints outside the configured ones have none.
  const JointLimit* slowest = nullptr;
  const std::string* slowest_name = nullptr;
  for (const auto& name : names) {
    const JointLimit* limit = modelLimit(name);
    if (limit && (!slowest || limit->velocity < slowest->velocity)) {
      slowest = limit;
      slowest_name = &name;
    }
  }
  if (slowest && vel > slowest->velocity) {
    LOG(ERROR) << "moveJ: vel " << vel << " exceeds the velocity limit " << slowest->velocity
               << " of " << *slowest_name << ", skipping command.";
    return;
  }

  const GroupClaim claim = claimGroupsOf(names);
  if (!claim) {
    LOG(ERROR) << "  Another thread is already controlling this motor group :"
               << jointGroupMarker(claim.refused()) << ", skipping command.";
    return;
  }

  std::unordered_map<std::string, double> cur_joints_angle;
  for (const auto& name : names) cur_joints_angle[name] = 0.0;
  getJointQ(cur_joints_angle);
  const size_t n = cmd.size();
  std::vector<double> q_start(n), q_goal(n);
  for (size_t i = 0; i < n; ++i) {
    q_start[i] = cur_joints_angle.at(names[i]);
    q_goal[i] = cmd[i].rad;
  }

  std::vector<zuvo::TrajSample> samples;
  {
    std::lock_guard<std::mutex> lock(sharedPlannerMutex());
    joint_space_planner_->setPathType(zuvo::PathType::Quintic);
    joint_space_planner_->setSymmetricLimits(std::vector<double>(n, vel),
                                             std::vector<double>(n, acc));
    zuvo::TrajPtr traj;
    if (!joint_space_planner_->plan(q_start, q_goal, traj) || !traj) {
      LOG(ERROR) << "planner plan() failed";
      return;
    }
    const toppra::Bound interval = traj->timeInterval();
    const double duration = interval[1] - interval[0];
    if (!(duration <= detail::kMaxTrajectorySeconds)) {
      LOG(ERROR) << "moveJ: trajectory of " << duration << " s is longer than "
                 << detail::kMaxTrajectorySeconds << " s, skipping command.";
      return;
    }
    samples = joint_space_planner_->sampleTrajectory(traj, detail::kMoveJStepSeconds);
  }
  if (samples.size() <= 1) {
    LOG(ERROR) << "trajectory too short";
    return;
  }

  // Sample 0 is the start and is never sent; sample 1 goes out at once and
  // sample k at t0 + k ms. Each set-point carries its sample's velocity, the
  // last one is held.
  CspStream stream("moveJ", motors, stop_epoch_, entry_epoch);
  bool stopped = false;
  try {
    stream.prepare();
    const size_t count = samples.size();
    const auto t0 = Clock::now();
    for (size_t k = 1; k < count; ++k) {
      const bool last = k + 1 == count;
      const bool sent =
          last ? stream.writeHeld(samples[k].q) : stream.write(samples[k].q, samples[k].qd);
      if (!sent) {
        stopped = true;
        break;
      }
      if (!last) std::this_thread::sleep_until(t0 + detail::kMoveJStep * static_cast<int>(k + 1));
    }
  } catch (...) {
    // No joint keeps the velocity offset of its last set-point.
    stream.hold();
    throw;
  }
  if (stopped) {
    LOG(ERROR) << "moveJ stopped by eStop, group " << jointGroupMarker(group);
    stream.brake();
  }

  getJointQ(cur_joints_angle);
  for (const auto& p : cmd) {
    LOG(INFO) << p.joint_name
              << " pos err = " << std::abs(cur_joints_angle.at(p.joint_name) - p.rad);
  }
}

// ---- servoJ ----

template <int DOF>
void HumanoidRobot<DOF>::servoCore(const std::string& command,
                                   const std::vector<JointPoint>& joints, bool held,
                                   uint64_t entry_epoch) {
  using humanoid_robot_detail::ServoEnd;
  requireBound();
  if (const JointPoint* outside = goalOutsideLimits(joints)) {
    throw ServoEnd(humanoid_robot_detail::goalOutsideLimitsText(command, *outside,
                                                                *modelLimit(outside->joint_name)),
                   true);
  }
  std::vector<std::string> names;
  names.reserve(joints.size());
  for (const auto& p : joints) names.push_back(p.joint_name);
  // Held for the whole call, so that no move of the same group streams
  // between these set-points.
  const GroupClaim claim = claimGroupsOf(names);
  if (!claim) {
    throw ServoEnd(busyText(command, claim), true);
  }
  std::vector<std::shared_ptr<AbstractMotor>> motors;
  std::vector<double> q, qd;
  for (const auto& p : joints) {
    auto motor = motor_manager_->getMotor(p.joint_name);
    if (!motor) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(servo_unknown_mtx_);
        first = servo_unknown_.insert(p.joint_name).second;
      }
      if (first) LOG(WARNING) << command << ": no motor for joint " << p.joint_name << ", skipped";
      continue;
    }
    motors.push_back(std::move(motor));
    q.push_back(p.rad);
    qd.push_back(held ? 0.0 : p.vel);
  }
  CspStream stream(command, std::move(motors), stop_epoch_, entry_epoch);
  stream.prepare();
  const Eigen::Map<const Eigen::VectorXd> q_map(q.data(), static_cast<Eigen::Index>(q.size()));
  const Eigen::Map<const Eigen::VectorXd> qd_map(qd.data(), static_cast<Eigen::Index>(qd.size()));
  if (!stream.write(q_map, qd_map)) {
    stream.brake();
    throw ServoEnd(command + ": stopped by eStop", false);
  }
}

template <int DOF>
bool HumanoidRobot<DOF>::servoPoints(const std::vector<JointPoint>& joints, bool held) {
  const uint64_t entry_epoch = stop_epoch_.load();
  try {
    servoCore("servoJ", joints, held, entry_epoch);
    return true;
  } catch (const humanoid_robot_detail::ServoEnd& end) {
    LOG(ERROR) << end.what() << (end.refused() ? ", skipping command." : "");
    return false;
  }
}

template <int DOF>
void HumanoidRobot<DOF>::servoJ(std::vector<JointPoint>& joints, double /*dt*/) {
  if (servoPoints(joints, false)) rsm_ = ROBOT_READY;
}

template <int DOF>
void HumanoidRobot<DOF>::servoJ(std::vector<JointPoint>& joints, double /*vel*/, double /*dt*/) {
  // One velocity for every joint, whatever its direction, on a set-point
  // that is then held: only a velocity of 0 cannot push a joint away.
  servoPoints(joints, true);
}

// ---- speedJ ----

template <int DOF>
void HumanoidRobot<DOF>::speedJ(std::string& joint_name, RobotJointIndexDirection /*dir*/,
                                double vel, double acc) {
  namespace detail = humanoid_robot_detail;
  using Clock = std::chrono::steady_clock;
  const uint64_t entry_epoch = stop_epoch_.load();
  std::shared_ptr<AbstractMotor> motor;
  // Declared out here so that the group stays claimed until a failing jog
  // has been braked.
  GroupClaim claim;
  bool running = false;
  try {
    requireBound();
    motor = motorOrThrow(joint_name);
    claim = claimGroupsOf({joint_name});
    if (!claim) {
      throw std::runtime_error(std::string("motor group ") + jointGroupMarker(claim.refused()) +
                               " is busy");
    }
    flash_cmd_ = false;
    ensureMode(*motor, zuvo::msgs::RUN_MODE_PROFILE_VELOCITY);
    motor->setQd(vel);
    running = true;
    LOG(INFO) << "开始在关节 " << joint_name << " 上进行速度控制，速度：" << vel
              << " rad/s，加速度：" << acc << " rad/s²";

    // The drives have no position limits of their own: the model's limit in
    // the direction of motion ends the run.
    const JointLimit* limit = modelLimit(joint_name);
    const auto start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(jog_duration_);
    for (Clock::time_point next = start;;) {
      if (stop_epoch_.load() != entry_epoch) {
        LOG(WARNING) << "speedJ stopped by eStop";
        break;
      }
      if (flash_cmd_.exchange(false)) {
        LOG(WARNING) << "speedJ interrupted";
        break;
      }
      if (limit && vel != 0.0) {
        const double q = motor->getQ();
        if (vel > 0.0 ? q >= limit->upper : q <= limit->lower) {
          LOG(WARNING) << "speedJ: joint " << joint_name << " reached its limit";
          break;
        }
      }
      if (Clock::now() >= end) break;
      next += detail::kJogPollStep;
      std::this_thread::sleep_until(std::min(next, end));
    }
    motor->setQd(0.0);
    running = false;
    LOG(INFO) << "速度控制完成，电机已停止。";
  } catch (const std::exception& e) {
    if (running) {
      try {
        motor->brake();
      } catch (const std::exception& brake_error) {
        LOG(ERROR) << "speedJ: brake failed for " << joint_name << ": " << brake_error.what();
      }
    }
    LOG(ERROR) << "speedJ 控制失败: " << e.what();
    throw std::runtime_error(std::string("speedJ 控制失败: ") + e.what());
  }
}

}  // namespace device
}  // namespace zuvo
