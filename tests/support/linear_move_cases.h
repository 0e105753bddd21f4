#pragma once

// The moves that the tests and benchmarks of the robot device's linear
// Cartesian moves make on each URDF fixture, from the test host's start pose.

#include <Eigen/Core>

#include "tests/support/fixtures.h"

namespace zuvo {
namespace test {

// A unit direction in the frame of PELVIS_S along which the fixture's tool
// (toolOf) can travel 30 cm at its start orientation, away from joint limits
// and singularities: towards the body's middle and back (mirrored for the
// left arm).
template <int DOF>
Eigen::Vector3d linearMoveDirection() {
  return DOF == 7 ? Eigen::Vector3d(-0.6, -0.8, 0.0) : Eigen::Vector3d(-0.6, 0.8, 0.0);
}

}  // namespace test
}  // namespace zuvo
