#pragma once

#include "planner/toppra/include/types.h"

namespace zuvo {
namespace toppra {

/// A path q(s) in joint space over a closed parameter interval.
///
/// Derivatives are taken with respect to the path's own parameter (s for geometric paths,
/// time for parametrizers). Evaluation slightly outside the interval clamps to its ends;
/// further out it throws std::out_of_range.
class GeometricPath {
 public:
  GeometricPath() = default;
  explicit GeometricPath(int dof) : dof_(dof) {}
  virtual ~GeometricPath() = default;

  /// Number of joints (entries of each evaluated vector).
  int dof() const { return dof_; }

  /// Value (order 0) or derivative of the given order at parameter s.
  /// A negative order throws std::invalid_argument.
  virtual Vector eval_single(value_type s, int order = 0) const = 0;

  /// eval_single at every entry of points, in order.
  virtual Vectors eval(const Vector& points, int order = 0) const;

  /// eval_single at every entry of points, written as the columns of out (dof x points.size()).
  /// out is resized only when its shape differs, so a caller that reuses it does not allocate.
  virtual void evalMatrix(const Vector& points, int order, Matrix& out) const;

  /// The parameter interval (start, end).
  virtual Bound pathInterval() const = 0;

 protected:
  int dof_ = 0;
};

}  // namespace toppra
}  // namespace zuvo
