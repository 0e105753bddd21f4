/*
 * Turns joint angles into link poses and target poses into joint angles, using one kinematic
 * state, m_state_, that the queries share with the Cartesian moves. A query reads the measured
 * angles, loads them with setKinematicState, then either reads a link transform or hands the state
 * to the solver as its starting point. That order matters: stateTransform and solveIk work on
 * whatever configuration was loaded or solved last. Poses enter and leave as messages with Euler
 * angles in radians and are 4x4 matrices in between.
 */
#pragma once

// Forward and inverse kinematics of the robot device, its pose conventions
// (Euler angles R = Rx * Ry * Rz, the target transform of a pose message) and
// the kinematic helpers that every Cartesian command shares.

#include <glog/logging.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

// |cos ry| at or below this counts as ry = +-pi/2, where rx and rz turn about
// the same axis.
constexpr double kEulerSingularCos = 1e-6;

constexpr std::array<const char*, 7> kRightArmJoints = {
    "R_SHOULDER_P", "R_SHOULDER_R", "R_SHOULDER_Y", "R_ELBOW_R",
    "R_WRIST_P",    "R_WRIST_Y",    "R_WRIST_R"};

}  // namespace humanoid_robot_detail

// ---- Pose conventions ----

template <int DOF>
Eigen::Matrix3d HumanoidRobot<DOF>::eulerZYXToRotationMatrix(double rx, double ry, double rz) {
  const double cx = std::cos(rx), sx = std::sin(rx);
  const double cy = std::cos(ry), sy = std::sin(ry);
  const double cz = std::cos(rz), sz = std::sin(rz);
  Eigen::Matrix3d Rx, Ry, Rz;
  Rx << 1, 0, 0, 0, cx, -sx, 0, sx, cx;
  Ry << cy, 0, sy, 0, 1, 0, -sy, 0, cy;
  Rz << cz, -sz, 0, sz, cz, 0, 0, 0, 1;
  // The inverse relies on R(0, 2) = sin ry, R(1, 2) = -sin rx * cos ry, R(2, 2) = cos rx * cos ry,
  // R(0, 1) = -cos ry * sin rz and R(0, 0) = cos ry * cos rz. A change of the multiplication order
  // has to change rotationMatrixToEulerZYX too.
  return (Rx * Ry) * Rz;
}

template <int DOF>
Eigen::Vector3d HumanoidRobot<DOF>::rotationMatrixToEulerZYX(const Eigen::Matrix3d& R) {
  // A rotation that comes out of a product of matrices can hold R(0, 2) a
  // rounding step beyond +-1 near ry = +-pi/2; asin of that would be NaN.
  const double ry = std::asin(std::clamp(R(0, 2), -1.0, 1.0));
  const double cy = std::cos(ry);
  double rx = 0.0;
  double rz = 0.0;
  if (std::abs(cy) > humanoid_robot_detail::kEulerSingularCos) {
    // asin keeps ry within +-pi/2, so cy is positive here and, as a common factor of both atan2
    // arguments, leaves the angle unchanged. An input of ry = pi with rx = rz = 0 comes back as ry
    // = 0 with rx and rz at +-pi, the same rotation.
    rx = std::atan2(-R(1, 2), R(2, 2));
    rz = std::atan2(-R(0, 1), R(0, 0));
  } else {
    // Only rx + rz (at ry = pi/2) or rz - rx (at ry = -pi/2) can be recovered, so rx stays 0 and
    // rz takes it all: (0.2, pi/2, 0.3) comes back as (0, pi/2, 0.5).
    rz = std::atan2(R(1, 0), R(1, 1));
  }
  return Eigen::Vector3d(rx, ry, rz);
}

template <int DOF>
Eigen::Matrix4d HumanoidRobot<DOF>::targetTransform(const zuvo::msgs::Pose3d& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.template topLeftCorner<3, 3>() =
      eulerZYXToRotationMatrix(pose.euler().rx(), pose.euler().ry(), pose.euler().rz());
  T(0, 3) = pose.position().x();
  T(1, 3) = pose.position().y();
  T(2, 3) = pose.position().z();
  return T;
}

template <int DOF>
zuvo::msgs::Pose3d HumanoidRobot<DOF>::poseMessage(const Eigen::Matrix4d& T) {
  zuvo::msgs::Pose3d pose;
  pose.mutable_position()->set_x(T(0, 3));
  pose.mutable_position()->set_y(T(1, 3));
  pose.mutable_position()->set_z(T(2, 3));
  const Eigen::Vector3d euler = rotationMatrixToEulerZYX(T.template topLeftCorner<3, 3>());
  pose.mutable_euler()->set_rx(euler[0]);
  pose.mutable_euler()->set_ry(euler[1]);
  pose.mutable_euler()->set_rz(euler[2]);
  return pose;
}

template <int DOF>
zuvo::ctrl::PoseTarget HumanoidRobot<DOF>::ikTarget(const std::string& link,
                                                    const Eigen::Matrix4d& T_target) {
  zuvo::ctrl::PoseTarget target;
  target.link_name = link;
  target.T_target = T_target;
  target.w_posrot = 0.5;
  target.weight = 1.0;
  return target;
}

// ---- Shared kinematic helpers ----

template <int DOF>
typename HumanoidRobot<DOF>::VecD HumanoidRobot<DOF>::currentJointVector() const {
  const std::unordered_map<std::string, double> joint_qs = getJointQ();
  VecD q;
  for (int i = 0; i < DOF; ++i) {
    const auto it = joint_qs.find(joint_names_[static_cast<size_t>(i)]);
    // A joint that no motor reports enters the kinematics at angle 0 instead of failing the query.
    q[i] = it == joint_qs.end() ? 0.0 : it->second;
  }
  return q;
}

