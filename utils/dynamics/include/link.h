#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/dynamics/include/collision.h"
#include "utils/dynamics/include/inertial.h"

namespace zuvo {
namespace dyn {

class Joint;

template <int DOF>
class Robot;

/// A link of a robot description: its spatial inertia, its collision bodies and the
/// joints that hang from it. A link owns its child joints; its parent joint is only
/// observed (weak pointer). Links exist only inside the shared pointer returned by Make.
class Link : public std::enable_shared_from_this<Link> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// Link with the spatial inertia I (about the link frame origin, in the link frame),
  /// no joints and no collision bodies.
  static std::shared_ptr<Link> Make(std::string name, Inertial::MatrixType I);

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  std::string GetName() const { return name_; }

  /// Spatial inertia about the link frame origin, in the link frame.
  const Inertial::MatrixType& GetInertial() const { return I_; }

  std::weak_ptr<Joint> GetParentJoint() { return parent_joint_; }

  /// Child joints in connection order.
  std::vector<std::shared_ptr<Joint>> GetChildJointList() { return child_joints_; }
  const std::vector<std::shared_ptr<Joint>>& GetChildJointList() const { return child_joints_; }

  void AddCollision(const std::shared_ptr<Collision>& collision) {
    collisions_.push_back(collision);
  }
  std::vector<std::shared_ptr<Collision>> GetCollisions() { return collisions_; }
  const std::vector<std::shared_ptr<Collision>>& GetCollisions() const { return collisions_; }

 private:
  friend class Joint;
  template <int DOF>
  friend class Robot;

  Link(std::string name, const Inertial::MatrixType& I);

  std::string name_;
  Inertial::MatrixType I_;
  std::weak_ptr<Joint> parent_joint_;
  std::vector<std::shared_ptr<Joint>> child_joints_;
  std::vector<std::shared_ptr<Collision>> collisions_;
};

}  // namespace dyn
}  // namespace zuvo
