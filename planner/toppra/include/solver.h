#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "planner/toppra/include/types.h"

namespace zuvo {
namespace toppra {
namespace solver {

/// Solves the stage problems of a parametrisation: at stage i (grid point s_i, interval
/// Δ_i = s_{i+1} - s_i) minimise g·(u, x) over the stage's constraint rows, x within the
/// stage's own x bound and the given bound x, and x + 2Δ_i·u within xNext.
///
/// initialize() evaluates the path and every constraint at the grid once; the solves then
/// work on buffers sized there and do not allocate.
class Solver {
 public:
  virtual ~Solver() = default;

  /// Builds the stage data. Throws std::invalid_argument for a null path or constraint, a
  /// constraint whose dof differs from the path's, or a grid that has fewer than two points
  /// or is not finite and strictly increasing.
  ///
  /// The pure x bound of a collocated constraint is lowered where it curves upwards (by the
  /// chord error Δ²·x''/8, estimated from neighbouring grid points), so that the profile,
  /// which is linear in s between grid points, also keeps it between them.
  virtual void initialize(const LinearConstraintPtrs& constraints, const GeometricPathPtr& path,
                          const Vector& gridpoints);

  /// Number of grid points of the last initialize() (0 before).
  Eigen::Index nbStages() const { return gridpoints_.size(); }
  /// Rows per stage (two-sided).
  Eigen::Index nbRows() const { return rows_a_.rows(); }
  /// The grid of the last initialize().
  const Vector& gridpoints() const { return gridpoints_; }
  /// Pure x bound of stage i from the constraints (lower > upper when infeasible).
  Bound xBound(std::size_t i) const { return x_bounds_.row(static_cast<Eigen::Index>(i)); }

  /// Solves stage i. For the last stage xNext is ignored. Returns false when the problem is
  /// infeasible (solution then unspecified).
  virtual bool solveStagewiseOptim(std::size_t i, const Eigen::Vector2d& g, const Bound& x,
                                   const Bound& xNext, Eigen::Vector2d& solution) = 0;

 protected:
  /// Called at the end of initialize() so a solver can prepare the stage data (it may
  /// rewrite the rows in an equivalent form).
  virtual void onInitialized() {}

  Vector gridpoints_;
  /// Stage rows, one column per stage: lower <= a·u + b·x <= upper.
  Matrix rows_a_, rows_b_, rows_lower_, rows_upper_;
  /// Pure x bounds, one row (lower, upper) per stage.
  Matrix x_bounds_;
  /// Scratch of the set-up, kept so that a repeated set-up of the same size does not
  /// allocate: path derivatives at the grid, one constraint's x bounds.
  Matrix qs_, qss_, own_bounds_;
  Vector tightened_;
};

/// Seidel's incremental method for the two-variable linear programs of the stages. The
/// stage rows are normalised once in place; the successor's bound is checked first.
class Seidel : public Solver {
 public:
  bool solveStagewiseOptim(std::size_t i, const Eigen::Vector2d& g, const Bound& x,
                           const Bound& xNext, Eigen::Vector2d& solution) override;

 protected:
  void onInitialized() override;

 private:
  /// Stages whose own rows admit nothing.
  std::vector<bool> infeasible_;
};

/// Result of solveLp2d.
struct Lp2dResult {
  bool feasible = false;
  /// Optimal objective value (valid when feasible).
  value_type value = 0;
  /// An optimal point (valid when feasible).
  Eigen::Vector2d point = Eigen::Vector2d::Zero();
};

/// Maximises c·y over y in the box [low, high] (both finite, low <= high) subject to the
/// rows rows(j, 0)·y0 + rows(j, 1)·y1 <= rows(j, 2), j < nb_rows, by Seidel's incremental
/// method with the rows taken in order. Violations up to about 1e-10 (relative) are
/// accepted; rows with both coefficients below 1e-10 are read as 0 <= gamma. A row with
/// gamma = -inf (or NaN) or a coefficient that is not finite admits no point: infeasible. Does
/// not allocate; rows is modified (normalised) in place.
Lp2dResult solveLp2d(const Eigen::Vector2d& c,
                     Eigen::Ref<Eigen::Matrix<value_type, Eigen::Dynamic, 3>> rows,
                     Eigen::Index nb_rows, const Eigen::Vector2d& low, const Eigen::Vector2d& high);

}  // namespace solver
}  // namespace toppra
}  // namespace zuvo
