#include <algorithm>
#include <cmath>
#include <limits>

#include "planner/toppra/include/solver.h"

namespace zuvo {
namespace toppra {
namespace solver {
namespace {

constexpr value_type kInf = std::numeric_limits<value_type>::infinity();
/// Accepted violation of a normalised row, relative to 1 + |bound|.
constexpr value_type kTolerance = 1e-10;
/// Rows whose coefficients are both below this are read as lower <= 0 <= upper.
constexpr value_type kZeroRow = 1e-10;
/// A normalised row whose normal is this close to orthogonal to a line is parallel to it.
constexpr value_type kParallel = 1e-10;
/// Bound of u where nothing else bounds it (the last stage has no successor).
constexpr value_type kUBound = 1e8;

value_type tolerance(value_type bound) { return kTolerance * (1.0 + std::abs(bound)); }

/// Two-sided rows lower[j] <= a[j]·y0 + b[j]·y1 <= upper[j] with unit normals (a[j], b[j]),
/// preceded by one optional extra row held by value (the successor's bound of a stage).
/// lower may be null for one-sided rows.
struct RowSet {
  bool has_extra = false;
  value_type extra[4] = {0, 0, -kInf, kInf};
  const value_type* a = nullptr;
  const value_type* b = nullptr;
  const value_type* lower = nullptr;
  const value_type* upper = nullptr;
  Eigen::Index n = 0;

