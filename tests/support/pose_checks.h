#pragma once

// Pose checks for the robot device's tests: the transform of a pose message
// in the device's Euler convention, and the distances between two poses.

#include <Eigen/Core>
#include <Eigen/Geometry>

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
