#pragma once

// The joint names of the robot's two arms.

#include <string>
#include <vector>

namespace zuvo {
namespace test {

inline std::vector<std::string> LeftArmJointNames() {
  return {"L_SHOULDER_P", "L_SHOULDER_R", "L_SHOULDER_Y", "L_ELBOW_R",
          "L_WRIST_P",    "L_WRIST_Y",    "L_WRIST_R"};
}
inline std::vector<std::string> RightArmJointNames() {
  return {"R_SHOULDER_P", "R_SHOULDER_R", "R_SHOULDER_Y", "R_ELBOW_R",
          "R_WRIST_P",    "R_WRIST_Y",    "R_WRIST_R"};
}

}  // namespace test
}  // namespace zuvo
