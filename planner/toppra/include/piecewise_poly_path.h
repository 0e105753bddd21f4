#pragma once

#include <array>
#include <string>
#include <vector>

#include "planner/toppra/include/geometric_path.h"
#include "planner/toppra/include/types.h"

namespace zuvo {
namespace toppra {

/// Boundary condition of one end of a cubic spline: the derivative of the given order
/// (1: velocity, 2: acceleration) takes the given values there.
struct BoundaryCond {
  /// Zero second derivative ("natural").
  BoundaryCond();
  /// "clamped": zero first derivative; "natural": zero second derivative.
  /// Any other text throws std::invalid_argument.
  BoundaryCond(const std::string& bc_type);  // NOLINT(google-explicit-constructor)
  /// Derivative of order 1 or 2 equal to values (one entry per joint); another order, or a
  /// non-finite value, throws std::invalid_argument. Empty values mean zero for every joint.
  BoundaryCond(int order, const Vector& values);
  BoundaryCond(int order, const std::vector<value_type>& values);

  int order = 2;
  /// One entry per joint, or empty for all zero.
  Vector values;
};

/// Boundary conditions at the start and at the end of a spline.
using BoundaryCondFull = std::array<BoundaryCond, 2>;

/// A path made of polynomial segments.
///
/// Segment k covers [breakpoints[k], breakpoints[k + 1]] and is evaluated in its local
/// parameter u = s - breakpoints[k]. Its coefficient matrix has (degree + 1) rows and dof
/// columns; row 0 holds the coefficients of the highest power, the last row the constant
/// term. At an inner breakpoint the segment that starts there is used.
class PiecewisePolyPath : public GeometricPath {
 public:
  /// An empty path (dof 0); evaluating it throws std::logic_error.
  PiecewisePolyPath() = default;

  /// Throws std::invalid_argument unless there is at least one segment, breakpoints has one
  /// entry more than coefficients, the breakpoints are finite and strictly increasing, and
  /// every matrix has at least one row, the same positive number of columns and finite
  /// entries.
  PiecewisePolyPath(const Matrices& coefficients, const std::vector<value_type>& breakpoints);

  Vector eval_single(value_type s, int order = 0) const override;
  Vectors eval(const Vector& points, int order = 0) const override;
  void evalMatrix(const Vector& points, int order, Matrix& out) const override;
  Bound pathInterval() const override;

  /// The coefficient matrices, one per segment.
  const Matrices& coefficients() const { return coefficients_; }
  /// The breakpoints, one more than segments.
  const std::vector<value_type>& breakpoints() const { return breakpoints_; }

  /// Cubic Hermite spline: segment k joins positions[k] and positions[k + 1] with the
  /// velocities velocities[k] and velocities[k + 1] at times[k] and times[k + 1]. The path
  /// is C1. Throws std::invalid_argument unless there are at least two points, the three
  /// lists have the same length, every vector has the same size and finite entries, and the
  /// times are finite and strictly increasing.
  static PiecewisePolyPath CubicHermiteSpline(const Vectors& positions, const Vectors& velocities,
                                              const std::vector<value_type>& times);

  /// Interpolating cubic spline through positions at times, C2, with the given boundary
  /// conditions at the first and last point. Input is checked as for CubicHermiteSpline;
  /// boundary values must have one entry per joint (or none).
  static PiecewisePolyPath CubicSpline(const Vectors& positions, const Vector& times,
                                       BoundaryCondFull bc_type);

 private:
  /// Index of the segment holding s (already clamped into the interval).
  std::size_t segmentOf(value_type s) const;
  /// s clamped into the interval, or std::out_of_range when too far outside.
  value_type clampParameter(value_type s) const;
  /// Writes the derivative of the given order at s into out (size dof).
  void evalInto(value_type s, int order, Eigen::Ref<Vector> out) const;

  Matrices coefficients_;
  std::vector<value_type> breakpoints_;
};

}  // namespace toppra
}  // namespace zuvo
