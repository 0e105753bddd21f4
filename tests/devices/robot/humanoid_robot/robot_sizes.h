#pragma once

// The joint counts of the URDF fixtures, for the robot device's typed test
// suites that run on each of them.

#include <gtest/gtest.h>

#include <type_traits>

namespace zuvo {
namespace device {
namespace test {

using RobotSizes = ::testing::Types<std::integral_constant<int, 7>, std::integral_constant<int, 14>,
                                    std::integral_constant<int, 20>>;

}  // namespace test
}  // namespace device
}  // namespace zuvo
