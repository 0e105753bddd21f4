/*
 * Turns a geometric path and its squared path velocities at the grid points into a trajectory over
 * time, in two ways. The base class stores the inputs and checks their presence and sizes.
 * ConstAccel integrates the profile with constant path acceleration on each interval, then maps
 * time to path position and evaluates the geometric path there; a profile it cannot use is
 * reported on first use. Spline instead samples the path at the grid times once, fits a cubic
 * spline through the samples, and throws from its constructor when the profile is unusable.
 */
#include "planner/toppra/include/parametrizer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "planner/toppra/src/internal.h"

namespace zuvo {
namespace toppra {
namespace {

/// Squared path velocities below this are rounding noise of zero; further below is an error.
constexpr value_type kNegativeTolerance = 1e-8;

/// ṡ from x = ṡ², treating rounding noise below zero as zero.
Vector pathVelocities(const Vector& vsquared) { return vsquared.cwiseMax(0.0).cwiseSqrt(); }

// The tests run left to right: minCoeff needs a non-empty vector, which the size test ensures, and
// it is asked only once the values are known to be finite.
bool profileUsable(const Vector& gridpoints, const Vector& vsquared) {
  return gridpoints.size() >= 2 && internal::strictlyIncreasing(gridpoints) &&
         vsquared.allFinite() && vsquared.minCoeff() >= -kNegativeTolerance;
}

}  // namespace

// The base is initialised before path_, so dof() is read while path still holds the pointer. A
// null path gives 0 there, which lets the body throw instead of dereferencing it.
Parametrizer::Parametrizer(GeometricPathPtr path, const Vector& gridpoints, const Vector& vsquared)
    : GeometricPath(path ? path->dof() : 0),
      path_(std::move(path)),
      gridpoints_(gridpoints),
      vsquared_(vsquared) {
  if (!path_) throw std::invalid_argument("Parametrizer: null path");
  if (gridpoints_.size() == 0) throw std::invalid_argument("Parametrizer: empty grid");
  if (gridpoints_.size() != vsquared_.size())
    throw std::invalid_argument("Parametrizer: grid and profile differ in size");
}

namespace parametrizer {

// ---------------------------------------------------------------------------------------
// ConstAccel

ConstAccel::ConstAccel(GeometricPathPtr path, const Vector& gridpoints, const Vector& vsquared)
    : Parametrizer(std::move(path), gridpoints, vsquared) {
  // Each early return leaves before valid_ is assigned, so a bad profile does not throw here but
  // in requireValid.
  if (!profileUsable(gridpoints_, vsquared_)) return;
  const Eigen::Index n = gridpoints_.size();
  sd_ = pathVelocities(vsquared_);
  const value_type sd_max = sd_.maxCoeff();
  if (!(sd_max > 0)) return;  // no motion: the duration would be infinite
  for (Eigen::Index i = 0; i + 1 < n; ++i)
    if (std::abs(sd_[i + 1] - sd_[i]) > sd_max) return;
  // Only the two end points may be at rest. A stop inside the grid could put two zero velocities
  // side by side, and the time step below would divide by their sum.
  for (Eigen::Index i = 1; i + 1 < n; ++i)
    if (sd_[i] < 1e-5 * sd_max) return;

  // Clamped just like sd_, so that the accelerations and velocities describe the same profile.
  const Vector x = vsquared_.cwiseMax(0.0);
  sdd_.resize(n - 1);
  times_.resize(n);
  times_[0] = 0;
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    const value_type delta = gridpoints_[i + 1] - gridpoints_[i];
    // From x_next = x + 2·delta·sdd. With x going from 0 to 4 over delta = 1, sdd is 2, sd goes
    // from 0 to 2 and the step takes 2·1 / (0 + 2) = 1.
    sdd_[i] = (x[i + 1] - x[i]) / (2.0 * delta);
    times_[i + 1] = times_[i] + 2.0 * delta / (sd_[i] + sd_[i + 1]);
  }
  valid_ = sdd_.allFinite() && std::isfinite(times_[n - 1]) && times_[n - 1] > 0;
}

void ConstAccel::requireValid() const {
  if (!valid_) throw std::runtime_error("ConstAccel: the profile did not validate");
}

Bound ConstAccel::pathInterval() const {
  requireValid();
  return Bound(times_[0], times_[times_.size() - 1]);
}

// Callers run requireValid first, since times_ and sdd_ may be empty otherwise.
void ConstAccel::evalInto(value_type t, int order, Eigen::Ref<Vector> out) const {
  const Eigen::Index n_intervals = sdd_.size();
  const value_type tc = internal::clampToInterval(t, times_[0], times_[n_intervals], "ConstAccel");
  // Finds the last grid time not greater than tc. With times 0, 1, 3, tc = 1 gives k = 1, while tc
  // = 3 would give 2 and is held at the last interval, 1.
  const auto it = std::upper_bound(times_.data(), times_.data() + times_.size(), tc);
  const Eigen::Index k = std::min<Eigen::Index>(
      std::max<Eigen::Index>(std::distance(times_.data(), it) - 1, 0), n_intervals - 1);
  const value_type tau = tc - times_[k];
  value_type s, sd;
  if (tc >= times_[k + 1]) {
    // The interval's end exactly, free of the rounding of the quadratic.
    s = gridpoints_[k + 1];
    sd = sd_[k + 1];
  } else {
    s = gridpoints_[k] + sd_[k] * tau + 0.5 * sdd_[k] * tau * tau;
    // Rounding must not carry s out of its interval, nor, on the next line, turn a velocity that
    // falls to zero into a negative one.
    s = std::min(std::max(s, gridpoints_[k]), gridpoints_[k + 1]);
    sd = std::max(sd_[k] + sdd_[k] * tau, 0.0);
  }
  switch (order) {
    case 0:
      out = path_->eval_single(s, 0);
      break;
    case 1:
      out = path_->eval_single(s, 1) * sd;
      break;
    // Chain rule: q'' · ṡ² + q' · s̈, with s̈ constant over the interval.
    case 2:
      out = path_->eval_single(s, 2) * (sd * sd) + path_->eval_single(s, 1) * sdd_[k];
      break;
    default:
      throw std::invalid_argument("ConstAccel: derivative order must be 0, 1 or 2");
  }
}

Vector ConstAccel::eval_single(value_type t, int order) const {
  requireValid();
  Vector out(dof_);
  evalInto(t, order, out);
  return out;
}

void ConstAccel::evalMatrix(const Vector& times, int order, Matrix& out) const {
  requireValid();
  if (out.rows() != dof_ || out.cols() != times.size()) out.resize(dof_, times.size());
  for (Eigen::Index i = 0; i < times.size(); ++i) evalInto(times[i], order, out.col(i));
}

// ---------------------------------------------------------------------------------------
// Spline

namespace {

// Spline calls this from its initialiser list, so each throw here leaves that constructor.
PiecewisePolyPath timeSpline(const GeometricPath& path, const Vector& gridpoints,
                             const Vector& vsquared) {
  if (!profileUsable(gridpoints, vsquared))
    throw std::invalid_argument(
        "Spline: the grid must be finite and strictly increasing, the profile finite and "
        "non-negative");
  const Eigen::Index n = gridpoints.size();
  const Vector sd = pathVelocities(vsquared);
  const value_type sd_max = sd.maxCoeff();
  if (!(sd_max > 0)) throw std::runtime_error("Spline: the profile has no motion");

  // Times of the grid points; steps that are numerically zero are merged into the next.
  constexpr value_type kMinStep = 1e-12;
  Vector times(n);
  std::vector<Eigen::Index> kept;
  kept.reserve(static_cast<std::size_t>(n));
  kept.push_back(0);
  times[0] = 0;
  value_type t = 0;
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    const value_type mean = 0.5 * (sd[i] + sd[i + 1]);
    // Relative to the peak, so the test does not depend on the path's scale. One end at rest
    // passes: velocities 0 and 2 have mean 1.
    if (!(mean > 1e-10 * sd_max))
      throw std::runtime_error("Spline: the path velocity vanishes on a grid interval");
    t += (gridpoints[i + 1] - gridpoints[i]) / mean;
    // t keeps growing when a point is skipped, so merging loses no time. A last point that comes
    // too close replaces the last kept one, but never the start; if only the start is left, the
    // size check after the loop throws.
    if (t - times[static_cast<Eigen::Index>(kept.size()) - 1] < kMinStep) {
      if (i + 2 == n && kept.size() > 1)
        kept.back() = i + 1;  // keep the end point itself
      else
        continue;
    } else {
      kept.push_back(i + 1);
    }
    // times[j] belongs to grid point kept[j]; only the first kept.size() entries are filled.
    times[static_cast<Eigen::Index>(kept.size()) - 1] = t;
  }
  if (kept.size() < 2 || !std::isfinite(t))
    throw std::runtime_error("Spline: the profile has no finite positive duration");

