// Forward kinematics and body Jacobian of the kinematic model on the URDF fixtures, and,
// when orocos KDL is installed, the same computations through KDL on the same chain.
//
// Every case reports allocs_per_iter, the heap allocations made inside the timed loop
// divided by the iterations; the model's computations are meant to make none.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/kdl_fixture.h"
#include "tests/support/fixtures.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/math/include/se3.h"

#if defined(ZUVO_HAVE_KDL)
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/tree.hpp>
#endif

namespace {

using zuvo::dyn::LinkIdx;
using zuvo::dyn::Robot;
using zuvo::dyn::State;

// Times forward kinematics and Jacobians of the same robot models through two libraries and counts
// heap allocations on the way. A setup object loads the fixture chosen by DOF, fixes a joint
// configuration and runs one forward pass; the benchmark then repeats just the computation on that
// prepared state. The KDL setup takes its joint order from the KDL chain and passes it to the
// model's setup, so one angle vector means the same to both, and it refuses to go on if their tool
// poses differ. AllocationCounter brackets the loop by its lifetime, so its place among the locals
// matters. Without KDL the same benchmark names report an error instead.
constexpr const char* kBaseLink = "PELVIS_S";
constexpr const char* kToolLink = "L_TOOL";

using zuvo::test::FixtureFile;
using zuvo::test::FixturePath;

// Reports allocs_per_iter when it goes out of scope (-1 where the build cannot count).
class AllocationCounter {
 public:
  // Takes the baseline here, so this object must be created after the setup and the label, whose
  // allocations would otherwise be charged to the loop.
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(zuvo::bench::allocationCount()) {}
  // Runs when the benchmark function returns, when the iteration count is final. Being the last
  // local declared, it is destroyed before the setup objects. The difference is taken before the
  // counter entry is inserted, so that insertion is not counted. For example, 2000 allocations in
  // 1000 iterations report 2.
  ~AllocationCounter() {
    const double n = static_cast<double>(zuvo::bench::allocationCount() - start_);
    state_.counters["allocs_per_iter"] = benchmark::Counter(
        zuvo::bench::countsAllocations() ? n / static_cast<double>(state_.iterations()) : -1.0);
  }

