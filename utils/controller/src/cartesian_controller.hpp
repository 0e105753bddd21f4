#pragma once

// Template implementation of CartesianController; included only by the translation units that
// instantiate it for one DOF each.

#include <fcl/narrowphase/collision_object.h>
#include <fcl/narrowphase/distance.h>
#include <fcl/narrowphase/distance_request.h>
#include <fcl/narrowphase/distance_result.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "utils/controller/include/cartesian_controller.h"
#include "utils/math/include/se3.h"

namespace zuvo {
namespace ctrl {

template <int DOF>
struct CartesianController<DOF>::DistanceQuery {
  DistanceQuery() { request.enable_nearest_points = true; }
  fcl::DistanceRequestd request;
  fcl::DistanceResultd result;
};

namespace detail {

/// A step shorter than this ends the solve as stalled.
constexpr double kStallStep = 1e-6;
/// Gains of the torque command.
constexpr double kTorqueKp = 100.0;
constexpr double kTorqueKd = 10.0;
/// Gain of the velocity command.
constexpr double kVelocityKp = 1.0;
/// Largest deviation of RᵀR from the identity (and of the bottom row from (0, 0, 0, 1)) that a
/// target pose may have.
constexpr double kRigidTolerance = 1e-6;

inline void reportInput(const std::string& what) {
  std::cerr << "[CartesianController] refused: " << what << std::endl;
}

/// Empty when the pose is a finite rigid transform, else what is wrong with it.
inline const char* poseFault(const Eigen::Matrix4d& T) {
  if (!T.allFinite()) return "is not finite";
  const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
  const double ortho = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  const double bottom = (T.row(3) - Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)).cwiseAbs().maxCoeff();
  if (ortho > kRigidTolerance || R.determinant() < 0.0 || bottom > kRigidTolerance) {
    return "is not a rigid transform";
  }
  return nullptr;
}

}  // namespace detail

template <int DOF>
CartesianController<DOF>::CartesianController(std::shared_ptr<dyn::Robot<DOF>> robot, double dsafe,
                                              double lambda, double qp_time_limit)
    : robot_(std::move(robot)),
      d_safe_(dsafe),
      lambda_(lambda),
      qp_time_limit_(qp_time_limit),
      q_min_(DOF),
      q_max_(DOF),
      qd_max_(DOF),
      qdd_max_(DOF),
      dist_(std::make_unique<DistanceQuery>()) {
  if (!robot_) throw std::runtime_error("CartesianController needs a robot model");
  if (!std::isfinite(lambda_) || lambda_ < 0.0) {
    throw std::runtime_error("CartesianController damping must be finite and not negative");
  }
  if (!std::isfinite(qp_time_limit_) || qp_time_limit_ < 0.0) {
    throw std::runtime_error("CartesianController QP time limit must be finite and not negative");
  }
  if (!std::isfinite(d_safe_)) {
    throw std::runtime_error("CartesianController safety distance must be finite");
  }
}

template <int DOF>
CartesianController<DOF>::~CartesianController() = default;

template <int DOF>
void CartesianController<DOF>::setCollisionPairs(const std::vector<CollisionPair>& p) {
  pairs_ = p;
}

template <int DOF>
void CartesianController<DOF>::setPositionLimits(const std::vector<std::optional<double>>& qmin,
                                                 const std::vector<std::optional<double>>& qmax) {
  if (qmin.size() == static_cast<std::size_t>(DOF)) q_min_ = qmin;
  if (qmax.size() == static_cast<std::size_t>(DOF)) q_max_ = qmax;
}

template <int DOF>
void CartesianController<DOF>::setVelocityLimits(const std::vector<std::optional<double>>& qdmax) {
  if (qdmax.size() == static_cast<std::size_t>(DOF)) qd_max_ = qdmax;
}

template <int DOF>
void CartesianController<DOF>::setAccelerationLimits(
    const std::vector<std::optional<double>>& qddmax) {
  if (qddmax.size() == static_cast<std::size_t>(DOF)) qdd_max_ = qddmax;
}

template <int DOF>
bool CartesianController<DOF>::compute(StatePtr& state, const std::string& base_link,
                                       const std::vector<PoseTarget>& targets, double /*dt*/,
                                       Mode mode, VecD& out_cmd, int max_iters, double tol,
                                       double alpha_h) {
  // Refuse bad input before anything is changed: NaN would defeat both stopping tests and end
  // up in the state.
  if (!state) {
    detail::reportInput("no state given");
    return false;
  }
  if (mode != Mode::Position && mode != Mode::Velocity && mode != Mode::Torque) {
    detail::reportInput("unknown mode " + std::to_string(static_cast<int>(mode)));
    return false;
  }
  if (std::isnan(tol)) {
    detail::reportInput("tolerance is not a number");
    return false;
  }
  if (!state->GetQ().allFinite()) {
    detail::reportInput("the state's joint angles are not finite");
    return false;
  }
  if (mode == Mode::Torque && !state->GetQdot().allFinite()) {
    detail::reportInput("the state's joint velocities are not finite");
    return false;
  }
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const PoseTarget& t = targets[k];
    const std::string which = "target " + std::to_string(k) + " (" + t.link_name + ")";
    if (!std::isfinite(t.weight) || !std::isfinite(t.w_posrot)) {
      detail::reportInput(which + ": weight or w_posrot is not finite");
      return false;
    }
    if (const char* fault = detail::poseFault(t.T_target)) {
      detail::reportInput(which + ": target pose " + fault);
      return false;
    }
  }

