#pragma once

// Poses for the robot device's tests and benchmarks: the transform of a pose
// message in the device's Euler convention, moved poses, pose targets, and
// the distances between two poses.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <string>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"

namespace zuvo {
namespace test {

// The transform of `pose`: rotation Rx(rx) * Ry(ry) * Rz(rz), translation of
// its position.
template <int DOF>
Eigen::Matrix4d poseTransform(const zuvo::msgs::Pose3d& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = zuvo::device::HumanoidRobot<DOF>::eulerZYXToRotationMatrix(
      pose.euler().rx(), pose.euler().ry(), pose.euler().rz());
  T.block<3, 1>(0, 3) << pose.position().x(), pose.position().y(), pose.position().z();
  return T;
}

// `pose` moved by (dx, dy, dz).
inline zuvo::msgs::Pose3d movedPose(zuvo::msgs::Pose3d pose, double dx, double dy, double dz) {
  pose.mutable_position()->set_x(pose.position().x() + dx);
  pose.mutable_position()->set_y(pose.position().y() + dy);
  pose.mutable_position()->set_z(pose.position().z() + dz);
  return pose;
}

// An inverse-kinematics target for `link` at `T`, with the default weights.
inline zuvo::ctrl::PoseTarget poseTarget(const std::string& link, const Eigen::Matrix4d& T) {
  zuvo::ctrl::PoseTarget target;
  target.link_name = link;
  target.T_target = T;
  return target;
}

// Distance between the positions of two transforms, m.
inline double positionError(const Eigen::Matrix4d& T, const Eigen::Matrix4d& T_goal) {
  return (T.block<3, 1>(0, 3) - T_goal.block<3, 1>(0, 3)).norm();
}

// Angle of the rotation between two transforms, rad.
inline double rotationError(const Eigen::Matrix4d& T, const Eigen::Matrix4d& T_goal) {
  const Eigen::Matrix3d R = T.topLeftCorner<3, 3>().transpose() * T_goal.topLeftCorner<3, 3>();
  return Eigen::AngleAxisd(R).angle();
}

}  // namespace test
}  // namespace zuvo
