#include "utils/dynamics/include/joint.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "utils/dynamics/include/link.h"
#include "utils/math/include/se3.h"

namespace zuvo {
namespace dyn {

Joint::Joint(std::string name, bool fixed, const Vector6& S)
    : name_(std::move(name)), fixed_(fixed), S_(S) {}

std::shared_ptr<Joint> Joint::Make(std::string name, Vector6 S) {
  return std::shared_ptr<Joint>(new Joint(std::move(name), false, S));
}

std::shared_ptr<Joint> Joint::MakeRevoluteJoint(const std::string& name, const Transform& T,
                                                const Eigen::Vector3d& axis) {
  Vector6 S;
  S << axis, Eigen::Vector3d::Zero();
  return Make(name, math::SE3::Ad(T, S));
}

std::shared_ptr<Joint> Joint::MakePrismaticJoint(const std::string& name, const Transform& T,
                                                 const Eigen::Vector3d& axis) {
  Vector6 S;
  S << Eigen::Vector3d::Zero(), axis;
  return Make(name, math::SE3::Ad(T, S));
}

std::shared_ptr<Joint> Joint::MakeFixedJoint(const std::string& name) {
  return std::shared_ptr<Joint>(new Joint(name, true, Vector6::Zero()));
}

void Joint::ConnectLinks(const std::shared_ptr<Link>& parent_link,
                         const std::shared_ptr<Link>& child_link, const Transform& T_pj,
                         const Transform& T_jc) {
  if (!parent_link || !child_link) {
    throw std::invalid_argument("Joint (" + name_ + ") cannot connect a null link.");
  }
  // Refuse a connection that would make the child an ancestor of itself: the tree is
  // owned downward by shared pointers, so a cycle would never be released and every
  // walk over the tree would loop. A child without joints of its own can only close a
  // cycle with itself; otherwise walk up from the parent, which ends because the links
  // connected so far form a tree.
  const bool child_is_leaf = child_link->child_joints_.empty();
  for (std::shared_ptr<Link> link = parent_link; link;) {
    if (link == child_link) {
      throw std::runtime_error("Joint (" + name_ + ") would close a cycle: link (" +
                               child_link->name_ + ") is the parent link (" + parent_link->name_ +
                               ") or one of its ancestors.");
    }
    std::shared_ptr<Joint> up = child_is_leaf ? nullptr : link->parent_joint_.lock();
    if (!up || up.get() == this) {
      // This joint is detached first, so the walk does not pass through it.
      break;
    }
    link = up->parent_link_.lock();
  }

  // Keep this joint alive while it is taken out of its old parent's list.
  std::shared_ptr<Joint> self = shared_from_this();
  Disconnect();
  if (std::shared_ptr<Joint> previous = child_link->parent_joint_.lock()) {
    previous->Disconnect();
  }

  parent_link_ = parent_link;
  child_link_ = child_link;
  T_pj_ = T_pj;
  T_jc_ = T_jc;

  parent_link->child_joints_.push_back(self);
  child_link->parent_joint_ = weak_from_this();
}

void Joint::Disconnect() {
  if (std::shared_ptr<Link> parent = parent_link_.lock()) {
    auto& joints = parent->child_joints_;
    joints.erase(
        std::remove_if(joints.begin(), joints.end(),
                       [this](const std::shared_ptr<Joint>& j) { return j && j->name_ == name_; }),
        joints.end());
  }
  // The child may since have been taken over by a newer joint; its link to that joint
  // stays.
  if (child_link_ && child_link_->parent_joint_.lock().get() == this) {
    child_link_->parent_joint_.reset();
  }
}

}  // namespace dyn
}  // namespace zuvo
