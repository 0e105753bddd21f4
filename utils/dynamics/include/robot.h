#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/dynamics/include/inertial.h"
#include "utils/dynamics/include/joint.h"
#include "utils/dynamics/include/link.h"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/dynamics/include/state.h"
#include "utils/math/include/se3.h"

namespace zuvo {
namespace dyn {

/// Kinematic model built from a loaded robot description.
///
/// The link-and-joint tree is flattened into DOF movable joints, numbered breadth-first
/// from the base link (the model order), and DOF + 1 bodies: a body is one URDF link
/// together with every link hanging below it through fixed joints. Body 0 is the base
/// body, body j + 1 is the body moved by joint j. Joint screw axes are kept in the base
/// frame at the home configuration (all joints zero), so forward kinematics is a product
/// of exponentials.
///
/// The model is read-only after construction; every computation writes only into the
/// State it is given, so one model may serve several threads, each with its own state.
/// Joint-indexed results (Jacobian columns, limit vectors, gravity term) are in the
/// caller's joint order of the state.
template <int DOF>
class Robot {
  static_assert(DOF > 0, "a model needs at least one movable joint");

 public:
  using LinkIdx_ = LinkIdx;
  using VecD = Eigen::Matrix<double, DOF, 1>;
  using Mat6D = Eigen::Matrix<double, 6, DOF>;
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  using Mat4 = math::SE3::MatrixType;
  using Mat6 = Inertial::MatrixType;
  using StatePtr = std::shared_ptr<State<DOF>>;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// One body: a URDF link and the links merged into it through fixed joints.
  struct Link_ {
    /// One URDF link inside a body.
    struct SubLink_ {
      std::shared_ptr<Link> link;
      /// The link's spatial inertia re-expressed about the body frame.
      Mat6 J_wrt_p = Mat6::Zero();
      /// Pose of the link frame in the body frame (identity for the body's own link).
      Mat4 M_wrt_p = Mat4::Identity();
      /// Home pose of the link frame in the base frame.
      Mat4 M_wrt_base = Mat4::Identity();
      EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };

    /// Element 0 is the body's own link, then the merged links in the order reached.
    std::vector<SubLink_> links;
    /// Spatial inertia of the whole body in the base frame at the home configuration.
    Mat6 J = Mat6::Zero();
    /// Home pose of the body frame in the base frame.
    Mat4 M = Mat4::Identity();
    /// Spatial inertia of the whole body in the body frame.
    Mat6 I = Mat6::Zero();
    /// Number of movable joints between the base body and this body.
    int depth = 0;
    /// Model index of the joint moving this body; -1 for the base body.
    int parent_joint_idx = -1;
    /// Model indices of the movable joints hanging from this body, increasing.
    std::vector<int> child_joint_idx;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    /// Starts the body afresh with link as its own link and T as its home pose.
    void SetBaseLink(const std::shared_ptr<Link>& link, const Mat4& T);
    /// Merges link, whose frame sits at M_wrt_p in the body frame; returns its index.
    int AddLink(const std::shared_ptr<Link>& link, const Mat4& M_wrt_p);
  };

  /// One movable joint.
  struct Joint_ {
    std::shared_ptr<Joint> joint;
    /// Screw axis [w; v] in the base frame at the home configuration.
    Vec6 S = Vec6::Zero();
    /// The body the joint hangs from.
    int parent_link_idx = 0;
    /// The body the joint moves (always its model index + 1).
    int child_link_idx = 0;
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  /// Builds the model; throws std::runtime_error when the description has not exactly
  /// DOF movable joints below its base link, holds a cycle, or has a malformed mobile base.
  explicit Robot(const RobotConfiguration& robot_configuration);

  /// Number of joints below base_link (fixed ones only when include_fixed). Throws
  /// std::runtime_error on a null base link or when a link is reached twice (a cycle).
  static int CountJoints(const std::shared_ptr<Link>& base_link, bool include_fixed);

  int GetDOF() const { return static_cast<int>(n_joints_); }

  /// The bodies (index 0 is the base body) and the movable joints in model order.
  const std::array<Link_, DOF + 1>& GetLinks() const { return links_; }
  const std::array<Joint_, DOF>& GetJoints() const { return joints_; }
  /// The mobile base of the description with its wheel indices; null when the
  /// description carried none.
  std::shared_ptr<const MobileBase> GetMobileBase() const { return mobile_base_; }

  /// Creates a state whose caller joint order is joint_names followed by the remaining
  /// joints in model order, and whose caller link order is link_names followed by the
  /// remaining links. Throws std::runtime_error for an unknown name, for more joint names
  /// than DOF and for a joint named twice.
  template <typename LinkNames, typename JointNames>
  StatePtr MakeState(const LinkNames& link_names, const JointNames& joint_names) const;

  /// Fills the state's E, T and S from its q.
  void ComputeForwardKinematics(const StatePtr& state) const;

  /// Address of the URDF link of that name; throws std::runtime_error when absent.
  LinkIdx_ GetLinkIdx(const std::string& name) const;

  /// Identity for joint_idx < 0, else the state's T[joint_idx].
  Mat4 GetJointT(const StatePtr& state, int joint_idx) const;
  /// Pose of a link in the base frame.
  Mat4 GetLinkT(const StatePtr& state, const LinkIdx_& idx) const;
  /// Pose of link `to` in the frame of link `from`.
  Mat4 GetTransformation(const StatePtr& state, const LinkIdx_& from, const LinkIdx_& to) const;

  /// Maps joint velocities (caller order) to the twist of `to` relative to `from`,
  /// expressed in the frame of `from`.
  Mat6D GetSpaceJacobian(const StatePtr& state, const LinkIdx_& from, const LinkIdx_& to) const;
  /// The same twist expressed in the frame of `to`.
  Mat6D GetBodyJacobian(const StatePtr& state, const LinkIdx_& from, const LinkIdx_& to) const;

