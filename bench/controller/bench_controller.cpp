// Inverse kinematics of the Cartesian controller in Position mode on the URDF fixtures, and, when
// orocos KDL is installed, KDL's ChainIkSolverPos_LMA on the same chain and targets.
//
// Three targets for the left tool, all keeping the start orientation: a 2 mm step (what a linear
// move solves every 20 ms), a target 10 cm away, and an unreachable one 2 m away (the solve ends
// when the step stalls or max_iters runs out). Each timed iteration resets the start angles and
// runs one solve. Counters: iters (iterations of one solve), final_err (norm of the pose error
// twist [rotation; translation] of the result, so both solvers are compared at equal accuracy).

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/kdl_fixture.h"
#include "tests/support/fixtures.h"
#include "utils/controller/include/cartesian_controller.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/math/include/se3.h"

#if defined(ZUVO_HAVE_KDL)
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/tree.hpp>
#endif

namespace {

using zuvo::ctrl::CartesianController;
using zuvo::ctrl::PoseTarget;

constexpr const char* kBaseLink = "PELVIS_S";
constexpr const char* kToolLink = "L_TOOL";
/// Arguments of the device's inverse-kinematics calls.
constexpr int kMaxIters = 10000;
constexpr double kTol = 1e-6;

enum Goal { kStep2mm = 0, kTarget10cm = 1, kUnreachable = 2 };

#define ZUVO_IK_CASES(fn, dof) \
  BENCHMARK_TEMPLATE(fn, dof)->DenseRange(kStep2mm, kUnreachable)->Unit(benchmark::kMicrosecond)

struct GoalCase {
  const char* name;
  double distance;  ///< m, along (1, 1, 1)
};
constexpr GoalCase kGoals[] = {
    {"2 mm step", 0.002}, {"10 cm away", 0.1}, {"unreachable (2 m)", 2.0}};

using zuvo::test::FixtureFile;
using zuvo::test::FixturePath;

const std::vector<std::string> kLeftArm = {"L_SHOULDER_P", "L_SHOULDER_R", "L_SHOULDER_Y",
                                           "L_ELBOW_R",    "L_WRIST_P",    "L_WRIST_Y",
                                           "L_WRIST_R"};
const std::vector<std::string> kRightArm = {"R_SHOULDER_P", "R_SHOULDER_R", "R_SHOULDER_Y",
                                            "R_ELBOW_R",    "R_WRIST_P",    "R_WRIST_Y",
                                            "R_WRIST_R"};

/// A bent arm away from every limit; the right arm mirrors the left one.
const double kLeftStart[7] = {-0.5, 0.4, 0.2, -1.0, 0.2, 0.3, 0.1};
const double kRightStart[7] = {-0.5, -0.4, -0.2, 1.0, 0.2, -0.3, 0.1};

double PoseErrorNorm(const Eigen::Matrix4d& T, const Eigen::Matrix4d& T_goal) {
  return zuvo::math::SE3::Log(zuvo::math::SE3::Inverse(T) * T_goal).norm();
}

/// The model, a state whose caller order starts with the left arm (then the right arm), the
/// controller, the start angles and the target of the left tool.
template <int DOF>
struct Problem {
  using VecD = typename CartesianController<DOF>::VecD;

  explicit Problem(int goal)
      : robot(std::make_shared<zuvo::dyn::Robot<DOF>>(
            zuvo::dyn::LoadRobotFromURDF(FixturePath(FixtureFile<DOF>()), kBaseLink))),
        state(robot->MakeState(std::vector<std::string>{}, JointOrder())),
        ctrl(robot) {
    q0.setZero();
    for (int i = 0; i < 7; ++i) q0[i] = kLeftStart[i];
    for (int i = 7; i < DOF && i < 14; ++i) q0[i] = kRightStart[i - 7];
    reset();
    const Eigen::Matrix4d T0 = toolPose();
    PoseTarget t;
    t.link_name = kToolLink;
    t.T_target = T0;
    t.T_target.template topRightCorner<3, 1>() +=
        kGoals[goal].distance * Eigen::Vector3d(1.0, 1.0, 1.0).normalized();
    targets.push_back(t);
  }

  static std::vector<std::string> JointOrder() {
    std::vector<std::string> names = kLeftArm;
    if (DOF >= 14) names.insert(names.end(), kRightArm.begin(), kRightArm.end());
    return names;
  }

  void reset() {
    state->SetQ(q0);
    robot->ComputeForwardKinematics(state);
  }
  bool solve(int max_iters) {
    reset();
    return ctrl.compute(state, kBaseLink, targets, 0.01, CartesianController<DOF>::Mode::Position,
                        out, max_iters, kTol, 10.0);
  }
  Eigen::Matrix4d toolPose() const {
    return robot->GetTransformation(state, robot->GetLinkIdx(kBaseLink),
                                    robot->GetLinkIdx(kToolLink));
  }

