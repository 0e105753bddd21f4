/*
 * Feeds small hand-made profiles of x = ṡ² over a grid of s to the two parametrizers and checks
 * the resulting joint motion in time. ConstAccel keeps s̈ constant within each grid interval,
 * while Spline interpolates the grid positions over time. They report bad input differently:
 * ConstAccel can be constructed from a suspect profile and then fails validate(), whereas Spline
 * throws from its constructor. The file-level constants are read-only, and line() builds a new
 * path for each call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "planner/toppra/include/parametrizer.h"
#include "tests/planner/toppra/toppra_test_util.h"

namespace zuvo {
namespace toppra {
namespace {

using testutil::Shape;
using testutil::straightPath;
using testutil::vec;

// q(s) = s·d on [0, 1]; with x = (0, 1, 0) on the grid (0, 0.5, 1) the path accelerates at
// s̈ = 1 for one second and brakes at s̈ = -1 for one second.
const Vector kD = vec({2.0, -1.0});
// q' = kD is constant and q'' = 0, so joint velocity is ṡ·kD and joint acceleration s̈·kD, which
// lets the tests state expectations in terms of s alone.
std::shared_ptr<PiecewisePolyPath> line() {
  return straightPath(Shape::Linear, Vector::Zero(2), kD);
}
const Vector kGrid = vec({0.0, 0.5, 1.0});
// These are squared velocities. Over the first interval s̈ = Δx / (2Δs) = 1 / (2·0.5) = 1, and Δt
// = 2Δs / (0 + 1) = 1.
const Vector kTriangle = vec({0.0, 1.0, 0.0});

TEST(ToppraConstAccel, FollowsTheConstantAccelerationProfile) {
  const parametrizer::ConstAccel p(line(), kGrid, kTriangle);
  ASSERT_TRUE(p.validate());
  EXPECT_EQ(p.dof(), 2);
  EXPECT_EQ(p.pathInterval(), Bound(0.0, 2.0));
  EXPECT_EQ(p.times(), vec({0.0, 1.0, 2.0}));
  struct Sample {
    value_type t, s, sd, sdd;
  };
  // While accelerating s = t²/2, so t = 0.5 gives 0.125; braking mirrors it, so t = 1.5 gives 1 -
  // 0.125 = 0.875. At the very end the acceleration is still that of the last interval, -1, and
  // not zero.
  for (const Sample& e : {Sample{0.0, 0.0, 0.0, 1.0}, Sample{0.5, 0.125, 0.5, 1.0},
                          Sample{1.5, 0.875, 0.5, -1.0}, Sample{2.0, 1.0, 0.0, -1.0}}) {
    SCOPED_TRACE(e.t);
    EXPECT_LT((p.eval_single(e.t, 0) - e.s * kD).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT((p.eval_single(e.t, 1) - e.sd * kD).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT((p.eval_single(e.t, 2) - e.sdd * kD).cwiseAbs().maxCoeff(), 1e-14);
  }
  const Vectors batch = p.eval(vec({0.5, 1.5}), 1);
  EXPECT_EQ(batch[1], p.eval_single(1.5, 1));
  Matrix m;
  // evalMatrix writes one column per time.
  p.evalMatrix(vec({0.5, 1.5}), 2, m);
  EXPECT_EQ(Vector(m.col(0)), p.eval_single(0.5, 2));
}

TEST(ToppraConstAccel, EvaluationOutsideTheInterval) {
  const parametrizer::ConstAccel p(line(), kGrid, kTriangle);
  // A time 1e-10 outside the interval is clamped to the nearer end, which absorbs rounding in a
  // caller's clock; 0.01 outside is an error. Derivative orders other than 0, 1 and 2 are refused.
  EXPECT_EQ(p.eval_single(-1e-10), p.eval_single(0.0));
  EXPECT_EQ(p.eval_single(2.0 + 1e-10), p.eval_single(2.0));
  EXPECT_THROW(p.eval_single(2.01), std::out_of_range);
  EXPECT_THROW(p.eval_single(-0.5), std::out_of_range);
  EXPECT_THROW(p.eval_single(1.0, 3), std::invalid_argument);
  EXPECT_THROW(p.eval_single(1.0, -1), std::invalid_argument);
}

TEST(ToppraConstAccel, RefusesSuspectProfiles) {
  const value_type nan = std::nan("");
  const value_type inf = std::numeric_limits<value_type>::infinity();
  struct Case {
    const char* what;
    Vector grid, x;
  };
  // Zero velocity is allowed at the ends but not in between, where even x = 1e-11 counts as a
  // stop.
  const std::vector<Case> bad = {
      {"no motion", kGrid, vec({0.0, 0.0, 0.0})},
      {"interior stop", vec({0.0, 0.25, 0.5, 0.75, 1.0}), vec({0.0, 1.0, 0.0, 1.0, 0.0})},
      {"interior crawl", vec({0.0, 0.25, 0.5, 0.75, 1.0}), vec({0.0, 1.0, 1e-11, 1.0, 0.0})},
      {"NaN", kGrid, vec({0.0, nan, 0.0})},
      {"infinite", kGrid, vec({0.0, inf, 0.0})},
      {"negative", kGrid, vec({0.0, -0.5, 0.0})},
      {"grid not increasing", vec({0.0, 0.5, 0.5}), kTriangle},
      {"NaN grid", vec({0.0, nan, 1.0}), kTriangle},
      {"single point", vec({0.0}), vec({1.0})},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    // Construction must succeed here. An invalid object then refuses its duration and its
    // positions with runtime_error, so callers should ask validate() first.
    const parametrizer::ConstAccel p(line(), c.grid, c.x);
    EXPECT_FALSE(p.validate());
    EXPECT_THROW(p.pathInterval(), std::runtime_error);
    EXPECT_THROW(p.eval_single(0.0), std::runtime_error);
  }
  // Rounding noise just below zero is zero, and the ends may stand still.
  EXPECT_TRUE(parametrizer::ConstAccel(line(), kGrid, vec({-1e-12, 1.0, -1e-12})).validate());
}

TEST(ToppraParametrizer, MalformedInputThrows) {
  // A null path, differing sizes and empty vectors throw from both kinds of constructor call
  // tested here or have no meaning as a profile; the Spline calls also cover NaN, negative x and a
  // decreasing grid.
  EXPECT_THROW(parametrizer::ConstAccel(nullptr, kGrid, kTriangle), std::invalid_argument);
  EXPECT_THROW(parametrizer::ConstAccel(line(), kGrid, vec({0.0, 1.0})), std::invalid_argument);
  EXPECT_THROW(parametrizer::ConstAccel(line(), Vector(), Vector()), std::invalid_argument);
  EXPECT_THROW(parametrizer::Spline(nullptr, kGrid, kTriangle), std::invalid_argument);
  EXPECT_THROW(parametrizer::Spline(line(), kGrid, vec({0.0, 1.0})), std::invalid_argument);
  EXPECT_THROW(parametrizer::Spline(line(), kGrid, vec({0.0, std::nan(""), 0.0})),
               std::invalid_argument);
  EXPECT_THROW(parametrizer::Spline(line(), kGrid, vec({0.0, -1.0, 0.0})), std::invalid_argument);
  EXPECT_THROW(parametrizer::Spline(line(), vec({0.0, 1.0, 0.5}), kTriangle),
               std::invalid_argument);
}

TEST(ToppraSpline, InterpolatesTheGridInTime) {
  const parametrizer::Spline p(line(), kGrid, kTriangle);
  EXPECT_TRUE(p.validate());
  // Δt = Δs / mean(ṡ): 0.5 / 0.5 on both intervals.
  EXPECT_EQ(p.pathInterval(), Bound(0.0, 2.0));
  // Compared by absolute size, since isApprox against a zero vector would demand exact zeros.
  EXPECT_LT(p.eval_single(0.0).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_TRUE(p.eval_single(1.0).isApprox(0.5 * kD, 1e-14));
  EXPECT_TRUE(p.eval_single(2.0).isApprox(kD, 1e-14));
  // Clamped to the end velocities q'(s)·ṡ = 0.
  EXPECT_LT(p.eval_single(0.0, 1).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT(p.eval_single(2.0, 1).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_EQ(p.eval(vec({0.5}), 0)[0], p.eval_single(0.5));
  EXPECT_THROW(p.eval_single(2.5), std::out_of_range);
}

TEST(ToppraSpline, NonZeroEndVelocitiesAreKept) {
  const parametrizer::Spline p(line(), kGrid, vec({1.0, 1.0, 4.0}));
  const Bound interval = p.pathInterval();
  // ṡ is (1, 1, 2), the roots of x. The intervals take 0.5 / 1 = 0.5 and 0.5 / 1.5 ≈ 0.333 s, and
  // the end velocities must be 1·kD and 2·kD.
  EXPECT_NEAR(interval[1], 0.5 + 0.5 / 1.5, 1e-14);
  EXPECT_TRUE(p.eval_single(interval[0], 1).isApprox(1.0 * kD, 1e-12));
  EXPECT_TRUE(p.eval_single(interval[1], 1).isApprox(2.0 * kD, 1e-12));
}

TEST(ToppraSpline, RefusesProfilesWithoutAFiniteDuration) {
  // Zero mean velocity over an interval would need infinite time. A start at rest alone is fine,
  // because the mean with a moving neighbour is positive.
  EXPECT_THROW(parametrizer::Spline(line(), kGrid, vec({0.0, 0.0, 0.0})), std::runtime_error);
  // The first interval never moves: its mean ṡ is zero.
  EXPECT_THROW(parametrizer::Spline(line(), kGrid, vec({0.0, 0.0, 1.0})), std::runtime_error);
  EXPECT_THROW(parametrizer::Spline(line(), vec({0.0}), vec({1.0})), std::invalid_argument);
}

TEST(ToppraSpline, SkipsNumericallyZeroSteps) {
  // The middle grid point lies 1e-15 of path after the first at ṡ = 1: no step of its own.
  const Vector grid = vec({0.0, 1e-15, 1.0});
  // A knot of its own would put two spline knots 1e-15 s apart. Leaving it out must not change the
  // motion: at constant ṡ = 1 the position at t = 0.5 is still half of kD.
  const parametrizer::Spline p(line(), grid, vec({1.0, 1.0, 1.0}));
  const Bound interval = p.pathInterval();
  EXPECT_NEAR(interval[1], 1.0, 1e-12);
  EXPECT_TRUE(p.eval_single(interval[1]).isApprox(kD, 1e-12));
  EXPECT_TRUE(p.eval_single(0.5).isApprox(0.5 * kD, 1e-9));
}

TEST(ToppraSpline, FallbackOfAPlannedProfileStartsAndEndsAtRest) {
  const Vector q0 = vec({0.0, 0.5, -0.3}), q1 = vec({1.0, -0.2, 0.4});
  const testutil::Plan plan =
      testutil::plan(straightPath(Shape::Quintic, q0, q1), Vector::Constant(3, 1.5),
                     Vector::Constant(3, 3.0), 150);
  ASSERT_EQ(plan.code, ReturnCode::OK);
  const auto path = straightPath(Shape::Quintic, q0, q1);
  const parametrizer::Spline p(path, plan.data.gridpoints, plan.data.parametrization);
  const Bound interval = p.pathInterval();
  // Both parametrizations spend Δs divided by the mean of the two end velocities on an interval,
  // so equal profiles give equal durations up to rounding.
  EXPECT_NEAR(interval[1], plan.traj->pathInterval()[1], 1e-9);
  EXPECT_TRUE(p.eval_single(interval[0]).isApprox(q0, 1e-14));
  EXPECT_LT((p.eval_single(interval[1]) - q1).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT(p.eval_single(interval[0], 1).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT(p.eval_single(interval[1], 1).cwiseAbs().maxCoeff(), 1e-14);
  // A copy is independent of the original (the planner holds it by value).
  const parametrizer::Spline copy = p;
  EXPECT_EQ(copy.eval_single(0.3), p.eval_single(0.3));
}

}  // namespace
}  // namespace toppra
}  // namespace zuvo