// Setting q alone would leave the link transforms at the previous configuration, so forward
// kinematics runs right after it.
template <int DOF>
void HumanoidRobot<DOF>::setKinematicState(const VecD& q) {
  m_state_->SetQ(q);
  m_robot_->ComputeForwardKinematics(m_state_);
}

template <int DOF>
Eigen::Matrix4d HumanoidRobot<DOF>::stateTransform(const std::string& base_link,
                                                   const std::string& link) const {
  const auto base_idx = m_robot_->GetLinkIdx(base_link);
  const auto link_idx = m_robot_->GetLinkIdx(link);
  return m_robot_->GetTransformation(m_state_, base_idx, link_idx);
}

// The solve starts from m_state_ and, on success, leaves it at the solution, so consecutive calls
// follow on from one another; a caller that wants another start loads it first. q_cmd is meant for
// use only when this returns true.
template <int DOF>
bool HumanoidRobot<DOF>::solveIk(const std::string& base_link,
                                 const std::vector<zuvo::ctrl::PoseTarget>& targets,
                                 const IkSettings& settings, VecD& q_cmd) {
  return m_cctrl_->compute(m_state_, base_link, targets, settings.dt, Controller::Mode::Position,
                           q_cmd, settings.max_iters, settings.tol, settings.alpha_h);
}

template <int DOF>
std::vector<JointPoint> HumanoidRobot<DOF>::rightArmJointPoints(const VecD& q) const {
  std::vector<JointPoint> points;
  points.reserve(humanoid_robot_detail::kRightArmJoints.size());
  for (const char* name : humanoid_robot_detail::kRightArmJoints) {
    const auto it = std::find(joint_names_.begin(), joint_names_.end(), name);
    if (it == joint_names_.end()) continue;
    // The iterator's offset is the joint's index in q, which is in joint_names_ order. Joints the
    // configuration lacks are skipped, so the result can hold fewer than seven points.
    points.emplace_back(name, q[static_cast<Eigen::Index>(it - joint_names_.begin())], 0.0);
  }
  return points;
}

template <int DOF>
std::vector<std::string> HumanoidRobot<DOF>::chainJoints(const std::string& base_link,
                                                         const std::string& link) {
  const auto base_idx = m_robot_->GetLinkIdx(base_link);
  const auto link_idx = m_robot_->GetLinkIdx(link);
  // A state whose forward kinematics never ran has zero screw axes.
  m_robot_->ComputeForwardKinematics(m_state_);
  const auto J = m_robot_->GetBodyJacobian(m_state_, base_idx, link_idx);
  std::vector<std::string> joints;
  for (int i = 0; i < DOF; ++i) {
    // Column i is the motion joint i gives the link relative to the base; a column of exact zeros
    // means it does not move the link. Names come out in joint_names_ order, not in order along
    // the chain.
    if ((J.col(i).array() != 0.0).any()) joints.push_back(joint_names_[static_cast<size_t>(i)]);
  }
  return joints;
}

// ---- Kinematics queries ----

template <int DOF>
zuvo::msgs::Pose3d HumanoidRobot<DOF>::fk(const std::string& base_link,
                                          const std::string& ee_link) {
  try {
    const VecD q = currentJointVector();
    LOG(INFO) << "q_current: " << q;
    // Replaces whatever a previous solve left in the state, so a move that calls fk loads its own
    // start again before solving.
    setKinematicState(q);
    return poseMessage(stateTransform(base_link, ee_link));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("FK计算失败: ") + e.what());
  }
}

template <int DOF>
std::vector<double> HumanoidRobot<DOF>::ik(const std::string& base_link, const std::string& ee_link,
                                           zuvo::msgs::Pose3d pose) {
  try {
    const VecD q = currentJointVector();
    LOG(INFO) << "q_init: " << q;
    setKinematicState(q);
    const std::vector<zuvo::ctrl::PoseTarget> targets = {ikTarget(ee_link, targetTransform(pose))};
    VecD q_cmd;
    if (!solveIk(base_link, targets, IkSettings(), q_cmd)) {
      throw std::runtime_error("IK solve failed");
    }
    return std::vector<double>(q_cmd.data(), q_cmd.data() + DOF);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

template <int DOF>
zuvo::math::Pose3d HumanoidRobot<DOF>::getTransform(std::string& base_link,
                                                    std::string& target_link) {
  const zuvo::msgs::Pose3d pose = fk(base_link, target_link);
  zuvo::math::Pose3d out;
  out.position.x = pose.position().x();
  out.position.y = pose.position().y();
  out.position.z = pose.position().z();
  // The message carries no quaternion: take it from the Euler angles'
  // rotation, on the hemisphere w >= 0.
  Eigen::Quaterniond quat(
      eulerZYXToRotationMatrix(pose.euler().rx(), pose.euler().ry(), pose.euler().rz()));
  quat.normalize();
  // q and -q are the same rotation. A turn of -160 degrees about z converts to about w = -0.17, z
  // = 0.98 and leaves as w = 0.17, z = -0.98.
  if (quat.w() < 0.0) quat.coeffs() = -quat.coeffs();
  out.quaternion.w = quat.w();
  out.quaternion.x = quat.x();
  out.quaternion.y = quat.y();
  out.quaternion.z = quat.z();
  out.euler.rx = pose.euler().rx();
  out.euler.ry = pose.euler().ry();
  out.euler.rz = pose.euler().rz();
  return out;
}

}  // namespace device
}  // namespace zuvo