 private:
  benchmark::State& state_;
  long start_;
};

/// One model with one state at a random configuration, caller order starting with the
/// given joints.
template <int DOF>
struct ZuvoSetup {
  // The initialisers run in member order: the state and both link indices are obtained from robot,
  // so robot must stay declared first. An empty first_joints asks for no particular joint at the
  // front.
  explicit ZuvoSetup(const std::vector<std::string>& first_joints = {})
      : robot(zuvo::dyn::LoadRobotFromURDF(FixturePath(FixtureFile<DOF>()), kBaseLink)),
        state(robot.MakeState(std::vector<std::string>{}, first_joints)),
        base(robot.GetLinkIdx(kBaseLink)),
        tool(robot.GetLinkIdx(kToolLink)) {
    // The fixed seed gives the same angles in each run, so results stay comparable. The angles lie
    // between -1 and 1 and are in caller order.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Eigen::Matrix<double, DOF, 1> q;
    for (int i = 0; i < DOF; ++i) q[i] = dist(rng);
    state->SetQ(q);
    // BM_Zuvo_BodyJacobian does not run forward kinematics in its loop, so the state has to be
    // brought up to date with q here.
    robot.ComputeForwardKinematics(state);
  }
  Robot<DOF> robot;
  std::shared_ptr<State<DOF>> state;
  LinkIdx base;
  LinkIdx tool;
};

// Recomputes the poses from unchanged angles. Passing the address of one result to DoNotOptimize,
// followed by ClobberMemory, makes the compiler treat the writes as observed, so it cannot drop
// the work.
template <int DOF>
void BM_Zuvo_ForwardKinematics(benchmark::State& bstate) {
  ZuvoSetup<DOF> s;
  AllocationCounter count(bstate);
  for (auto _ : bstate) {
    s.robot.ComputeForwardKinematics(s.state);
    benchmark::DoNotOptimize(s.state->T[DOF - 1].data());
    benchmark::ClobberMemory();
  }
}

// Times the Jacobian alone, on the poses left by the forward pass in the setup. The result is
// created anew in each iteration, so any heap storage it needed would show in allocs_per_iter.
template <int DOF>
void BM_Zuvo_BodyJacobian(benchmark::State& bstate) {
  ZuvoSetup<DOF> s;
  AllocationCounter count(bstate);
  for (auto _ : bstate) {
    auto J = s.robot.GetBodyJacobian(s.state, s.base, s.tool);
    benchmark::DoNotOptimize(J.data());
    benchmark::ClobberMemory();
  }
}

// The full cost after a change of angles: poses first, then the Jacobian that depends on them.
// This is the counterpart of BM_Kdl_ForwardKinematicsAndBodyJacobian.
template <int DOF>
void BM_Zuvo_ForwardKinematicsAndBodyJacobian(benchmark::State& bstate) {
  ZuvoSetup<DOF> s;
  AllocationCounter count(bstate);
  for (auto _ : bstate) {
    s.robot.ComputeForwardKinematics(s.state);
    auto J = s.robot.GetBodyJacobian(s.state, s.base, s.tool);
    benchmark::DoNotOptimize(J.data());
    benchmark::ClobberMemory();
  }
}

// The template argument is both the size of the model and the key by which FixtureFile picks the
// robot file.
BENCHMARK_TEMPLATE(BM_Zuvo_ForwardKinematics, 7);
BENCHMARK_TEMPLATE(BM_Zuvo_ForwardKinematics, 14);
BENCHMARK_TEMPLATE(BM_Zuvo_ForwardKinematics, 20);
BENCHMARK_TEMPLATE(BM_Zuvo_BodyJacobian, 7);
BENCHMARK_TEMPLATE(BM_Zuvo_BodyJacobian, 14);
BENCHMARK_TEMPLATE(BM_Zuvo_BodyJacobian, 20);
BENCHMARK_TEMPLATE(BM_Zuvo_ForwardKinematicsAndBodyJacobian, 7);
BENCHMARK_TEMPLATE(BM_Zuvo_ForwardKinematicsAndBodyJacobian, 14);
BENCHMARK_TEMPLATE(BM_Zuvo_ForwardKinematicsAndBodyJacobian, 20);

#if defined(ZUVO_HAVE_KDL)

KDL::Tree KdlTree(const char* file) { return zuvo::bench::KdlTree(FixturePath(file)); }

// Works on a tree that is already loaded, so the whole-tree benchmark can cut many chains from one
// parse.
KDL::Chain KdlChain(const KDL::Tree& tree, const std::string& tip) {
  return zuvo::bench::KdlChain(tree, kBaseLink, tip);
}

KDL::Chain KdlChain(const char* file, const char* tip) { return KdlChain(KdlTree(file), tip); }

// Names of the moving joints from base to tip. Fixed joints are left out because KDL gives them no
// entry in its joint array; entry i here therefore belongs to q(i).
std::vector<std::string> ChainJoints(const KDL::Chain& chain) {
  std::vector<std::string> names;
  for (const auto& seg : chain.segments) {
    if (seg.getJoint().getType() != KDL::Joint::None) names.push_back(seg.getJoint().getName());
  }
  return names;
}

/// KDL's chain from the base to the tool, at the configuration of the model's state;
/// checks once that both give the same tool pose.
template <int DOF>
struct KdlSetup {
  // Order matters here too: chain comes first, because the joint names, the array sizes and both
  // solvers are derived from it.
  KdlSetup()
      : chain(KdlChain(FixtureFile<DOF>(), kToolLink)),
        zuvo(ChainJoints(chain)),
        q(chain.getNrOfJoints()),
        fk(chain),
        jac_solver(chain),
        jac(chain.getNrOfJoints()) {
    const auto q_caller = zuvo.state->GetQ();
    // The model's caller order begins with the chain's joints, so index i is the same joint on
    // both sides. Joints of the model beyond the chain are not copied.
    for (unsigned i = 0; i < chain.getNrOfJoints(); ++i) q(i) = q_caller[i];
    KDL::Frame frame;
    fk.JntToCart(q, frame);
    const Eigen::Matrix4d T = zuvo.robot.GetTransformation(zuvo.state, zuvo.base, zuvo.tool);
    // Largest absolute difference over the three position and nine rotation entries. Rounding
    // stays far below 1e-9, while a wrong joint order or a different base would exceed it, so no
    // timing is taken on mismatched problems.
    double err = 0.0;
    for (int r = 0; r < 3; ++r) {
      err = std::max(err, std::abs(frame.p(r) - T(r, 3)));
      for (int c = 0; c < 3; ++c) err = std::max(err, std::abs(frame.M(r, c) - T(r, c)));
    }
    if (err > 1e-9) throw std::runtime_error("KDL and the model disagree on the tool pose");
  }
  KDL::Chain chain;
  ZuvoSetup<DOF> zuvo;
  KDL::JntArray q;
  KDL::ChainFkSolverPos_recursive fk;
  KDL::ChainJntToJacSolver jac_solver;
  KDL::Jacobian jac;
};

// The label tells joints and segments apart because fixed joints add segments to walk through
// without adding angles.
template <int DOF>
void BM_Kdl_ForwardKinematics(benchmark::State& bstate) {
  KdlSetup<DOF> s;
  KDL::Frame frame;
  bstate.SetLabel(std::to_string(s.chain.getNrOfJoints()) + " joints, " +
                  std::to_string(s.chain.getNrOfSegments()) + " segments");
  AllocationCounter count(bstate);
  for (auto _ : bstate) {
    s.fk.JntToCart(s.q, frame);
    benchmark::DoNotOptimize(&frame);
    benchmark::ClobberMemory();
  }
}

/// Every link pose of the tree, as the model's forward kinematics gives them: KDL's
/// chain solver run on the chain from the base to every leaf link.
template <int DOF>
void BM_Kdl_ForwardKinematicsWholeTree(benchmark::State& bstate) {
  const KDL::Tree tree = KdlTree(FixtureFile<DOF>());
  std::vector<KDL::Chain> chains;
  for (const auto& [name, element] : tree.getSegments()) {
    // A link without children ends a branch. Chains to all such links together pass through every
    // link below the base, but links shared by several branches are computed once per chain.
    if (GetTreeElementChildren(element).empty()) chains.push_back(KdlChain(tree, name));
  }
  std::vector<KDL::ChainFkSolverPos_recursive> solvers;
  std::vector<KDL::JntArray> qs;
  unsigned joints = 0;
  // chains is complete before the first solver is built, so its elements no longer move while a
  // solver may refer to them.
  for (const auto& chain : chains) {
    solvers.emplace_back(chain);
    qs.emplace_back(chain.getNrOfJoints());
    // Gives the joints distinct nonzero angles: 0.1, 0.2 and so on, up to 0.7 for a seven-joint
    // chain. They need not match the model's state, since no poses are compared here.
    for (unsigned i = 0; i < chain.getNrOfJoints(); ++i) qs.back()(i) = 0.1 * (i + 1);
    // A joint shared by several chains is added once for each, so this total can exceed the number
    // of joints in the robot.
    joints += chain.getNrOfJoints();
  }
  bstate.SetLabel(std::to_string(chains.size()) + " chains, " + std::to_string(joints) +
                  " joints in all");
  KDL::Frame frame;
  AllocationCounter count(bstate);
  for (auto _ : bstate) {
    // The chains overwrite one frame in turn; the poses are computed for their cost and not kept.
    for (std::size_t k = 0; k < solvers.size(); ++k) solvers[k].JntToCart(qs[k], frame);
    benchmark::DoNotOptimize(&frame);
    benchmark::ClobberMemory();
  }
}

// The Jacobian is written into s.jac, which the setup sized for the chain, so the loop supplies no
// new storage. Its columns stay in base axes, unlike those of BM_Zuvo_BodyJacobian.
template <int DOF>
void BM_Kdl_Jacobian(benchmark::State& bstate) {
  KdlSetup<DOF> s;
  bstate.SetLabel("base-frame Jacobian with its own forward pass");
  AllocationCounter count(bstate);
  for (auto _ : bstate) {
    s.jac_solver.JntToJac(s.q, s.jac);
    benchmark::DoNotOptimize(s.jac.data.data());
    benchmark::ClobberMemory();
  }
}

/// KDL's body Jacobian of the tool: the chain Jacobian turned into the tool frame, which
/// needs the tool rotation from a forward pass.
template <int DOF>
void BM_Kdl_ForwardKinematicsAndBodyJacobian(benchmark::State& bstate) {
  KdlSetup<DOF> s;
  KDL::Frame frame;
  AllocationCounter count(bstate);
  for (auto _ : bstate) {
    s.fk.JntToCart(s.q, frame);
    s.jac_solver.JntToJac(s.q, s.jac);
    // Rotates the columns in place from base axes to tool axes, hence the inverse of the tool
    // rotation. JntToJac rewrites the whole matrix in the next iteration, so the rotations do not
    // pile up.
    s.jac.changeBase(frame.M.Inverse());
    benchmark::DoNotOptimize(s.jac.data.data());
    benchmark::ClobberMemory();
  }
}

#else  // ZUVO_HAVE_KDL

// Stands behind the four benchmark names when KDL is absent, so the registrations below compile
// either way and the report shows an error entry for each instead of leaving it out.
template <int DOF>
void BM_Kdl_Skipped(benchmark::State& bstate) {
  for (auto _ : bstate) {
  }
  bstate.SkipWithError("orocos KDL is not installed");
}
template <int DOF>
void BM_Kdl_ForwardKinematics(benchmark::State& bstate) {
  BM_Kdl_Skipped<DOF>(bstate);
}
template <int DOF>
void BM_Kdl_Jacobian(benchmark::State& bstate) {
  BM_Kdl_Skipped<DOF>(bstate);
}
template <int DOF>
void BM_Kdl_ForwardKinematicsWholeTree(benchmark::State& bstate) {
  BM_Kdl_Skipped<DOF>(bstate);
}
template <int DOF>
void BM_Kdl_ForwardKinematicsAndBodyJacobian(benchmark::State& bstate) {
  BM_Kdl_Skipped<DOF>(bstate);
}

#endif  // ZUVO_HAVE_KDL

BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematics, 7);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematics, 14);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematics, 20);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematicsWholeTree, 7);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematicsWholeTree, 14);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematicsWholeTree, 20);
BENCHMARK_TEMPLATE(BM_Kdl_Jacobian, 7);
BENCHMARK_TEMPLATE(BM_Kdl_Jacobian, 14);
BENCHMARK_TEMPLATE(BM_Kdl_Jacobian, 20);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematicsAndBodyJacobian, 7);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematicsAndBodyJacobian, 14);
BENCHMARK_TEMPLATE(BM_Kdl_ForwardKinematicsAndBodyJacobian, 20);

}  // namespace

BENCHMARK_MAIN();
