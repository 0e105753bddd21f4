#include <algorithm>
#include <cmath>
#include <limits>

#include "planner/toppra/include/solver.h"

namespace zuvo {
namespace toppra {
namespace solver {
namespace {

constexpr value_type kInf = std::numeric_limits<value_type>::infinity();
/// Accepted violation of a row, relative to 1 + |gamma| of the normalised row.
constexpr value_type kTolerance = 1e-10;
/// Rows whose coefficients are both below this are read as 0 <= gamma.
constexpr value_type kZeroRow = 1e-10;
/// Two normalised rows whose directions differ by less than this count as parallel.
constexpr value_type kParallel = 1e-10;
/// Bound of u where nothing else bounds it (the last stage has no successor).
constexpr value_type kUBound = 1e8;

value_type tolerance(value_type gamma) { return kTolerance * (1.0 + std::abs(gamma)); }

}  // namespace

Lp2dResult solveLp2d(const Eigen::Vector2d& c,
                     Eigen::Ref<Eigen::Matrix<value_type, Eigen::Dynamic, 3>> rows,
                     Eigen::Index nb_rows, const Eigen::Vector2d& low,
                     const Eigen::Vector2d& high) {
  Lp2dResult result;
  // Optimum of the box alone.
  Eigen::Vector2d y(c[0] > 0 ? high[0] : low[0], c[1] > 0 ? high[1] : low[1]);

  for (Eigen::Index j = 0; j < nb_rows; ++j) {
    const value_type norm = std::hypot(rows(j, 0), rows(j, 1));
    if (norm < kZeroRow) {
      if (rows(j, 2) < -tolerance(rows(j, 2))) return result;
      rows.row(j).setZero();  // always satisfied; later line searches skip it
      continue;
    }
    rows.row(j) /= norm;
    const Eigen::Vector2d a(rows(j, 0), rows(j, 1));
    const value_type gamma = rows(j, 2);
    if (a.dot(y) <= gamma + tolerance(gamma)) continue;

    // The optimum moves onto the line a·y = gamma: y = p0 + t·d.
    const Eigen::Vector2d p0 = gamma * a;
    const Eigen::Vector2d d(-a[1], a[0]);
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
      const value_type denom = rows(k, 0) * d[0] + rows(k, 1) * d[1];
      const value_type rhs = rows(k, 2) - (rows(k, 0) * p0[0] + rows(k, 1) * p0[1]);
      if (std::abs(denom) < kParallel) {
        if (rhs < -tolerance(rows(k, 2))) return result;
        continue;
      }
      const value_type t = rhs / denom;
      if (denom > 0) {
        t_hi = std::min(t_hi, t);
      } else {
        t_lo = std::max(t_lo, t);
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

void Seidel::onInitialized() {
  // Two one-sided rows per stage row, plus the two rows of the successor's bound.
  const Eigen::Index capacity = 2 * nbRows() + 2;
  if (work_.rows() != capacity) work_.resize(capacity, 3);
}

bool Seidel::solveStagewiseOptim(std::size_t i, const Eigen::Vector2d& g, const Bound& x,
                                 const Bound& xNext, Eigen::Vector2d& solution) {
  const Eigen::Index stage = static_cast<Eigen::Index>(i);
  if (stage >= nbStages()) return false;
  value_type x_lo = std::max(x[0], x_bounds_(stage, 0));
  value_type x_hi = std::min(x[1], x_bounds_(stage, 1));
  if (x_lo > x_hi) {
    if (x_lo - x_hi > tolerance(x_hi)) return false;
    x_lo = x_hi = 0.5 * (x_lo + x_hi);
  }
  if (!std::isfinite(x_lo) || !std::isfinite(x_hi)) return false;

  Eigen::Index n = 0;
  value_type u_lo = -kUBound;
  value_type u_hi = kUBound;
  const bool has_next = stage + 1 < nbStages();
  if (has_next) {
    // x + 2Δ·u within xNext; the x box turns that into a box on u as well.
    const value_type two_delta = 2.0 * (gridpoints_[stage + 1] - gridpoints_[stage]);
    if (std::isfinite(xNext[1])) {
      work_.row(n++) << two_delta, 1.0, xNext[1];
      u_hi = std::min(u_hi, (xNext[1] - x_lo) / two_delta);
    }
    if (std::isfinite(xNext[0])) {
      work_.row(n++) << -two_delta, -1.0, -xNext[0];
      u_lo = std::max(u_lo, (xNext[0] - x_hi) / two_delta);
    }
    if (u_lo > u_hi) {
      if (u_lo - u_hi > tolerance(u_hi)) return false;
      u_lo = u_hi = 0.5 * (u_lo + u_hi);
    }
  }
  for (Eigen::Index r = 0; r < rows_a_.rows(); ++r) {
    const value_type a = rows_a_(r, stage);
    const value_type b = rows_b_(r, stage);
    // A row bounded by an infinity on its wrong side admits nothing.
    if (rows_upper_(r, stage) == -kInf || rows_lower_(r, stage) == kInf) return false;
    if (std::isfinite(rows_upper_(r, stage))) work_.row(n++) << a, b, rows_upper_(r, stage);
    if (std::isfinite(rows_lower_(r, stage))) work_.row(n++) << -a, -b, -rows_lower_(r, stage);
  }
  const Lp2dResult r =
      solveLp2d(-g, work_, n, Eigen::Vector2d(u_lo, x_lo), Eigen::Vector2d(u_hi, x_hi));
  if (!r.feasible) return false;
  solution = r.point;
  return true;
}

}  // namespace solver
}  // namespace toppra
}  // namespace zuvo
