#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/state.h"
#include "utils/math/include/qp_solver.h"

// The distance query runs on fcl; only its object type is named here, so that users of the
// controller need neither fcl's headers nor its library.
namespace fcl {
template <typename S>
class CollisionObject;
}  // namespace fcl

namespace zuvo {
namespace ctrl {

/// One inverse-kinematics target: place the link `link_name` at `T_target`, a 4x4 pose in the
/// frame of the base link named in the solve.
struct PoseTarget {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  std::string link_name;
  Eigen::Matrix4d T_target;
  /// Share of the error between position and orientation: the linear error is weighted by
  /// w_posrot, the angular error by 1 - w_posrot. Taken clamped to [0, 1].
  double w_posrot = 0.5;
  /// The target's rows are scaled by sqrt(weight), weight clamped to [0, 1]: 0 ignores the
  /// target, 1 gives it full pull.
  double weight = 1.0;
};

/// A pair of links whose distance is kept above the safety distance.
struct CollisionPair {
  std::string link_A;
  std::string link_B;
};

template <int DOF>
class CartesianControllerAccess;

/// Inverse kinematics for one or more link pose targets, solved as a sequence of small
/// quadratic programs over a shared kinematic model.
///
/// Every iteration linearises the pose errors with the body Jacobians of the model, adds a
/// damping term, bounds every joint's step by its position, velocity and acceleration limits,
/// solves for the step, stores the new angles in the state and runs forward kinematics, until the
/// weighted error drops below the tolerance. A step that no bound cuts is the damped least-squares
/// step itself and is solved directly; the QP solver finds the others. Joint vectors are in the
/// caller's joint order of the state.
///
/// One call at a time per controller and per state: compute writes both.
template <int DOF>
class CartesianController {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  enum class Mode : int { Position = 0, Velocity = 1, Torque = 2 };

  /// A joint-space vector (caller order).
  using VecD = Eigen::Matrix<double, DOF, 1>;
  /// A 6 x DOF Jacobian.
  using Mat6D = Eigen::Matrix<double, 6, DOF>;
  using StatePtr = std::shared_ptr<dyn::State<DOF>>;
  using CollisionObjectPtr = std::shared_ptr<fcl::CollisionObject<double>>;

  /// dsafe: safety distance (m) of the distance constraint; lambda: damping weight of the step;
  /// qp_time_limit: wall-time limit (s) of each QP solve, 0 for none. Throws std::runtime_error
  /// for a null model, a negative or non-finite damping or time limit, or a non-finite dsafe.
  explicit CartesianController(std::shared_ptr<dyn::Robot<DOF>> robot, double dsafe = 0.05,
                               double lambda = 0.01, double qp_time_limit = 0.002);
  ~CartesianController();
  CartesianController(const CartesianController&) = delete;
  CartesianController& operator=(const CartesianController&) = delete;

  void setCollisionPairs(const std::vector<CollisionPair>& p);

  /// Each limit vector is taken only when it has exactly DOF entries; another length is ignored.
  void setPositionLimits(const std::vector<std::optional<double>>& qmin,
                         const std::vector<std::optional<double>>& qmax);
  void setVelocityLimits(const std::vector<std::optional<double>>& qdmax);
  void setAccelerationLimits(const std::vector<std::optional<double>>& qddmax);

  /// Solves for the targets (poses in the frame of base_link), starting from the angles the state
  /// holds; the state's forward kinematics must be current for them. Every iterate is stored in
  /// the state, so afterwards it holds the solution, or after a failure the last iterate.
  ///
  /// Position: out_cmd = the solution. Velocity: out_cmd = solution - start, each entry clamped to
  /// the joint's velocity limit. Torque: 100 (solution - start) - 10 qdot + gravity term. Velocity
  /// and Torque write out_cmd also when the solve did not converge (from the last iterate, or from
  /// the start angles after a failed QP solve, which gives a zero velocity command).
  ///
  /// Returns false, with the state and out_cmd untouched, for a null state, a mode outside the
  /// three, or input that is not finite (a target pose, weight or w_posrot, tol, the state's
  /// angles, or in Torque mode its velocities) or a target pose that is not a rigid transform.
  /// Returns false also when the solve does not converge within max_iters, stalls (a step shorter
  /// than 1e-6 to an iterate whose weighted error is not below tol; one whose error is below tol
  /// is the solution), or a QP solve fails. Throws std::runtime_error for a base or target link
  /// that the model does not hold, before anything is changed (with max_iters <= 0 no link is
  /// looked up: the call returns false). dt and alpha_h have no effect.
  bool compute(StatePtr& state, const std::string& base_link,
               const std::vector<PoseTarget>& targets, double dt, Mode mode, VecD& out_cmd,
               int max_iters, double tol, double alpha_h);

 private:
  friend class CartesianControllerAccess<DOF>;
  struct DistanceQuery;

  bool solveIK(StatePtr& state, const std::string& base_link,
               const std::vector<PoseTarget>& targets, const VecD& q_init, VecD& q_out,
               int max_iters, double tol, double alpha_h);

  /// Distance constraint of a collision pair. objs holds one collision object per body (index =
  /// body index of the model), posed by the caller in the base frame for the configuration of the
  /// state's last forward kinematics. h_out = distance - safety distance; J_out (DOF entries,
  /// caller order) = the change of the distance between the two nearest points along their unit
  /// normal per joint step. Returns false (J_out untouched) for an unknown link, two links of one
  /// body, a missing object, or a pair more than twice the safety distance apart.
  bool distanceConstraint(const CollisionPair& cp, StatePtr& state,
                          const std::vector<CollisionObjectPtr>& objs, double& h_out,
                          Eigen::Matrix<double, 1, Eigen::Dynamic>& J_out);

  /// v[i] = max(v[i], lo[i]) where lo[i] holds a value, then min(v[i], hi[i]) likewise.
  void clampVec(VecD& v, const std::vector<std::optional<double>>& lo,
                const std::vector<std::optional<double>>& hi);

  std::shared_ptr<dyn::Robot<DOF>> robot_;
  std::vector<CollisionPair> pairs_;
  double d_safe_;
  double lambda_;
  double qp_time_limit_;
  math::QPSolver solver_;
  std::vector<std::optional<double>> q_min_, q_max_, qd_max_, qdd_max_;
  /// fcl's distance request and result.
  std::unique_ptr<DistanceQuery> dist_;
};

extern template class CartesianController<7>;
extern template class CartesianController<14>;
extern template class CartesianController<20>;

}  // namespace ctrl
}  // namespace zuvo
