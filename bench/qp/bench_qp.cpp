// Benchmarks of the QP solver in the shape the inverse-kinematics controller uses it: n joint
// steps, a cost of 6 Jacobian rows per target plus n damping rows, and a box on the step.
//
// BM_IkCycle runs the controller's full cycle (Setup, SetCostFunction, SetConstraintsFunction,
// Solve: a workspace build every time); BM_InPlaceSolve changes the data between solves without
// Setup, so the workspace is updated in place; BM_AdmmSolve times the bare ADMM solve and counts
// the heap allocations inside it (the counter must read 0).

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include "bench/support/alloc_counter.h"
#include "utils/math/include/qp_solver.h"
#include "utils/math/qp/include/admm_solver.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// One inverse-kinematics iteration's worth of data.
struct IkStep {
  MatrixXd A;  // 6 rows of a Jacobian-like matrix, then sqrt(lambda) I
  VectorXd b;  // pose error, then zeros
  VectorXd lb, ub;
};

// A sequence of steps whose Jacobian drifts slowly, as along a converging IK solve; some of the
// step bounds are active.
std::vector<IkStep> MakeSteps(int n, int count) {
  std::mt19937 gen(1234 + n);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  MatrixXd J(6, n);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < n; ++c) J(r, c) = 0.6 * dist(gen);
  }
  std::vector<IkStep> steps;
  for (int k = 0; k < count; ++k) {
    IkStep s;
    s.A = MatrixXd::Zero(6 + n, n);
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < n; ++c) s.A(r, c) = J(r, c) + 0.05 * dist(gen);
    }
    s.A.bottomRows(n) = std::sqrt(1e-3) * MatrixXd::Identity(n, n);
    s.b = VectorXd::Zero(6 + n);
    for (int r = 0; r < 6; ++r) s.b(r) = 0.3 * dist(gen);
    s.lb = VectorXd::Constant(n, -0.04);
    s.ub = VectorXd::Constant(n, 0.04);
    s.lb(0) = 0.0;  // a joint at its lower position limit
    steps.push_back(s);
  }
  return steps;
}

// Solves the steps in turn through the wrapper; with `setup_each` every solve is preceded by
// Setup, as in the controller, so every solve builds the workspace.
void RunCycles(benchmark::State& state, bool setup_each) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<IkStep> steps = MakeSteps(n, 16);
  const MatrixXd C = MatrixXd::Identity(n, n);
  zuvo::math::QPSolver solver;
  solver.Setup(n, n, 0.002);
  size_t k = 0;
  long failures = 0;
  const long allocations_before = zuvo::bench::allocationCount();
  for (auto _ : state) {
    const IkStep& s = steps[k++ % steps.size()];
    if (setup_each) solver.Setup(n, n, 0.002);
    solver.SetCostFunction(s.A, s.b);
    solver.SetConstraintsFunction(C, s.lb, s.ub);
    try {
      benchmark::DoNotOptimize(solver.Solve());
    } catch (const zuvo::math::QPSolverException&) {
      ++failures;  // in practice the 2 ms limit when the machine preempts the benchmark
    }
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["heap_allocs_per_cycle"] =
      zuvo::bench::countsAllocations()
          ? static_cast<double>(zuvo::bench::allocationCount() - allocations_before) /
                static_cast<double>(state.iterations())
          : -1.0;
}

void BM_IkCycle(benchmark::State& state) { RunCycles(state, true); }
BENCHMARK(BM_IkCycle)->Arg(7)->Arg(14)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_InPlaceSolve(benchmark::State& state) { RunCycles(state, false); }
BENCHMARK(BM_InPlaceSolve)->Arg(7)->Arg(14)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_AdmmSolve(benchmark::State& state) {
  namespace qp = zuvo::math::qp;
  const int n = static_cast<int>(state.range(0));
  const std::vector<IkStep> steps = MakeSteps(n, 16);
  std::vector<VectorXd> gradients;
  for (const IkStep& s : steps) gradients.push_back(-s.A.transpose() * s.b);
  const IkStep& s0 = steps[0];
  qp::Solver solver;
  solver.MutableSettings().time_limit = 0.002;
  if (solver.Setup(s0.A.transpose() * s0.A, gradients[0], MatrixXd::Identity(n, n), s0.lb, s0.ub) !=
      qp::ErrorExitFlag::NoError) {
    state.SkipWithError("workspace build failed");
    return;
  }
  const VectorXd zeros = VectorXd::Zero(n);
  size_t k = 0;
  long allocations = 0, iterations = 0, unsolved = 0;
  for (auto _ : state) {
    solver.UpdateGradient(gradients[k++ % gradients.size()]);
    solver.SetWarmStart(zeros);
    const long before = zuvo::bench::allocationCount();
    solver.Solve();
    allocations += zuvo::bench::allocationCount() - before;
    iterations += solver.GetInfo().iter;
    if (solver.GetStatus() != qp::Status::Solved) ++unsolved;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["heap_allocs_per_solve"] =
      zuvo::bench::countsAllocations() ? static_cast<double>(allocations) / runs : -1.0;
  state.counters["admm_iterations"] = static_cast<double>(iterations) / runs;
  state.counters["unsolved"] = static_cast<double>(unsolved);
}
BENCHMARK(BM_AdmmSolve)->Arg(7)->Arg(14)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
