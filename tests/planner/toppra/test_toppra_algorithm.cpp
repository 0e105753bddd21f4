/*
 * Runs joint-space paths through the time-optimal planner, partly with the helper plan() and
 * partly by driving a TOPPRA object by hand. Constraints turn joint limits into bounds on x = ṡ²
 * and into rows on (s̈, x); the algorithm finds a controllable interval of x for each grid point
 * and a profile inside it, which the parametrizers turn into a trajectory over time.
 * computePathParametrization takes path velocities ṡ, whereas the stored profile holds their
 * squares. By hand the order is setN, computePathParametrization, getParameterizationData. The
 * tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "planner/toppra/include/toppra.h"
#include "tests/planner/toppra/toppra_test_util.h"

namespace zuvo {
namespace toppra {
namespace {

using testutil::bangBangTime;
using testutil::plan;
using testutil::Shape;
using testutil::straightPath;
using testutil::vec;

// Labels the SCOPED_TRACE messages, so a failure inside the nested loops names its path shape. The
// switch has no default, which lets compilers that check enum switches warn about a Shape without
// a label; "?" covers values outside the listed ones.
const char* shapeName(Shape s) {
  switch (s) {
    case Shape::Linear:
      return "linear";
    case Shape::CubicHermite:
      return "cubic-hermite";
    case Shape::ClampedCubic:
      return "clamped-cubic";
    case Shape::Quintic:
      return "quintic";
  }
  return "?";
}

// One straight move from q0 to q1. The four vectors hold one entry per joint and need equal
// lengths; v and a are magnitudes that apply in both directions.
struct LineCase {
  const char* name;
  Vector q0, q1, v, a;
};

// Straight-line moves: which limit binds, and which joint binds it, varies from case to case.
std::vector<LineCase> lineCases() {
  // With s in [0, 1] and d = q1 - q0, joint j allows ṡ up to v[j] / |d[j]| and s̈ up to a[j] /
  // |d[j]|; the smallest of each are V and A. A move cruises only if V² / A < 1. For
  // "different-joints" V = min(2, 0.5, 10) = 0.5 and A = min(0.5, 4, 16) = 0.5, so V² / A = 0.5
  // and it cruises. For "short-move" A = 3 / 0.008 = 375, and ṡ peaks at √375 ≈ 19.4, far below V
  // = 187.5.
  return {
      // V = 0.5, A = 3: cruises at the velocity limit.
      {"velocity-bound", vec({0.0, 0.2, -0.4}), vec({1.0, 0.7, -0.65}), vec({0.5, 0.5, 0.5}),
       vec({3.0, 3.0, 3.0})},
      // V = 3, A = 1: never reaches the velocity limit.
      {"acceleration-bound", vec({0.3, -0.3}), vec({1.3, 0.2}), vec({3.0, 3.0}), vec({1.0, 1.0})},
      // Joint 1 binds the velocity (1/2), joint 0 the acceleration (0.5/1).
      {"different-joints", vec({0.0, 0.0, 0.0}), vec({1.0, -2.0, 0.5}), vec({2.0, 1.0, 5.0}),
       vec({0.5, 8.0, 8.0})},
      // A joint that does not move, and a single moving joint binding both limits.
      {"one-moving-joint", vec({0.5, -1.0, 2.0}), vec({0.5, 0.2, 2.0}), vec({0.1, 0.8, 0.1}),
       vec({0.1, 2.0, 0.1})},
      // A short move: the optimum needs ṡ far above 10 per unit of s.
      {"short-move", vec({0.1, 0.2}), vec({0.105, 0.192}), vec({1.5, 1.5}), vec({3.0, 3.0})},
      // Seven joints with the planner's default limits.
      {"seven-joints", vec({0.0, -0.5, 0.3, 1.2, -0.8, 0.1, 0.0}),
       vec({1.1, 0.4, -0.6, 0.2, 0.7, -0.9, 1.8}), Vector::Constant(7, 1.5),
       Vector::Constant(7, 3.0)},
  };
}

TEST(ToppraAlgorithm, StraightLinesReachTheBangBangOptimum) {
  // Quintic rest-to-rest within 1.5 %, linear within 0.5 %, at N = 150; never faster than
  // the optimum (which would mean a violated limit).
  for (const LineCase& c : lineCases()) {
    // The shortest rest-to-rest time is 1/V + V/A when the move cruises and 2/√A when it does not:
    // 2 + 0.167 = 2.167 s for "velocity-bound", 2 s for "acceleration-bound".
    const value_type t_star = bangBangTime(c.q1 - c.q0, c.v, c.a);
    for (Shape shape : {Shape::Linear, Shape::Quintic}) {
      SCOPED_TRACE(std::string(c.name) + " " + shapeName(shape));
      const testutil::Plan p = plan(straightPath(shape, c.q0, c.q1), c.v, c.a, 150);
      ASSERT_EQ(p.code, ReturnCode::OK);
      ASSERT_TRUE(p.traj->validate());
      const value_type t = p.traj->pathInterval()[1];
      // The quintic gets the wider margin because its q' vanishes at the ends: to follow the
      // optimum there, ṡ would have to grow without bound, which a finite grid can only
      // approximate.
      const value_type bound = shape == Shape::Linear ? 0.005 : 0.015;
      EXPECT_GE(t, t_star * (1 - 1e-9));
      EXPECT_LE(t, t_star * (1 + bound)) << "T* = " << t_star;
    }
  }
}

TEST(ToppraAlgorithm, DurationApproachesTheOptimumAsTheGridRefines) {
  for (Shape shape : {Shape::Quintic, Shape::CubicHermite, Shape::ClampedCubic, Shape::Linear}) {
    for (const LineCase& c : lineCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + shapeName(shape));
      const value_type t_star = bangBangTime(c.q1 - c.q0, c.v, c.a);
      // Infinity lets the coarsest grid pass the comparison below. From then on each doubling of N
      // may be worse than the grid before by 1e-6 at most, room that keeps two errors already
      // close to zero from failing on rounding.
      value_type previous = std::numeric_limits<value_type>::infinity();
      for (int N : {50, 100, 200, 400, 800}) {
        const testutil::Plan p = plan(straightPath(shape, c.q0, c.q1), c.v, c.a, N);
        ASSERT_EQ(p.code, ReturnCode::OK) << "N = " << N;
        // Relative excess over the optimum: 2.05 s against 2 s gives 0.025.
        const value_type err = p.traj->pathInterval()[1] / t_star - 1;
        EXPECT_GE(err, -1e-9) << "N = " << N;
        EXPECT_LT(err, previous + 1e-6) << "N = " << N;
        previous = err;
      }
      // Here previous holds the error of the finest grid, N = 800.
      EXPECT_LT(previous, 0.01);
    }
  }
}

TEST(ToppraAlgorithm, SampledTrajectoryRespectsLimitsAndRestsAtTheEnds) {
  constexpr value_type kDt = 0.001;
  for (Shape shape : {Shape::Linear, Shape::CubicHermite, Shape::ClampedCubic, Shape::Quintic}) {
    for (const LineCase& c : lineCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + shapeName(shape));
      const testutil::Plan p = plan(straightPath(shape, c.q0, c.q1), c.v, c.a, 150);
      ASSERT_EQ(p.code, ReturnCode::OK);
      const auto& traj = *p.traj;
      const Bound interval = traj.pathInterval();
      EXPECT_EQ(interval[0], 0.0);

      // Limit use is a fraction, with 1 meaning exactly at the limit. Samples 1 ms apart also fall
      // between grid points, where the acceleration rows are not imposed directly, so acceleration
      // gets 2 % of room.
      const testutil::LimitUse use = testutil::sampledLimitUse(traj, c.v, c.a, kDt);
      EXPECT_LE(use.velocity, 1 + 1e-6);
      EXPECT_LE(use.acceleration, 1.02);

      for (value_type t : {interval[0], interval[1]}) {
        // A precision of 0.0 makes isZero accept exact zeros only, so the joints must be fully at
        // rest and not merely slow.
        EXPECT_TRUE(traj.eval_single(t, 1).isZero(0.0)) << "t = " << t;
      }
      // isApprox is relative to the norms, so a start at all zeros, as in "different-joints", has
      // to be met exactly. The end is checked by absolute difference, which leaves room for
      // rounding even where a target is zero.
      EXPECT_TRUE(traj.eval_single(interval[0], 0).isApprox(c.q0, 1e-14));
      EXPECT_LT((traj.eval_single(interval[1], 0) - c.q1).cwiseAbs().maxCoeff(), 1e-12);
    }
  }
}

TEST(ToppraAlgorithm, SameInputGivesBitIdenticalOutput) {
  const LineCase c = lineCases()[2];
  const auto path = straightPath(Shape::Quintic, c.q0, c.q1);
  const testutil::Plan first = plan(path, c.v, c.a, 150);
  // The second plan gets a path object of its own, so equal bits cannot come from anything cached
  // in a shared path.
  const testutil::Plan second = plan(straightPath(Shape::Quintic, c.q0, c.q1), c.v, c.a, 150);
  ASSERT_EQ(first.code, ReturnCode::OK);
  ASSERT_EQ(second.code, ReturnCode::OK);
  // Comparing bytes is stricter than ==, since 0.0 and -0.0 differ. The shapes are compared first,
  // because the byte count comes from x alone and must also be valid for y.
  auto same = [](const Matrix& x, const Matrix& y) {
    return x.rows() == y.rows() && x.cols() == y.cols() &&
           std::memcmp(x.data(), y.data(), sizeof(value_type) * x.size()) == 0;
  };
  EXPECT_TRUE(same(first.data.gridpoints, second.data.gridpoints));
  EXPECT_TRUE(same(first.data.parametrization, second.data.parametrization));
  EXPECT_TRUE(same(first.data.controllable_sets, second.data.controllable_sets));
  const value_type end = first.traj->pathInterval()[1];
  // data() + 1 addresses the end of the interval. A temporary returned by pathInterval() lives
  // until the full expression ends, so the pointer stays valid during memcmp.
  EXPECT_EQ(std::memcmp(&end, second.traj->pathInterval().data() + 1, sizeof end), 0);
  for (value_type t = 0; t < end; t += 0.01)
    for (int order = 0; order <= 2; ++order)
      EXPECT_TRUE(same(first.traj->eval_single(t, order), second.traj->eval_single(t, order)));

  // A second computation on the same algorithm object repeats itself too.
  auto v = std::make_shared<constraint::LinearJointVelocity>(-c.v, c.v);
  auto a = std::make_shared<constraint::LinearJointAcceleration>(-c.a, c.a);
  a->discretizationType(DiscretizationType::Interpolation);
  algorithm::TOPPRA algo({v, a}, path);
  algo.setN(150);
  ASSERT_EQ(algo.computePathParametrization(0, 0), ReturnCode::OK);
  // Held by value, because the next computation on the same object produces a new stored profile
  // and a reference could end up comparing that profile with itself.
  const Vector once = algo.getParameterizationData().parametrization;
  ASSERT_EQ(algo.computePathParametrization(0, 0), ReturnCode::OK);
  EXPECT_TRUE(same(once, algo.getParameterizationData().parametrization));
  // Limits, path, N and resting ends match the plan() call above, so this also ties the hand-built
  // setup to the helper.
  EXPECT_TRUE(same(once, first.data.parametrization));
}

TEST(ToppraAlgorithm, ProfileStaysInsideTheControllableSets) {
  const LineCase c = lineCases()[0];
  const testutil::Plan p = plan(straightPath(Shape::Quintic, c.q0, c.q1), c.v, c.a, 100);
  ASSERT_EQ(p.code, ReturnCode::OK);
  const Vector& x = p.data.parametrization;
  // Row i holds the lowest and the highest controllable x at grid point i; 100 intervals give 101
  // rows. The profile may leave that interval by rounding only, and the lower bound may not be
  // negative at all because x is a square.
  const Matrix& K = p.data.controllable_sets;
  ASSERT_EQ(x.size(), 101);
  ASSERT_EQ(K.rows(), 101);
  ASSERT_EQ(K.cols(), 2);
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    EXPECT_GE(x[i], K(i, 0) - 1e-12) << i;
    EXPECT_LE(x[i], K(i, 1) + 1e-12) << i;
    EXPECT_GE(K(i, 0), 0.0) << i;
  }
  // The resting ends must be exact zeros, without the 1e-12 of room granted above.
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[100], 0.0);
}

TEST(ToppraAlgorithm, GridFollowsTheLatestN) {
  const auto path = straightPath(Shape::Linear, vec({0.0}), vec({1.0}));
  auto v = std::make_shared<constraint::LinearJointVelocity>(vec({-1.0}), vec({1.0}));
  algorithm::TOPPRA algo({v}, path);
  // The grid first grows and then shrinks on one object, so points left over from an earlier N
  // would fail the size check. With N = 1 both points are ends at rest and the profile never
  // moves; the computation still returns OK, and only the grid is examined.
  for (int N : {10, 37, 1}) {
    algo.setN(N);
    ASSERT_EQ(algo.computePathParametrization(0, 0), ReturnCode::OK) << N;
    const Vector& grid = algo.getParameterizationData().gridpoints;
    ASSERT_EQ(grid.size(), N + 1);
    EXPECT_EQ(grid[0], 0.0);
    EXPECT_EQ(grid[N], 1.0);
    for (int i = 1; i <= N; ++i) EXPECT_NEAR(grid[i] - grid[i - 1], 1.0 / N, 1e-15);
  }
}

TEST(ToppraAlgorithm, FailureCodes) {
  const Vector q0 = vec({0.0, 0.0}), q1 = vec({1.0, 0.5});
  // Used twice: as acceleration limit and, in ok_velocity, as a velocity limit of ±2, which
  // permits standing still.
  const Vector a = vec({2.0, 2.0});
  auto accel = std::make_shared<constraint::LinearJointAcceleration>(-a, a);
  accel->discretizationType(DiscretizationType::Interpolation);
  auto ok_velocity = std::make_shared<constraint::LinearJointVelocity>(-a, a);
  // Joint velocities forced into [0.25, 1]: the joints can never be at rest. On the linear
  // path (q' = (1, 0.5)) that is ṡ in [0.5, 1].
  auto moving =
      std::make_shared<constraint::LinearJointVelocity>(vec({0.25, 0.25}), vec({1.0, 1.0}));
  auto fast =
      std::make_shared<constraint::LinearJointVelocity>(vec({-10.0, -10.0}), vec({10.0, 10.0}));

  {
    SCOPED_TRACE("a grid of fewer than one interval, or absurdly many");
    algorithm::TOPPRA algo({ok_velocity, accel}, straightPath(Shape::Quintic, q0, q1));
    // setN accepts these values; the range is checked by the computation, which answers with a
    // code and an empty profile. The largest int matters because N grid intervals need N + 1
    // points, which would overflow.
    for (int N : {0, -4, algorithm::TOPPRA::kMaxN + 1, std::numeric_limits<int>::max()}) {
      algo.setN(N);
      // Starts as OK so that a throw, which skips the assignment, also fails the next check.
      ReturnCode code = ReturnCode::OK;
      EXPECT_NO_THROW(code = algo.computePathParametrization(0, 0));
      EXPECT_EQ(code, ReturnCode::ERR_UNINITIALIZED);
      EXPECT_EQ(algo.getParameterizationData().ret_code, ReturnCode::ERR_UNINITIALIZED);
      EXPECT_EQ(algo.getParameterizationData().parametrization.size(), 0);
    }
    // Refused grids leave the object usable: a valid N is enough to recover.
    algo.setN(40);
    EXPECT_EQ(algo.computePathParametrization(0, 0), ReturnCode::OK);
  }
  {
    SCOPED_TRACE("quintic: the ends stand still, which the velocity box excludes");
    algorithm::TOPPRA algo({moving, accel}, straightPath(Shape::Quintic, q0, q1));
    algo.setN(50);
    // At s = 0 and s = 1 the quintic has q' = 0, so the joint velocity q'·ṡ is 0 for every ṡ and
    // lies outside [0.25, 1]. No x is feasible at those points taken by themselves, which has a
    // code different from that of the next block.
    EXPECT_EQ(algo.computePathParametrization(0, 0), ReturnCode::ERR_FAIL_FEASIBLE);
    EXPECT_EQ(algo.getParameterizationData().parametrization.size(), 0);
  }
  {
    SCOPED_TRACE("linear: moving is feasible everywhere, but coming to rest is not");
    algorithm::TOPPRA algo({moving, accel}, straightPath(Shape::Linear, q0, q1));
    algo.setN(50);
    // Joint 1 needs 0.5·ṡ >= 0.25 and joint 0 needs ṡ <= 1, so x must stay in [0.25, 1]. Each
    // point has feasible values, but the required x = 0 at the end is not among them.
    EXPECT_EQ(algo.computePathParametrization(0, 0), ReturnCode::ERR_FAIL_CONTROLLABLE);
    // Entering and leaving at a path velocity inside [0.5, 1] is fine.
    EXPECT_EQ(algo.computePathParametrization(0.8, 0.8), ReturnCode::OK);
    // An end velocity of 0.4 means x = 0.16, below 0.25: joint 1 would move at 0.2 only.
    EXPECT_EQ(algo.computePathParametrization(0.8, 0.4), ReturnCode::ERR_FAIL_CONTROLLABLE);
  }
  {
    SCOPED_TRACE("a start velocity that cannot be braked in time");
    // The velocity limits allow ṡ up to 10, which leaves braking as the deciding limit.
    algorithm::TOPPRA algo({fast, accel}, straightPath(Shape::Linear, q0, q1));
    algo.setN(50);
    // s̈ is limited to 2 (joint 0: 2 / 1), so within s = 1 only ṡ <= 2 can be braked to rest.
    EXPECT_EQ(algo.computePathParametrization(2.05, 0), ReturnCode::ERR_FAIL_CONTROLLABLE);
    EXPECT_EQ(algo.computePathParametrization(1.95, 0), ReturnCode::OK);
  }
  {
    SCOPED_TRACE("invalid path velocities");
    algorithm::TOPPRA algo({ok_velocity, accel}, straightPath(Shape::Linear, q0, q1));
    // Negative or non-finite path velocities are caller errors and throw, whereas a problem
    // without a solution returns a code.
    EXPECT_THROW(algo.computePathParametrization(-0.1, 0), std::invalid_argument);
    EXPECT_THROW(algo.computePathParametrization(0, std::nan("")), std::invalid_argument);
    EXPECT_THROW(algo.computePathParametrization(std::numeric_limits<value_type>::infinity(), 0),
                 std::invalid_argument);
  }
}

TEST(ToppraAlgorithm, EndVelocityIsReached) {
  const Vector v = vec({2.0}), a = vec({1.0});
  const auto path = straightPath(Shape::Linear, vec({0.0}), vec({1.0}));
  auto vc = std::make_shared<constraint::LinearJointVelocity>(-v, v);
  auto ac = std::make_shared<constraint::LinearJointAcceleration>(-a, a);
  algorithm::TOPPRA algo({vc, ac}, path);
  algo.setN(100);
  ASSERT_EQ(algo.computePathParametrization(0.5, 0.25), ReturnCode::OK);
  const Vector& x = algo.getParameterizationData().parametrization;
  // The requested velocities appear squared: 0.5² = 0.25 and 0.25² = 0.0625. The velocity limit
  // allows x up to (2 / 1)² = 4.
  EXPECT_DOUBLE_EQ(x[0], 0.25);
  EXPECT_DOUBLE_EQ(x[100], 0.0625);
  EXPECT_LE(x.maxCoeff(), 4.0 + 1e-9);
}

TEST(ToppraAlgorithm, InfiniteAccelerationLimitsDoNotBind) {
  // Only the velocity limit binds: full speed right after the first grid interval.
  const value_type inf = std::numeric_limits<value_type>::infinity();
  // q' = 2 and a joint limit of 1 give ṡ <= 0.5. With no acceleration limit x may jump from 0 to
  // 0.25 within one interval of 0.01, so the total is 1.96 + 0.08 = 2.04 s.
  const testutil::Plan p =
      plan(straightPath(Shape::Linear, vec({0.0}), vec({2.0})), vec({1.0}), vec({inf}), 100);
  ASSERT_EQ(p.code, ReturnCode::OK);
  ASSERT_TRUE(p.traj->validate());
  // 0.98 of path at ṡ = 0.5, the first and last 0.01 at the mean ṡ = 0.25.
  EXPECT_NEAR(p.traj->pathInterval()[1], 0.98 / 0.5 + 2 * 0.01 / 0.25, 1e-9);
}

TEST(ToppraAlgorithm, StandingStillPathIsBoundedByTheCap) {
  // A zero-length move: nothing limits ṡ, the cap keeps every stage bounded.
  const Vector q = vec({0.3, -0.2});
  // Equal end points make q' and q'' zero everywhere, so the velocity limit gives no upper bound
  // on x and the acceleration rows have zero coefficients.
  const testutil::Plan p =
      plan(straightPath(Shape::Quintic, q, q), vec({1.0, 1.0}), vec({2.0, 2.0}), 50);
  ASSERT_EQ(p.code, ReturnCode::OK);
  EXPECT_TRUE(p.data.parametrization.allFinite());
  EXPECT_LE(p.data.parametrization.maxCoeff(), algorithm::TOPPRA::kDefaultXMax + 1e-9);
  // Either verdict of validate() is accepted here; duration and position are asked for only when
  // it is true.
  if (p.traj->validate()) {
    const value_type end = p.traj->pathInterval()[1];
    EXPECT_TRUE(std::isfinite(end));
    EXPECT_TRUE(p.traj->eval_single(0.5 * end, 0).isApprox(q));
  }
}

TEST(ToppraAlgorithm, StretchThatStandsStillKeepsTheLimits) {
  // A repeated waypoint: the path rests on [0, 1] (q' = q'' = 0), then a quintic move on
  // [1, 2]. Nothing limits ṡ on the first stretch but the cap.
  const Vector q0 = vec({0.2, -0.1}), d = vec({0.05, 0.03});
  // Coefficient rows run from the highest power down to the constant, with one column per joint,
  // so a single row is the constant q0.
  Matrix rest = Matrix::Zero(1, 2);
  rest.row(0) = q0.transpose();
  Matrix move = Matrix::Zero(6, 2);
  // This builds q0 + d·(6u⁵ - 15u⁴ + 10u³), whose factor is 6 - 15 + 10 = 1 at u = 1. The rows for
  // u² and u stay zero, so q' and q'' vanish at u = 0 and join the resting segment without a jump.
  move.row(0) = 6.0 * d.transpose();
  move.row(1) = -15.0 * d.transpose();
  move.row(2) = 10.0 * d.transpose();
  move.row(5) = q0.transpose();
  const auto path =
      std::make_shared<PiecewisePolyPath>(Matrices{rest, move}, std::vector<value_type>{0, 1, 2});
  const Vector v = vec({1.5, 1.5}), a = vec({3.0, 3.0});
  const testutil::Plan p = plan(path, v, a, 150);
  ASSERT_EQ(p.code, ReturnCode::OK);
  ASSERT_TRUE(p.data.parametrization.allFinite());
  // The reference covers the moving part alone. Joint 0 gives A = 3 / 0.05 = 60, and √60 ≈ 7.7
  // stays below V = 30, so the optimum is 2/√60 ≈ 0.258 s and the bound for the whole path about
  // 0.387 s.
  const value_type t_star = bangBangTime(d, v, a);
  ASSERT_TRUE(p.traj->validate());
  const testutil::LimitUse use = testutil::sampledLimitUse(*p.traj, v, a, 0.001);
  EXPECT_LE(use.velocity, 1 + 1e-6);
  EXPECT_LE(use.acceleration, 1.02);
  // Resting costs a little time on top of the move, not a multiple of it.
  EXPECT_LT(p.traj->pathInterval()[1], 1.5 * t_star);
  // The spline computes its own times from the same profile, so its duration over the resting
  // stretch needs a check of its own.
  const parametrizer::Spline spline(path, p.data.gridpoints, p.data.parametrization);
  EXPECT_LT(spline.pathInterval()[1], 1.5 * t_star);
}

TEST(ToppraAlgorithm, FixedCapLimitsThePathVelocity) {
  const auto path = straightPath(Shape::Linear, vec({0.0}), vec({0.01}));
  auto vc = std::make_shared<constraint::LinearJointVelocity>(vec({-1.0}), vec({1.0}));
  algorithm::TOPPRA algo({vc}, path);
  algo.setN(20);
  ASSERT_EQ(algo.computePathParametrization(0, 0), ReturnCode::OK);
  // The velocity limit alone gives ṡ <= 1 / 0.01 = 100, hence x <= 1e4. Reaching that value shows
  // that the cap in force before setXMax is no lower.
  EXPECT_NEAR(algo.getParameterizationData().parametrization.maxCoeff(), 1e4, 1e-6);
  // The cap applies to x, not to ṡ: 25 means ṡ <= 5. It is now below the velocity bound of 1e4 and
  // decides the next computation.
  algo.setXMax(25.0);
  ASSERT_EQ(algo.computePathParametrization(0, 0), ReturnCode::OK);
  EXPECT_NEAR(algo.getParameterizationData().parametrization.maxCoeff(), 25.0, 1e-9);
  EXPECT_THROW(algo.setXMax(-1.0), std::invalid_argument);
  EXPECT_THROW(algo.setXMax(std::nan("")), std::invalid_argument);
}

TEST(ToppraAlgorithm, MultiSegmentPathStaysWithinLimits) {
  // Five waypoints joined by a C1 Hermite spline through nonzero inner velocities.
  const Vectors q = {vec({0.0, 0.0, 0.0}), vec({0.5, -0.2, 0.3}), vec({1.0, 0.1, 0.4}),
                     vec({0.7, 0.6, -0.2}), vec({0.2, 0.9, 0.0})};
  Vectors qd(q.size(), Vector::Zero(3));
  // Central differences over unit spacing, at waypoint 1 for example 0.5·(1.0, 0.1, 0.4) = (0.5,
  // 0.05, 0.2). The first and last velocity stay zero.
  for (std::size_t i = 1; i + 1 < q.size(); ++i) qd[i] = 0.5 * (q[i + 1] - q[i - 1]);
  auto path = std::make_shared<PiecewisePolyPath>(
      PiecewisePolyPath::CubicHermiteSpline(q, qd, {0.0, 1.0, 2.0, 3.0, 4.0}));
  const Vector v = vec({1.0, 0.8, 1.2}), a = vec({2.0, 2.5, 3.0});
  const testutil::Plan p = plan(path, v, a, 300);
  ASSERT_EQ(p.code, ReturnCode::OK);
  ASSERT_TRUE(p.traj->validate());
  const value_type end = p.traj->pathInterval()[1];
  const testutil::LimitUse use = testutil::sampledLimitUse(*p.traj, v, a, 0.001);
  EXPECT_LE(use.velocity, 1 + 1e-6);
  // A C1 spline may jump in q'' at its inner waypoints, so acceleration gets 5 % of room instead
  // of the 2 % used for single-segment moves.
  EXPECT_LE(use.acceleration, 1.05);
  EXPECT_LT((p.traj->eval_single(end, 0) - q.back()).cwiseAbs().maxCoeff(), 1e-12);
  // The planner's fallback parametrisation of the same profile ends at the same place.
  const parametrizer::Spline spline(path, p.data.gridpoints, p.data.parametrization);
  EXPECT_LT((spline.eval_single(spline.pathInterval()[1], 0) - q.back()).cwiseAbs().maxCoeff(),
            1e-9);
}

TEST(ToppraAlgorithm, ConstructionChecksItsInput) {
  const auto path = straightPath(Shape::Linear, vec({0.0, 0.0}), vec({1.0, 1.0}));
  auto two = std::make_shared<constraint::LinearJointVelocity>(vec({-1.0, -1.0}), vec({1.0, 1.0}));
  auto three = std::make_shared<constraint::LinearJointAcceleration>(Vector::Constant(3, -1.0),
                                                                     Vector::Constant(3, 1.0));
  // Each throwing call breaks one rule: a path must be given, no constraint may be null, and each
  // constraint must have as many joints as the path. An empty constraint list is accepted.
  EXPECT_THROW(algorithm::TOPPRA({two}, nullptr), std::invalid_argument);
  EXPECT_THROW(algorithm::TOPPRA({two, nullptr}, path), std::invalid_argument);
  EXPECT_THROW(algorithm::TOPPRA({two, three}, path), std::invalid_argument);
  EXPECT_NO_THROW(algorithm::TOPPRA({}, path));
}

TEST(ToppraConstraint, LimitsAreCheckedAtConstruction) {
  const value_type nan = std::nan("");
  const value_type inf = std::numeric_limits<value_type>::infinity();
  struct Limits {
    const char* what;
    Vector lower, upper;
    bool valid;
  };
  // Both constraint classes follow the same rules: equal, non-zero sizes, no NaN, and lower not
  // above upper. NaN needs rows of its own because lower > upper is false when either side is NaN,
  // so an ordering test alone would let it pass.
  const std::vector<Limits> table = {
      {"symmetric", vec({-1.0, -2.0}), vec({1.0, 2.0}), true},
      {"equal bounds", vec({0.5}), vec({0.5}), true},
      {"infinite", vec({-inf}), vec({inf}), true},
      {"different sizes", vec({-1.0, -1.0}), vec({1.0}), false},
      {"empty", Vector(), Vector(), false},
      {"lower above upper", vec({-1.0, 1.5}), vec({1.0, 1.0}), false},
      {"NaN lower", vec({nan}), vec({1.0}), false},
      {"NaN upper", vec({-1.0}), vec({nan}), false},
  };
  for (const Limits& l : table) {
    SCOPED_TRACE(l.what);
    if (l.valid) {
      EXPECT_NO_THROW(constraint::LinearJointVelocity(l.lower, l.upper));
      EXPECT_NO_THROW(constraint::LinearJointAcceleration(l.lower, l.upper));
    } else {
      EXPECT_THROW(constraint::LinearJointVelocity(l.lower, l.upper), std::invalid_argument);
      EXPECT_THROW(constraint::LinearJointAcceleration(l.lower, l.upper), std::invalid_argument);
    }
  }
}

TEST(ToppraConstraint, VelocityBoundOnTheSquaredPathVelocity) {
  const constraint::LinearJointVelocity c(vec({-1.0, -2.0, -1.0}), vec({1.0, 4.0, 1.0}));
  EXPECT_EQ(c.discretizationType(), DiscretizationType::Collocation);
  EXPECT_TRUE(c.hasXBound());
  EXPECT_EQ(c.nbRows(), 0);
  // ṡ <= 1 / 0.5 (joint 0), 4 / 1 (joint 1 forwards); joint 2 stands still.
  Bound b = c.computeXBound(vec({0.5, 1.0, 0.0}), Vector::Zero(3));
  // Squared, joint 0 allows x <= 4 and joint 1 allows x <= 16; the smaller one wins.
  EXPECT_DOUBLE_EQ(b[0], 0.0);
  EXPECT_DOUBLE_EQ(b[1], 4.0);
  // Joint 1 backwards: limited by its lower limit 2 / 1 -> x <= 4 too; joint 0 by 1 / 0.25.
  b = c.computeXBound(vec({0.25, -1.0, 0.0}), Vector::Zero(3));
  EXPECT_DOUBLE_EQ(b[1], 4.0);
  // Nothing moves: no bound at all.
  b = c.computeXBound(Vector::Zero(3), Vector::Zero(3));
  EXPECT_EQ(b[1], std::numeric_limits<value_type>::infinity());
  // Limits that exclude standing still make a standing joint infeasible.
  const constraint::LinearJointVelocity moving(vec({0.5}), vec({1.0}));
  // With q' = 0 the joint velocity is 0, outside [0.5, 1]. The result is an inverted interval,
  // lower above upper, and not an exception.
  b = moving.computeXBound(Vector::Zero(1), Vector::Zero(1));
  EXPECT_GT(b[0], b[1]);
  // q' = 2 turns [0.5, 1] into ṡ in [0.25, 0.5], and the bounds are the squares of these.
  b = moving.computeXBound(vec({2.0}), Vector::Zero(1));
  EXPECT_DOUBLE_EQ(b[0], 0.0625);
  EXPECT_DOUBLE_EQ(b[1], 0.25);
}

TEST(ToppraConstraint, AccelerationRows) {
  constraint::LinearJointAcceleration c(vec({-1.0, -3.0}), vec({2.0, 3.0}));
  c.discretizationType(DiscretizationType::Interpolation);
  EXPECT_EQ(c.discretizationType(), DiscretizationType::Interpolation);
  EXPECT_FALSE(c.hasXBound());
  ASSERT_EQ(c.nbRows(), 2);
  // The caller sizes the outputs to nbRows() before the call.
  Vector a(2), b(2), lo(2), hi(2);
  // A row reads lo <= a·s̈ + b·x <= hi. Joint acceleration is q'·s̈ + q''·ṡ², so a takes q' and b
  // takes q''.
  c.computeRows(vec({0.5, -1.0}), vec({2.0, 0.25}), a, b, lo, hi);
  EXPECT_EQ(a, vec({0.5, -1.0}));
  EXPECT_EQ(b, vec({2.0, 0.25}));
  EXPECT_EQ(lo, vec({-1.0, -3.0}));
  EXPECT_EQ(hi, vec({2.0, 3.0}));
}

TEST(ToppraSolver, InterpolationAddsTheNextPointsRows) {
  // q(s) = s² for one joint: q' = 2s, q'' = 2.
  Matrix c(3, 1);
  c << 1.0, 0.0, 0.0;
  auto path = std::make_shared<PiecewisePolyPath>(Matrices{c}, std::vector<value_type>{0.0, 1.0});
  auto accel = std::make_shared<constraint::LinearJointAcceleration>(vec({-1.0}), vec({1.0}));
  accel->discretizationType(DiscretizationType::Interpolation);
  Vector grid(3);
  grid << 0.0, 0.5, 1.0;
  // A plain solver keeps the rows as built (Seidel normalises them).
  struct Plain : solver::Solver {
    using solver::Solver::rows_a_;
    using solver::Solver::rows_b_;
    bool solveStagewiseOptim(std::size_t, const Eigen::Vector2d&, const Bound&, const Bound&,
                             Eigen::Vector2d&) override {
      return false;
    }
  };
  Plain plain;
  plain.initialize({accel}, path, grid);
  // One joint gives two rows, one for the stage's own point and one for the next point. The
  // columns are the stages.
  ASSERT_EQ(plain.nbRows(), 2);
  // Stage 0: own row (q'(0), q''(0)) = (0, 2); next point's (q'(0.5) + 2·0.5·q''(0.5), 2) = (3, 2).
  EXPECT_DOUBLE_EQ(plain.rows_a_(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(plain.rows_b_(0, 0), 2.0);
  // With s̈ constant over the interval, x at the next point is x + 2Δ·s̈. Putting this into q'·s̈
  // + q''·x moves 2Δ·q'' into the coefficient of s̈: 1 + 2·0.5·2 = 3.
  EXPECT_DOUBLE_EQ(plain.rows_a_(1, 0), 3.0);
  EXPECT_DOUBLE_EQ(plain.rows_b_(1, 0), 2.0);
  // The last stage repeats its own row.
  EXPECT_DOUBLE_EQ(plain.rows_a_(1, 2), plain.rows_a_(0, 2));
  EXPECT_DOUBLE_EQ(plain.rows_b_(1, 2), plain.rows_b_(0, 2));
  // A path is required, and the grid needs at least two strictly increasing points.
  EXPECT_THROW(plain.initialize({accel}, nullptr, grid), std::invalid_argument);
  EXPECT_THROW(plain.initialize({accel}, path, vec({0.0})), std::invalid_argument);
  EXPECT_THROW(plain.initialize({accel}, path, vec({0.0, 0.5, 0.5})), std::invalid_argument);
}

}  // namespace
}  // namespace toppra
}  // namespace zuvo