  Eigen::Index size() const { return n + (has_extra ? 1 : 0); }
  // Row k of the set: the extra row first.
  value_type ra(Eigen::Index k) const { return has_extra ? (k == 0 ? extra[0] : a[k - 1]) : a[k]; }
  value_type rb(Eigen::Index k) const { return has_extra ? (k == 0 ? extra[1] : b[k - 1]) : b[k]; }
  value_type rlo(Eigen::Index k) const {
    if (has_extra) {
      if (k == 0) return extra[2];
      --k;
    }
    return lower ? lower[k] : -kInf;
  }
  value_type rhi(Eigen::Index k) const {
    return has_extra ? (k == 0 ? extra[3] : upper[k - 1]) : upper[k];
  }
};

/// Scales row j of the arrays to a unit normal. A row with both coefficients numerically
/// zero becomes (0, 0, -inf, inf) when it holds (lower <= 0 <= upper); false when it cannot.
bool normalizeRow(value_type& a, value_type& b, value_type* lower, value_type& upper) {
  const value_type norm = std::sqrt(a * a + b * b);
  if (norm < kZeroRow) {
    if (upper < -tolerance(upper) || (lower && *lower > tolerance(*lower))) return false;
    a = b = 0;
    upper = kInf;
    if (lower) *lower = -kInf;
    return true;
  }
  const value_type inv = 1.0 / norm;
  a *= inv;
  b *= inv;
  upper *= inv;
  if (lower) *lower *= inv;
  return true;
}

/// Seidel's incremental method: maximise c·y over the box and the rows, taken in order.
Lp2dResult seidelCore(const Eigen::Vector2d& c, const RowSet& rows, const Eigen::Vector2d& low,
                      const Eigen::Vector2d& high) {
  Lp2dResult result;
  // Optimum of the box alone.
  Eigen::Vector2d y(c[0] > 0 ? high[0] : low[0], c[1] > 0 ? high[1] : low[1]);
  const Eigen::Index n = rows.size();
  for (Eigen::Index j = 0; j < n; ++j) {
    const value_type a0 = rows.ra(j);
    const value_type a1 = rows.rb(j);
    const value_type value = a0 * y[0] + a1 * y[1];
    const value_type hi = rows.rhi(j);
    const value_type lo = rows.rlo(j);
    value_type gamma;
    if (value > hi + tolerance(hi)) {
      gamma = hi;
    } else if (value < lo - tolerance(lo)) {
      gamma = lo;
    } else {
      continue;
    }
    // The optimum moves onto the line a·y = gamma: y = p0 + t·d.
    const Eigen::Vector2d p0(gamma * a0, gamma * a1);
    const Eigen::Vector2d d(-a1, a0);
    value_type t_lo = -kInf;
    value_type t_hi = kInf;
    for (int k = 0; k < 2; ++k) {
      if (std::abs(d[k]) < kParallel) {
        const value_type tol = tolerance(std::max(std::abs(low[k]), std::abs(high[k])));
        if (p0[k] < low[k] - tol || p0[k] > high[k] + tol) return result;
        continue;
      }
      const value_type t1 = (low[k] - p0[k]) / d[k];
      const value_type t2 = (high[k] - p0[k]) / d[k];
      t_lo = std::max(t_lo, std::min(t1, t2));
      t_hi = std::min(t_hi, std::max(t1, t2));
    }
    for (Eigen::Index k = 0; k < j; ++k) {
      const value_type ka = rows.ra(k);
      const value_type kb = rows.rb(k);
      const value_type denom = ka * d[0] + kb * d[1];
      const value_type at_p0 = ka * p0[0] + kb * p0[1];
      const value_type k_hi = rows.rhi(k);
      const value_type k_lo = rows.rlo(k);
      if (std::abs(denom) < kParallel) {
        if (at_p0 > k_hi + tolerance(k_hi) || at_p0 < k_lo - tolerance(k_lo)) return result;
        continue;
      }
      // k_lo <= at_p0 + denom·t <= k_hi
      const value_type t1 = (k_hi - at_p0) / denom;
      const value_type t2 = (k_lo - at_p0) / denom;
      if (denom > 0) {
        t_hi = std::min(t_hi, t1);
        t_lo = std::max(t_lo, t2);
      } else {
        t_lo = std::max(t_lo, t1);
        t_hi = std::min(t_hi, t2);
      }
    }
    value_type t;
    if (t_lo > t_hi) {
      if (t_lo - t_hi > 10 * tolerance(std::max(std::abs(t_lo), std::abs(t_hi)))) return result;
      t = 0.5 * (t_lo + t_hi);
    } else {
      const value_type slope = c.dot(d);
      if (slope > 0) {
        t = t_hi;
      } else if (slope < 0) {
        t = t_lo;
      } else {
        // Every point of the segment is optimal: keep the one nearest the old optimum.
        t = std::min(std::max(d.dot(y - p0), t_lo), t_hi);
      }
    }
    y = p0 + t * d;
  }
  result.feasible = true;
  result.point = y;
  result.value = c.dot(y);
  return result;
}

/// The problem with x fixed: an intersection of intervals of u.
Lp2dResult solveFixedX(value_type c_u, value_type x, const RowSet& rows, value_type u_lo,
                       value_type u_hi) {
  Lp2dResult result;
  const Eigen::Index n = rows.size();
  for (Eigen::Index j = 0; j < n; ++j) {
    const value_type alpha = rows.ra(j);
    const value_type bx = rows.rb(j) * x;
    const value_type hi = rows.rhi(j);
    const value_type lo = rows.rlo(j);
    if (std::abs(alpha) < kParallel) {
      if (bx > hi + tolerance(hi) || bx < lo - tolerance(lo)) return result;
      continue;
    }
    const value_type t1 = (hi - bx) / alpha;
    const value_type t2 = (lo - bx) / alpha;
    if (alpha > 0) {
      u_hi = std::min(u_hi, t1);
      u_lo = std::max(u_lo, t2);
    } else {
      u_lo = std::max(u_lo, t1);
      u_hi = std::min(u_hi, t2);
    }
  }
  value_type u;
  if (u_lo > u_hi) {
    if (u_lo - u_hi > 10 * tolerance(std::max(std::abs(u_lo), std::abs(u_hi)))) return result;
    u = 0.5 * (u_lo + u_hi);
  } else {
    u = c_u > 0 ? u_hi : u_lo;
  }
  result.feasible = true;
  result.point << u, x;
  result.value = c_u * u;
  return result;
}

}  // namespace

Lp2dResult solveLp2d(const Eigen::Vector2d& c,
                     Eigen::Ref<Eigen::Matrix<value_type, Eigen::Dynamic, 3>> rows,
                     Eigen::Index nb_rows, const Eigen::Vector2d& low,
                     const Eigen::Vector2d& high) {
  for (Eigen::Index j = 0; j < nb_rows; ++j)
    if (!normalizeRow(rows(j, 0), rows(j, 1), nullptr, rows(j, 2))) return Lp2dResult{};
  RowSet set;
  set.a = rows.col(0).data();
  set.b = rows.col(1).data();
  set.upper = rows.col(2).data();
  set.n = nb_rows;
  return seidelCore(c, set, low, high);
}

void Seidel::onInitialized() {
  // Normalise every stage row once; a stage with a row that cannot hold admits nothing.
  const Eigen::Index n_stages = nbStages();
  infeasible_.assign(static_cast<std::size_t>(n_stages), false);
  for (Eigen::Index i = 0; i < n_stages; ++i) {
    for (Eigen::Index r = 0; r < nbRows(); ++r) {
      value_type& upper = rows_upper_(r, i);
      value_type& lower = rows_lower_(r, i);
      if (upper == -kInf || lower == kInf ||
          !normalizeRow(rows_a_(r, i), rows_b_(r, i), &lower, upper))
        infeasible_[static_cast<std::size_t>(i)] = true;
    }
  }
}

bool Seidel::solveStagewiseOptim(std::size_t i, const Eigen::Vector2d& g, const Bound& x,
                                 const Bound& xNext, Eigen::Vector2d& solution) {
  const Eigen::Index stage = static_cast<Eigen::Index>(i);
  if (stage >= nbStages() || infeasible_[i]) return false;
  value_type x_lo = std::max(x[0], x_bounds_(stage, 0));
  value_type x_hi = std::min(x[1], x_bounds_(stage, 1));
  if (x_lo > x_hi) {
    if (x_lo - x_hi > tolerance(x_hi)) return false;
    x_lo = x_hi = 0.5 * (x_lo + x_hi);
  }
  if (!std::isfinite(x_lo) || !std::isfinite(x_hi)) return false;

  RowSet rows;
  rows.a = rows_a_.col(stage).data();
  rows.b = rows_b_.col(stage).data();
  rows.lower = rows_lower_.col(stage).data();
  rows.upper = rows_upper_.col(stage).data();
  rows.n = nbRows();
  value_type u_lo = -kUBound;
  value_type u_hi = kUBound;
  if (stage + 1 < nbStages()) {
    // x + 2Δ·u within xNext, checked first; the x box turns it into a box on u as well.
    const value_type two_delta = 2.0 * (gridpoints_[stage + 1] - gridpoints_[stage]);
    const value_type inv = 1.0 / std::sqrt(two_delta * two_delta + 1.0);
    rows.has_extra = true;
    rows.extra[0] = two_delta * inv;
    rows.extra[1] = inv;
    rows.extra[2] = xNext[0] * inv;
    rows.extra[3] = xNext[1] * inv;
    if (std::isfinite(xNext[1])) u_hi = std::min(u_hi, (xNext[1] - x_lo) / two_delta);
    if (std::isfinite(xNext[0])) u_lo = std::max(u_lo, (xNext[0] - x_hi) / two_delta);
    if (u_lo > u_hi) {
      if (u_lo - u_hi > tolerance(u_hi)) return false;
      u_lo = u_hi = 0.5 * (u_lo + u_hi);
    }
  }
  const Lp2dResult r =
      x_lo == x_hi ? solveFixedX(-g[0], x_lo, rows, u_lo, u_hi)
                   : seidelCore(-g, rows, Eigen::Vector2d(u_lo, x_lo), Eigen::Vector2d(u_hi, x_hi));
  if (!r.feasible) return false;
  solution = r.point;
  return true;
}

}  // namespace solver
}  // namespace toppra
}  // namespace zuvo
