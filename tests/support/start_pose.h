#pragma once

// The start pose of the robot device's tests: each joint's angle, rad.

#include <map>
#include <string>

namespace zuvo {
namespace test {

// A bent pose away from the joint limits and from the straight-arm
// singularity; the right arm mirrors the left one.
inline double defaultStartAngle(const std::string& joint) {
  static const std::map<std::string, double> kStart = {
      {"L_SHOULDER_P", -0.5}, {"L_SHOULDER_R", 0.4},  {"L_SHOULDER_Y", 0.2}, {"L_ELBOW_R", -1.0},
      {"L_WRIST_P", 0.2},     {"L_WRIST_Y", 0.3},     {"L_WRIST_R", 0.1},    {"R_SHOULDER_P", -0.5},
      {"R_SHOULDER_R", -0.4}, {"R_SHOULDER_Y", -0.2}, {"R_ELBOW_R", 1.0},    {"R_WRIST_P", 0.2},
      {"R_WRIST_Y", -0.3},    {"R_WRIST_R", 0.1},     {"L_GRIPPER", 0.3},    {"R_GRIPPER", 0.3},
      {"WAIST_Y", 0.1},       {"WAIST_P", 0.1},       {"HEAD_Y", 0.1},       {"HEAD_P", 0.1},
  };
  const auto it = kStart.find(joint);
  return it == kStart.end() ? 0.0 : it->second;
}

}  // namespace test
}  // namespace zuvo