  /// Iterations of one solve: the smallest iteration limit after which a solve ends as it does
  /// with kMaxIters (solves are deterministic, so the first k iterations never depend on the
  /// limit).
  int iterations() {
    const bool ok = solve(kMaxIters);
    const VecD q_end = state->GetQ();
    int lo = 0, hi = kMaxIters;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      const bool mid_ok = solve(mid);
      if (mid_ok == ok && state->GetQ() == q_end) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  std::shared_ptr<zuvo::dyn::Robot<DOF>> robot;
  std::shared_ptr<zuvo::dyn::State<DOF>> state;
  CartesianController<DOF> ctrl;
  VecD q0;
  VecD out;
  std::vector<PoseTarget> targets;
};

template <int DOF>
void BM_Zuvo_IkPosition(benchmark::State& bstate) {
  const int goal = static_cast<int>(bstate.range(0));
  Problem<DOF> p(goal);
  const int iters = p.iterations();
  const bool ok = p.solve(kMaxIters);
  const double final_err = PoseErrorNorm(p.toolPose(), p.targets[0].T_target);
  if ((goal != kUnreachable) != ok) {
    bstate.SkipWithError("the solve did not end as expected");
    return;
  }
  for (auto _ : bstate) {
    benchmark::DoNotOptimize(p.solve(kMaxIters));
    benchmark::ClobberMemory();
  }
  bstate.SetLabel(std::string(kGoals[goal].name) + (ok ? ", solved" : ", not solved"));
  bstate.counters["iters"] = iters;
  bstate.counters["final_err"] = final_err;
}

ZUVO_IK_CASES(BM_Zuvo_IkPosition, 7);
ZUVO_IK_CASES(BM_Zuvo_IkPosition, 14);

#if defined(ZUVO_HAVE_KDL)

/// KDL's chain from the base to the left tool.
KDL::Chain LeftToolChain(const char* file) {
  return zuvo::bench::KdlChain(zuvo::bench::KdlTree(FixturePath(file)), kBaseLink, kToolLink);
}

Eigen::Matrix4d ToMatrix(const KDL::Frame& f) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r) {
    T(r, 3) = f.p(r);
    for (int c = 0; c < 3; ++c) T(r, c) = f.M(r, c);
  }
  return T;
}

KDL::Frame ToFrame(const Eigen::Matrix4d& T) {
  return KDL::Frame(KDL::Rotation(T(0, 0), T(0, 1), T(0, 2), T(1, 0), T(1, 1), T(1, 2), T(2, 0),
                                  T(2, 1), T(2, 2)),
                    KDL::Vector(T(0, 3), T(1, 3), T(2, 3)));
}

/// LMA with equal weights on position and rotation, and a stopping tolerance on the error that
/// matches the controller's (it stops when half the error twist's norm is below kTol).
template <int DOF>
void BM_Kdl_IkLma(benchmark::State& bstate) {
  const int goal = static_cast<int>(bstate.range(0));
  Problem<DOF> p(goal);
  const KDL::Chain chain = LeftToolChain(FixtureFile<DOF>());
  if (chain.getNrOfJoints() != 7) {
    bstate.SkipWithError("unexpected KDL chain");
    return;
  }
  Eigen::Matrix<double, 6, 1> L = Eigen::Matrix<double, 6, 1>::Ones();
  KDL::ChainIkSolverPos_LMA lma(chain, L, 2.0 * kTol, kMaxIters);
  KDL::ChainFkSolverPos_recursive fk(chain);
  KDL::JntArray q_init(7), q_out(7);
  for (int i = 0; i < 7; ++i) q_init(i) = kLeftStart[i];
  KDL::Frame start;
  fk.JntToCart(q_init, start);
  if ((ToMatrix(start) - p.toolPose()).cwiseAbs().maxCoeff() > 1e-9) {
    bstate.SkipWithError("KDL and the model disagree on the tool pose");
    return;
  }
  const KDL::Frame goal_frame = ToFrame(p.targets[0].T_target);
  const int rc = lma.CartToJnt(q_init, goal_frame, q_out);
  KDL::Frame reached;
  fk.JntToCart(q_out, reached);
  const double final_err = PoseErrorNorm(ToMatrix(reached), p.targets[0].T_target);
  const int iters = lma.lastNrOfIter;
  for (auto _ : bstate) {
    benchmark::DoNotOptimize(lma.CartToJnt(q_init, goal_frame, q_out));
    benchmark::ClobberMemory();
  }
  bstate.SetLabel(std::string(kGoals[goal].name) + (rc >= 0 ? ", solved" : ", not solved") +
                  ", no joint limits");
  bstate.counters["iters"] = iters;
  bstate.counters["final_err"] = final_err;
}

#else  // ZUVO_HAVE_KDL

template <int DOF>
void BM_Kdl_IkLma(benchmark::State& bstate) {
  for (auto _ : bstate) {
  }
  bstate.SkipWithError("orocos KDL is not installed");
}

#endif  // ZUVO_HAVE_KDL

ZUVO_IK_CASES(BM_Kdl_IkLma, 7);
ZUVO_IK_CASES(BM_Kdl_IkLma, 14);

}  // namespace

BENCHMARK_MAIN();
