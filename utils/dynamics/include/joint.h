#pragma once

#include <Eigen/Core>

#include <limits>
#include <memory>
#include <string>

namespace zuvo {
namespace dyn {

class Link;

template <int DOF>
class Robot;

/// A joint of a robot description: a screw axis, its limits and the two links it joins.
///
/// A joint owns its child link; its parent link is only observed (weak pointer), so the
/// tree is owned from the base link downward. Joints exist only inside the shared
/// pointer returned by their factories.
class Joint : public std::enable_shared_from_this<Joint> {
 public:
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  using Transform = Eigen::Matrix4d;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// Movable joint with the screw axis S = [w; v] (angular part first).
  static std::shared_ptr<Joint> Make(std::string name, Vector6 S);

  /// Revolute joint about `axis`, given in the frame T: S = Ad(T)·[axis; 0].
  static std::shared_ptr<Joint> MakeRevoluteJoint(const std::string& name, const Transform& T,
                                                  const Eigen::Vector3d& axis);

  /// Prismatic joint along `axis`, given in the frame T: S = Ad(T)·[0; axis].
  static std::shared_ptr<Joint> MakePrismaticJoint(const std::string& name, const Transform& T,
                                                   const Eigen::Vector3d& axis);

  /// Fixed joint; its screw axis is zero.
  static std::shared_ptr<Joint> MakeFixedJoint(const std::string& name);

  Joint(const Joint&) = delete;
  Joint& operator=(const Joint&) = delete;

  std::string GetName() const { return name_; }

  /// Hangs this joint from parent_link and makes it carry child_link, after detaching it
  /// from wherever it was. A child link that already has a parent joint is taken away
  /// from that joint (the newest connection wins). T_pj is the joint frame in the parent
  /// link frame, T_jc the child link frame in the joint frame.
  ///
  /// Throws std::invalid_argument for a null link and std::runtime_error when the
  /// connection would close a cycle (child_link is parent_link or one of its ancestors);
  /// nothing is changed then.
  void ConnectLinks(const std::shared_ptr<Link>& parent_link,
                    const std::shared_ptr<Link>& child_link, const Transform& T_pj,
                    const Transform& T_jc);

  /// Removes every joint of this joint's name from the parent link's child list and
  /// clears the child link's parent pointer if it still points to this joint (a newer
  /// joint that has taken the child over keeps it). The joint keeps its own link pointers.
  void Disconnect();

  void SetLimitQ(double lower, double upper) {
    limit_q_lower_ = lower;
    limit_q_upper_ = upper;
  }
  void SetLimitQdot(double lower, double upper) {
    limit_qdot_lower_ = lower;
    limit_qdot_upper_ = upper;
  }
  void SetLimitQddot(double lower, double upper) {
    limit_qddot_lower_ = lower;
    limit_qddot_upper_ = upper;
  }
  void SetLimitTorque(double value) { limit_torque_ = value; }
  void SetLimitQLower(double val) { limit_q_lower_ = val; }
  void SetLimitQUpper(double val) { limit_q_upper_ = val; }
  void SetLimitQdotLower(double val) { limit_qdot_lower_ = val; }
  void SetLimitQdotUpper(double val) { limit_qdot_upper_ = val; }
  void SetLimitQddotLower(double val) { limit_qddot_lower_ = val; }
  void SetLimitQddotUpper(double val) { limit_qddot_upper_ = val; }

  double GetLimitQLower() const { return limit_q_lower_; }
  double GetLimitQUpper() const { return limit_q_upper_; }
  double GetLimitQdotLower() const { return limit_qdot_lower_; }
  double GetLimitQdotUpper() const { return limit_qdot_upper_; }
  double GetLimitQddotLower() const { return limit_qddot_lower_; }
  double GetLimitQddotUpper() const { return limit_qddot_upper_; }
  double GetLimitTorque() const { return limit_torque_; }

  std::weak_ptr<Link> GetParentLink() { return parent_link_; }
  std::shared_ptr<Link> GetChildLink() { return child_link_; }
  std::shared_ptr<const Link> GetChildLink() const { return child_link_; }

  bool IsFixed() const { return fixed_; }

  /// Screw axis [w; v] in the joint frame (zero for a fixed joint).
  const Vector6& GetScrewAxis() const { return S_; }
  /// Pose of the joint frame in the parent link frame.
  const Transform& GetParentToJoint() const { return T_pj_; }
  /// Pose of the child link frame in the joint frame.
  const Transform& GetJointToChild() const { return T_jc_; }

 private:
  friend class Link;
  template <int DOF>
  friend class Robot;

  Joint(std::string name, bool fixed, const Vector6& S);

  std::string name_;
  bool fixed_;
  Vector6 S_;
  double limit_torque_{std::numeric_limits<double>::max()};
  double limit_q_lower_{-std::numeric_limits<double>::max()};
  double limit_q_upper_{std::numeric_limits<double>::max()};
  double limit_qdot_lower_{-std::numeric_limits<double>::max()};
  double limit_qdot_upper_{std::numeric_limits<double>::max()};
  double limit_qddot_lower_{-10.0};
  double limit_qddot_upper_{10.0};
  std::weak_ptr<Link> parent_link_;
  std::shared_ptr<Link> child_link_;
  Transform T_pj_{Transform::Identity()};
  Transform T_jc_{Transform::Identity()};
};

}  // namespace dyn
}  // namespace zuvo