  const VecD q_init = state->GetQ();
  // Stays at the start angles when a QP solve fails, so that the velocity command is then zero
  // and the torque command only holds the arm.
  VecD q_des = q_init;
  const bool ik_ok = solveIK(state, base_link, targets, q_init, q_des, max_iters, tol, alpha_h);
  if (!ik_ok && mode == Mode::Position) return false;

  switch (mode) {
    case Mode::Position:
      out_cmd = q_des;
      state->SetQ(q_des);
      break;
    case Mode::Velocity: {
      out_cmd = detail::kVelocityKp * (q_des - q_init);
      std::cout << "=================== q_des = " << q_des << "q_init = " << q_init << std::endl;
      const VecD qd_lim = robot_->GetLimitQdotUpper(state);
      for (int i = 0; i < DOF; ++i) {
        std::cout << "Before clamping - out_cmd[" << i << "] = " << out_cmd[i] << ", qd_lim(" << i
                  << ") = " << qd_lim[i] << ", -qd_lim(" << i << ") = " << -qd_lim[i] << std::endl;
        // A limit is a magnitude; a negative one must not invert the clamp interval.
        const double lim = std::abs(qd_lim[i]);
        out_cmd[i] = std::clamp(out_cmd[i], -lim, lim);
        std::cout << "After clamping - out_cmd[" << i << "] = " << out_cmd[i] << ", qd_lim(" << i
                  << ") = " << qd_lim[i] << ", -qd_lim(" << i << ") = " << -qd_lim[i] << std::endl;
      }
      break;
    }
    case Mode::Torque: {
      const VecD qdot = state->GetQdot();
      const VecD g = robot_->ComputeGravityTerm(state);
      out_cmd = detail::kTorqueKp * (q_des - q_init) - detail::kTorqueKd * qdot + g;
      break;
    }
  }
  return ik_ok;
}

