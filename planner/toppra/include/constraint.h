#pragma once

#include <Eigen/Core>

#include "planner/toppra/include/types.h"

namespace zuvo {
namespace toppra {

/// A constraint that is linear in the stage variables (u, x) = (s̈, ṡ²) at every grid point.
///
/// At a grid point with first and second path derivatives q'(s), q''(s) a constraint
/// contributes any of
/// - nbRows() two-sided rows lower <= a·u + b·x <= upper (infinite sides allowed), and
/// - a pure bound xlower <= x <= xupper (hasXBound()).
/// The discretisation decides how the rows are applied to the stages (see
/// DiscretizationType).
class LinearConstraint {
 public:
  virtual ~LinearConstraint() = default;

  /// How the constraint is applied to the stages (default Collocation).
  DiscretizationType discretizationType() const { return discretization_; }
  void discretizationType(DiscretizationType type) { discretization_ = type; }

  /// Number of joints the constraint is written for.
  int dof() const { return dof_; }
  /// Two-sided rows per grid point (before interpolation doubles them).
  Eigen::Index nbRows() const { return nb_rows_; }
  /// Whether the constraint bounds x directly.
  bool hasXBound() const { return has_x_bound_; }

  /// Writes the rows of one grid point: a, b, lower and upper have nbRows() entries.
  /// qs and qss are the path's first and second derivatives there (dof() entries).
  virtual void computeRows(const Eigen::Ref<const Vector>& qs, const Eigen::Ref<const Vector>& qss,
                           Eigen::Ref<Vector> a, Eigen::Ref<Vector> b, Eigen::Ref<Vector> lower,
                           Eigen::Ref<Vector> upper) const;

  /// The bound on x at one grid point. An infeasible point returns lower > upper.
  virtual Bound computeXBound(const Eigen::Ref<const Vector>& qs,
                              const Eigen::Ref<const Vector>& qss) const;

 protected:
  LinearConstraint(int dof, Eigen::Index nb_rows, bool has_x_bound)
      : dof_(dof), nb_rows_(nb_rows), has_x_bound_(has_x_bound) {}

  /// Throws std::invalid_argument unless lower and upper are non-empty, of one size, free of
  /// NaN, and lower <= upper entry by entry. Infinite entries are allowed.
  static void checkLimits(const Vector& lower, const Vector& upper, const char* what);

 private:
  int dof_;
  Eigen::Index nb_rows_;
  bool has_x_bound_;
  DiscretizationType discretization_ = DiscretizationType::Collocation;
};

namespace constraint {

/// Joint velocity limits lower <= q'(s)·ṡ <= upper, a pure bound on x = ṡ². A joint with
/// q' = 0 at a point adds no bound there unless its limits exclude standing still, which
/// makes the point infeasible. Collocated, the bound also holds between grid points (see
/// solver::Solver::initialize).
class LinearJointVelocity : public LinearConstraint {
 public:
  /// Throws std::invalid_argument for limits of different sizes, empty limits, NaN, or
  /// lower > upper in any joint.
  LinearJointVelocity(const Vector& lower, const Vector& upper);

  Bound computeXBound(const Eigen::Ref<const Vector>& qs,
                      const Eigen::Ref<const Vector>& qss) const override;

  const Vector& lower() const { return lower_; }
  const Vector& upper() const { return upper_; }

 private:
  Vector lower_;
  Vector upper_;
};

/// Joint acceleration limits lower <= q'(s)·u + q''(s)·x <= upper, one row per joint.
class LinearJointAcceleration : public LinearConstraint {
 public:
  /// Throws std::invalid_argument as LinearJointVelocity does.
  LinearJointAcceleration(const Vector& lower, const Vector& upper);

  void computeRows(const Eigen::Ref<const Vector>& qs, const Eigen::Ref<const Vector>& qss,
                   Eigen::Ref<Vector> a, Eigen::Ref<Vector> b, Eigen::Ref<Vector> lower,
                   Eigen::Ref<Vector> upper) const override;

  const Vector& lower() const { return lower_; }
  const Vector& upper() const { return upper_; }

 private:
  Vector lower_;
  Vector upper_;
};

}  // namespace constraint
}  // namespace toppra
}  // namespace zuvo
