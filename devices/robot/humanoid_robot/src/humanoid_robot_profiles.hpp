/*
 * Forwards the class template's two profile methods to the plain functions of motion_profile, so
 * the arithmetic exists once for every DOF.
 */
#pragma once

// The trapezoidal motion profile of the robot device's straight-line moves and
// jogs.

#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/src/motion_profile.h"

namespace zuvo {
namespace device {

template <int DOF>
double HumanoidRobot<DOF>::calculateMoveTime(double distance, double vel, double acc) {
  // Throws std::invalid_argument on a negative or non-finite distance and on a vel or acc that is
  // not positive.
  return motion_profile::moveTime(distance, vel, acc);
}

template <int DOF>
void HumanoidRobot<DOF>::generateSTrapezoidalProfile(double total_distance, double max_vel,
                                                     double max_acc, double total_time,
                                                     size_t num_points,
                                                     std::vector<double>& time_points,
                                                     std::vector<double>& distance_ratios) {
  // Both vectors are cleared before refilling, and they stay empty when an argument is refused.
  motion_profile::sampleTrapezoid(total_distance, max_vel, max_acc, total_time, num_points,
                                  time_points, distance_ratios);
}

}  // namespace device
}  // namespace zuvo
