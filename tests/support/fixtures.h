#pragma once

// The URDF fixtures in tests/data by number of joints, for tests and benchmarks
// (both define ZUVO_TEST_DATA_DIR).

#include <string>
#include <vector>

#include "tests/support/joint_names.h"

namespace zuvo {
namespace test {

template <int DOF>
const char* FixtureFile();
template <>
inline const char* FixtureFile<7>() {
  return "arm_7dof.urdf";
}
template <>
inline const char* FixtureFile<14>() {
  return "dual_arm_14dof.urdf";
}
template <>
inline const char* FixtureFile<20>() {
  return "upper_body_20dof.urdf";
}

// The movable joints of each fixture in URDF order, and the links a robot
// device on it names.
template <int DOF>
std::vector<std::string> FixtureJointNames();
template <int DOF>
std::vector<std::string> FixtureLinkNames();

template <>
inline std::vector<std::string> FixtureJointNames<7>() {
  return LeftArmJointNames();
}
template <>
inline std::vector<std::string> FixtureJointNames<14>() {
  auto names = LeftArmJointNames();
  for (const auto& n : RightArmJointNames()) names.push_back(n);
  return names;
}
template <>
inline std::vector<std::string> FixtureJointNames<20>() {
  std::vector<std::string> names = {"WAIST_Y", "WAIST_P"};
  for (const auto& n : LeftArmJointNames()) names.push_back(n);
  names.push_back("L_GRIPPER");
  for (const auto& n : RightArmJointNames()) names.push_back(n);
  names.push_back("R_GRIPPER");
  names.push_back("HEAD_Y");
  names.push_back("HEAD_P");
  return names;
}

template <>
inline std::vector<std::string> FixtureLinkNames<7>() {
  return {"PELVIS_S", "L_TOOL"};
}
template <>
inline std::vector<std::string> FixtureLinkNames<14>() {
  return {"PELVIS_S", "L_TOOL", "R_TOOL"};
}
template <>
inline std::vector<std::string> FixtureLinkNames<20>() {
  return {"PELVIS_S", "L_TOOL", "R_TOOL", "HEAD_S"};
}

// The tool link the Cartesian tests and benchmarks move on each fixture: the
// left one on the 7-joint fixture (the left arm only), the right one on the
// others.
template <int DOF>
const char* toolOf() {
  return DOF == 7 ? "L_TOOL" : "R_TOOL";
}

inline std::string FixturePath(const char* file) {
  return std::string(ZUVO_TEST_DATA_DIR) + "/" + file;
}

}  // namespace test
}  // namespace zuvo
