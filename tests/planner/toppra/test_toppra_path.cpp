/*
 * Checks piecewise polynomial paths: evaluation and derivatives, the handling of parameters
 * outside the path, and the two spline builders. A path is a list of coefficient matrices, highest
 * power first and one column per joint, plus breakpoints; evaluation picks the segment and uses
 * the parameter measured from that segment's start. The spline tests build paths from waypoints
 * and check positions, end conditions and continuity through the same evaluation calls, using
 * expectContinuous at inner knots.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "planner/toppra/include/piecewise_poly_path.h"
#include "tests/planner/toppra/toppra_test_util.h"

namespace zuvo {
namespace toppra {
namespace {

using testutil::vec;

// Writes a coefficient matrix as nested lists, one inner list per power. The column count comes
// from the first inner list, so there must be at least one, and all of them need the same length.
Matrix rows(std::initializer_list<std::initializer_list<value_type>> r) {
  Matrix m(static_cast<Eigen::Index>(r.size()), static_cast<Eigen::Index>(r.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& row : r) {
    Eigen::Index j = 0;
    for (value_type x : row) m(i, j++) = x;
    ++i;
  }
  return m;
}

// Two segments of one joint: 2u² - u + 1 on [0, 1), then 3u + 5 on [1, 3] (u local).
PiecewisePolyPath twoSegments() {
  // The segments do not meet at s = 1: the first would end at 2 - 1 + 1 = 2, the second starts at
  // 5. This jump makes it visible which segment answers at the breakpoint.
  return PiecewisePolyPath({rows({{2}, {-1}, {1}}), rows({{3}, {5}})}, {0.0, 1.0, 3.0});
}

TEST(ToppraPath, EvaluatesEachSegmentInItsLocalParameter) {
  const PiecewisePolyPath p = twoSegments();
  EXPECT_EQ(p.dof(), 1);
  EXPECT_EQ(p.pathInterval(), Bound(0.0, 3.0));
  // The local parameter is s minus the segment's start. Here u = 0.5 gives 1.0; below, s = 2 gives
  // u = 1 and 8, and s = 3 gives u = 2 and 11.
  EXPECT_DOUBLE_EQ(p.eval_single(0.5)[0], 2 * 0.25 - 0.5 + 1);
  EXPECT_DOUBLE_EQ(p.eval_single(0.5, 1)[0], 4 * 0.5 - 1);
  EXPECT_DOUBLE_EQ(p.eval_single(0.5, 2)[0], 4.0);
  // An order above the segment's degree gives zero and is no error; only negative orders throw.
  EXPECT_DOUBLE_EQ(p.eval_single(0.5, 3)[0], 0.0);
  EXPECT_DOUBLE_EQ(p.eval_single(2.0)[0], 3 * 1.0 + 5);
  EXPECT_DOUBLE_EQ(p.eval_single(2.0, 1)[0], 3.0);
  EXPECT_DOUBLE_EQ(p.eval_single(2.0, 2)[0], 0.0);
  // At an inner breakpoint the segment that starts there is used; the end is the last one's.
  EXPECT_DOUBLE_EQ(p.eval_single(1.0)[0], 5.0);
  EXPECT_DOUBLE_EQ(p.eval_single(1.0, 1)[0], 3.0);
  EXPECT_DOUBLE_EQ(p.eval_single(3.0)[0], 11.0);
  EXPECT_DOUBLE_EQ(p.eval_single(0.0)[0], 1.0);
  EXPECT_THROW(p.eval_single(0.5, -1), std::invalid_argument);
}

TEST(ToppraPath, HighDegreeDerivatives) {
  // q(u) = u^5 for joint 0 and -2u^4 + 7 for joint 1.
  const PiecewisePolyPath p({rows({{1, 0}, {0, -2}, {0, 0}, {0, 0}, {0, 0}, {0, 7}})}, {0.0, 2.0});
  const value_type u = 1.5;
  // The index is the derivative order. Each step multiplies by the falling power, so u⁵ has the
  // third derivative 5·4·3·u² = 60u², and -2u⁴ ends at the constant -48 in order 4. Order 6
  // exceeds both degrees.
  const Vector expected[] = {vec({std::pow(u, 5), -2 * std::pow(u, 4) + 7}),
                             vec({5 * std::pow(u, 4), -8 * std::pow(u, 3)}),
                             vec({20 * std::pow(u, 3), -24 * u * u}),
                             vec({60 * u * u, -48 * u}),
                             vec({120 * u, -48}),
                             vec({120, 0}),
                             vec({0, 0})};
  for (int order = 0; order <= 6; ++order)
    EXPECT_LT((p.eval_single(u, order) - expected[order]).cwiseAbs().maxCoeff(), 1e-12)
        << "order " << order << ": " << p.eval_single(u, order).transpose();
}

TEST(ToppraPath, ClampsSlightlyOutsideAndThrowsFarOutside) {
  const PiecewisePolyPath p = twoSegments();
  // Rounding of 1e-10 past either end is clamped, while 0.001 already throws.
  EXPECT_EQ(p.eval_single(3.0 + 1e-10)[0], p.eval_single(3.0)[0]);
  EXPECT_EQ(p.eval_single(-1e-10)[0], p.eval_single(0.0)[0]);
  EXPECT_THROW(p.eval_single(3.001), std::out_of_range);
  EXPECT_THROW(p.eval_single(-0.5), std::out_of_range);
  // NaN needs its own check because it compares false with both ends, so a test for "below start
  // or above end" would not catch it.
  EXPECT_THROW(p.eval_single(std::nan("")), std::out_of_range);
  // One bad parameter is enough to make the whole batch throw.
  EXPECT_THROW(p.eval(vec({0.5, 4.0})), std::out_of_range);
  // A default-constructed path has no segment to evaluate. EXPECT_THROW also accepts derived
  // types, and out_of_range and invalid_argument both derive from logic_error.
  EXPECT_THROW(PiecewisePolyPath().eval_single(0.0), std::logic_error);
}

TEST(ToppraPath, BatchEvaluationMatchesSinglePoints) {
  const PiecewisePolyPath p = twoSegments();
  // The points include both ends and the inner breakpoint, so the batch calls must choose segments
  // exactly as eval_single does. Results are compared for equality, without tolerance.
  const Vector s = vec({0.0, 0.25, 1.0, 1.5, 3.0});
  for (int order = 0; order <= 2; ++order) {
    const Vectors batch = p.eval(s, order);
    Matrix m;
    p.evalMatrix(s, order, m);
    ASSERT_EQ(batch.size(), 5u);
    ASSERT_EQ(m.cols(), 5);
    for (Eigen::Index i = 0; i < s.size(); ++i) {
      EXPECT_EQ(batch[static_cast<std::size_t>(i)], p.eval_single(s[i], order));
      EXPECT_EQ(Vector(m.col(i)), p.eval_single(s[i], order));
    }
  }
}

TEST(ToppraPath, ConstructionChecksItsInput) {
  const value_type nan = std::nan("");
  const value_type inf = std::numeric_limits<value_type>::infinity();
  const Matrix ok = rows({{1, 2}, {0, 0}});
  struct Case {
    const char* what;
    Matrices coefficients;
    std::vector<value_type> breakpoints;
  };
  // The rules behind the table: at least one segment, exactly one breakpoint more than segments,
  // finite and strictly increasing breakpoints, finite coefficients, and the same non-zero number
  // of columns in each segment. The number of rows may differ between segments but not be zero.
  const std::vector<Case> bad = {
      {"no segment", {}, {0.0}},
      {"too few breakpoints", {ok, ok}, {0.0, 1.0}},
      {"too many breakpoints", {ok}, {0.0, 1.0, 2.0}},
      {"equal breakpoints", {ok, ok}, {0.0, 1.0, 1.0}},
      {"decreasing breakpoints", {ok, ok}, {0.0, 2.0, 1.0}},
      {"NaN breakpoint", {ok}, {0.0, nan}},
      {"infinite breakpoint", {ok}, {0.0, inf}},
      {"columns differ", {ok, rows({{1}, {0}})}, {0.0, 1.0, 2.0}},
      {"no row", {Matrix(0, 2)}, {0.0, 1.0}},
      {"no column", {Matrix(2, 0)}, {0.0, 1.0}},
      {"NaN coefficient", {rows({{1, nan}, {0, 0}})}, {0.0, 1.0}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(PiecewisePolyPath(c.coefficients, c.breakpoints), std::invalid_argument);
  }
  // Segments of different degree are fine.
  EXPECT_NO_THROW(PiecewisePolyPath({ok, rows({{1, 1}, {2, 2}, {3, 3}})}, {0.0, 1.0, 2.0}));
}

// Value and derivatives just left and right of an inner knot.
void expectContinuous(const PiecewisePolyPath& p, value_type knot, int max_order) {
  // The knot itself belongs to the segment on its right, so only the left side needs an offset.
  // Between the two points a smooth function changes by about h times its slope: a slope of 50
  // gives 5e-6, still below the tolerance of at least 1e-5, while a real jump exceeds it.
  const value_type h = 1e-7;
  for (int order = 0; order <= max_order; ++order) {
    const Vector left = p.eval_single(knot - h, order);
    const Vector right = p.eval_single(knot, order);
    EXPECT_LT((left - right).cwiseAbs().maxCoeff(), 1e-5 * (1 + right.cwiseAbs().maxCoeff()))
        << "order " << order << " at " << knot;
  }
}

TEST(ToppraPath, CubicHermiteMatchesPositionsAndVelocities) {
  const Vectors q = {vec({0.0, 1.0}), vec({1.0, -1.0}), vec({0.5, 2.0}), vec({2.0, 0.0})};
  const Vectors v = {vec({0.0, 0.0}), vec({1.5, -0.5}), vec({-2.0, 1.0}), vec({0.3, 0.0})};
  // The intervals are uneven, 0.5, 1.5 and 0.25 long, so a velocity not scaled to its interval's
  // length would show.
  const std::vector<value_type> t = {0.0, 0.5, 2.0, 2.25};
  const PiecewisePolyPath p = PiecewisePolyPath::CubicHermiteSpline(q, v, t);
  EXPECT_EQ(p.pathInterval(), Bound(0.0, 2.25));
  for (std::size_t k = 0; k < q.size(); ++k) {
    EXPECT_TRUE(p.eval_single(t[k], 0).isApprox(q[k], 1e-12)) << k;
    EXPECT_LT((p.eval_single(t[k], 1) - v[k]).cwiseAbs().maxCoeff(), 1e-12) << k;
  }
  // Position and velocity are given at each knot, so continuity is checked up to order 1; the
  // second derivative of a Hermite spline may jump.
  for (std::size_t k = 1; k + 1 < q.size(); ++k) expectContinuous(p, t[k], 1);
  // Four coefficient rows per segment: a cubic.
  for (const Matrix& c : p.coefficients()) EXPECT_EQ(c.rows(), 4);
}

TEST(ToppraPath, CubicSplineIsC2WithItsBoundaryConditions) {
  const Vectors q = {vec({0.0, 1.0}), vec({1.0, -1.0}), vec({0.5, 2.0}), vec({2.0, 0.0}),
                     vec({1.0, 1.0})};
  Vector t(5);
  t << 0.0, 1.0, 1.5, 3.0, 4.0;
  // start_order and end_order name the derivative that the condition fixes at each end, and the
  // two values say what it must be there. "clamped" stands for a zero first derivative, "natural"
  // for a zero second one.
  struct Case {
    const char* what;
    BoundaryCondFull bc;
    int start_order, end_order;
    Vector start_value, end_value;
  };
  const std::vector<Case> cases = {
      {"clamped",
       {BoundaryCond("clamped"), BoundaryCond("clamped")},
       1,
       1,
       Vector::Zero(2),
       Vector::Zero(2)},
      {"natural",
       {BoundaryCond("natural"), BoundaryCond("natural")},
       2,
       2,
       Vector::Zero(2),
       Vector::Zero(2)},
      {"given velocities",
       {BoundaryCond(1, vec({0.5, -1.0})), BoundaryCond(1, vec({2.0, 0.0}))},
       1,
       1,
       vec({0.5, -1.0}),
       vec({2.0, 0.0})},
      {"mixed",
       {BoundaryCond(2, std::vector<value_type>{1.0, -3.0}), BoundaryCond("clamped")},
       2,
       1,
       vec({1.0, -3.0}),
       Vector::Zero(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PiecewisePolyPath p = PiecewisePolyPath::CubicSpline(q, t, c.bc);
    for (std::size_t k = 0; k < q.size(); ++k)
      EXPECT_TRUE(p.eval_single(t[static_cast<Eigen::Index>(k)]).isApprox(q[k], 1e-12)) << k;
    // Unlike the Hermite spline, this one must also be continuous in its second derivative, hence
    // order 2.
    for (Eigen::Index k = 1; k + 1 < t.size(); ++k) expectContinuous(p, t[k], 2);
    EXPECT_LT((p.eval_single(t[0], c.start_order) - c.start_value).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((p.eval_single(t[4], c.end_order) - c.end_value).cwiseAbs().maxCoeff(), 1e-10);
  }
}

TEST(ToppraPath, TwoPointClampedSplineIsTheRestToRestCubic) {
  Vector t(2);
  t << 0.0, 1.0;
  const Vector q0 = vec({0.2, -1.0}), q1 = vec({1.2, 1.0});
  // Two points leave a single cubic, and zero velocity at both ends fixes it as q0 + (3s² -
  // 2s³)(q1 - q0); s = 0.5 gives the midpoint (0.7, 0). Both builders must therefore agree in each
  // order up to the constant third derivative.
  const PiecewisePolyPath spline = PiecewisePolyPath::CubicSpline(
      {q0, q1}, t, {BoundaryCond("clamped"), BoundaryCond("clamped")});
  const PiecewisePolyPath hermite = PiecewisePolyPath::CubicHermiteSpline(
      {q0, q1}, {Vector::Zero(2), Vector::Zero(2)}, {0.0, 1.0});
  for (value_type s : {0.0, 0.1, 0.5, 0.77, 1.0})
    for (int order = 0; order <= 3; ++order)
      EXPECT_LT(
          (spline.eval_single(s, order) - hermite.eval_single(s, order)).cwiseAbs().maxCoeff(),
          1e-12);
  // Natural with two points is the straight line.
  const PiecewisePolyPath line = PiecewisePolyPath::CubicSpline(
      {q0, q1}, t, {BoundaryCond("natural"), BoundaryCond("natural")});
  // With a zero second derivative at both ends the cubic loses its bend. At s = 0.25 the result is
  // (0.2, -1) + 0.25·(1, 2) = (0.45, -0.5).
  EXPECT_TRUE(line.eval_single(0.25).isApprox(q0 + 0.25 * (q1 - q0), 1e-14));
}

TEST(ToppraPath, SplineInputIsChecked) {
  const value_type nan = std::nan("");
  const Vectors q = {vec({0.0}), vec({1.0}), vec({2.0})};
  const Vectors v = {vec({0.0}), vec({1.0}), vec({0.0})};
  Vector t(3);
  t << 0.0, 1.0, 2.0;
  // These conditions are valid, so where they are passed below the exception must come from the
  // waypoints or the times.
  const BoundaryCondFull clamped = {BoundaryCond("clamped"), BoundaryCond("clamped")};
  // A spline needs at least two waypoints; the calls after it break the matching sizes, the
  // increasing times, the common joint count and the finite values in turn.
  EXPECT_THROW(PiecewisePolyPath::CubicHermiteSpline({vec({0.0})}, {vec({0.0})}, {0.0}),
               std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicHermiteSpline(q, v, {0.0, 1.0}), std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicHermiteSpline(q, {vec({0.0}), vec({1.0})}, {0.0, 1.0, 2.0}),
               std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicHermiteSpline(q, v, {0.0, 1.0, 1.0}), std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicHermiteSpline({vec({0.0}), vec({1.0, 2.0}), vec({2.0})}, v,
                                                     {0.0, 1.0, 2.0}),
               std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicHermiteSpline(q, {vec({0.0}), vec({nan}), vec({0.0})},
                                                     {0.0, 1.0, 2.0}),
               std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicSpline({vec({0.0}), vec({nan}), vec({1.0})}, t, clamped),
               std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicSpline(q, vec({0.0, 2.0, 1.0}), clamped),
               std::invalid_argument);
  EXPECT_THROW(PiecewisePolyPath::CubicSpline(q, vec({0.0, 1.0}), clamped), std::invalid_argument);
  // A boundary value must have one entry per joint. Only CubicSpline can check this, because the
  // condition does not know the number of joints when it is built.
  EXPECT_THROW(
      PiecewisePolyPath::CubicSpline(q, t, {BoundaryCond(1, vec({1.0, 2.0})), BoundaryCond()}),
      std::invalid_argument);
  // Here the condition's own constructor throws: for an unknown name, for an order other than 1 or
  // 2, and for a value that is not finite.
  EXPECT_THROW(BoundaryCond("periodic"), std::invalid_argument);
  EXPECT_THROW(BoundaryCond(3, vec({0.0})), std::invalid_argument);
  EXPECT_THROW(BoundaryCond(0, vec({0.0})), std::invalid_argument);
  EXPECT_THROW(BoundaryCond(1, vec({nan})), std::invalid_argument);
}

}  // namespace
}  // namespace toppra
}  // namespace zuvo
