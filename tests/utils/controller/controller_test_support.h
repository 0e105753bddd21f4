#pragma once

// Shared set-up of the controller tests: a model from a URDF fixture, one state, the controller,
// and the access the tests need to its private operations.

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "utils/controller/include/cartesian_controller.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/math/include/se3.h"

namespace zuvo {
namespace ctrl {

/// Reaches the controller's private operations from the tests.
template <int DOF>
class CartesianControllerAccess {
 public:
  using C = CartesianController<DOF>;
  static bool solveIK(C& c, typename C::StatePtr& state, const std::string& base_link,
                      const std::vector<PoseTarget>& targets, const typename C::VecD& q_init,
                      typename C::VecD& q_out, int max_iters, double tol) {
    return c.solveIK(state, base_link, targets, q_init, q_out, max_iters, tol, 0.0);
  }
  static bool distanceConstraint(C& c, const CollisionPair& cp, typename C::StatePtr& state,
                                 const std::vector<typename C::CollisionObjectPtr>& objs,
                                 double& h_out, Eigen::Matrix<double, 1, Eigen::Dynamic>& J_out) {
    return c.distanceConstraint(cp, state, objs, h_out, J_out);
  }
  static void clampVec(C& c, typename C::VecD& v, const std::vector<std::optional<double>>& lo,
                       const std::vector<std::optional<double>>& hi) {
    c.clampVec(v, lo, hi);
  }
  /// The optional limits held by the setters: position lower, upper, velocity, acceleration.
  static std::vector<std::vector<std::optional<double>>> limits(const C& c) {
    return {c.q_min_, c.q_max_, c.qd_max_, c.qdd_max_};
  }
};

namespace test {

constexpr const char* kBase = "PELVIS_S";
using zuvo::test::FixtureFile;

inline std::string DataPath(const std::string& file) {
  return std::string(ZUVO_TEST_DATA_DIR) + "/" + file;
}

/// A model, one state in model order and a controller over the model. The QP solves have no
/// time limit unless one is given, so that a loaded test machine cannot fail a solve.
template <int DOF>
struct Rig {
  using VecD = typename CartesianController<DOF>::VecD;

  explicit Rig(const dyn::RobotConfiguration& rc, double dsafe = 0.05, double qp_time_limit = 0.0)
      : robot(std::make_shared<dyn::Robot<DOF>>(rc)),
        state(robot->MakeState(std::vector<std::string>{}, std::vector<std::string>{})),
        ctrl(robot, dsafe, 0.01, qp_time_limit) {}
  explicit Rig(double dsafe = 0.05, double qp_time_limit = 0.0)
      : Rig(dyn::LoadRobotFromURDF(DataPath(FixtureFile<DOF>()), kBase), dsafe, qp_time_limit) {}

  /// Stores q and runs forward kinematics, as callers do before a solve.
  void setQ(const VecD& q) {
    state->SetQ(q);
    robot->ComputeForwardKinematics(state);
  }
  Eigen::Matrix4d pose(const std::string& link) const {
    return robot->GetTransformation(state, robot->GetLinkIdx(kBase), robot->GetLinkIdx(link));
  }
  /// Pose of link at q, leaving the state at q.
  Eigen::Matrix4d poseAt(const VecD& q, const std::string& link) {
    setQ(q);
    return pose(link);
  }
  VecD lower() const { return robot->GetLimitQLower(state); }
  VecD upper() const { return robot->GetLimitQUpper(state); }

  /// A configuration inside the limits, margin (rad) away from each of them.
  VecD randomQ(std::mt19937& rng, double margin = 0.2) const {
    const VecD lo = lower(), hi = upper();
    VecD q;
    for (int i = 0; i < DOF; ++i) {
      std::uniform_real_distribution<double> d(lo[i] + margin, hi[i] - margin);
      q[i] = d(rng);
    }
    return q;
  }

  std::shared_ptr<dyn::Robot<DOF>> robot;
  std::shared_ptr<dyn::State<DOF>> state;
  CartesianController<DOF> ctrl;
};

inline PoseTarget Target(const std::string& link, const Eigen::Matrix4d& T, double w_posrot = 0.5,
                         double weight = 1.0) {
  PoseTarget t;
  t.link_name = link;
  t.T_target = T;
  t.w_posrot = w_posrot;
  t.weight = weight;
  return t;
}

/// Error twist [w; v] of the pose T against the target T_target, in the frame of T.
inline Eigen::Matrix<double, 6, 1> PoseError(const Eigen::Matrix4d& T,
                                             const Eigen::Matrix4d& T_target) {
  return math::SE3::Log(math::SE3::Inverse(T) * T_target);
}

}  // namespace test
}  // namespace ctrl
}  // namespace zuvo
