/*
 * Flattens the link tree into numbered joints and bodies once, at construction, then computes
 * poses, Jacobians, limits and gravity torques from that model and a caller's State. Build records
 * home poses, inertias and base-frame screws, from which the exponential cache and the wheel
 * indices are derived. ComputeForwardKinematics must run again after q changes, because the pose,
 * Jacobian and gravity methods read the stored E, T or S and not q. A parent joint has a lower
 * index than the joints below it, and the sweeps over the joints depend on this. State arrays are
 * indexed in model order; rtu_joint_map places results in the caller's order.
 */
#pragma once

// Template implementation of Robot<DOF>. The library instantiates it for 7, 14 and 20
// joints; include this file to instantiate other sizes.

#include <cmath>
#include <deque>
#include <unordered_set>
#include <utility>

#include "utils/dynamics/include/robot.h"

namespace zuvo {
namespace dyn {
namespace robot_detail {

using Mat4 = Eigen::Matrix4d;

/// Out = A * B for two rigid transforms. Column by column on whole 4-vectors: the first
/// three columns of A end in 0 and B's bottom row is (0, 0, 0, 1), so three scaled
/// columns (plus A's translation for the last) give each result column, bottom row
/// included, in SIMD-sized pieces.
EIGEN_ALWAYS_INLINE void RigidMultiply(const Mat4& A, const Mat4& B, Mat4& out) {
  // Columns of out are written while later passes still read A, so out must not be the same matrix
  // as A.
  for (int c = 0; c < 4; ++c) {
    out.col(c) = A.col(0) * B(0, c) + A.col(1) * B(1, c) + A.col(2) * B(2, c);
  }
  out.col(3) += A.col(3);
}

/// sign * Ad(T^-1) * S for a rigid T = [R p]: w' = R^T w, v' = R^T (v - p x w).
template <typename Out>
EIGEN_ALWAYS_INLINE void RigidInvAd(const Mat4& T, const double* S, double sign, Out&& out) {
  const double* t = T.data();  // column-major: R(r, c) = t[4c + r], p = t[12..14]
  const double w0 = sign * S[0];
  const double w1 = sign * S[1];
  const double w2 = sign * S[2];
  // Subtracts p x w, which moves the reference point to the origin of T. With R = I, p = (1, 0,
  // 0), w = (0, 0, 1) and v = 0, p x w is (0, -1, 0), so v' = (0, 1, 0).
  const double u0 = sign * S[3] - (t[13] * w2 - t[14] * w1);
  const double u1 = sign * S[4] - (t[14] * w0 - t[12] * w2);
  const double u2 = sign * S[5] - (t[12] * w1 - t[13] * w0);
  // Each result entry is a dot product with a column of R, which applies R^T without forming it. S
  // has been read completely by now, so out may overlay S.
  for (int c = 0; c < 3; ++c) {
    out[c] = t[4 * c] * w0 + t[4 * c + 1] * w1 + t[4 * c + 2] * w2;
    out[3 + c] = t[4 * c] * u0 + t[4 * c + 1] * u1 + t[4 * c + 2] * u2;
  }
}

/// Ad(T) * S for a rigid T = [R p]: w' = R w, v' = p x w' + R v.
template <typename Out>
EIGEN_ALWAYS_INLINE void RigidAd(const Mat4& T, const double* S, Out&& out) {
  const double* t = T.data();
  // The rotated parts go into locals first, because the cross product below needs the whole of w'
  // and out may overlay S.
  double w[3];
  double v[3];
  for (int r = 0; r < 3; ++r) {
    w[r] = t[r] * S[0] + t[4 + r] * S[1] + t[8 + r] * S[2];
    v[r] = t[r] * S[3] + t[4 + r] * S[4] + t[8 + r] * S[5];
  }
  out[0] = w[0];
  out[1] = w[1];
  out[2] = w[2];
  // Adds p x w'. A pure rotation w = (0, 0, 1) about an axis through p = (1, 0, 0), with R = I,
  // gets v' = (0, -1, 0).
  out[3] = t[13] * w[2] - t[14] * w[1] + v[0];
  out[4] = t[14] * w[0] - t[12] * w[2] + v[1];
  out[5] = t[12] * w[1] - t[13] * w[0] + v[2];
}

}  // namespace robot_detail

template <int DOF>
void Robot<DOF>::Link_::SetBaseLink(const std::shared_ptr<Link>& link, const Mat4& T) {
  links.clear();
  J.setZero();
  // M has to be set before AddLink, which uses it for the link's home pose and for the base-frame
  // inertia J.
  M = T;
  AddLink(link, math::SE3::Identity());
}

template <int DOF>
int Robot<DOF>::Link_::AddLink(const std::shared_ptr<Link>& link, const Mat4& M_wrt_p) {
  if (!link) throw std::runtime_error("Cannot add a null link to a body");
  SubLink_ sub;
  sub.link = link;
  // The inertia moves in two steps: from the link frame to the body frame here, then through M to
  // the base frame for J. Inertias about one common frame simply add up, so merged links need no
  // further treatment.
  sub.J_wrt_p = Inertial::Transform(M_wrt_p, link->I_);
  sub.M_wrt_p = M_wrt_p;
  sub.M_wrt_base = M * M_wrt_p;
  // Taken before the push, so it is the index the new element will have; the body's own link gets
  // 0.
  const int k = static_cast<int>(links.size());
  I += sub.J_wrt_p;
  J += Inertial::Transform(M, sub.J_wrt_p);
  links.push_back(std::move(sub));
  return k;
}

template <int DOF>
Robot<DOF>::Robot(const RobotConfiguration& robot_configuration) {
  Build(robot_configuration);
}

template <int DOF>
int Robot<DOF>::CountJoints(const std::shared_ptr<Link>& base_link, bool include_fixed) {
  if (!base_link) throw std::runtime_error("The robot description has no base link");
  int count = 0;
  std::deque<std::shared_ptr<Link>> queue{base_link};
  // Links are recognised by address, not by name. A link reached through two different joints is
  // therefore rejected just like a true cycle, and the walk is certain to end.
  std::unordered_set<const Link*> visited{base_link.get()};
  while (!queue.empty()) {
    const std::shared_ptr<Link> link = std::move(queue.front());
    queue.pop_front();
    const std::vector<std::shared_ptr<Joint>> children = link->GetChildJointList();
    for (const auto& joint : children) {
      if (!joint) continue;
      std::shared_ptr<Link> child = joint->GetChildLink();
      if (!child) throw std::runtime_error("Joint without a child link: " + joint->GetName());
      if (!visited.insert(child.get()).second) {
        throw std::runtime_error("The link tree has a cycle at link " + child->GetName());
      }
      queue.push_back(std::move(child));
      // Fixed joints are still followed when they are not counted, since movable joints may hang
      // below them.
      if (include_fixed || !joint->IsFixed()) ++count;
    }
  }
  return count;
}

template <int DOF>
void Robot<DOF>::Build(const RobotConfiguration& rc) {
  // Runs before anything is stored, so a null base link, a cycle or a wrong joint count is
  // reported before the arrays of fixed size are indexed.
  const int n = CountJoints(rc.base_link, false);
  if (n != DOF) throw std::runtime_error("DOF does not match the number of joints");
  n_links_ = DOF + 1;
  n_joints_ = DOF;

  // parent_link_idx is the body that receives the link: a new body, or an existing one when
  // merge_parent_link is set. parent_joint_idx is the joint that moves this body, and M_wrt_p
  // accumulates the fixed offsets since the body's own link.
  struct QueueItem {
    int parent_joint_idx;
    int parent_link_idx;
    std::shared_ptr<Link> link;
    int depth;
    bool merge_parent_link;
    Mat4 M_wrt_base;
    Mat4 M_wrt_p;
  };
  std::deque<QueueItem> queue;
  std::unordered_set<const Link*> visited{rc.base_link.get()};
  int link_idx = 0;
  int joint_idx = 0;
  queue.push_back(
      {-1, link_idx++, rc.base_link, 0, false, math::SE3::Identity(), math::SE3::Identity()});

  while (!queue.empty()) {
    // Copied, because pop_front destroys the element while its fields are still needed below.
    const QueueItem e = queue.front();
    queue.pop_front();
    if (!e.merge_parent_link) {
      Link_& body = links_[e.parent_link_idx];
      body.SetBaseLink(e.link, e.M_wrt_base);
      body.depth = e.depth;
      body.parent_joint_idx = e.parent_joint_idx;
      link_idx_[e.link->name_] = LinkIdx_{e.parent_link_idx, 0};
    } else {
      const int k = links_[e.parent_link_idx].AddLink(e.link, e.M_wrt_p);
      link_idx_[e.link->name_] = LinkIdx_{e.parent_link_idx, k};
    }

    const std::vector<std::shared_ptr<Joint>> children = e.link->GetChildJointList();
    for (const auto& j : children) {
      if (!j) continue;
      if (!j->child_link_) throw std::runtime_error("Joint without a child link: " + j->name_);
      if (!visited.insert(j->child_link_.get()).second) {
        throw std::runtime_error("The link tree has a cycle at link " + j->child_link_->name_);
      }
      // A fixed joint opens no body: the child keeps the body, moving joint and depth of its
      // parent, and just the two poses advance by the joint's constant offset.
      if (j->IsFixed()) {
        const Mat4 step = j->T_pj_ * j->T_jc_;
        queue.push_back({e.parent_joint_idx, e.parent_link_idx, j->child_link_, e.depth, true,
                         e.M_wrt_base * step, e.M_wrt_p * step});
      } else {
        if (joint_idx >= DOF) throw std::runtime_error("DOF does not match the number of joints");
        // The screw is given in the joint frame; the child body's frame is the child
        // link's frame, T_jc further on (the loader always connects with T_jc = I).
        const Mat4 M_joint = e.M_wrt_base * j->T_pj_;
        const Mat4 M = M_joint * j->T_jc_;
        // Indices are given out when a joint is found, not when its child is visited. If the base
        // carries movable joint A, then a fixed link carrying B, and A's child carries C, the
        // order is A = 0, C = 1, B = 2. A parent's index is still lower than those of its
        // descendants.
        Joint_& joint = joints_[joint_idx];
        joint.joint = j;
        joint.S = math::SE3::Ad(M_joint, j->S_);
        joint.parent_link_idx = e.parent_link_idx;
        // link_idx starts one ahead of joint_idx and both advance together, which keeps
        // child_link_idx equal to the joint index plus 1.
        joint.child_link_idx = link_idx;
        joint_idx_[j->name_] = static_cast<unsigned int>(joint_idx);
        links_[e.parent_link_idx].child_joint_idx.push_back(joint_idx);
        queue.push_back(
            {joint_idx, link_idx, j->child_link_, e.depth + 1, false, M, math::SE3::Identity()});
        ++joint_idx;
        ++link_idx;
      }
    }
  }
  // Both steps need the finished walk: the cache reads the screws and each body's moving joint,
  // and the mobile base looks up wheels in joint_idx_.
  BuildExpCache();
  BuildMobileBase(rc);
}

template <int DOF>
void Robot<DOF>::BuildExpCache() {
  for (int i = 0; i < DOF; ++i) {
    ExpCache_& c = exp_cache_[i];
    const Vec6& S = joints_[i].S;
    const Eigen::Vector3d w = S.template head<3>();
    const Eigen::Vector3d v = S.template tail<3>();
    // Skips from the joint to its parent body and on to the joint moving that body, so forward
    // kinematics needs no access to links_.
    c.parent_joint_idx = links_[joints_[i].parent_link_idx].parent_joint_idx;
    c.v = v;
    // The test is exact. An angular part that is neither zero nor of unit length, such as one of
    // length 1.001, keeps the default kGeneral and goes through math::SE3::Exp, because the
    // shortened formulas would be wrong for it.
    if (w.isZero(0.0)) {
      c.kind = ExpCache_::kPrismatic;
    } else if (std::abs(w.squaredNorm() - 1.0) < 1e-12) {
      // Exp([w; v] q) for a unit w: R = I + sin q [w] + (1 - cos q) [w]^2 and
      // p = sin q v + (q - sin q)(w . v) w + (1 - cos q) w x v.
      c.kind = ExpCache_::kUnitRevolute;
      // The cross-product matrix of w: W * x equals w x x.
      c.W << 0.0, -w(2), w(1), w(2), 0.0, -w(0), -w(1), w(0), 0.0;
      c.W2 = c.W * c.W;
      c.w_cross_v = w.cross(v);
      // Zero for a plain rotation about a line, where v is perpendicular to w; it contributes only
      // when the screw also has a pitch along its axis.
      c.w_dot_v_w = w.dot(v) * w;
    }
  }
}

template <int DOF>
void Robot<DOF>::BuildMobileBase(const RobotConfiguration& rc) {
  if (!rc.mobile_base) return;
  const MobileBase& src = *rc.mobile_base;
  // Turns the i-th wheel joint name into its model index. The list is indexed without a bounds
  // check, so its size must be tested before the call. joint_idx_ holds movable joints only, so
  // the name of a fixed joint throws as well.
  auto wheel = [this, &src](std::size_t i, const char* message) {
    const auto it = joint_idx_.find(src.joints[i]);
    if (it == joint_idx_.end()) throw std::runtime_error(message);
    return static_cast<std::uint32_t>(it->second);
  };
  switch (src.type) {
    case MobileBaseType::None:
      mobile_base_ = std::make_shared<MobileBase>(src);
      break;
    case MobileBaseType::Differential: {
      auto base = std::make_shared<MobileBaseDifferential>();
      // Copies the common part of the description into the derived object; the wheel indices and
      // dimensions are filled in below.
      static_cast<MobileBase&>(*base) = src;
      if (src.joints.size() != 2) {
        throw std::runtime_error("Differential type mobile should have two joints.");
      }
      // Wheels are identified by position in the list: right first, then left. Swapping the names
      // in the description swaps the wheels.
      const std::uint32_t right = wheel(0, "Right wheel has invalid parameter.");
      const std::uint32_t left = wheel(1, "Left wheel has invalid parameter.");
      if (src.params.size() != 2) {
        throw std::runtime_error("Differential type mobile should have two parameters.");
      }
      base->right_wheel_idx = right;
      base->left_wheel_idx = left;
      // The parameters are positional too: wheel base, then wheel radius.
      base->wheel_base = src.params[0];
      base->wheel_radius = src.params[1];
      mobile_base_ = std::move(base);
      break;
    }
    case MobileBaseType::Mecanum: {
      auto base = std::make_shared<MobileBaseMecanum>();
      static_cast<MobileBase&>(*base) = src;
      if (src.joints.size() != 4) {
        throw std::runtime_error(
            "Mecanum type mobile should have four joints. (front-right, front-left, rear-right, "
            "rear-left)");
      }
      // The list order is front-right, front-left, rear-right, rear-left, and each index is stored
      // under its own field.
      const std::uint32_t fr = wheel(0, "Front-right wheel has invalid parameter.");
      const std::uint32_t fl = wheel(1, "Front-left wheel has invalid parameter.");
      const std::uint32_t rr = wheel(2, "Rear-right wheel has invalid parameter.");
      const std::uint32_t rl = wheel(3, "Rear-left wheel has invalid parameter.");
      if (src.params.size() != 3) {
        throw std::runtime_error(
            "Mecanum type mobile should have three parameters. (Lx, Ly, wheel radius)");
      }
      base->fr_wheel_idx = fr;
      base->fl_wheel_idx = fl;
      base->rr_wheel_idx = rr;
      base->rl_wheel_idx = rl;
      base->L_x = src.params[0];
      base->L_y = src.params[1];
      base->wheel_radius = src.params[2];
      mobile_base_ = std::move(base);
      break;
    }
    default:
      break;
  }
}

template <int DOF>
const State<DOF>& Robot<DOF>::CheckedState(const StatePtr& state) const {
  if (!state) throw std::runtime_error("Kinematic state is null");
  return *state;
}

template <int DOF>
const typename Robot<DOF>::Mat4& Robot<DOF>::JointTRef(const State<DOF>& state,
                                                       int joint_idx) const {
  // A static object, so that the returned reference stays valid after the call; it stands for the
  // motion of the base body, which no joint moves.
  static const Mat4 kIdentity = Mat4::Identity();
  if (joint_idx < 0) return kIdentity;
  if (joint_idx >= DOF) throw std::out_of_range("Joint index out of range");
  return state.T[joint_idx];
}

template <int DOF>
const typename Robot<DOF>::Mat4& Robot<DOF>::HomePose(const LinkIdx_& idx) const {
  // Checks the body first and then the link inside it, since the second bound depends on the body.
  // Callers also use this method purely to validate an address.
  if (idx.link_idx < 0 || static_cast<std::size_t>(idx.link_idx) >= n_links_) {
    throw std::out_of_range("Link address out of range");
  }
  const auto& subs = links_[idx.link_idx].links;
  if (idx.sub_link_idx < 0 || static_cast<std::size_t>(idx.sub_link_idx) >= subs.size()) {
    throw std::out_of_range("Link address out of range");
  }
  return subs[idx.sub_link_idx].M_wrt_base;
}

template <int DOF>
void Robot<DOF>::ComputeForwardKinematics(const StatePtr& state) const {
  if (!state) throw std::runtime_error("Kinematic state is null");
  State<DOF>& s = *state;
  for (int i = 0; i < DOF; ++i) {
    const ExpCache_& c = exp_cache_[i];
    const Vec6& S = joints_[i].S;
    // q is read by model index, without the joint maps, to match joints_ and the cache.
    const double q = s.q[i];
    Mat4& E = s.E[i];
    switch (c.kind) {
      case ExpCache_::kUnitRevolute: {
        const double sn = std::sin(q);
        const double vc = 1.0 - std::cos(q);
        E.template topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() + sn * c.W + vc * c.W2;
        // For w = (0, 0, 1) and v = (0, -1, 0), an axis through (1, 0, 0), q = pi/2 gives sn = vc
        // = 1 and w x v = (1, 0, 0), so the translation is (1, -1, 0): where the origin lands
        // after a quarter turn about that axis.
        E.template topRightCorner<3, 1>() = sn * c.v + (q - sn) * c.w_dot_v_w + vc * c.w_cross_v;
        // This branch does not start from the identity, so the bottom row has to be written
        // explicitly.
        E.row(3) << 0.0, 0.0, 0.0, 1.0;
        break;
      }
      case ExpCache_::kPrismatic:
        E.setIdentity();
        E.template topRightCorner<3, 1>() = q * c.v;
        break;
      default:
        E = math::SE3::Exp(S, q);
        break;
    }
  }
  // The exponentials are independent of each other; the products down the tree form a
  // chain. Two passes let the exponentials overlap instead of waiting on the chain.
  for (int i = 0; i < DOF; ++i) {
    const Vec6& S = joints_[i].S;
    const Mat4& E = s.E[i];
    // p is lower than i, so T[p] has already been computed in this pass.
    const int p = exp_cache_[i].parent_joint_idx;
    if (p < 0) {
      s.T[i] = E;
      s.S.col(i) = S;
    } else {
      robot_detail::RigidMultiply(s.T[p], E, s.T[i]);
      // The screw is carried by the parent's motion alone. The joint's own exponential would leave
      // it unchanged, because a motion along a screw does not move that screw.
      robot_detail::RigidAd(s.T[p], S.data(), s.S.col(i).data());
    }
  }
}

template <int DOF>
typename Robot<DOF>::LinkIdx_ Robot<DOF>::GetLinkIdx(const std::string& name) const {
  const auto it = link_idx_.find(name);
  if (it == link_idx_.end()) throw std::runtime_error("Link name not found: " + name);
  return it->second;
}

template <int DOF>
typename Robot<DOF>::Mat4 Robot<DOF>::GetJointT(const StatePtr& state, int joint_idx) const {
  return JointTRef(CheckedState(state), joint_idx);
}

template <int DOF>
typename Robot<DOF>::Mat4 Robot<DOF>::GetLinkT(const StatePtr& state, const LinkIdx_& idx) const {
  const State<DOF>& s = CheckedState(state);
  const Mat4& home = HomePose(idx);
  Mat4 out;
  // T holds the displacement from the home configuration, not a pose, so it is multiplied by the
  // link's home pose. A link at home height 1 on a prismatic z joint with q = 0.5 ends at height
  // 1.5. The address is checked above, before links_ is indexed.
  robot_detail::RigidMultiply(JointTRef(s, links_[idx.link_idx].parent_joint_idx), home, out);
  return out;
}

template <int DOF>
typename Robot<DOF>::Mat4 Robot<DOF>::GetTransformation(const StatePtr& state, const LinkIdx_& from,
                                                        const LinkIdx_& to) const {
  Mat4 out;
  // Both poses are in the base frame, which cancels out in the product.
  robot_detail::RigidMultiply(math::SE3::Inverse(GetLinkT(state, from)), GetLinkT(state, to), out);
  return out;
}

template <int DOF>
void Robot<DOF>::FillJacobian(const State<DOF>& s, const LinkIdx_& from, const LinkIdx_& to,
                              const Mat4& ref, Mat6D& J) const {
  // Joints off the path between the two bodies keep zero columns; for two links of the same body
  // the whole matrix is zero.
  J.setZero();
  int a = from.link_idx;
  int b = to.link_idx;
  while (a != b) {
    // The deeper side climbs, and on a tie b does. Two sibling bodies of depth 2 first move b to
    // depth 1, then a, until they meet. Both cannot stop at depth 0 without meeting, as only the
    // base body has that depth.
    if (links_[a].depth > links_[b].depth) {
      const int k = links_[a].parent_joint_idx;
      // Joints on the side of `from` carry `from` itself, so their motion enters the relative
      // twist with a minus sign.
      robot_detail::RigidInvAd(ref, s.S.col(k).data(), -1.0, J.col(s.rtu_joint_map[k]).data());
      a = joints_[k].parent_link_idx;
    } else {
      const int k = links_[b].parent_joint_idx;
      robot_detail::RigidInvAd(ref, s.S.col(k).data(), 1.0, J.col(s.rtu_joint_map[k]).data());
      b = joints_[k].parent_link_idx;
    }
  }
}

template <int DOF>
typename Robot<DOF>::Mat6D Robot<DOF>::GetSpaceJacobian(const StatePtr& state, const LinkIdx_& from,
                                                        const LinkIdx_& to) const {
  const State<DOF>& s = CheckedState(state);
  const Mat4 T_from = GetLinkT(state, from);
  HomePose(to);  // validates the address before the walk uses it
  Mat6D J;
  // Using the pose of `from` as reference expresses the base-frame screws in that link's frame.
  FillJacobian(s, from, to, T_from, J);
  return J;
}

template <int DOF>
typename Robot<DOF>::Mat6D Robot<DOF>::GetBodyJacobian(const StatePtr& state, const LinkIdx_& from,
                                                       const LinkIdx_& to) const {
  // InvAd(T_from_to) * InvAd(T_from) = InvAd(T_from * T_from_to) = InvAd(T_to): the
  // base-frame screws go straight into the frame of `to`.
  const State<DOF>& s = CheckedState(state);
  HomePose(from);
  const Mat4 T_to = GetLinkT(state, to);
  Mat6D J;
  FillJacobian(s, from, to, T_to, J);
  return J;
}

template <int DOF>
typename Robot<DOF>::VecD Robot<DOF>::GetJointProperty(
    const StatePtr& state, const std::function<double(std::shared_ptr<Joint>)>& getter) const {
  const State<DOF>& s = CheckedState(state);
  VecD out;
  // rtu_joint_map gives the caller's position of a model joint. If it starts 2, 0, 1, the value of
  // model joint 0 goes to out[2].
  for (int i = 0; i < DOF; ++i) out[s.rtu_joint_map[i]] = getter(joints_[i].joint);
  return out;
}

// The limits are read from the shared Joint objects on each call, so a limit changed after the
// model was built shows up here.
template <int DOF>
typename Robot<DOF>::VecD Robot<DOF>::GetLimitQLower(const StatePtr& state) const {
  return GetJointProperty(state, [](std::shared_ptr<Joint> j) { return j->GetLimitQLower(); });
}

template <int DOF>
typename Robot<DOF>::VecD Robot<DOF>::GetLimitQUpper(const StatePtr& state) const {
  return GetJointProperty(state, [](std::shared_ptr<Joint> j) { return j->GetLimitQUpper(); });
}

template <int DOF>
typename Robot<DOF>::VecD Robot<DOF>::GetLimitQdotUpper(const StatePtr& state) const {
  return GetJointProperty(state, [](std::shared_ptr<Joint> j) { return j->GetLimitQdotUpper(); });
}

template <int DOF>
typename Robot<DOF>::VecD Robot<DOF>::GetLimitQddotUpper(const StatePtr& state) const {
  return GetJointProperty(state, [](std::shared_ptr<Joint> j) { return j->GetLimitQddotUpper(); });
}

template <int DOF>
typename Robot<DOF>::VecD Robot<DOF>::ComputeGravityTerm(const StatePtr& state) const {
  const State<DOF>& s = CheckedState(state);
  // Every body frame coincides with the base frame at the home configuration, so the
  // frame of body j + 1 sits at E[j] in the frame of its parent body.
  std::array<Vec6, DOF> A;
  // The method is a Newton-Euler recursion without velocities or joint accelerations: A carries
  // accelerations outward from the base, F carries wrenches back inward, both in the frame of the
  // body each joint moves.
  std::array<Vec6, DOF> F;
  for (int i = 0; i < DOF; ++i) {
    const int p = links_[joints_[i].parent_link_idx].parent_joint_idx;
    const Vec6& A_parent = p < 0 ? s.Vdot0 : A[p];
    A[i] = math::SE3::InvAd(s.E[i], A_parent);
  }
  VecD tau;
  // Runs backwards so that the wrenches of the child joints, which have higher indices, are ready
  // before their parent sums them.
  for (int i = DOF - 1; i >= 0; --i) {
    const Link_& body = links_[joints_[i].child_link_idx];
    // J fits here, rather than I, because these body frames coincide with the base frame at home
    // and J is expressed there.
    Vec6 f = body.J * A[i];
    for (const int k : body.child_joint_idx) {
      // The transposed inverse adjoint is the wrench counterpart of the acceleration step above:
      // it brings the child's wrench back into this body's frame.
      f.noalias() += math::SE3::InvAd(s.E[k]).transpose() * F[k];
    }
    F[i] = f;
    // The torque is the part of the wrench acting along the joint's screw. With q = 0, a mass of 2
    // at (1, 0, 0), a linear base acceleration (0, 0, 10) and a rotation about y through the
    // origin, the moment is (0, -20, 0) and the torque is -20.
    tau[s.rtu_joint_map[i]] = joints_[i].S.dot(f);
  }
  return tau;
}

}  // namespace dyn
}  // namespace zuvo
