// Inverse kinematics of the Cartesian controller on the URDF fixtures: targets made from the
// forward kinematics of random configurations, the weighting rules, the limits, the three command
// modes and the refusal of bad input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/utils/controller/controller_test_support.h"

namespace zuvo {
namespace ctrl {
namespace test {
namespace {

// Bound on the weighted pose error. With the default w_posrot of 0.5 both halves of the error
// twist are scaled by 0.5, which is why the tests compare 0.5 * ||PoseError|| with it: a solved
// target leaves a raw twist norm below 2e-6.
constexpr double kTol = 1e-6;
constexpr int kMaxIters = 2000;

template <int DOF>
using VecD = typename CartesianController<DOF>::VecD;
template <int DOF>
using Mode = typename CartesianController<DOF>::Mode;

/// Offsets each joint by up to +-amp, keeping it off the limits.
template <int DOF>
VecD<DOF> Perturb(const Rig<DOF>& rig, const VecD<DOF>& q, std::mt19937& rng, double amp) {
  std::uniform_real_distribution<double> d(-amp, amp);
  const VecD<DOF> lo = rig.lower(), hi = rig.upper();
  VecD<DOF> p;
  // The clamp keeps a start 1e-3 inside the range: with an upper limit of 1.1, q = 1.0 and an
  // offset of 0.15 give 1.099 rather than 1.15. One number is drawn per joint, so a fixed seed
  // gives the same start on each run.
  for (int i = 0; i < DOF; ++i) p[i] = std::clamp(q[i] + d(rng), lo[i] + 1e-3, hi[i] - 1e-3);
  return p;
}

/// The text of a URDF fixture with the velocity limit of every arm joint (3 or 4 rad/s there)
/// replaced by vel_limit.
std::string WithArmVelocityLimit(const char* file, double vel_limit) {
  std::ifstream in(DataPath(file));
  std::stringstream text;
  text << in.rdbuf();
  std::string urdf = text.str();
  // std::to_string writes six decimals, so 0.02 becomes velocity="0.020000".
  const std::string replacement = "velocity=\"" + std::to_string(vel_limit) + "\"";
  for (const std::string v : {"velocity=\"3\"", "velocity=\"4\""}) {
    // The search resumes at the start of the text just inserted. That ends only because the
    // inserted text cannot match again: even a limit of 3 is written as velocity="3.000000", which
    // does not contain velocity="3" with its closing quote.
    for (auto pos = urdf.find(v); pos != std::string::npos; pos = urdf.find(v, pos)) {
      urdf.replace(pos, v.size(), replacement);
    }
  }
  return urdf;
}

// Uses non-fatal checks, so one run reports every joint that is out of range. The 1e-12 allows for
// rounding when a step ends exactly on a limit.
template <int DOF>
void ExpectWithinLimits(const Rig<DOF>& rig, const VecD<DOF>& q) {
  const VecD<DOF> lo = rig.lower(), hi = rig.upper();
  for (int i = 0; i < DOF; ++i) {
    EXPECT_GE(q[i], lo[i] - 1e-12) << "joint " << i;
    EXPECT_LE(q[i], hi[i] + 1e-12) << "joint " << i;
  }
}

// ---------------------------------------------------------------------------------------
// Solving from a perturbed start, for every built DOF.

template <typename T>
class ControllerSolve : public ::testing::Test {};
using Dofs = ::testing::Types<std::integral_constant<int, 7>, std::integral_constant<int, 14>,
                              std::integral_constant<int, 20>>;
// GoogleTest parameterises typed tests by type, not by value, so each DOF is wrapped in an
// integral_constant and read back through TypeParam::value. Rig<DOF> then picks the URDF fixture
// of that size.
TYPED_TEST_SUITE(ControllerSolve, Dofs);

// Taking the target from forward kinematics guarantees that a solution inside the limits exists,
// so a failed solve is the solver's doing and not an unreachable pose. The solution may differ
// from q_goal where the arm is redundant, hence poses are compared and not angles.
TYPED_TEST(ControllerSolve, ReachesTargetsMadeFromForwardKinematics) {
  constexpr int DOF = TypeParam::value;
  Rig<DOF> rig;
  std::mt19937 rng(7 + DOF);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // randomQ stays 0.2 rad off the limits and the start moves by at most 0.15 rad, so the clamp
    // in Perturb does not cut any offset here.
    const VecD<DOF> q_goal = rig.randomQ(rng);
    const Eigen::Matrix4d T_goal = rig.poseAt(q_goal, "L_TOOL");
    const VecD<DOF> q_start = Perturb(rig, q_goal, rng, 0.15);
    // poseAt left the state at q_goal. Without this reset the solve would begin on the answer and
    // prove nothing.
    rig.setQ(q_start);

    VecD<DOF> out = VecD<DOF>::Constant(-99.0);
    std::vector<PoseTarget> targets{Target("L_TOOL", T_goal)};
    ASSERT_TRUE(rig.ctrl.compute(rig.state, kBase, targets, 0.01, Mode<DOF>::Position, out,
                                 kMaxIters, kTol, 10.0));
    // On success in Position mode the command is the state's final configuration itself, so the
    // comparison is exact.
    EXPECT_EQ(rig.state->GetQ(), out);
    ExpectWithinLimits(rig, out);
    // Recompute the pose from the solution alone.
    const Eigen::Matrix4d T_sol = rig.poseAt(out, "L_TOOL");
    EXPECT_LT(0.5 * PoseError(T_sol, T_goal).norm(), kTol);
  }
}

// A plain TEST can share the name ControllerSolve because the typed suite registers its instances
// as ControllerSolve/0, /1 and /2.
TEST(ControllerSolve, DualArmReachesTwoTargetsAtOnce) {
  Rig<14> rig;
  std::mt19937 rng(3);
  for (int trial = 0; trial < 3; ++trial) {
    const VecD<14> q_goal = rig.randomQ(rng);
    const Eigen::Matrix4d T_left = rig.poseAt(q_goal, "L_TOOL");
    // Reads the right tool from the state that poseAt has just left at q_goal. Both targets must
    // come from the same configuration, or no single solution need exist.
    const Eigen::Matrix4d T_right = rig.pose("R_TOOL");
    const VecD<14> q_start = Perturb(rig, q_goal, rng, 0.15);
    rig.setQ(q_start);
    std::vector<PoseTarget> targets{Target("L_TOOL", T_left), Target("R_TOOL", T_right)};
    VecD<14> out;
    ASSERT_TRUE(rig.ctrl.compute(rig.state, kBase, targets, 0.01, Mode<14>::Position, out,
                                 kMaxIters, kTol, 10.0));
    ExpectWithinLimits(rig, out);
    rig.setQ(out);
    EXPECT_LT(0.5 * PoseError(rig.pose("L_TOOL"), T_left).norm(), kTol);
    EXPECT_LT(0.5 * PoseError(rig.pose("R_TOOL"), T_right).norm(), kTol);
  }
}

TEST(ControllerSolve, OneIterationTakesTheDampedLeastSquaresStep) {
  // Oracle: the first step minimises ||J dq - dx||^2 + lambda ||dq||^2 over the stacked weighted
  // rows of both targets, dx the error twist scaled by (1 - w_posrot, w_posrot) and each target's
  // rows by sqrt(weight); where a step bound cuts it, the step is the bounded minimiser (KKT).
  for (const double vel_limit : {3.0, 0.01}) {
    // At 3.0 the step is expected to be free of its bounds and is compared with the closed-form
    // solution; at 0.01 joints hit their bounds and the optimality conditions are checked instead.
    // The limit acts as a bound in radians on one step.
    SCOPED_TRACE(vel_limit);
    Rig<14> rig(
        dyn::LoadRobotFromURDFData(WithArmVelocityLimit("dual_arm_14dof.urdf", vel_limit), kBase));
    std::mt19937 rng(17);
    const VecD<14> q_goal = rig.randomQ(rng);
    // The order of the two entries matters: a braced list is evaluated left to right, so poseAt
    // moves the state to q_goal before pose reads the right tool from it.
    std::vector<PoseTarget> targets{Target("L_TOOL", rig.poseAt(q_goal, "L_TOOL"), 0.3, 0.8),
                                    Target("R_TOOL", rig.pose("R_TOOL"), 0.7, 0.5)};
    const VecD<14> q_start = Perturb(rig, q_goal, rng, 0.1);
    rig.setQ(q_start);

    // Six twist rows for each of the two targets, one column per joint.
    Eigen::MatrixXd A(12, 14);
    Eigen::VectorXd b(12);
    const auto base = rig.robot->GetLinkIdx(kBase);
    for (int k = 0; k < 2; ++k) {
      const auto link = rig.robot->GetLinkIdx(targets[k].link_name);
      Eigen::Matrix<double, 6, 1> dx =
          PoseError(rig.robot->GetTransformation(rig.state, base, link), targets[k].T_target);
      // Only the error is scaled by w_posrot, not the Jacobian rows. For the first target,
      // w_posrot 0.3 multiplies the angular half by 0.7 and the linear half by 0.3.
      dx.head<3>() *= 1.0 - targets[k].w_posrot;
      dx.tail<3>() *= targets[k].w_posrot;
      // The square root makes the squared cost proportional to the weight: rows scaled by
      // sqrt(0.8) contribute 0.8 times their squared residual.
      const double sw = std::sqrt(targets[k].weight);
      A.middleRows(6 * k, 6) = sw * rig.robot->GetBodyJacobian(rig.state, base, link);
      b.segment(6 * k, 6) = sw * dx;
    }
    // 0.01 is the damping that Rig passes to the controller and must match it. A has 12 rows and
    // 14 columns, so A^T A alone is singular; the damping term makes H positive definite and the
    // minimiser unique.
    const Eigen::MatrixXd H = A.transpose() * A + 0.01 * Eigen::MatrixXd::Identity(14, 14);
    const Eigen::VectorXd g = A.transpose() * b;

    VecD<14> out;
    // The result is ignored because one iteration need not converge. The step is read from the
    // state, which keeps the iterate even when the call reports failure and leaves out unwritten.
    rig.ctrl.compute(rig.state, kBase, targets, 0.01, Mode<14>::Position, out, 1, kTol, 10.0);
    const Eigen::VectorXd dq = rig.state->GetQ() - q_start;
    if (vel_limit > 1.0) {
      const Eigen::VectorXd expected = H.ldlt().solve(g);
      // Guards the comparison below: the closed form ignores bounds, so it is a valid oracle only
      // while its largest entry stays well under the 3 rad step limit.
      ASSERT_LT(expected.cwiseAbs().maxCoeff(), 1.0);  // no bound cuts this step
      for (int i = 0; i < 14; ++i) EXPECT_NEAR(dq[i], expected[i], 1e-12) << i;
    } else {
      // Bounded: every joint within +-vel_limit; a free joint has a vanishing gradient, a joint
      // on a bound a gradient pushing it outwards (to the solver's accuracy).
      const Eigen::VectorXd grad = H * dq - g;
      int on_bound = 0;
      for (int i = 0; i < 14; ++i) {
        EXPECT_LE(std::abs(dq[i]), vel_limit + 1e-15) << i;
        if (std::abs(std::abs(dq[i]) - vel_limit) < 1e-6) {
          ++on_bound;
          // At an upper bound dq is positive and the cost still falls outwards, so the gradient is
          // negative; at a lower bound both signs flip. Either way the product is at most zero,
          // apart from solver tolerance.
          EXPECT_LE(grad[i] * dq[i], 1e-4) << i;
        } else {
          EXPECT_NEAR(grad[i], 0.0, 1e-3) << i;
        }
      }
      // Without a joint on its bound this case would only repeat the unconstrained one.
      EXPECT_GT(on_bound, 0);
    }
  }
}

TEST(ControllerSolve, CallerJointOrderIsKept) {
  // The same problem on a state with a permuted joint order gives the permuted solution.
  Rig<7> rig;
  const std::vector<std::string> names{"L_WRIST_R", "L_SHOULDER_P", "L_ELBOW_R"};
  auto permuted = rig.robot->MakeState(std::vector<std::string>{}, names);
  std::mt19937 rng(11);
  const VecD<7> q_goal = rig.randomQ(rng);
  const Eigen::Matrix4d T_goal = rig.poseAt(q_goal, "L_TOOL");
  const VecD<7> q_start = Perturb(rig, q_goal, rng, 0.1);
  rig.setQ(q_start);
  std::vector<PoseTarget> targets{Target("L_TOOL", T_goal)};
  VecD<7> out_model;
  ASSERT_TRUE(rig.ctrl.compute(rig.state, kBase, targets, 0.01, Mode<7>::Position, out_model,
                               kMaxIters, kTol, 10.0));

  // Model q -> permuted caller order.
  permuted->q = q_start;
  // The angles were written straight into q, so the link poses are stale until forward kinematics
  // runs.
  rig.robot->ComputeForwardKinematics(permuted);
  VecD<7> out_perm;
  ASSERT_TRUE(rig.ctrl.compute(permuted, kBase, targets, 0.01, Mode<7>::Position, out_perm,
                               kMaxIters, kTol, 10.0));
  // Maps an index in the caller's order to the model's order: if utr[0] is 5, out_perm[0] has to
  // equal out_model[5].
  const auto& utr = permuted->GetUtrJointMap();
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(out_perm[i], out_model[utr[i]], 1e-9) << i;
}

// ---------------------------------------------------------------------------------------
// One 7-joint problem, varied case by case.

/// What one compute call did.
struct Outcome {
  bool ok = false;
  VecD<7> out;
  // Kept apart from out because the two differ by design: after a failed solve the state holds the
  // last iterate while out may be untouched, and in Velocity and Torque mode out is a command
  // rather than a configuration.
  VecD<7> state_q;
};

// Holds one reachable goal and a start near it. GoogleTest builds a new fixture for each test and
// the seed is fixed, so every test begins with the same goal, the same start and an unused state.
// The random draws in the constructor depend on their order: goal first, then the start.
class ControllerCases : public ::testing::Test {
 protected:
  // Fills out before a call; finding it there afterwards shows that compute did not write the
  // command.
  static constexpr double kSentinel = -123.0;