  /// getter applied to every movable joint, in the state's caller order.
  VecD GetJointProperty(const StatePtr& state,
                        const std::function<double(std::shared_ptr<Joint>)>& getter) const;
  VecD GetLimitQLower(const StatePtr& state) const;
  VecD GetLimitQUpper(const StatePtr& state) const;
  VecD GetLimitQdotUpper(const StatePtr& state) const;
  VecD GetLimitQddotUpper(const StatePtr& state) const;

  /// Joint torques (caller order) that hold the robot, at rest in the configuration of the
  /// state's last forward kinematics, against the base acceleration twist Vdot0 of the
  /// state. A Vdot0 opposite to gravity gives the gravity torques.
  VecD ComputeGravityTerm(const StatePtr& state) const;

 private:
  Robot() = default;

  void Build(const RobotConfiguration& rc);
  void BuildMobileBase(const RobotConfiguration& rc);
  void BuildExpCache();

  const State<DOF>& CheckedState(const StatePtr& state) const;
  const Mat4& JointTRef(const State<DOF>& state, int joint_idx) const;
  const Mat4& HomePose(const LinkIdx_& idx) const;
  /// Walks from both bodies to their common body and writes sign * S of every joint on
  /// the way, transformed by the inverse adjoint of ref, into its caller-order column.
  void FillJacobian(const State<DOF>& state, const LinkIdx_& from, const LinkIdx_& to,
                    const Mat4& ref, Mat6D& J) const;

  /// Per joint, what forward kinematics needs of its home screw, derived once by Build.
  struct ExpCache_ {
    enum Kind { kGeneral, kUnitRevolute, kPrismatic };
    Kind kind = kGeneral;
    /// Joint that moves the body this joint hangs from; -1 below the base body.
    int parent_joint_idx = -1;
    /// For a unit revolute screw [w; v]: [w], [w]^2, v, w x v and (w . v) w.
    Eigen::Matrix3d W = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d W2 = Eigen::Matrix3d::Zero();
    Eigen::Vector3d v = Eigen::Vector3d::Zero();
    Eigen::Vector3d w_cross_v = Eigen::Vector3d::Zero();
    Eigen::Vector3d w_dot_v_w = Eigen::Vector3d::Zero();
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  std::array<Link_, DOF + 1> links_{};
  std::array<Joint_, DOF> joints_{};
  std::unordered_map<std::string, LinkIdx_> link_idx_;
  std::unordered_map<std::string, unsigned int> joint_idx_;
  std::size_t n_links_ = 0;
  std::size_t n_joints_ = 0;
  std::shared_ptr<MobileBase> mobile_base_;
  std::array<ExpCache_, DOF> exp_cache_{};
};

template <int DOF>
template <typename LinkNames, typename JointNames>
std::shared_ptr<State<DOF>> Robot<DOF>::MakeState(const LinkNames& link_names,
                                                  const JointNames& joint_names) const {
  const std::size_t n = n_joints_;
  // Resolve and check every joint name before anything is written: a longer list or a
  // repeated joint would leave the two joint maps without being inverse permutations.
  if (static_cast<std::size_t>(std::size(joint_names)) > n) {
    throw std::runtime_error("More joint names than the robot has joints");
  }
  std::array<bool, DOF> used{};
  std::array<std::uint32_t, DOF> named{};
  std::size_t n_named = 0;
  for (const auto& name : joint_names) {
    std::size_t m = 0;
    while (m < n && joints_[m].joint->GetName() != name) ++m;
    if (m == n) throw std::runtime_error("Cannot find the joint with name");
    if (used[m]) throw std::runtime_error("Joint named more than once: " + std::string(name));
    used[m] = true;
    named[n_named++] = static_cast<std::uint32_t>(m);
  }
  std::vector<LinkIdx_> link_addr;
  for (const auto& name : link_names) {
    const auto it = link_idx_.find(name);
    if (it == link_idx_.end()) {
      throw std::runtime_error("The link with the given name does not exist");
    }
    link_addr.push_back(it->second);
  }

  std::shared_ptr<State<DOF>> state(new State<DOF>(static_cast<int>(n)));
  State<DOF>& s = *state;
  for (std::size_t i = 0; i < n_named; ++i) s.utr_joint_map[i] = named[i];
  std::size_t next = 0;
  for (std::size_t i = n_named; i < n; ++i) {
    while (used[next]) ++next;
    s.utr_joint_map[i] = static_cast<std::uint32_t>(next);
    used[next] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    s.joint_names[i] = joints_[s.utr_joint_map[i]].joint->GetName();
    s.rtu_joint_map[s.utr_joint_map[i]] = static_cast<std::uint32_t>(i);
  }

  s.link_names.clear();
  s.utr_link_map.clear();
  std::unordered_map<std::string, bool> given;
  std::size_t k = 0;
  for (const auto& name : link_names) {
    s.link_names.emplace_back(name);
    s.utr_link_map.push_back(link_addr[k++]);
    given[s.link_names.back()] = true;
  }
  for (const auto& entry : link_idx_) {
    if (given.count(entry.first) != 0) continue;
    s.link_names.push_back(entry.first);
    s.utr_link_map.push_back(entry.second);
  }
  for (std::size_t i = 0; i < s.utr_link_map.size(); ++i) {
    if (s.utr_link_map[i].link_idx == 0 && s.utr_link_map[i].sub_link_idx == 0) {
      s.base_link_user_idx = static_cast<unsigned int>(i);
    }
  }
  return state;
}

extern template class Robot<7>;
extern template class Robot<14>;
extern template class Robot<20>;

}  // namespace dyn
}  // namespace zuvo
