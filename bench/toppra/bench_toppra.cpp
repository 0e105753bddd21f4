// Planning cost of the TOPP-RA library: the joint-space planner's whole recipe (path,
// constraints, algorithm, constant-acceleration parametrisation) and its parts.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "planner/toppra/include/toppra.h"

#include "bench/support/alloc_counter.h"

namespace zuvo {
namespace toppra {
namespace {

// Number of joints. It sizes the limit vectors, both path builders and every waypoint, so they
// have to agree on it.
constexpr int kDof = 7;

// Seven evenly spaced joint values, so each joint travels a different distance. Joint 0 goes from
// -0.6 to 1.1 (+1.7) and the last joint from 0.9 to -0.5 (-1.4).
Vector start() { return Vector::LinSpaced(kDof, -0.6, 0.9); }
Vector goal() { return Vector::LinSpaced(kDof, 1.1, -0.5); }
Vector velocityLimit() { return Vector::Constant(kDof, 1.5); }
Vector accelerationLimit() { return Vector::Constant(kDof, 3.0); }

// q0 + d·(10 s³ - 15 s⁴ + 6 s⁵): the planner's two-point rest-to-rest path.
std::shared_ptr<PiecewisePolyPath> quinticPath() {
  const Vector q0 = start();
  const Vector d = goal() - q0;
  // Coefficient rows run from the highest power down: row 0 holds s⁵ and row 5 the constant. Rows
  // 3 and 4 (s² and s) stay zero, which gives zero slope and curvature at s = 0. At s = 1 the
  // factors add up to 6 - 15 + 10 = 1, so the path ends exactly at the goal.
  Matrix c = Matrix::Zero(6, kDof);
  c.row(0) = 6.0 * d.transpose();
  c.row(1) = -15.0 * d.transpose();
  c.row(2) = 10.0 * d.transpose();
  c.row(5) = q0.transpose();
  return std::make_shared<PiecewisePolyPath>(Matrices{c}, std::vector<value_type>{0.0, 1.0});
}

// Five waypoints joined by a C1 Hermite spline with Catmull-Rom inner velocities.
std::shared_ptr<PiecewisePolyPath> waypointPath() {
  Vectors q = {start(), Vector::LinSpaced(kDof, 0.3, -0.2), Vector::LinSpaced(kDof, 0.8, 0.4),
               Vector::LinSpaced(kDof, -0.2, 0.6), goal()};
  // The first and last velocities keep this zero, so the spline starts and ends with zero slope.
  Vectors v(q.size(), Vector::Zero(kDof));
  // With knots one unit apart, half the difference of the two neighbours is the central slope. For
  // joint 0 at waypoint 1 that is 0.5 * (0.8 - (-0.6)) = 0.7.
  for (std::size_t i = 1; i + 1 < q.size(); ++i) v[i] = 0.5 * (q[i + 1] - q[i - 1]);
  return std::make_shared<PiecewisePolyPath>(
      PiecewisePolyPath::CubicHermiteSpline(q, v, {0.0, 1.0, 2.0, 3.0, 4.0}));
}

LinearConstraintPtrs constraints() {
  const Vector v = velocityLimit(), a = accelerationLimit();
  // Limits are symmetric, so the negated vector serves as the lower bound.
  auto velocity = std::make_shared<constraint::LinearJointVelocity>(-v, v);
  velocity->discretizationType(DiscretizationType::Collocation);
  auto acceleration = std::make_shared<constraint::LinearJointAcceleration>(-a, a);
  // Collocation checks a constraint at the grid points only; interpolation also ties each point to
  // the next one, which gives a larger problem per stage but a tighter hold on acceleration
  // between grid points.
  acceleration->discretizationType(DiscretizationType::Interpolation);
  return {velocity, acceleration};
}

// Path, constraints, algorithm and parametrizer, built anew for every plan as the planner does.
void plan(benchmark::State& state, std::shared_ptr<PiecewisePolyPath> (*makePath)()) {
  const int N = static_cast<int>(state.range(0));
  // Declared outside the loop so that the last plan's duration can be reported once timing has
  // ended.
  value_type duration = 0;
  for (auto _ : state) {
    // The factory is called inside the timed loop, so building the path counts towards the cost of
    // a plan.
    const std::shared_ptr<PiecewisePolyPath> path = makePath();
    algorithm::TOPPRA algo(constraints(), path);
    algo.setN(N);
    algo.solver(std::make_shared<solver::Seidel>());
    // Both arguments are path velocities, at the start and at the end; zeros make the move rest to
    // rest.
    if (algo.computePathParametrization(0.0, 0.0) != ReturnCode::OK) {
      state.SkipWithError("planning failed");
      return;
    }
    const ParametrizationData& data = algo.getParameterizationData();
    auto traj =
        std::make_shared<parametrizer::ConstAccel>(path, data.gridpoints, data.parametrization);
    if (!traj->validate()) {
      state.SkipWithError("profile did not validate");
      return;
    }
    duration = traj->pathInterval()[1];
  }
  state.counters["duration_s"] = duration;
  // N is what the fit in the Scaling registration uses as its variable; registrations without
  // Complexity do not use it.
  state.SetComplexityN(N);
}

void BM_PlanQuintic7(benchmark::State& state) { plan(state, quinticPath); }
BENCHMARK(BM_PlanQuintic7)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);
// A multiplier of 2 inserts the powers of two between the bounds, so N takes the values 50, 64,
// 128, 256, 512, 1024 and 1600. The times are then fitted to a straight line in N.
BENCHMARK(BM_PlanQuintic7)
    ->Name("BM_PlanQuintic7_Scaling")
    ->RangeMultiplier(2)
    ->Range(50, 1600)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_PlanWaypoints5(benchmark::State& state) { plan(state, waypointPath); }
BENCHMARK(BM_PlanWaypoints5)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);

// Breakdown on one algorithm object; repeated computations reuse its buffers, so the
// allocation counter shows what the passes themselves allocate.
struct Prepared {
  // Must stay declared before algo: members are initialised in declaration order, and algo's
  // initialiser reads path.
  std::shared_ptr<PiecewisePolyPath> path = quinticPath();
  algorithm::TOPPRA algo{constraints(), path};
  explicit Prepared(int N) {
    algo.setN(N);
    algo.solver(std::make_shared<solver::Seidel>());
  }
};

// Heap allocations per iteration (only where the build counts them).
void reportAllocations(benchmark::State& state, long before) {
  // Without a counting build the counter is left out altogether, so a zero in the results is a
  // measured zero.
  if (!bench::countsAllocations()) return;
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(bench::allocationCount() - before) /
                         static_cast<double>(state.iterations()));
}

