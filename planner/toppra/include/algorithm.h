#pragma once

#include "planner/toppra/include/types.h"

namespace zuvo {
namespace toppra {

/// Outcome of a path parametrisation.
struct ParametrizationData {
  /// The grid s_0 < ... < s_N (N + 1 points).
  Vector gridpoints;
  /// x = ṡ² at each grid point (empty unless ret_code is OK).
  Vector parametrization;
  /// Controllable set [lower, upper] of x at each grid point, one row per point (rows of
  /// stages the backward pass did not reach are NaN).
  Matrix controllable_sets;
  ReturnCode ret_code = ReturnCode::ERR_UNINITIALIZED;
};

namespace algorithm {

/// Time-optimal path parametrisation by reachability analysis on a uniform grid.
class TOPPRA {
 public:
  /// Default grid size.
  static constexpr int kDefaultN = 100;
  /// Least cap of x = ṡ², which keeps every stage bounded where no constraint limits ṡ.
  static constexpr value_type kDefaultXMax = 100.0;

  /// Throws std::invalid_argument for a null path or constraint, or a constraint whose dof
  /// differs from the path's.
  TOPPRA(const LinearConstraintPtrs& constraints, const GeometricPathPtr& path);

  /// Largest grid size a computation accepts.
  static constexpr int kMaxN = 100000;

  /// Grid of N intervals (N + 1 uniformly spaced points) for the next computation. N < 1 or
  /// N > kMaxN is stored and makes the next computation return ERR_UNINITIALIZED.
  void setN(int N);
  int N() const { return N_; }

  /// The stage solver; a null pointer (the default) means a Seidel solver.
  void solver(SolverPtr solver);
  SolverPtr solver() const { return solver_; }

  /// Factor of the automatic cap.
  static constexpr value_type kAutoXMaxFactor = 100.0;

  /// Fixed cap of x = ṡ². Throws std::invalid_argument unless positive and finite; 0 restores
  /// the automatic cap (the default): the larger of kDefaultXMax and kAutoXMaxFactor times
  /// the tightest bound the constraints put on x on the grid (where the path moves
  /// fastest). A short path is so not slowed down by the cap, while stretches where nothing
  /// limits ṡ (the path stands still there) stay bounded relative to the path's speed.
  void setXMax(value_type x_max);
  /// The fixed cap, or 0 for the automatic one.
  value_type xMax() const { return x_max_; }

  /// Computes the parametrisation from path velocity vel_start at the start to vel_end at
  /// the end. Throws std::invalid_argument for a negative or non-finite velocity.
  ReturnCode computePathParametrization(value_type vel_start = 0, value_type vel_end = 0);

  /// The two halves of computePathParametrization, for callers that time or inspect them:
  /// the set-up (grid, stage data) and the backward pass to path velocity vel_end at the
  /// end, filling the controllable sets ...
  ReturnCode computeControllableSets(value_type vel_end = 0);
  /// ... and the forward pass from path velocity vel_start at the start over the sets of the
  /// last successful computeControllableSets (ERR_UNINITIALIZED without one, or after setN or
  /// solver). It may be repeated; it allocates nothing once the sizes are set.
  ReturnCode computeForwardPass(value_type vel_start = 0);

  /// Data of the last computation (ret_code ERR_UNINITIALIZED before the first).
  const ParametrizationData& getParameterizationData() const { return data_; }

 private:
  ReturnCode setUp();
  ReturnCode backwardPass(value_type x_end);
  ReturnCode forwardPass(value_type x_start);

  LinearConstraintPtrs constraints_;
  GeometricPathPtr path_;
  SolverPtr solver_;
  int N_ = kDefaultN;
  value_type x_max_ = 0;
  /// Cap in force during a computation.
  value_type cap_ = kDefaultXMax;
  /// Whether the controllable sets of data_ belong to the current grid and solver.
  bool sets_ready_ = false;
  ParametrizationData data_;
};

}  // namespace algorithm
}  // namespace toppra
}  // namespace zuvo
