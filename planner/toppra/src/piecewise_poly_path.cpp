/*
 * Holds a vector-valued curve as polynomial segments between increasing breakpoints and evaluates
 * it or its derivatives. Each coefficient matrix has one column per joint and one row per power,
 * highest first, in the local variable u = s - start of the segment. The evaluation methods check
 * the order, pass the parameter through clampParameter and leave the segment search and the
 * arithmetic to evalInto. Two factories build cubic segments, from given velocities or by solving
 * for the second derivatives at the knots, and both finish in the validating constructor.
 */
#include "planner/toppra/include/piecewise_poly_path.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "planner/toppra/src/internal.h"

namespace zuvo {
namespace toppra {
namespace {

constexpr const char* kName = "PiecewisePolyPath";

[[noreturn]] void invalid(const std::string& what) {
  throw std::invalid_argument(std::string(kName) + ": " + what);
}

/// p! / (p - order)!, the factor of u^(p - order) in the order-th derivative of u^p.
value_type fallingFactorial(int p, int order) {
  // For p = 3 and order = 2 this is 3 · 2 = 6; for order 0 the loop does not run and the factor is
  // 1.
  value_type f = 1;
  for (int k = 0; k < order; ++k) f *= static_cast<value_type>(p - k);
  return f;
}

/// Checks the knots and values shared by both spline constructions.
void checkSplineInput(const Vectors& positions, const Vector& times) {
  if (positions.size() < 2) invalid("a spline needs at least two points");
  if (static_cast<Eigen::Index>(positions.size()) != times.size())
    invalid("positions and times differ in length");
  // front() relies on the size check above.
  const Eigen::Index dof = positions.front().size();
  if (dof < 1) invalid("empty position vector");
  for (const Vector& p : positions) {
    if (p.size() != dof) invalid("position vectors differ in size");
    if (!p.allFinite()) invalid("non-finite position");
  }
  if (!internal::strictlyIncreasing(times)) invalid("times must be finite and strictly increasing");
}

// The map is copied into the returned vector, so the result does not depend on the lifetime of v.
Vector toVector(const std::vector<value_type>& v) {
  return Eigen::Map<const Vector>(v.data(), static_cast<Eigen::Index>(v.size()));
}

std::vector<value_type> toStdVector(const Vector& v) {
  return std::vector<value_type>(v.data(), v.data() + v.size());
}

/// Boundary values of one end, expanded to dof entries.
Vector boundaryValues(const BoundaryCond& bc, Eigen::Index dof) {
  // Empty values mean zero, because a condition made from a name does not know the joint count.
  if (bc.values.size() == 0) return Vector::Zero(dof);
  if (bc.values.size() != dof) invalid("boundary values differ in size from the positions");
  return bc.values;
}

}  // namespace

BoundaryCond::BoundaryCond() = default;

// Sets only the order; CubicSpline later gets the values through boundaryValues.
BoundaryCond::BoundaryCond(const std::string& bc_type) {
  if (bc_type == "clamped") {
    order = 1;
  } else if (bc_type == "natural") {
    order = 2;
  } else {
    throw std::invalid_argument("BoundaryCond: unknown boundary condition \"" + bc_type + "\"");
  }
}

BoundaryCond::BoundaryCond(int order_in, const Vector& values_in)
    : order(order_in), values(values_in) {
  // CubicSpline treats an order other than 1 as a second derivative, so other orders have to be
  // stopped here.
  if (order != 1 && order != 2)
    throw std::invalid_argument("BoundaryCond: the derivative order must be 1 or 2");
  if (!values.allFinite()) throw std::invalid_argument("BoundaryCond: non-finite value");
}

BoundaryCond::BoundaryCond(int order_in, const std::vector<value_type>& values_in)
    : BoundaryCond(order_in, toVector(values_in)) {}

PiecewisePolyPath::PiecewisePolyPath(const Matrices& coefficients,
                                     const std::vector<value_type>& breakpoints)
    : coefficients_(coefficients), breakpoints_(breakpoints) {
  if (coefficients_.empty()) invalid("no segment");
  // Together with the check above this guarantees at least two breakpoints, on which segmentOf and
  // pathInterval rely.
  if (breakpoints_.size() != coefficients_.size() + 1)
    invalid("breakpoints must have one entry more than segments");
  if (!internal::strictlyIncreasing(toVector(breakpoints_)))
    invalid("breakpoints must be finite and strictly increasing");
  const Eigen::Index dof = coefficients_.front().cols();
  if (dof < 1) invalid("coefficient matrices need at least one column");
  // Row counts may differ between segments, since evalInto takes the degree from each matrix; only
  // the column count must agree.
  for (const Matrix& c : coefficients_) {
    if (c.rows() < 1) invalid("a coefficient matrix has no row");
    if (c.cols() != dof) invalid("coefficient matrices differ in column count");
    if (!c.allFinite()) invalid("non-finite coefficient");
  }
  dof_ = static_cast<int>(dof);
}

Bound PiecewisePolyPath::pathInterval() const {
  if (breakpoints_.empty()) throw std::logic_error("PiecewisePolyPath: empty path");
  return Bound(breakpoints_.front(), breakpoints_.back());
}

value_type PiecewisePolyPath::clampParameter(value_type s) const {
  if (breakpoints_.empty()) throw std::logic_error("PiecewisePolyPath: empty path");
  return internal::clampToInterval(s, breakpoints_.front(), breakpoints_.back(), kName);
}

std::size_t PiecewisePolyPath::segmentOf(value_type s) const {
  // The last breakpoint not greater than s starts the segment; s at the very end belongs
  // to the last segment.
  const auto it = std::upper_bound(breakpoints_.begin(), breakpoints_.end(), s);
  const std::size_t k = static_cast<std::size_t>(std::distance(breakpoints_.begin(), it));
  // The test for 0 keeps the unsigned k - 1 from wrapping around. With breakpoints 0, 1, 3, s = 1
  // gives k = 2 and segment 1, and s = 3 gives k = 3, which is cut back to segment 1.
  return std::min(k == 0 ? 0 : k - 1, coefficients_.size() - 1);
}

// Expects an order already checked, a parameter already clamped and an out of dof_ entries.
void PiecewisePolyPath::evalInto(value_type s, int order, Eigen::Ref<Vector> out) const {
  const std::size_t k = segmentOf(s);
  const Matrix& c = coefficients_[k];
  const value_type u = s - breakpoints_[k];
  const int degree = static_cast<int>(c.rows()) - 1;
  // Differentiating more often than the degree leaves zero, as with the second derivative of a
  // linear segment.
  if (order > degree) {
    out.setZero();
    return;
  }
  // Horner's scheme over the powers p = degree ... order of the differentiated polynomial;
  // each column (joint) of the column-major matrix is contiguous.
  value_type factors[16];
  // The factors are the same for all joints, so they are computed once when they fit the fixed
  // array. Higher degrees compute them inside the loop instead, with the same result.
  const bool small = degree < 16;
  if (small)
    for (int r = 0; r <= degree - order; ++r) factors[r] = fallingFactorial(degree - r, order);
  for (Eigen::Index j = 0; j < c.cols(); ++j) {
    const value_type* col = c.col(j).data();
    // For u³ + 2u² + 3u + 4 with order 1 and u = 2, the factors are 3, 2, 1 and acc runs 3, 3·2 +
    // 4 = 10, 10·2 + 3 = 23, which equals 3u² + 4u + 3.
    value_type acc = 0;
    for (int r = 0; r <= degree - order; ++r)
      acc = acc * u + (small ? factors[r] : fallingFactorial(degree - r, order)) * col[r];
    out[j] = acc;
  }
}

Vector PiecewisePolyPath::eval_single(value_type s, int order) const {
  internal::checkOrder(order, kName);
  const value_type sc = clampParameter(s);
  Vector out(dof_);
  evalInto(sc, order, out);
  return out;
}

Vectors PiecewisePolyPath::eval(const Vector& points, int order) const {
  // Checked before the loop, so a bad order is handled even when there are no points.
  internal::checkOrder(order, kName);
  Vectors out(static_cast<std::size_t>(points.size()), Vector(dof_));
  for (Eigen::Index i = 0; i < points.size(); ++i)
    evalInto(clampParameter(points[i]), order, out[static_cast<std::size_t>(i)]);
  return out;
}

void PiecewisePolyPath::evalMatrix(const Vector& points, int order, Matrix& out) const {
  internal::checkOrder(order, kName);
  // The shape must be right before the loop, because evalInto writes through a reference to a
  // column and cannot resize it.
  if (out.rows() != dof_ || out.cols() != points.size()) out.resize(dof_, points.size());
  for (Eigen::Index i = 0; i < points.size(); ++i)
    evalInto(clampParameter(points[i]), order, out.col(i));
}

PiecewisePolyPath PiecewisePolyPath::CubicHermiteSpline(const Vectors& positions,
                                                        const Vectors& velocities,
                                                        const std::vector<value_type>& times) {
  // Must come first: the loop below indexes times by position and divides by their differences.
  checkSplineInput(positions, toVector(times));
  if (velocities.size() != positions.size()) invalid("positions and velocities differ in length");
  const Eigen::Index dof = positions.front().size();
  for (const Vector& v : velocities) {
    if (v.size() != dof) invalid("velocity vectors differ in size from the positions");
    if (!v.allFinite()) invalid("non-finite velocity");
  }
  Matrices coefficients;
  coefficients.reserve(positions.size() - 1);
  // Each segment meets the position and velocity at both its ends, so neighbours join with equal
  // velocity, while the acceleration may jump. For positions 0 and 1, h = 1 and zero velocities,
  // the slope is 1 and the coefficients are -2, 3, 0, 0, which gives 1 at u = 1.
  for (std::size_t k = 0; k + 1 < positions.size(); ++k) {
    const value_type h = times[k + 1] - times[k];
    const Vector slope = (positions[k + 1] - positions[k]) / h;
    Matrix c(4, dof);
    c.row(0) = ((velocities[k] + velocities[k + 1] - 2.0 * slope) / (h * h)).transpose();
    c.row(1) = ((3.0 * slope - 2.0 * velocities[k] - velocities[k + 1]) / h).transpose();
    c.row(2) = velocities[k].transpose();
    c.row(3) = positions[k].transpose();
    coefficients.push_back(std::move(c));
  }
  return PiecewisePolyPath(coefficients, times);
}

PiecewisePolyPath PiecewisePolyPath::CubicSpline(const Vectors& positions, const Vector& times,
                                                 BoundaryCondFull bc_type) {
  checkSplineInput(positions, times);
  const Eigen::Index dof = positions.front().size();
  const Eigen::Index n = times.size() - 1;  // segments
  const Vector start_values = boundaryValues(bc_type[0], dof);
  const Vector end_values = boundaryValues(bc_type[1], dof);

  // Tridiagonal system for the second derivatives M at the knots, all joints at once:
  // sub[i]·M[i-1] + diag[i]·M[i] + sup[i]·M[i+1] = rhs.row(i).
  Vector h(n);
  for (Eigen::Index i = 0; i < n; ++i) h[i] = times[i + 1] - times[i];
  Matrix slope(n, dof);
  for (Eigen::Index i = 0; i < n; ++i)
    slope.row(i) =
        ((positions[static_cast<std::size_t>(i + 1)] - positions[static_cast<std::size_t>(i)]) /
         h[i])
            .transpose();
  // sub[0] and sup[n] lie outside the matrix and stay zero.
  Vector sub = Vector::Zero(n + 1), diag(n + 1), sup = Vector::Zero(n + 1);
  Matrix rhs(n + 1, dof);
  for (Eigen::Index i = 1; i < n; ++i) {
    // An interior row demands the same first derivative from the segments on both sides of knot i.
    // With only two points there is no such row and the end conditions alone fix the curve.
    sub[i] = h[i - 1];
    diag[i] = 2.0 * (h[i - 1] + h[i]);
    sup[i] = h[i];
    rhs.row(i) = 6.0 * (slope.row(i) - slope.row(i - 1));
  }
  // A given velocity v turns into h·(2·M[0] + M[1]) = 6·(slope - v), which is the expression for
  // c.row(2) below set equal to v.
  if (bc_type[0].order == 1) {
    diag[0] = 2.0 * h[0];
    sup[0] = h[0];
    rhs.row(0) = 6.0 * (slope.row(0) - start_values.transpose());
  } else {
    // The second derivative is given directly, so M[0] equals it and sup[0] stays zero.
    diag[0] = 1.0;
    rhs.row(0) = start_values.transpose();
  }
  if (bc_type[1].order == 1) {
    // Mirror image of the first row: the last segment's derivative at its far end must equal the
    // given velocity.
    sub[n] = h[n - 1];
    diag[n] = 2.0 * h[n - 1];
    rhs.row(n) = 6.0 * (end_values.transpose() - slope.row(n - 1));
  } else {
    sub[n] = 0.0;
    diag[n] = 1.0;
    rhs.row(n) = end_values.transpose();
  }
  // Thomas algorithm; the matrix is diagonally dominant, so no pivoting is needed.
  for (Eigen::Index i = 1; i <= n; ++i) {
    // Uses diag[i - 1] and rhs as already reduced in the previous step, so the rows must be
    // processed in ascending order.
    const value_type w = sub[i] / diag[i - 1];
    diag[i] -= w * sup[i - 1];
    rhs.row(i) -= w * rhs.row(i - 1);
  }
  Matrix m(n + 1, dof);
  // Back substitution starts at the last row, which now has a single unknown, and each earlier row
  // uses the one after it.
  m.row(n) = rhs.row(n) / diag[n];
  for (Eigen::Index i = n - 1; i >= 0; --i)
    m.row(i) = (rhs.row(i) - sup[i] * m.row(i + 1)) / diag[i];

  Matrices coefficients;
  coefficients.reserve(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    Matrix c(4, dof);
    // For positions 0 and 1 at times 0 and 1 with zero end velocities, the solve gives M = 6 and
    // -6. The coefficients are then -12/6 = -2, 3, 1 - (12 - 6)/6 = 0 and 0, the same cubic that
    // CubicHermiteSpline yields for these data.
    c.row(0) = (m.row(i + 1) - m.row(i)) / (6.0 * h[i]);
    c.row(1) = 0.5 * m.row(i);
    c.row(2) = slope.row(i) - h[i] * (2.0 * m.row(i) + m.row(i + 1)) / 6.0;
    c.row(3) = positions[static_cast<std::size_t>(i)].transpose();
    coefficients.push_back(std::move(c));
  }
  // The constructor also rejects non-finite coefficients, for instance after an overflow with very
  // short steps.
  return PiecewisePolyPath(coefficients, toStdVector(times));
}

}  // namespace toppra
}  // namespace zuvo
