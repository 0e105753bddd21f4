#pragma once

// The moves that the tests and benchmarks of the robot device's linear
// Cartesian moves make on each URDF fixture, from the test host's start pose.

#include <Eigen/Core>

namespace zuvo {
namespace test {

// The tool that is moved: the left one on the 7-joint fixture (the left arm
// only), the right one on the others.
template <int DOF>
const char* linearMoveTool() {
  return DOF == 7 ? "L_TOOL" : "R_TOOL";
}

// A unit direction in the frame of PELVIS_S along which that tool can travel
// 30 cm at its start orientation, away from joint limits and singularities:
// towards the body's middle and back (mirrored for the left arm).
template <int DOF>
Eigen::Vector3d linearMoveDirection() {
  return DOF == 7 ? Eigen::Vector3d(-0.6, -0.8, 0.0) : Eigen::Vector3d(-0.6, 0.8, 0.0);
}

}  // namespace test
}  // namespace zuvo
