/*
 * Times a path in two sweeps over a uniform grid. The backward sweep stores, per grid point, the
 * interval of x = ṡ² from which the end velocity can still be reached; the forward sweep then
 * takes the largest u whose successor stays in the next interval. The sweeps share data_, and
 * sets_ready_ records whether its intervals may be used, so computeControllableSets must succeed
 * before computeForwardPass. Once it has, the forward pass can be repeated with other start
 * velocities.
 */
#include "planner/toppra/include/algorithm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "planner/toppra/include/constraint.h"
#include "planner/toppra/include/geometric_path.h"
#include "planner/toppra/include/solver.h"

namespace zuvo {
namespace toppra {
namespace algorithm {
namespace {

constexpr value_type kNaN = std::numeric_limits<value_type>::quiet_NaN();

/// Tolerance when checking a state against a controllable set.
value_type tolerance(value_type v) { return 1e-9 * (1.0 + std::abs(v)); }

}  // namespace

TOPPRA::TOPPRA(const LinearConstraintPtrs& constraints, const GeometricPathPtr& path)
    : constraints_(constraints), path_(path) {
  if (!path_) throw std::invalid_argument("TOPPRA: null path");
  for (const LinearConstraintPtr& c : constraints_) {
    if (!c) throw std::invalid_argument("TOPPRA: null constraint");
    if (c->dof() != path_->dof())
      throw std::invalid_argument("TOPPRA: constraint and path differ in joint count");
  }
}

// Accepts any count; setUp checks the range. The stored sets belong to the old grid, so they can
// no longer feed a forward pass.
void TOPPRA::setN(int N) {
  N_ = N;
  sets_ready_ = false;
}

void TOPPRA::solver(SolverPtr solver) {
  solver_ = std::move(solver);
  sets_ready_ = false;
}

void TOPPRA::setXMax(value_type x_max) {
  // The negated comparison also rejects NaN. Zero is accepted and makes setUp choose the cap
  // itself.
  if (!(x_max >= 0) || !std::isfinite(x_max))
    throw std::invalid_argument(
        "TOPPRA: the cap of the squared path velocity must be finite and non-negative");
  x_max_ = x_max;
}

namespace {

void checkVelocity(value_type v) {
  if (!(v >= 0) || !std::isfinite(v))
    throw std::invalid_argument("TOPPRA: path velocities must be finite and non-negative");
}

}  // namespace

ReturnCode TOPPRA::computePathParametrization(value_type vel_start, value_type vel_end) {
  checkVelocity(vel_start);
  checkVelocity(vel_end);
  if (computeControllableSets(vel_end) != ReturnCode::OK) return data_.ret_code;
  return computeForwardPass(vel_start);
}

ReturnCode TOPPRA::computeControllableSets(value_type vel_end) {
  checkVelocity(vel_end);
  // Cleared first, so that an exception thrown during set-up or the sweep cannot leave old sets
  // marked as usable.
  sets_ready_ = false;
  data_.parametrization.resize(0);
  data_.ret_code = setUp();
  if (data_.ret_code == ReturnCode::OK) data_.ret_code = backwardPass(vel_end * vel_end);
  sets_ready_ = data_.ret_code == ReturnCode::OK;
  return data_.ret_code;
}

ReturnCode TOPPRA::computeForwardPass(value_type vel_start) {
  checkVelocity(vel_start);
  if (!sets_ready_) {
    data_.parametrization.resize(0);
    // An earlier failure code is kept. An OK that outlived its sets, for example after setN,
    // becomes ERR_UNINITIALIZED.
    if (data_.ret_code == ReturnCode::OK) data_.ret_code = ReturnCode::ERR_UNINITIALIZED;
    return data_.ret_code;
  }
  data_.ret_code = forwardPass(vel_start * vel_start);
  // Drops the partly filled profile. sets_ready_ stays true, so another start velocity can be
  // tried without a new backward pass.
  if (data_.ret_code != ReturnCode::OK) data_.parametrization.resize(0);
  return data_.ret_code;
}

ReturnCode TOPPRA::setUp() {
  if (N_ < 1 || N_ > kMaxN) {
    data_.gridpoints.resize(0);
    data_.controllable_sets.resize(0, 2);
    return ReturnCode::ERR_UNINITIALIZED;
  }
  const Bound interval = path_->pathInterval();
  if (!interval.allFinite() || !(interval[1] > interval[0])) return ReturnCode::ERR_UNINITIALIZED;
  if (!solver_) solver_ = std::make_shared<solver::Seidel>();

  // Uniform grid; the last point is the interval's end exactly.
  if (data_.gridpoints.size() != N_ + 1) data_.gridpoints.resize(N_ + 1);
  // Multiplying before dividing avoids accumulating a rounded step: over [0, 2] with N_ = 4, point
  // 3 is 2·3/4 = 1.5.
  for (int i = 0; i <= N_; ++i)
    data_.gridpoints[i] = interval[0] + (interval[1] - interval[0]) * i / N_;
  data_.gridpoints[N_] = interval[1];
  // Must run before the xBound calls below, which read the bounds it computes for this grid.
  solver_->initialize(constraints_, path_, data_.gridpoints);
  cap_ = x_max_;
  if (cap_ == 0) {
    // Scale the cap with the squared path velocity the constraints allow where the path
    // moves fastest, so a short path is not slowed down, while stretches where nothing
    // limits ṡ (the path stands still there) stay within a factor of that.
    value_type tightest = std::numeric_limits<value_type>::infinity();
    for (int i = 0; i <= N_; ++i)
      tightest = std::min(tightest, solver_->xBound(static_cast<std::size_t>(i))[1]);
    cap_ = kDefaultXMax;
    // With no finite bound at any grid point the default cap stays; otherwise the scaled bound can
    // only raise it.
    if (std::isfinite(tightest)) cap_ = std::max(cap_, kAutoXMaxFactor * tightest);
  }
  return ReturnCode::OK;
}

ReturnCode TOPPRA::backwardPass(value_type x_end) {
  Matrix& K = data_.controllable_sets;
  if (K.rows() != N_ + 1 || K.cols() != 2) K.resize(N_ + 1, 2);
  // Rows the sweep does not reach before a failure stay NaN instead of holding values from an
  // earlier run.
  K.setConstant(kNaN);
  const Bound full(0.0, cap_);

  const Bound last = solver_->xBound(static_cast<std::size_t>(N_));
  const value_type last_lo = std::max(last[0], 0.0);
  const value_type last_hi = std::min(last[1], cap_);
  if (last_lo > last_hi + tolerance(last_hi)) return ReturnCode::ERR_FAIL_FEASIBLE;
  if (x_end < last_lo - tolerance(last_lo) || x_end > last_hi + tolerance(last_hi))
    return ReturnCode::ERR_FAIL_CONTROLLABLE;
  // The last set is the single point x_end, so every earlier set is measured against exactly that
  // end velocity.
  K.row(N_) << x_end, x_end;

  Eigen::Vector2d lowest, highest;
  // The solver minimises g·(u, x), so (0, 1) finds the lowest x and (0, -1) the highest.
  const Eigen::Vector2d min_x(0.0, 1.0), max_x(0.0, -1.0);
  for (int i = N_ - 1; i >= 0; --i) {
    const std::size_t stage = static_cast<std::size_t>(i);
    const Bound next = K.row(i + 1);
    // The lowest state is usually rest; checking that with x fixed is much cheaper than the
    // full program.
    const bool rest = solver_->solveStagewiseOptim(stage, min_x, Bound(0.0, 0.0), next, lowest);
    // When rest is feasible, lowest already holds the answer and the first full program is
    // skipped.
    if ((!rest && !solver_->solveStagewiseOptim(stage, min_x, full, next, lowest)) ||
        !solver_->solveStagewiseOptim(stage, max_x, full, next, highest)) {
      // Tell a stage that admits no state at all from one that cannot reach the next set.
      Eigen::Vector2d any;
      // Widens the successor range to [0, cap_]. If the stage is now solvable, only the next set
      // was out of reach.
      const bool feasible = solver_->solveStagewiseOptim(stage, min_x, full, full, any);
      return feasible ? ReturnCode::ERR_FAIL_CONTROLLABLE : ReturnCode::ERR_FAIL_FEASIBLE;
    }
    // Solver rounding may give a slightly negative x or a highest value just under the lowest;
    // these two limits keep 0 <= lower <= upper.
    const value_type lo = std::max(lowest[1], 0.0);
    K(i, 0) = lo;
    K(i, 1) = std::max(highest[1], lo);
  }
  return ReturnCode::OK;
}

ReturnCode TOPPRA::forwardPass(value_type x_start) {
  const Matrix& K = data_.controllable_sets;
  if (x_start < K(0, 0) - tolerance(K(0, 0)) || x_start > K(0, 1) + tolerance(K(0, 1)))
    return ReturnCode::ERR_FAIL_CONTROLLABLE;
  Vector& x = data_.parametrization;
  if (x.size() != N_ + 1) x.resize(N_ + 1);
  // A start accepted only through the tolerance is moved onto the set's edge, because the stages
  // below fix x exactly.
  x[0] = std::min(std::max(x_start, K(0, 0)), K(0, 1));

  Eigen::Vector2d best;
  // Minimising -u gives the largest u.
  const Eigen::Vector2d max_u(-1.0, 0.0);
  for (int i = 0; i < N_; ++i) {
    const Bound here(x[i], x[i]);
    const Bound next = K.row(i + 1);
    if (!solver_->solveStagewiseOptim(static_cast<std::size_t>(i), max_u, here, next, best))
      return ReturnCode::ERR_FAIL_FORWARD_PASS;
    const value_type delta = data_.gridpoints[i + 1] - data_.gridpoints[i];
    // From x_{i+1} = x_i + 2Δ·u: x = 1, Δ = 0.1 and u = 2 give 1.4. The clamp absorbs solver
    // rounding, so the next stage again starts inside its controllable set.
    x[i + 1] = std::min(std::max(x[i] + 2.0 * delta * best[0], next[0]), next[1]);
  }
  return ReturnCode::OK;
}

}  // namespace algorithm
}  // namespace toppra
}  // namespace zuvo
