#include "planner/toppra/include/solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "planner/toppra/include/constraint.h"
#include "planner/toppra/include/geometric_path.h"
#include "planner/toppra/src/internal.h"

namespace zuvo {
namespace toppra {
namespace solver {
namespace {

constexpr value_type kInf = std::numeric_limits<value_type>::infinity();

/// Resizes only when the shape differs, so a repeated set-up of the same size does not
/// allocate.
void ensureSize(Matrix& m, Eigen::Index rows, Eigen::Index cols) {
  if (m.rows() != rows || m.cols() != cols) m.resize(rows, cols);
}

bool interpolated(const LinearConstraint& c) {
  return c.discretizationType() == DiscretizationType::Interpolation;
}

/// Lowers the upper x bounds of a collocated constraint so that they also hold between grid
/// points. Along a stage x grows linearly in s, while a bound such as (v / q'(s))² is convex
/// in s, so the chord between two grid points lies above the bound by up to Δ²·f''/8. Each
/// point's bound is lowered by that amount, estimated from second differences of the
/// neighbouring points, but never below the least bound of its neighbours (which is safe
/// for a bound that is monotone between them) by more than a thousandth.
void tightenBetweenGridPoints(Matrix& bounds, Vector& tightened) {
  const Eigen::Index n = bounds.rows();
  if (n < 3) return;
  if (tightened.size() != n) tightened.resize(n);
  const auto f = bounds.col(1);
  auto curvature = [&](Eigen::Index i) -> value_type {  // second difference at i, or 0
    if (i < 1 || i > n - 2) return 0.0;
    const value_type d = f[i - 1] - 2.0 * f[i] + f[i + 1];
    return std::isfinite(d) ? std::max(d, 0.0) : 0.0;
  };
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!std::isfinite(f[i])) {
      tightened[i] = f[i];
      continue;
    }
    const value_type margin = std::max({curvature(i - 1), curvature(i), curvature(i + 1)}) / 8.0;
    value_type floor = f[i];
    if (i > 0) floor = std::min(floor, f[i - 1]);
    if (i + 1 < n) floor = std::min(floor, f[i + 1]);
    // Near a minimum of the bound the least neighbour is the point itself: allow a lowering
    // of up to 1e-3 of the bound there.
    tightened[i] = f[i] - std::min(margin, std::max(f[i] - floor, 1e-3 * f[i]));
  }
  bounds.col(1) = tightened;
}

}  // namespace

void Solver::initialize(const LinearConstraintPtrs& constraints, const GeometricPathPtr& path,
                        const Vector& gridpoints) {
  if (!path) throw std::invalid_argument("Solver: null path");
  if (gridpoints.size() < 2) throw std::invalid_argument("Solver: a grid needs two points");
  if (!internal::strictlyIncreasing(gridpoints))
    throw std::invalid_argument("Solver: grid points must be finite and strictly increasing");
  Eigen::Index nb_rows = 0;
  for (const LinearConstraintPtr& c : constraints) {
    if (!c) throw std::invalid_argument("Solver: null constraint");
    if (c->dof() != path->dof())
      throw std::invalid_argument("Solver: constraint and path differ in joint count");
    const Eigen::Index own = c->nbRows();
    nb_rows += interpolated(*c) ? 2 * own + (c->hasXBound() ? 1 : 0) : own;
  }

  const Eigen::Index n_points = gridpoints.size();
  const Eigen::Index last = n_points - 1;
  gridpoints_ = gridpoints;
  Matrix& qs = qs_;
  Matrix& qss = qss_;
  path->evalMatrix(gridpoints, 1, qs);
  path->evalMatrix(gridpoints, 2, qss);

  ensureSize(rows_a_, nb_rows, n_points);
  ensureSize(rows_b_, nb_rows, n_points);
  ensureSize(rows_lower_, nb_rows, n_points);
  ensureSize(rows_upper_, nb_rows, n_points);
  ensureSize(x_bounds_, n_points, 2);
  x_bounds_.col(0).setConstant(-kInf);
  x_bounds_.col(1).setConstant(kInf);

  Matrix& own_bounds = own_bounds_;
  ensureSize(own_bounds, n_points, 2);
  Eigen::Index offset = 0;
  for (const LinearConstraintPtr& c : constraints) {
    const Eigen::Index own = c->nbRows();
    if (own > 0) {
      for (Eigen::Index i = 0; i < n_points; ++i) {
        c->computeRows(qs.col(i), qss.col(i), rows_a_.col(i).segment(offset, own),
                       rows_b_.col(i).segment(offset, own), rows_lower_.col(i).segment(offset, own),
                       rows_upper_.col(i).segment(offset, own));
      }
    }
    if (c->hasXBound()) {
      for (Eigen::Index i = 0; i < n_points; ++i)
        own_bounds.row(i) = c->computeXBound(qs.col(i), qss.col(i));
      if (!interpolated(*c)) tightenBetweenGridPoints(own_bounds, tightened_);
      for (Eigen::Index i = 0; i < n_points; ++i) {
        x_bounds_(i, 0) = std::max(x_bounds_(i, 0), own_bounds(i, 0));
        x_bounds_(i, 1) = std::min(x_bounds_(i, 1), own_bounds(i, 1));
      }
    }
    if (!interpolated(*c)) {
      offset += own;
      continue;
    }
    // The next grid point's rows in this stage's variables: x_next = x + 2Δ·u, so
    // a'·u + b'·x with a' = a_next + 2Δ·b_next and b' = b_next. The last point repeats its own.
    const Eigen::Index next = offset + own;
    for (Eigen::Index i = 0; i < n_points; ++i) {
      const Eigen::Index j = std::min(i + 1, last);
      const value_type two_delta = i < last ? 2.0 * (gridpoints[i + 1] - gridpoints[i]) : 0.0;
      rows_a_.col(i).segment(next, own) =
          rows_a_.col(j).segment(offset, own) + two_delta * rows_b_.col(j).segment(offset, own);
      rows_b_.col(i).segment(next, own) = rows_b_.col(j).segment(offset, own);
      rows_lower_.col(i).segment(next, own) = rows_lower_.col(j).segment(offset, own);
      rows_upper_.col(i).segment(next, own) = rows_upper_.col(j).segment(offset, own);
    }
    offset = next + own;
    if (c->hasXBound()) {
      for (Eigen::Index i = 0; i < n_points; ++i) {
        const Eigen::Index j = std::min(i + 1, last);
        rows_a_(offset, i) = i < last ? 2.0 * (gridpoints[i + 1] - gridpoints[i]) : 0.0;
        rows_b_(offset, i) = 1.0;
        rows_lower_(offset, i) = own_bounds(j, 0);
        rows_upper_(offset, i) = own_bounds(j, 1);
      }
      ++offset;
    }
  }
  onInitialized();
}

}  // namespace solver
}  // namespace toppra
}  // namespace zuvo
