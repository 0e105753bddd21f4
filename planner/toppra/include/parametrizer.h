#pragma once

#include "planner/toppra/include/geometric_path.h"
#include "planner/toppra/include/piecewise_poly_path.h"
#include "planner/toppra/include/types.h"

namespace zuvo {
namespace toppra {

/// A time parametrisation of a geometric path, itself a path in time: eval_single(t, order)
/// gives q(t), q̇(t) and q̈(t) for orders 0, 1 and 2, pathInterval() the time interval.
class Parametrizer : public GeometricPath {
 public:
  /// Throws std::invalid_argument for a null path, or a grid and profile that are empty or
  /// of different sizes.
  Parametrizer(GeometricPathPtr path, const Vector& gridpoints, const Vector& vsquared);

  /// Whether the profile can be used as a trajectory.
  virtual bool validate() const = 0;

  const GeometricPathPtr& path() const { return path_; }
  const Vector& gridpoints() const { return gridpoints_; }
  const Vector& vsquared() const { return vsquared_; }

 protected:
  GeometricPathPtr path_;
  Vector gridpoints_;
  Vector vsquared_;
};

namespace parametrizer {

/// Constant path acceleration on every grid interval: ṡ_i = √x_i,
/// u_i = (x_{i+1} - x_i) / (2Δ_i), Δt_i = 2Δ_i / (ṡ_i + ṡ_{i+1}).
///
/// validate() is false for a profile that is numerically suspect or would give a non-finite
/// duration: a grid that is not strictly increasing, non-finite or clearly negative
/// entries, no motion at all, a jump of ṡ between neighbours larger than the largest ṡ, or
/// an interior ṡ below 1e-5 of the largest. Evaluating a profile that does not validate
/// throws std::runtime_error.
class ConstAccel : public Parametrizer {
 public:
  ConstAccel(GeometricPathPtr path, const Vector& gridpoints, const Vector& vsquared);

  bool validate() const override { return valid_; }
  Vector eval_single(value_type t, int order = 0) const override;
  void evalMatrix(const Vector& times, int order, Matrix& out) const override;
  Bound pathInterval() const override;

  /// Start time of each grid interval (and the end time last), N + 1 entries.
  const Vector& times() const { return times_; }

 private:
  void requireValid() const;
  void evalInto(value_type t, int order, Eigen::Ref<Vector> out) const;

  bool valid_ = false;
  Vector sd_;     // ṡ at the grid points
  Vector sdd_;    // constant s̈ on each interval (N entries)
  Vector times_;  // time at the grid points
};

/// A cubic spline in time through q(s_i) at times t_i from the grid (Δt_i =
/// Δ_i / mean(ṡ_i, ṡ_{i+1}), steps that are numerically zero dropped), with the end
/// velocities q'(s)·ṡ as clamped boundary conditions.
///
/// The constructor throws std::invalid_argument for malformed input (see Parametrizer,
/// non-finite or clearly negative x, a grid that is not strictly increasing) and
/// std::runtime_error for a profile without a finite duration (an interval whose mean ṡ is
/// numerically zero, or fewer than two distinct times). validate() is then always true.
class Spline : public Parametrizer {
 public:
  Spline(GeometricPathPtr path, const Vector& gridpoints, const Vector& vsquared);

  bool validate() const override { return true; }
  Vector eval_single(value_type t, int order = 0) const override;
  Vectors eval(const Vector& times, int order = 0) const override;
  void evalMatrix(const Vector& times, int order, Matrix& out) const override;
  Bound pathInterval() const override;

 private:
  PiecewisePolyPath spline_;
};

}  // namespace parametrizer
}  // namespace toppra
}  // namespace zuvo
