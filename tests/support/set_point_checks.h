#pragma once

// Checks on the set-points a test host's taps saw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/robot_test_host.h"

namespace zuvo {
namespace test {

// Once the taps hold everything sent so far: no set-point went to any of
// `joints`.
template <int DOF>
void expectNoSetPoint(RobotTestHost<DOF>& host, const std::vector<std::string>& joints) {
  host.settle();
  for (const auto& joint : joints) {
    EXPECT_TRUE(host.setPoints(joint).empty()) << joint;
  }
}

}  // namespace test
}  // namespace zuvo