void BM_BackwardPass(benchmark::State& state) {
  Prepared p(static_cast<int>(state.range(0)));
  p.algo.computeControllableSets(0.0);  // sizes the buffers
  const long before = bench::allocationCount();
  for (auto _ : state) {
    if (p.algo.computeControllableSets(0.0) != ReturnCode::OK) {
      state.SkipWithError("backward pass failed");
      return;
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_BackwardPass)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_ForwardPass(benchmark::State& state) {
  Prepared p(static_cast<int>(state.range(0)));
  // The full computation runs once because the forward pass works from the controllable sets that
  // the backward pass leaves in the algorithm object. The loop below then repeats the forward half
  // alone.
  if (p.algo.computePathParametrization(0.0, 0.0) != ReturnCode::OK) {
    state.SkipWithError("planning failed");
    return;
  }
  const long before = bench::allocationCount();
  for (auto _ : state) {
    if (p.algo.computeForwardPass(0.0) != ReturnCode::OK) {
      state.SkipWithError("forward pass failed");
      return;
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_ForwardPass)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_ConstAccelParametrizer(benchmark::State& state) {
  Prepared p(static_cast<int>(state.range(0)));
  p.algo.computePathParametrization(0.0, 0.0);
  // Taken by value, so the loop reads its own copy of the grid and profile.
  const ParametrizationData data = p.algo.getParameterizationData();
  for (auto _ : state) {
    parametrizer::ConstAccel traj(p.path, data.gridpoints, data.parametrization);
    benchmark::DoNotOptimize(traj.validate());
  }
}
BENCHMARK(BM_ConstAccelParametrizer)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_SplineParametrizer(benchmark::State& state) {
  Prepared p(static_cast<int>(state.range(0)));
  p.algo.computePathParametrization(0.0, 0.0);
  const ParametrizationData data = p.algo.getParameterizationData();
  for (auto _ : state) {
    // Construction is inside the loop and is the main thing timed; reading the interval gives
    // DoNotOptimize a result to keep.
    parametrizer::Spline traj(p.path, data.gridpoints, data.parametrization);
    benchmark::DoNotOptimize(traj.pathInterval());
  }
}
BENCHMARK(BM_SplineParametrizer)->Arg(150)->Unit(benchmark::kMicrosecond);

// Sampling a planned move at 1 ms, as the robot device streams it.
void BM_SampleConstAccel1ms(benchmark::State& state) {
  Prepared p(150);
  p.algo.computePathParametrization(0.0, 0.0);
  const ParametrizationData& data = p.algo.getParameterizationData();
  const parametrizer::ConstAccel traj(p.path, data.gridpoints, data.parametrization);
  const value_type end = traj.pathInterval()[1];
  // The count is truncated and one is added so that both ends are sampled. A move of 2.0005 s
  // gives 2000 + 1 = 2001 samples, spaced 1.00025 ms apart rather than exactly 1 ms.
  const Vector times = Vector::LinSpaced(static_cast<Eigen::Index>(end / 0.001) + 1, 0.0, end);
  // Lives outside the loop so that its storage can be reused from one evaluation to the next.
  Matrix out;
  for (auto _ : state) {
    // Orders 0, 1 and 2 are position, velocity and acceleration. Each overwrites out, so one
    // iteration's time covers three evaluations of every sample.
    for (int order = 0; order <= 2; ++order) traj.evalMatrix(times, order, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["samples"] = static_cast<double>(times.size());
}
BENCHMARK(BM_SampleConstAccel1ms)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace toppra
}  // namespace zuvo

BENCHMARK_MAIN();
