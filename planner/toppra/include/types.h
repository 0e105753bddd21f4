#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>

/// Time-optimal path parameterisation by reachability analysis (TOPP-RA).
///
/// A geometric path q(s) is timed by a two-pass sweep over a grid of the path parameter:
/// the backward pass computes the controllable sets of the squared path velocity x = ṡ², the
/// forward pass picks the greatest admissible path acceleration at every stage. Parametrizers
/// then turn the grid profile into a trajectory q(t).
namespace zuvo {
namespace toppra {

/// Scalar type of every quantity of the library.
using value_type = double;
/// Column vector of joint values (or of path parameters, times, ...).
using Vector = Eigen::Matrix<value_type, Eigen::Dynamic, 1>;
/// A list of vectors.
using Vectors = std::vector<Vector>;
/// Dense matrix.
using Matrix = Eigen::Matrix<value_type, Eigen::Dynamic, Eigen::Dynamic>;
/// A list of matrices.
using Matrices = std::vector<Matrix>;
/// A closed interval as a 1 x 2 row: (start, end).
using Bound = Eigen::Matrix<value_type, 1, 2>;

/// How the constraints of a grid point are applied to the stage that starts there.
enum class DiscretizationType {
  /// Only the constraint rows at the stage's own grid point.
  Collocation,
  /// The rows at the stage's grid point plus the rows of the next grid point written in the
  /// stage's variables: tighter between grid points, twice as many rows.
  Interpolation,
};

/// Result of a path parametrisation.
enum class ReturnCode {
  OK = 0,
  ERR_UNKNOWN = 1,
  /// The algorithm could not be set up (for example a grid of fewer than one interval).
  ERR_UNINITIALIZED = 2,
  /// A controllable set came out empty, or the start velocity is not controllable.
  ERR_FAIL_CONTROLLABLE = 3,
  /// The forward pass found no admissible path acceleration.
  ERR_FAIL_FORWARD_PASS = 4,
  /// The constraints of one grid point admit no state at all.
  ERR_FAIL_FEASIBLE = 5,
};

class GeometricPath;
/// Shared handle of a geometric path.
using GeometricPathPtr = std::shared_ptr<GeometricPath>;

class LinearConstraint;
/// Shared handle of a linear constraint.
using LinearConstraintPtr = std::shared_ptr<LinearConstraint>;
/// The constraints of one parametrisation problem.
using LinearConstraintPtrs = std::vector<LinearConstraintPtr>;

namespace solver {
class Solver;
}  // namespace solver
/// Shared handle of a stage solver.
using SolverPtr = std::shared_ptr<solver::Solver>;

}  // namespace toppra
}  // namespace zuvo
