#pragma once

// Forward and inverse kinematics of the robot device.

#include <stdexcept>
#include <string>
#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"

namespace zuvo {
namespace device {

template <int DOF>
zuvo::msgs::Pose3d HumanoidRobot<DOF>::fk(const std::string& /*base_link*/,
                                          const std::string& /*ee_link*/) {
  throw std::runtime_error("Not implemented");
}

template <int DOF>
std::vector<double> HumanoidRobot<DOF>::ik(const std::string& /*base_link*/,
                                           const std::string& /*ee_link*/,
                                           zuvo::msgs::Pose3d /*pose*/) {
  throw std::runtime_error("Not implemented");
}

}  // namespace device
}  // namespace zuvo