template <int DOF>
bool CartesianController<DOF>::solveIK(StatePtr& state, const std::string& base_link,
                                       const std::vector<PoseTarget>& targets, const VecD& q_init,
                                       VecD& q_out, int max_iters, double tol, double /*alpha_h*/) {
  const int n = robot_->GetDOF();
  VecD q = q_init;
  const VecD q_min = robot_->GetLimitQLower(state);
  const VecD q_max = robot_->GetLimitQUpper(state);
  const VecD qd_max = robot_->GetLimitQdotUpper(state);
  const VecD qdd_max = robot_->GetLimitQddotUpper(state);

  // Without an iteration nothing is solved and no link is looked up.
  if (max_iters <= 0) {
    q_out = q;
    return false;
  }
  // Resolve every link once, before the first step: an unknown name throws with the state
  // untouched.
  const dyn::LinkIdx from = robot_->GetLinkIdx(base_link);
  std::vector<dyn::LinkIdx> to;
  to.reserve(targets.size());
  for (const PoseTarget& t : targets) to.push_back(robot_->GetLinkIdx(t.link_name));

  const int n_eq = 6 * static_cast<int>(targets.size());
  Eigen::MatrixXd A(n_eq + n, n);
  Eigen::VectorXd b(n_eq + n);
  A.bottomRows(n) = std::sqrt(lambda_) * Eigen::MatrixXd::Identity(n, n);
  b.tail(n).setZero();
  const Eigen::MatrixXd C = Eigen::MatrixXd::Identity(n, n);
  Eigen::VectorXd lb(n), ub(n);

  // Weighted error twist of target k at the state's present forward kinematics: the angular
  // part scaled by 1 - w_posrot, the linear part by w_posrot, both by sqrt(weight).
  const auto weighted_error = [&](std::size_t k) -> Eigen::Matrix<double, 6, 1> {
    const PoseTarget& t = targets[k];
    const Eigen::Matrix4d T_curr = robot_->GetTransformation(state, from, to[k]);
    Eigen::Matrix<double, 6, 1> dx = math::SE3::Log(T_curr.inverse() * t.T_target);
    const double w = std::clamp(t.w_posrot, 0.0, 1.0);
    dx.template head<3>() *= 1.0 - w;
    dx.template tail<3>() *= w;
    return std::sqrt(std::clamp(t.weight, 0.0, 1.0)) * dx;
  };

  for (int iter = 0; iter < max_iters; ++iter) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const double sw = std::sqrt(std::clamp(targets[k].weight, 0.0, 1.0));
      const int row = 6 * static_cast<int>(k);
      A.middleRows(row, 6) = sw * robot_->GetBodyJacobian(state, from, to[k]);
      b.segment(row, 6) = weighted_error(k);
    }

    for (int i = 0; i < n; ++i) {
      const double lo = std::max({q_min[i] - q[i], -qd_max[i], -qdd_max[i]});
      const double hi = std::min({q_max[i] - q[i], qd_max[i], qdd_max[i]});
      if (lo > hi) {
        lb[i] = 0.0;
        ub[i] = 0.0;
      } else {
        lb[i] = lo;
        ub[i] = hi;
      }
    }

    // With damping the cost is strictly convex, so when the unbounded least-squares step already
    // lies within the bounds it is the QP's optimum, found exactly by one Cholesky solve. Only a
    // step that a bound cuts goes to the QP solver.
    VecD dq;
    bool have_step = false;
    if (lambda_ > 0.0) {
      const Eigen::Matrix<double, DOF, DOF> H = A.transpose() * A;
      const VecD g = A.transpose() * b;
      const Eigen::LLT<Eigen::Matrix<double, DOF, DOF>> llt(H);
      if (llt.info() == Eigen::Success) {
        dq = llt.solve(g);
        have_step =
            dq.allFinite() && (dq.array() >= lb.array()).all() && (dq.array() <= ub.array()).all();
      }
    }
    if (!have_step) {
      solver_.Setup(n, n, qp_time_limit_);
      solver_.SetCostFunction(A, b);
      solver_.SetConstraintsFunction(C, lb, ub);
      Eigen::VectorXd x;
      try {
        x = solver_.Solve();
      } catch (const std::exception& e) {
        std::cerr << "[CartesianController] QP failed: " << e.what() << std::endl;
        return false;
      }
      if (x.size() != n || !x.allFinite()) {
        std::cerr << "[CartesianController] QP failed: the step is not finite" << std::endl;
        return false;
      }
      // The solver meets the bounds only to its tolerance; project the step onto them so that no
      // iterate leaves the joint limits.
      dq = x.cwiseMax(lb).cwiseMin(ub);
    }

    q += dq;
    state->SetQ(q);
    robot_->ComputeForwardKinematics(state);

    const double err_norm = b.head(n_eq).norm();
    if (err_norm < tol) {
      q_out = q;
      return true;
    }
    if (dq.norm() < detail::kStallStep) {
      // The last steps of a converging solve are this short while the error measured before them
      // is still just above tol: the iterate they reach may already meet it.
      double err_sq = 0.0;
      for (std::size_t k = 0; k < targets.size(); ++k) err_sq += weighted_error(k).squaredNorm();
      q_out = q;
      return std::sqrt(err_sq) < tol;
    }
  }
  q_out = q;
  return false;
}