  ControllerCases() {
    std::mt19937 rng(5);
    q_goal_ = rig_.randomQ(rng, 0.3);
    T_goal_ = rig_.poseAt(q_goal_, "L_TOOL");
    q_start_ = Perturb(rig_, q_goal_, rng, 0.1);
  }

  // Resets the state to q_start and refills out on each call, so solves made one after another do
  // not affect each other. The Outcome holds copies and stays valid when a later solve or poseAt
  // moves the state.
  Outcome solve(const std::vector<PoseTarget>& targets, const VecD<7>& q_start,
                int max_iters = kMaxIters, Mode<7> mode = Mode<7>::Position) {
    rig_.setQ(q_start);
    Outcome o;
    o.out = VecD<7>::Constant(kSentinel);
    o.ok = rig_.ctrl.compute(rig_.state, kBase, targets, 0.01, mode, o.out, max_iters, kTol, 10.0);
    o.state_q = rig_.state->GetQ();
    return o;
  }
  std::vector<PoseTarget> goal(double w_posrot = 0.5, double weight = 1.0) const {
    return {Target("L_TOOL", T_goal_, w_posrot, weight)};
  }

  Rig<7> rig_;
  VecD<7> q_goal_, q_start_;
  Eigen::Matrix4d T_goal_;
};

TEST_F(ControllerCases, EdgeCases) {
  const int kElbow = 3;  // L_ELBOW_R: velocity limit 3 rad per step
  const double elbow_hi = rig_.upper()[kElbow];
  // The goal pose moved 3 m along the tool's own x axis, since the translation is multiplied on
  // the right. The orientation stays that of the goal, so only a solve that ignores position can
  // succeed.
  const Eigen::Matrix4d T_far =
      (Eigen::Matrix4d() << T_goal_.topLeftCorner<3, 4>(), 0.0, 0.0, 0.0, 1.0).finished() *
      math::SE3::T(Eigen::Vector3d(3.0, 0.0, 0.0));
  // The reverse of T_far: the goal position is kept and the orientation is replaced by a 2 rad
  // turn about (1, 2, 3).
  Eigen::Matrix4d T_turned = T_goal_;
  T_turned.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(2.0, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();

  struct Case {
    const char* name;
    std::vector<PoseTarget> targets;
    VecD<7> q_start;
    int max_iters;
    bool expect_ok;
    std::function<void(const Outcome&)> check;
  };
  const auto unchanged = [this](const Outcome& o) {
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(o.out[i], q_start_[i], 1e-9) << i;
  };
  // Builds a check that solves again with the reference targets and expects the identical result,
  // bit for bit, because a clamped parameter should lead to the same arithmetic. The list is
  // captured by value, as the parameter is gone by the time the check runs.
  const auto same_as = [this](std::vector<PoseTarget> reference) {
    return [this, reference](const Outcome& o) {
      const Outcome r = solve(reference, q_start_);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(o.out, r.out);
    };
  };
  VecD<7> near_limit = q_start_, far_beyond = q_start_;
  // One step may move the elbow by 3 rad. An overshoot of 0.05 can therefore be undone in a single
  // step, while 3.5 cannot: reaching the limit would take a step of -3.5, outside [-3, 3], so no
  // admissible step exists for that joint.
  near_limit[kElbow] = elbow_hi + 0.05;
  far_beyond[kElbow] = elbow_hi + 3.5;

  const std::vector<Case> cases = {
      {"target already met", goal(), q_goal_, kMaxIters, true,
       [this](const Outcome& o) {
         for (int i = 0; i < 7; ++i) EXPECT_NEAR(o.out[i], q_goal_[i], 1e-9) << i;
       }},
      {"weight 0 does not pull", goal(0.5, 0.0), q_start_, kMaxIters, true, unchanged},
      {"negative weight acts as 0", goal(0.5, -2.0), q_start_, kMaxIters, true, unchanged},
      {"weight above 1 acts as 1", goal(0.5, 7.0), q_start_, kMaxIters, true, same_as(goal())},
      {"w_posrot 1 ignores the orientation",
       {Target("L_TOOL", T_turned, 1.0)},
       q_start_,
       kMaxIters,
       true,
       [&](const Outcome& o) {
         // Moves the state to the solution. The loop has already compared the state with out
         // through the copies in the Outcome.
         const Eigen::Matrix4d T = rig_.poseAt(o.out, "L_TOOL");
         EXPECT_LT((T.topRightCorner<3, 1>() - T_goal_.topRightCorner<3, 1>()).norm(), 1e-5);
       }},
      {"w_posrot 0 ignores the position",
       {Target("L_TOOL", T_far, 0.0)},
       q_start_,
       kMaxIters,
       true,
       [&](const Outcome& o) {
         const Eigen::Matrix4d T = rig_.poseAt(o.out, "L_TOOL");
         EXPECT_LT(PoseError(T, T_far).head<3>().norm(), 1e-5);
         // Shows that the position was really left unmet: T_far lies 3 m from the goal, and with
         // the orientation matched the linear error stays large.
         EXPECT_GT(PoseError(T, T_far).tail<3>().norm(), 1.0);
       }},
      {"w_posrot above 1 acts as 1",
       {Target("L_TOOL", T_turned, 1.7)},
       q_start_,
       kMaxIters,
       true,
       same_as({Target("L_TOOL", T_turned, 1.0)})},
      {"negative w_posrot acts as 0",
       {Target("L_TOOL", T_far, -0.3)},
       q_start_,
       kMaxIters,
       true,
       same_as({Target("L_TOOL", T_far, 0.0)})},
      {"empty target list", {}, q_start_, kMaxIters, true, unchanged},
      {"a target no joint moves stalls at once",
       {Target(kBase, math::SE3::T(Eigen::Vector3d(0.0, 0.0, 0.5)))},
       q_start_,
       kMaxIters,
       false,
       [this](const Outcome& o) {
         EXPECT_EQ(o.out, VecD<7>::Constant(kSentinel));
         EXPECT_EQ(o.state_q, q_start_);
       }},
      {"max_iters 0", goal(), q_start_, 0, false,
       [this](const Outcome& o) {
         EXPECT_EQ(o.out, VecD<7>::Constant(kSentinel));
         EXPECT_EQ(o.state_q, q_start_);
       }},
      {"joint just beyond its limit is moved onto it",
       {},
       near_limit,
       kMaxIters,
       true,
       [&](const Outcome& o) {
         // The joint ends on a bound of the QP, which is met only to the solver's accuracy, hence
         // 1e-6 here against 1e-9 for the joints that should not move.
         EXPECT_NEAR(o.out[kElbow], elbow_hi, 1e-6);
         for (int i = 0; i < 7; ++i) {
           if (i != kElbow) {
             EXPECT_NEAR(o.out[i], near_limit[i], 1e-9) << i;
           }
         }
       }},
      {"joint beyond its limit by more than a step stays",
       {},
       far_beyond,
       kMaxIters,
       true,
       [&](const Outcome& o) { EXPECT_NEAR(o.out[kElbow], far_beyond[kElbow], 1e-9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = solve(c.targets, c.q_start, c.max_iters);
    EXPECT_EQ(o.ok, c.expect_ok);
    // Equality of state and out is promised only for a solved Position call. The failing cases
    // check both in their own check function.
    if (o.ok) {
      EXPECT_EQ(o.state_q, o.out);
    }
    c.check(o);
  }
}

TEST_F(ControllerCases, AStepTooShortToGoOnEndsWhereTheErrorAfterItDecides) {
  // A start so close to the goal that the first step is shorter than the stall threshold while
  // the error before it is above a tolerance that the error after it meets.
  std::mt19937 rng(41);
  std::normal_distribution<double> normal(0.0, 1.0);
  VecD<7> direction;
  for (int i = 0; i < 7; ++i) direction[i] = normal(rng);
  const VecD<7> q_near = q_goal_ + 3e-7 * direction.normalized();
  // Has a side effect: poseAt leaves the state at q, so the state must be set again before each
  // solve that follows.
  const auto weighted_error = [&](const VecD<7>& q) {
    return 0.5 * PoseError(rig_.poseAt(q, "L_TOOL"), T_goal_).norm();  // w_posrot 0.5
  };
  const double before = weighted_error(q_near);
  // One iteration that cannot converge gives the iterate after the step.
  rig_.setQ(q_near);
  VecD<7> unused;
  // A tolerance of 0 keeps this single iteration from counting as converged, so the state
  // afterwards holds exactly one step.
  ASSERT_FALSE(
      rig_.ctrl.compute(rig_.state, kBase, goal(), 0.01, Mode<7>::Position, unused, 1, 0.0, 10.0));
  const VecD<7> q_after = rig_.state->GetQ();
  const double after = weighted_error(q_after);
  ASSERT_GT((q_after - q_near).norm(), 0.0);
  ASSERT_LT((q_after - q_near).norm(), 1e-6);
  // Leaves a gap wide enough to place a tolerance between the two errors. With before = 1.0 and
  // after = 0.5, the cases below use 0.75, met only after the step, and 0.25, met by neither.
  ASSERT_LT(after, 0.9 * before);

  struct Case {
    const char* what;
    double tol;
    bool converged;
  };
  for (const Case& c : {Case{"the iterate meets tol: solved", 0.5 * (before + after), true},
                        Case{"the iterate misses tol: stalled", 0.5 * after, false}}) {
    SCOPED_TRACE(c.what);
    rig_.setQ(q_near);
    VecD<7> out = VecD<7>::Constant(kSentinel);
    EXPECT_EQ(rig_.ctrl.compute(rig_.state, kBase, goal(), 0.01, Mode<7>::Position, out, kMaxIters,
                                c.tol, 10.0),
              c.converged);
    // Both cases must stop at the same iterate: the outcome depends on the error after the short
    // step, not on whether that step was taken.
    EXPECT_EQ(rig_.state->GetQ(), q_after);
    EXPECT_EQ(out, c.converged ? q_after : VecD<7>::Constant(kSentinel));
  }
}

TEST_F(ControllerCases, UnknownLinkThrowsWithTheStateUntouched) {
  for (const auto& [base, link] :
       {std::pair<std::string, std::string>{kBase, "NO_SUCH_LINK"}, {"NO_SUCH_BASE", "L_TOOL"}}) {
    rig_.setQ(q_start_);
    std::vector<PoseTarget> targets = goal();
    // The tested link comes second, behind a valid target. A solver that stepped before resolving
    // every name would already have changed the state.
    targets.push_back(Target(link, T_goal_));
    VecD<7> out = VecD<7>::Constant(kSentinel);
    const std::string missing = base == kBase ? link : base;
    try {
      rig_.ctrl.compute(rig_.state, base, targets, 0.01, Mode<7>::Position, out, kMaxIters, kTol,
                        10.0);
      ADD_FAILURE() << "no exception for " << missing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Link name not found: " + missing);
    }
    EXPECT_EQ(rig_.state->GetQ(), q_start_);
    EXPECT_EQ(out, VecD<7>::Constant(kSentinel));

    // Without an iteration no link is looked up: the call only fails.
    EXPECT_FALSE(
        rig_.ctrl.compute(rig_.state, base, targets, 0.01, Mode<7>::Position, out, 0, kTol, 10.0));
    EXPECT_EQ(rig_.state->GetQ(), q_start_);
    EXPECT_EQ(out, VecD<7>::Constant(kSentinel));
  }
}

TEST_F(ControllerCases, UnreachableTargetLeavesTheLastIterate) {
  Eigen::Matrix4d T = T_goal_;
  T(0, 3) += 2.0;
  const Outcome o = solve({Target("L_TOOL", T)}, q_start_, 200);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.out, VecD<7>::Constant(kSentinel));
  // The failed solve must still have moved towards the target, so the state is not rolled back to
  // the start.
  EXPECT_GT((o.state_q - q_start_).norm(), 0.1);
  ExpectWithinLimits(rig_, o.state_q);
  // The state's poses describe its angles: forward kinematics ran on the last iterate.
  const Eigen::Matrix4d held = rig_.pose("L_TOOL");
  // The argument reruns forward kinematics on the state, which is why the held pose had to be read
  // first.
  EXPECT_TRUE(held.isApprox(rig_.poseAt(o.state_q, "L_TOOL"), 1e-12));

  // Velocity mode reports the same failure but commands the way to the last iterate.
  ::testing::internal::CaptureStdout();
  const Outcome v = solve({Target("L_TOOL", T)}, q_start_, 200, Mode<7>::Velocity);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.state_q, o.state_q);
  const VecD<7> qd = rig_.robot->GetLimitQdotUpper(rig_.state);
  for (int i = 0; i < 7; ++i) {
    // The command is the plain joint difference, cut to the velocity limit: with a limit of 3, a
    // way of 3.4 gives 3.
    EXPECT_DOUBLE_EQ(v.out[i], std::clamp(o.state_q[i] - q_start_[i], -qd[i], qd[i])) << i;
  }
}

TEST_F(ControllerCases, NonFiniteOrMalformedInputIsRefusedAtOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Spoils one input of an otherwise valid call, working on fresh copies, so a refusal can be
    // traced to that input alone.
    std::function<void(std::vector<PoseTarget>&, double& tol, Mode<7>& mode)> spoil;
  };
  const std::vector<Case> cases = {
      {"NaN in the target position", [&](auto& t, auto&, auto&) { t[0].T_target(0, 3) = nan; }},
      {"infinity in the target rotation",
       [&](auto& t, auto&, auto&) { t[0].T_target(1, 1) = inf; }},
      {"NaN weight", [&](auto& t, auto&, auto&) { t[0].weight = nan; }},
      {"infinite weight", [&](auto& t, auto&, auto&) { t[0].weight = inf; }},
      {"NaN w_posrot", [&](auto& t, auto&, auto&) { t[0].w_posrot = nan; }},
      {"NaN in the second target",
       [&](auto& t, auto&, auto&) {
         // The first target stays valid, so the case passes only if every target is checked.
         t.push_back(t[0]);
         t[1].T_target(2, 3) = nan;
       }},
      {"scaled rotation",
       [&](auto& t, auto&, auto&) { t[0].T_target.template topLeftCorner<3, 3>() *= 1.1; }},
      {"reflected rotation",
       [&](auto& t, auto&, auto&) { t[0].T_target.col(2).template head<3>() *= -1.0; }},
      {"bottom row not 0 0 0 1", [&](auto& t, auto&, auto&) { t[0].T_target(3, 0) = 0.5; }},
      {"NaN tolerance", [&](auto&, auto& tol, auto&) { tol = nan; }},
      {"unknown mode", [&](auto&, auto&, auto& mode) { mode = static_cast<Mode<7>>(7); }},
  };
  for (const Mode<7> base_mode : {Mode<7>::Position, Mode<7>::Velocity, Mode<7>::Torque}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(static_cast<int>(base_mode)));
      std::vector<PoseTarget> targets = goal();
      double tol = kTol;
      Mode<7> mode = base_mode;
      // Must run after mode is set from base_mode, since the unknown-mode case overwrites it.
      c.spoil(targets, tol, mode);
      rig_.setQ(q_start_);
      VecD<7> out = VecD<7>::Constant(kSentinel);
      ::testing::internal::CaptureStderr();
      ::testing::internal::CaptureStdout();
      EXPECT_FALSE(
          rig_.ctrl.compute(rig_.state, kBase, targets, 0.01, mode, out, kMaxIters, tol, 10.0));
      // Velocity mode prints its joint lines when it forms a command, so an empty stdout shows
      // that the refusal came before that point.
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
      EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                  ::testing::HasSubstr("[CartesianController] refused: "));
      EXPECT_EQ(rig_.state->GetQ(), q_start_);
      EXPECT_EQ(out, VecD<7>::Constant(kSentinel));
    }
  }
}

TEST_F(ControllerCases, NonFiniteStateOrNoStateIsRefused) {
  rig_.setQ(q_start_);
  // Written into q after the kinematics ran, so the link poses are still finite and only the angle
  // itself can give the fault away.
  rig_.state->q[2] = std::numeric_limits<double>::quiet_NaN();
  VecD<7> out = VecD<7>::Constant(kSentinel);
  EXPECT_FALSE(rig_.ctrl.compute(rig_.state, kBase, goal(), 0.01, Mode<7>::Velocity, out, kMaxIters,
                                 kTol, 10.0));
  // NaN does not compare equal to itself, so the entry is tested directly instead of comparing
  // whole vectors.
  EXPECT_TRUE(std::isnan(rig_.state->q[2]));
  EXPECT_EQ(out, VecD<7>::Constant(kSentinel));

  rig_.setQ(q_start_);
  rig_.state->qdot[4] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(rig_.ctrl.compute(rig_.state, kBase, goal(), 0.01, Mode<7>::Torque, out, kMaxIters,
                                 kTol, 10.0));
  EXPECT_EQ(rig_.state->GetQ(), q_start_);
  EXPECT_EQ(out, VecD<7>::Constant(kSentinel));

  std::shared_ptr<dyn::State<7>> none;
  EXPECT_FALSE(
      rig_.ctrl.compute(none, kBase, goal(), 0.01, Mode<7>::Position, out, kMaxIters, kTol, 10.0));
  EXPECT_EQ(out, VecD<7>::Constant(kSentinel));
}

TEST_F(ControllerCases, FailedQpSolveReportsAndCommandsNothing) {
  // A target so far away that no solve of the step converges within the solver's iteration limit.
  Eigen::Matrix4d T = T_goal_;
  // Huge but finite, so the target passes the input checks and the failure arises in the QP solve.
  T(0, 3) += 1e100;
  for (const Mode<7> mode : {Mode<7>::Position, Mode<7>::Velocity, Mode<7>::Torque}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const Outcome o = solve({Target("L_TOOL", T)}, q_start_, 5, mode);
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::StartsWith("[CartesianController] QP failed: "));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.state_q, q_start_);
    // The modes differ on failure: Position leaves out as it was, while Velocity and Torque write
    // zero, the command for no motion. The state has not moved, so the difference they command is
    // zero.
    if (mode == Mode<7>::Position) {
      EXPECT_EQ(o.out, VecD<7>::Constant(kSentinel));
    } else {
      EXPECT_EQ(o.out, VecD<7>::Zero());
    }
  }
}