  Vectors positions;
  positions.reserve(kept.size());
  for (Eigen::Index i : kept) positions.push_back(path.eval_single(gridpoints[i], 0));
  // Joint velocity is q'(s) · ṡ. Only the two ends are matched to the profile's velocity; between
  // them it follows from the fit.
  const Vector start_velocity = path.eval_single(gridpoints[0], 1) * sd[0];
  const Vector end_velocity = path.eval_single(gridpoints[n - 1], 1) * sd[n - 1];
  return PiecewisePolyPath::CubicSpline(
      positions, times.head(static_cast<Eigen::Index>(kept.size())),
      {BoundaryCond(1, start_velocity), BoundaryCond(1, end_velocity)});
}

}  // namespace

// The base constructor has already rejected a null path and mismatched sizes, so path_ can be
// dereferenced here. The order matters because path itself has been moved from.
Spline::Spline(GeometricPathPtr path, const Vector& gridpoints, const Vector& vsquared)
    : Parametrizer(std::move(path), gridpoints, vsquared),
      spline_(timeSpline(*path_, gridpoints_, vsquared_)) {}

Vector Spline::eval_single(value_type t, int order) const { return spline_.eval_single(t, order); }

Vectors Spline::eval(const Vector& times, int order) const { return spline_.eval(times, order); }

void Spline::evalMatrix(const Vector& times, int order, Matrix& out) const {
  spline_.evalMatrix(times, order, out);
}

Bound Spline::pathInterval() const { return spline_.pathInterval(); }

}  // namespace parametrizer
}  // namespace toppra
}  // namespace zuvo