template <int DOF>
bool CartesianController<DOF>::distanceConstraint(const CollisionPair& cp, StatePtr& state,
                                                  const std::vector<CollisionObjectPtr>& objs,
                                                  double& h_out,
                                                  Eigen::Matrix<double, 1, Eigen::Dynamic>& J_out) {
  if (!state) return false;
  dyn::LinkIdx a, b;
  try {
    a = robot_->GetLinkIdx(cp.link_A);
    b = robot_->GetLinkIdx(cp.link_B);
  } catch (const std::exception&) {
    return false;
  }
  // Two links of one body keep their distance whatever the joints do.
  if (a.link_idx < 0 || b.link_idx < 0 || a.link_idx == b.link_idx) return false;
  const auto ia = static_cast<std::size_t>(a.link_idx);
  const auto ib = static_cast<std::size_t>(b.link_idx);
  if (ia >= objs.size() || ib >= objs.size() || !objs[ia] || !objs[ib]) return false;

  const fcl::CollisionObject<double>& obj_a = *objs[ia];
  const fcl::CollisionObject<double>& obj_b = *objs[ib];
  dist_->result.clear();
  fcl::distance(&obj_a, &obj_b, dist_->request, dist_->result);
  const double d = dist_->result.min_distance;
  h_out = d - d_safe_;
  if (d > 2.0 * d_safe_) return false;

  // Unit normal from the nearest point on A to the nearest point on B. When the shapes overlap
  // those points have crossed over, and the direction that increases the distance is reversed.
  const Eigen::Vector3d p_a = dist_->result.nearest_points[0];
  const Eigen::Vector3d p_b = dist_->result.nearest_points[1];
  Eigen::Vector3d normal = p_b - p_a;
  const double len = normal.norm();
  if (len < 1e-8) {
    normal.setZero();
  } else {
    normal /= len;
  }
  if (d < 0.0) normal = -normal;

  // Point Jacobians in the base frame: a point p of a body moving with the space twist [w; v]
  // moves with v + w x p, so d(distance) = n . (pdot_b - pdot_a)
  //                                     = (p_b x n) . w_b + n . v_b - (p_a x n) . w_a - n . v_a.
  const dyn::LinkIdx base{0, 0};
  const Mat6D J_a = robot_->GetSpaceJacobian(state, base, a);
  const Mat6D J_b = robot_->GetSpaceJacobian(state, base, b);
  Eigen::Matrix<double, 1, 6> row_a, row_b;
  row_a << p_a.cross(normal).transpose(), normal.transpose();
  row_b << p_b.cross(normal).transpose(), normal.transpose();
  J_out = row_b * J_b - row_a * J_a;
  return true;
}

template <int DOF>
void CartesianController<DOF>::clampVec(VecD& v, const std::vector<std::optional<double>>& lo,
                                        const std::vector<std::optional<double>>& hi) {
  for (int i = 0; i < DOF; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (k < lo.size() && lo[k]) v[i] = std::max(v[i], *lo[k]);
    if (k < hi.size() && hi[k]) v[i] = std::min(v[i], *hi[k]);
  }
}

}  // namespace ctrl
}  // namespace zuvo
