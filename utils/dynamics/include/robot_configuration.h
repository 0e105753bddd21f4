#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/dynamics/include/collision.h"
#include "utils/dynamics/include/inertial.h"
#include "utils/dynamics/include/joint.h"
#include "utils/dynamics/include/link.h"

namespace zuvo {
namespace dyn {

enum class MobileBaseType : int { None = 0, Differential = 1, Mecanum = 2 };

/// Mobile base as described by a URDF `mobile` element.
struct MobileBase {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  MobileBaseType type{MobileBaseType::None};
  Eigen::Matrix4d T{Eigen::Matrix4d::Identity()};  ///< pose of the mobile base
  std::vector<std::string> joints;                 ///< wheel joint names, in document order
  std::vector<double> params;                      ///< numeric parameters, in document order
};

struct MobileBaseDifferential : public MobileBase {
  std::uint32_t right_wheel_idx{0};
  std::uint32_t left_wheel_idx{0};
  double wheel_base{0.0};
  double wheel_radius{0.0};
};

struct MobileBaseMecanum : public MobileBase {
  std::uint32_t fr_wheel_idx{0};
  std::uint32_t fl_wheel_idx{0};
  std::uint32_t rr_wheel_idx{0};
  std::uint32_t rl_wheel_idx{0};
  double L_x{0.0};
  double L_y{0.0};
  double wheel_radius{0.0};
};

/// A loaded robot description: the base link owns every joint and link below it.
struct RobotConfiguration {
  std::string name;
  std::shared_ptr<Link> base_link;
  std::shared_ptr<MobileBase> mobile_base;
};

/// Loads the URDF file at `path` and returns the description below the link
/// `base_link_name`. Throws std::runtime_error ("Load URDF failed" when the file cannot
/// be read or parsed; otherwise a text naming the fault in the description).
RobotConfiguration LoadRobotFromURDF(const std::string& path, const std::string& base_link_name);

/// Same as LoadRobotFromURDF for URDF text held in memory. Throws std::runtime_error
/// ("Cannot parse model data" when the text is not well-formed XML).
RobotConfiguration LoadRobotFromURDFData(const std::string& model,
                                         const std::string& base_link_name);

}  // namespace dyn
}  // namespace zuvo
