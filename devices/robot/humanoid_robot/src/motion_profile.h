#pragma once

// The trapezoidal distance profile that times the device's straight-line
// moves and jogs (the bodies of HumanoidRobot's calculateMoveTime and
// generateSTrapezoidalProfile, which do not depend on the number of joints).

#include <cstddef>
#include <vector>

namespace zuvo {
namespace device {
namespace motion_profile {

// See HumanoidRobot::calculateMoveTime.
double moveTime(double distance, double vel, double acc);

// See HumanoidRobot::generateSTrapezoidalProfile.
void sampleTrapezoid(double total_distance, double max_vel, double max_acc, double total_time,
                     size_t num_points, std::vector<double>& time_points,
                     std::vector<double>& distance_ratios);

}  // namespace motion_profile
}  // namespace device
}  // namespace zuvo
