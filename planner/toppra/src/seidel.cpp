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

/// One two-sided row lower <= a·y0 + b·y1 <= upper with a unit normal (a, b).
struct Row {
  value_type a, b, lower, upper;
};

/// Rows held as separate arrays; without lower bounds the rows are one-sided (a·y <= upper).
template <bool kHasLower>
struct RowArrays {
  const value_type* a;
  const value_type* b;
  const value_type* lower;
  const value_type* upper;
  Row operator[](Eigen::Index k) const {
    return {a[k], b[k], kHasLower ? lower[k] : -kInf, upper[k]};
  }
};

/// Scales row j of the arrays to a unit normal. A row with both coefficients numerically
/// zero becomes (0, 0, -inf, inf) when it holds (lower <= 0 <= upper); false when it cannot.
/// A row that no point satisfies (upper = -inf, lower = +inf), and one with a coefficient that
/// is not finite or a bound that is not a number, gives false as well: the arithmetic below
/// would turn them into NaN, which every comparison lets pass.
bool normalizeRow(value_type& a, value_type& b, value_type* lower, value_type& upper) {
  if (!std::isfinite(a) || !std::isfinite(b) || std::isnan(upper) || upper == -kInf ||
      (lower && (std::isnan(*lower) || *lower == kInf)))
    return false;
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

/// Narrows [t_lo, t_hi] to the points p0 + t·d of a line that satisfy row r; false when none
/// does (the row is parallel to the line and excludes it).
inline bool clipLine(const Row& r, const Eigen::Vector2d& p0, const Eigen::Vector2d& d,
                     value_type& t_lo, value_type& t_hi) {
  const value_type denom = r.a * d[0] + r.b * d[1];
  const value_type at_p0 = r.a * p0[0] + r.b * p0[1];
  if (std::abs(denom) < kParallel)
    return !(at_p0 > r.upper + tolerance(r.upper) || at_p0 < r.lower - tolerance(r.lower));
  // lower <= at_p0 + denom·t <= upper
  const value_type t1 = (r.upper - at_p0) / denom;
  const value_type t2 = (r.lower - at_p0) / denom;
  if (denom > 0) {
    t_hi = std::min(t_hi, t1);
    t_lo = std::max(t_lo, t2);
  } else {
    t_lo = std::max(t_lo, t1);
    t_hi = std::min(t_hi, t2);
  }
  return true;
}

/// Seidel's incremental method: maximise c·y over the box and the rows, taken in order: the
/// optional first row, then rows[0 .. n).
template <class Rows>
Lp2dResult seidelCore(const Eigen::Vector2d& c, const Row* first, const Rows& rows, Eigen::Index n,
                      const Eigen::Vector2d& low, const Eigen::Vector2d& high) {
  Lp2dResult result;
  // Optimum of the box alone.
  Eigen::Vector2d y(c[0] > 0 ? high[0] : low[0], c[1] > 0 ? high[1] : low[1]);

  // Adds one row to the problem solved so far (the first row and rows[0 .. previous)).
  auto add = [&](const Row& r, Eigen::Index previous, bool after_first) -> bool {
    const value_type value = r.a * y[0] + r.b * y[1];
    value_type gamma;
    if (value > r.upper + tolerance(r.upper)) {
      gamma = r.upper;
    } else if (value < r.lower - tolerance(r.lower)) {
      gamma = r.lower;
    } else {
      return true;
    }
    // The optimum moves onto the line a·y = gamma: y = p0 + t·d.
    const Eigen::Vector2d p0(gamma * r.a, gamma * r.b);
    const Eigen::Vector2d d(-r.b, r.a);
    value_type t_lo = -kInf;
    value_type t_hi = kInf;
    for (int k = 0; k < 2; ++k) {
      if (std::abs(d[k]) < kParallel) {
        const value_type tol = tolerance(std::max(std::abs(low[k]), std::abs(high[k])));
        if (p0[k] < low[k] - tol || p0[k] > high[k] + tol) return false;
        continue;
      }
      const value_type t1 = (low[k] - p0[k]) / d[k];
      const value_type t2 = (high[k] - p0[k]) / d[k];
      t_lo = std::max(t_lo, std::min(t1, t2));
      t_hi = std::min(t_hi, std::max(t1, t2));
    }
    if (after_first && !clipLine(*first, p0, d, t_lo, t_hi)) return false;
    for (Eigen::Index k = 0; k < previous; ++k)
      if (!clipLine(rows[k], p0, d, t_lo, t_hi)) return false;
    value_type t;
    if (t_lo > t_hi) {
      if (t_lo - t_hi > 10 * tolerance(std::max(std::abs(t_lo), std::abs(t_hi)))) return false;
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
    return true;
  };

  if (first && !add(*first, 0, false)) return result;
  for (Eigen::Index j = 0; j < n; ++j)
    if (!add(rows[j], j, first != nullptr)) return result;
  result.feasible = true;
  result.point = y;
  result.value = c.dot(y);
  return result;
}

/// The problem with x fixed: an intersection of intervals of u.
template <class Rows>
Lp2dResult solveFixedX(value_type c_u, value_type x, const Row* first, const Rows& rows,
                       Eigen::Index n, value_type u_lo, value_type u_hi) {
  Lp2dResult result;
  // u along the line x = const: y = (0, x) + u·(1, 0).
  const Eigen::Vector2d p0(0.0, x), d(1.0, 0.0);
  if (first && !clipLine(*first, p0, d, u_lo, u_hi)) return result;
  for (Eigen::Index j = 0; j < n; ++j)
    if (!clipLine(rows[j], p0, d, u_lo, u_hi)) return result;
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
  const RowArrays<false> arrays{rows.col(0).data(), rows.col(1).data(), nullptr,
                                rows.col(2).data()};
  return seidelCore(c, nullptr, arrays, nb_rows, low, high);
}

void Seidel::onInitialized() {
  // Normalise every stage row once; a stage with a row that cannot hold admits nothing.
  const Eigen::Index n_stages = nbStages();
  infeasible_.assign(static_cast<std::size_t>(n_stages), false);
  for (Eigen::Index i = 0; i < n_stages; ++i) {
    for (Eigen::Index r = 0; r < nbRows(); ++r) {
      value_type& upper = rows_upper_(r, i);
      value_type& lower = rows_lower_(r, i);
      if (!normalizeRow(rows_a_(r, i), rows_b_(r, i), &lower, upper))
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

  const RowArrays<true> rows{rows_a_.col(stage).data(), rows_b_.col(stage).data(),
                             rows_lower_.col(stage).data(), rows_upper_.col(stage).data()};
  Row next{0, 0, -kInf, kInf};
  const Row* first = nullptr;
  value_type u_lo = -kUBound;
  value_type u_hi = kUBound;
  if (stage + 1 < nbStages()) {
    // x + 2Δ·u within xNext, checked first; the x box turns it into a box on u as well.
    const value_type two_delta = 2.0 * (gridpoints_[stage + 1] - gridpoints_[stage]);
    const value_type inv = 1.0 / std::sqrt(two_delta * two_delta + 1.0);
    next = Row{two_delta * inv, inv, xNext[0] * inv, xNext[1] * inv};
    first = &next;
    if (std::isfinite(xNext[1])) u_hi = std::min(u_hi, (xNext[1] - x_lo) / two_delta);
    if (std::isfinite(xNext[0])) u_lo = std::max(u_lo, (xNext[0] - x_hi) / two_delta);
    if (u_lo > u_hi) {
      if (u_lo - u_hi > tolerance(u_hi)) return false;
      u_lo = u_hi = 0.5 * (u_lo + u_hi);
    }
  }
  const Eigen::Index n = nbRows();
  const Lp2dResult r = x_lo == x_hi ? solveFixedX(-g[0], x_lo, first, rows, n, u_lo, u_hi)
                                    : seidelCore(-g, first, rows, n, Eigen::Vector2d(u_lo, x_lo),
                                                 Eigen::Vector2d(u_hi, x_hi));
  if (!r.feasible) return false;
  solution = r.point;
  return true;
}

}  // namespace solver
}  // namespace toppra
}  // namespace zuvo
