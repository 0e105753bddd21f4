#pragma once

// Shared helpers of the kinematic-model tests: fixture descriptions and oracles that
// work on the loaded link-and-joint tree directly, independent of the model.

#include <Eigen/Geometry>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/math/include/se3.h"

namespace zuvo {
namespace dyn {
namespace test {

/// The URDF fixtures of tests/data, by their number of movable joints. All hang from
/// PELVIS_S; each arm ends in a tool link fixed to its last wrist link.
template <int N>
struct Fixture;
template <>
struct Fixture<7> {
  static constexpr int kDof = 7;
  static const char* File() { return "arm_7dof.urdf"; }
};
template <>
struct Fixture<14> {
  static constexpr int kDof = 14;
  static const char* File() { return "dual_arm_14dof.urdf"; }
};
template <>
struct Fixture<20> {
  static constexpr int kDof = 20;
  static const char* File() { return "upper_body_20dof.urdf"; }
};
constexpr const char* kFixtureBaseLink = "PELVIS_S";

inline std::string DataPath(const std::string& file) {
  return std::string(ZUVO_TEST_DATA_DIR) + "/" + file;
}

template <int N>
RobotConfiguration LoadFixture() {
  return LoadRobotFromURDF(DataPath(Fixture<N>::File()), kFixtureBaseLink);
}

/// Pose of every link below `link`, given the pose of `link`, from the joints' own
/// transforms: T_child = T_parent * T_pj * Rot(axis, q) * T_jc (a translation for a
/// prismatic joint, a rotation about a line with a slide along it for a general screw). Joint
/// angles are looked up by joint name (0 when absent).
inline void ChainProduct(const std::shared_ptr<const Link>& link, const Eigen::Matrix4d& T,
                         const std::map<std::string, double>& q,
                         std::map<std::string, Eigen::Matrix4d>& out) {
  out[link->GetName()] = T;
  for (const auto& joint : link->GetChildJointList()) {
    Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
    if (!joint->IsFixed()) {
      const auto it = q.find(joint->GetName());
      const double angle = it == q.end() ? 0.0 : it->second;
      const Eigen::Vector3d w = joint->GetScrewAxis().head<3>();
      const Eigen::Vector3d v = joint->GetScrewAxis().tail<3>();
      if (w.norm() > 0.0) {
        // A screw about the line through r along u with pitch h: rotate by k q about the
        // line, and slide h k q along it.
        const double k = w.norm();
        const Eigen::Vector3d u = w / k;
        const Eigen::Vector3d r = u.cross(v / k);
        const double h = u.dot(v / k);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(angle * k, u).toRotationMatrix();
        motion.topLeftCorner<3, 3>() = R;
        motion.topRightCorner<3, 1>() = (Eigen::Matrix3d::Identity() - R) * r + h * k * angle * u;
      } else {
        motion.topRightCorner<3, 1>() = v * angle;
      }
    }
    ChainProduct(joint->GetChildLink(),
                 T * joint->GetParentToJoint() * motion * joint->GetJointToChild(), q, out);
  }
}

inline std::map<std::string, Eigen::Matrix4d> OraclePoses(const RobotConfiguration& rc,
                                                          const std::map<std::string, double>& q) {
  std::map<std::string, Eigen::Matrix4d> out;
  ChainProduct(rc.base_link, Eigen::Matrix4d::Identity(), q, out);
  return out;
}

template <int DOF>
Eigen::Matrix<double, DOF, 1> RandomQ(std::mt19937& rng, double range = 1.5) {
  std::uniform_real_distribution<double> dist(-range, range);
  Eigen::Matrix<double, DOF, 1> q;
  for (int i = 0; i < DOF; ++i) q[i] = dist(rng);
  return q;
}

/// Central differences of the relative twist of `to` with respect to `from` over the
/// state's caller joint order. body = true: Log(T(q)^-1 T(q + h e_i)) (the twist in the
/// frame of `to`); body = false: Log(T(q + h e_i) T(q)^-1) (in the frame of `from`).
template <int DOF>
Eigen::Matrix<double, 6, DOF> NumericJacobian(const Robot<DOF>& robot,
                                              const std::shared_ptr<State<DOF>>& state,
                                              const LinkIdx& from, const LinkIdx& to, bool body,
                                              double h = 1e-6) {
  using math::SE3;
  const Eigen::Matrix<double, DOF, 1> q0 = state->GetQ();
  robot.ComputeForwardKinematics(state);
  const Eigen::Matrix4d T0 = robot.GetTransformation(state, from, to);
  Eigen::Matrix<double, 6, DOF> J;
  for (int i = 0; i < DOF; ++i) {
    Eigen::Matrix<double, 6, 1> twist[2];
    for (int k = 0; k < 2; ++k) {
      Eigen::Matrix<double, DOF, 1> q = q0;
      q[i] += k == 0 ? h : -h;
      state->SetQ(q);
      robot.ComputeForwardKinematics(state);
      const Eigen::Matrix4d T = robot.GetTransformation(state, from, to);
      twist[k] = body ? SE3::Log(SE3::Inverse(T0) * T) : SE3::Log(T * SE3::Inverse(T0));
    }
    J.col(i) = (twist[0] - twist[1]) / (2.0 * h);
  }
  state->SetQ(q0);
  robot.ComputeForwardKinematics(state);
  return J;
}

}  // namespace test
}  // namespace dyn
}  // namespace zuvo
