// A host program built against the installed package: it loads a robot
// description and composes two rigid-body transforms.
#include <cmath>
#include <iostream>

#include "utils/dynamics/include/robot_configuration.h"
#include "utils/math/include/se3.h"

int main() {
  const char* urdf = R"(<robot name="one"><link name="base"/><link name="tip"/>
    <joint name="J1" type="revolute"><parent link="base"/><child link="tip"/>
    <axis xyz="0 0 1"/><limit lower="-1" upper="1" velocity="1" effort="1"/></joint></robot>)";
  auto robot = zuvo::dyn::LoadRobotFromURDFData(urdf, "base");
  const auto T = zuvo::math::SE3::T(Eigen::Vector3d(1.0, 2.0, 3.0));
  const Eigen::Matrix4d I = T * zuvo::math::SE3::Inverse(T);
  if (robot.name != "one" || std::abs(I(0, 3)) > 1e-12) return 1;
  std::cout << "zuvo consumer ok: " << robot.name << std::endl;
  return 0;
}
