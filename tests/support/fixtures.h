#pragma once

// The URDF fixtures in tests/data by number of joints, for tests and benchmarks
// (both define ZUVO_TEST_DATA_DIR).

#include <string>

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

inline std::string FixturePath(const char* file) {
  return std::string(ZUVO_TEST_DATA_DIR) + "/" + file;
}

}  // namespace test
}  // namespace zuvo
