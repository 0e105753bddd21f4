#pragma once

#include <Eigen/Core>

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuvo {
namespace dyn {

/// Address of a URDF link inside a kinematic model: the body it belongs to and its
/// place among that body's merged links. Robot<DOF>::LinkIdx_ names this type.
struct LinkIdx {
  int link_idx = -1;
  int sub_link_idx = -1;
};

template <int DOF>
class Robot;

/// One configuration of a kinematic model Robot<DOF>, with everything forward kinematics
/// derives from it, and the maps between the caller's joint order and the model order.
///
/// Joint-indexed public fields (q, qdot, E, T, S, ...) are in model order; SetQ, GetQ and
/// GetQdot speak the caller's order (the joint names given to Robot::MakeState, then the
/// remaining joints in model order). States are created only by Robot<DOF>::MakeState.
template <int DOF>
class State {
  static_assert(DOF > 0, "a state needs at least one joint");

 public:
  using VecD = Eigen::Matrix<double, DOF, 1>;
  using IndexMap = Eigen::Matrix<std::uint32_t, DOF, 1>;
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  using Mat4 = Eigen::Matrix4d;
  using Mat6D = Eigen::Matrix<double, 6, DOF>;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// Stores new_q, given in caller order, into q (model order). Refuses a vector of the
  /// wrong length or one holding NaN or infinity; q is then left unchanged. The derived
  /// fields (E, T, S) keep describing the previous configuration until forward
  /// kinematics runs again.
  template <typename Derived>
  void SetQ(const Eigen::MatrixBase<Derived>& new_q) {
    Set(q, new_q);
  }

  /// Joint positions in caller order.
  VecD GetQ() const { return Get(q); }

  /// Joint velocities in caller order.
  VecD GetQdot() const { return Get(qdot); }

  /// Joint names in caller order.
  const std::array<std::string, DOF>& GetJointNames() const { return joint_names; }
  /// Caller joint index -> model joint index.
  const IndexMap& GetUtrJointMap() const { return utr_joint_map; }
  /// Model joint index -> caller joint index.
  const IndexMap& GetRtuJointMap() const { return rtu_joint_map; }
  /// Link names in caller order.
  const std::vector<std::string>& GetLinkNames() const { return link_names; }
  /// Caller link index -> address of that link in the model.
  const std::vector<LinkIdx>& GetUtrLinkMap() const { return utr_link_map; }
  /// Caller index of the base link in GetLinkNames().
  unsigned int GetBaseLinkUserIdx() const { return base_link_user_idx; }

 private:
  friend class Robot<DOF>;

  explicit State(int dof) {
    if (dof != DOF) throw std::runtime_error("State initialization failed");
    for (int i = 0; i < DOF; ++i) {
      E[i].setIdentity();
      T[i].setIdentity();
      utr_joint_map[i] = static_cast<std::uint32_t>(i);
      rtu_joint_map[i] = static_cast<std::uint32_t>(i);
    }
  }

  template <typename Derived>
  void Set(VecD& s, const Eigen::MatrixBase<Derived>& in) const {
    if (in.size() != DOF) throw std::runtime_error("Joint vector size does not match the DOF");
    // Evaluated once into a copy: an expression that reads s itself (for example q
    // scaled) must see the old values while s is permuted in place.
    const VecD v = in.template cast<double>();
    for (int i = 0; i < DOF; ++i) {
      if (!std::isfinite(v[i])) {
        throw std::runtime_error("Joint vector holds a value that is not finite");
      }
    }
    for (int m = 0; m < DOF; ++m) s[m] = v[rtu_joint_map[m]];
  }

  VecD Get(const VecD& s) const {
    VecD out;
    for (int i = 0; i < DOF; ++i) out[i] = s[utr_joint_map[i]];
    return out;
  }

  std::array<std::string, DOF> joint_names;
  IndexMap utr_joint_map;
  IndexMap rtu_joint_map;
  unsigned int base_link_user_idx = 0;
  std::vector<std::string> link_names;
  std::vector<LinkIdx> utr_link_map;

 public:
  VecD q = VecD::Zero();
  VecD qdot = VecD::Zero();
  VecD qddot = VecD::Zero();
  VecD tau = VecD::Zero();
  Vec6 V0 = Vec6::Zero();
  Vec6 Vdot0 = Vec6::Zero();
  std::array<Mat4, DOF> E;
  Mat6D S = Mat6D::Zero();
  std::array<Mat4, DOF> T;
  Mat6D V = Mat6D::Zero();
  Mat6D Vdot = Mat6D::Zero();
  Mat6D F = Mat6D::Zero();
};

}  // namespace dyn
}  // namespace zuvo