TEST(ControllerQpTimeLimit, TheDevicesTimeLimitEndsAHopelessSolve) {
  Rig<7> rig(0.05, 0.002);  // the limit every robot device uses
  const VecD<7> q0 = VecD<7>::Constant(0.05);
  Eigen::Matrix4d T = rig.poseAt(q0, "L_TOOL");
  T(1, 3) += 1e100;
  std::vector<PoseTarget> targets{Target("L_TOOL", T)};
  VecD<7> out = VecD<7>::Constant(-1.0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(
      rig.ctrl.compute(rig.state, kBase, targets, 0.01, Mode<7>::Position, out, 5, kTol, 10.0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Which limit is hit first depends on the speed of the machine, so either message is accepted.
  EXPECT_THAT(
      err, ::testing::AnyOf(
               ::testing::StrEq("[CartesianController] QP failed: Run time limit reached\n"),
               ::testing::StrEq("[CartesianController] QP failed: Maximum iterations reached\n")));
  EXPECT_EQ(rig.state->GetQ(), q0);
  EXPECT_EQ(out, VecD<7>::Constant(-1.0));
}

TEST_F(ControllerCases, TorqueModeCommandsHundredTimesTheStep) {
  Eigen::Matrix4d T = rig_.poseAt(q_start_, "L_TOOL");
  T(2, 3) += 0.01;
  const Outcome o = solve({Target("L_TOOL", T)}, q_start_, kMaxIters, Mode<7>::Torque);
  ASSERT_TRUE(o.ok);
  const VecD<7> expected = 100.0 * (o.state_q - q_start_);
  // Keeps the comparison from passing on zeros: with the factor of 100, the joint step must be
  // longer than 0.001 rad.
  EXPECT_GT(expected.norm(), 0.1);
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(o.out[i], expected[i], 1e-12) << i;
}

/// The text Velocity mode prints for a solve from q_init to q_des with velocity limits qd.
std::string VelocityText(const VecD<7>& q_des, const VecD<7>& q_init, const VecD<7>& qd) {
  std::ostringstream s;
  // The text is compared character for character, so the missing separator before "q_init" is part
  // of the expected output.
  s << "=================== q_des = " << q_des << "q_init = " << q_init << "\n";
  for (int i = 0; i < 7; ++i) {
    const double before = q_des[i] - q_init[i];
    const double after = std::clamp(before, -qd[i], qd[i]);
    s << "Before clamping - out_cmd[" << i << "] = " << before << ", qd_lim(" << i
      << ") = " << qd[i] << ", -qd_lim(" << i << ") = " << -qd[i] << "\n";
    s << "After clamping - out_cmd[" << i << "] = " << after << ", qd_lim(" << i << ") = " << qd[i]
      << ", -qd_lim(" << i << ") = " << -qd[i] << "\n";
  }
  return s.str();
}

TEST(ControllerVelocity, PrintsEveryJointAndClampsToTheVelocityLimit) {
  // The 7-joint arm with slow arm joints (0.02 rad/s), so that a 0.2 rad move must be clamped.
  const std::string urdf = WithArmVelocityLimit("arm_7dof.urdf", 0.02);
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow joints" : "fixture limits");
    Rig<7> rig(slow ? dyn::LoadRobotFromURDFData(urdf, kBase)
                    : dyn::LoadRobotFromURDF(DataPath("arm_7dof.urdf"), kBase));
    const VecD<7> qd = rig.robot->GetLimitQdotUpper(rig.state);
    std::mt19937 rng(9);
    const VecD<7> q_goal = rig.randomQ(rng, 0.3);
    const Eigen::Matrix4d T_goal = rig.poseAt(q_goal, "L_TOOL");
    // The slow case moves every joint by 0.2 rad, which the 0.3 margin of q_goal keeps inside the
    // limits. At 0.02 rad per step the way back takes many iterations, yet the command covers the
    // whole way and must be cut to 0.02.
    const VecD<7> q_init = slow ? VecD<7>(q_goal.array() + 0.2) : Perturb(rig, q_goal, rng, 0.05);
    rig.setQ(q_init);

    VecD<7> out;
    std::vector<PoseTarget> targets{Target("L_TOOL", T_goal)};
    ::testing::internal::CaptureStdout();
    const bool ok = rig.ctrl.compute(rig.state, kBase, targets, 0.01, Mode<7>::Velocity, out,
                                     kMaxIters, kTol, 10.0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    const VecD<7> q_des = rig.state->GetQ();
    EXPECT_EQ(printed, VelocityText(q_des, q_init, qd));
    int clamped = 0;
    for (int i = 0; i < 7; ++i) {
      EXPECT_LE(std::abs(out[i]), qd[i]) << i;
      EXPECT_DOUBLE_EQ(out[i], std::clamp(q_des[i] - q_init[i], -qd[i], qd[i])) << i;
      if (std::abs(q_des[i] - q_init[i]) > qd[i]) ++clamped;
    }
    if (slow) {
      // Makes sure the slow case really exercised the clamp.
      EXPECT_GT(clamped, 0);
    }
  }
}

TEST(ControllerVelocity, ANegativeVelocityLimitClampsToItsMagnitude) {
  // A model whose joint holds a negative velocity limit: the joint cannot step (its step bounds
  // are empty), and its command is clamped to +-|limit|, so it stays zero instead of jumping to
  // the limit. The printed lines show the limit as the model holds it.
  Rig<7> rig;
  const int kJoint = 2;
  // kJoint counts in the state's order while GetJoints is in model order, so the index goes
  // through the map. The rig loads its own model, so the changed limit does not reach other tests.
  const auto& joint = rig.robot->GetJoints()[rig.state->GetUtrJointMap()[kJoint]].joint;
  joint->SetLimitQdotUpper(-0.02);
  const VecD<7> qd = rig.robot->GetLimitQdotUpper(rig.state);
  ASSERT_EQ(qd[kJoint], -0.02);

  std::mt19937 rng(21);
  const VecD<7> q_goal = rig.randomQ(rng, 0.3);
  const Eigen::Matrix4d T_goal = rig.poseAt(q_goal, "L_TOOL");
  const VecD<7> q_init = Perturb(rig, q_goal, rng, 0.05);
  rig.setQ(q_init);
  std::vector<PoseTarget> targets{Target("L_TOOL", T_goal)};
  VecD<7> out = VecD<7>::Constant(-99.0);
  ::testing::internal::CaptureStdout();
  // The result is ignored: with one joint frozen the target need not be reachable, and the command
  // is checked either way.
  rig.ctrl.compute(rig.state, kBase, targets, 0.01, Mode<7>::Velocity, out, 50, kTol, 10.0);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const VecD<7> q_des = rig.state->GetQ();
  EXPECT_EQ(q_des[kJoint], q_init[kJoint]);
  EXPECT_EQ(out[kJoint], 0.0);
  for (int i = 0; i < 7; ++i) {
    // std::clamp requires its lower bound not to exceed the upper one. With -0.02 used directly
    // the bounds would be 0.02 and -0.02, which is undefined, so the magnitude is taken first.
    const double lim = std::abs(qd[i]);
    EXPECT_DOUBLE_EQ(out[i], std::clamp(q_des[i] - q_init[i], -lim, lim)) << i;
  }
  EXPECT_THAT(printed, ::testing::HasSubstr("After clamping - out_cmd[2] = 0, qd_lim(2) = -0.02, "
                                            "-qd_lim(2) = 0.02\n"));
}

// ---------------------------------------------------------------------------------------
// Limit setters and clampVec.

TEST(ControllerLimits, SettersTakeOnlyVectorsOfDofEntries) {
  Rig<7> rig;
  using Access = CartesianControllerAccess<7>;
  const std::vector<std::optional<double>> none(7);
  // A new controller holds four lists of seven empty optionals, meaning no optional limit is set.
  EXPECT_EQ(Access::limits(rig.ctrl), std::vector<std::vector<std::optional<double>>>(4, none));

  const std::vector<std::optional<double>> six(6, 1.0);
  std::vector<std::optional<double>> seven(7);
  seven[2] = -0.5;
  // The two sides are judged separately: the lower list of six entries is refused while the upper
  // list of seven is stored. A list may mix empty entries with values, as only its length counts.
  rig.ctrl.setPositionLimits(six, seven);
  rig.ctrl.setVelocityLimits(six);
  rig.ctrl.setAccelerationLimits(seven);
  EXPECT_EQ(Access::limits(rig.ctrl),
            (std::vector<std::vector<std::optional<double>>>{none, seven, none, seven}));
}

TEST(ControllerLimits, ClampVecAppliesOnlyTheBoundsThatHoldValues) {
  Rig<7> rig;
  std::vector<std::optional<double>> lo(7), hi(7);
  lo[0] = 0.0;
  hi[1] = 0.0;
  lo[2] = -1.0;
  hi[2] = 1.0;
  lo[3] = 2.0;  // an empty interval: the upper bound wins, as it is applied last
  hi[3] = 1.0;
  VecD<7> v;
  // Traced by entry: -5 is raised to 0, 5 is lowered to 0, 0.5 already lies in [-1, 1], and 0.0 is
  // first raised to 2 and then lowered to 1. The last three have no bounds and stay.
  v << -5, 5, 0.5, 0.0, -7, 7, 3;
  CartesianControllerAccess<7>::clampVec(rig.ctrl, v, lo, hi);
  VecD<7> expected;
  expected << 0, 0, 0.5, 1.0, -7, 7, 3;
  EXPECT_EQ(v, expected);
}

TEST(ControllerConstruction, RefusesAMissingModelAndBadDamping) {
  EXPECT_THROW(CartesianController<7>(nullptr), std::runtime_error);
  auto robot =
      std::make_shared<dyn::Robot<7>>(dyn::LoadRobotFromURDF(DataPath("arm_7dof.urdf"), kBase));
  // Each call from here on spoils a single argument, in the order safety distance, damping, QP
  // time limit. NaN has cases of its own because a test such as x < 0 is false for it. A time
  // limit of 0 stays valid and means none, as Rig uses by default.
  EXPECT_THROW(CartesianController<7>(robot, 0.05, -0.01), std::runtime_error);
  EXPECT_THROW(CartesianController<7>(robot, 0.05, std::nan("")), std::runtime_error);
  EXPECT_THROW(CartesianController<7>(robot, 0.05, 0.01, -1.0), std::runtime_error);
  EXPECT_THROW(CartesianController<7>(robot, std::nan("")), std::runtime_error);
}

}  // namespace
}  // namespace test
}  // namespace ctrl
}  // namespace zuvo
