/*
 * Gives tests a way to call the planner's internal steps one at a time and to read its settings.
 * Each wrapper forwards its arguments unchanged, so results and failures are those of the planner
 * itself. Access depends on the planner naming this struct as a friend, so its name and namespace
 * must stay in step with that declaration.
 */
#pragma once

#include <memory>
#include <vector>

#include "planner/joint_space_planner/include/toppra_bspline.h"

namespace zuvo {

// Reaches the planner's private path builders, estimators and state in tests.
struct ToppraBSplineTestPeer {
  using Points = std::vector<Eigen::VectorXd>;

  // Needs a planner object because the path type is taken from it; the static builders below do
  // not.
  static std::shared_ptr<toppra::PiecewisePolyPath> buildPath(const ToppraBSpline& p,
                                                              const Points& q,
                                                              const std::vector<double>& S) {
    return p.buildPathUnified(q, S);
  }
  static std::shared_ptr<toppra::PiecewisePolyPath> buildNaturalMulti(
      const Points& q, const std::vector<double>& S) {
    return ToppraBSpline::buildNaturalMulti(q, S);
  }
  static std::vector<double> makeS_equal(std::size_t M) { return ToppraBSpline::makeS_equal(M); }
  static Points estimateVelsCatmull(const Points& q, const std::vector<double>& S) {
    return ToppraBSpline::estimateVelsCatmull(q, S);
  }
  // Works in place: v holds the estimated velocities on entry and the limited ones on return.
  static void clampNodeVels(Points& v, const Points& q, double k) {
    ToppraBSpline::clampNodeVels(v, q, k);
  }
  static Points estimateAccelsSecondDiff(const Points& q, const std::vector<double>& S) {
    return ToppraBSpline::estimateAccelsSecondDiff(q, S);
  }
  static void sanitizeVsq(Eigen::VectorXd& v) { ToppraBSpline::sanitizeVsq(v); }
  // The trajectory comes back through traj, and the result tells whether one was made.
  static bool trajectoryFromProfile(const std::shared_ptr<toppra::PiecewisePolyPath>& path,
                                    const Eigen::VectorXd& grid, const Eigen::VectorXd& vsq,
                                    TrajPtr& traj) {
    return ToppraBSpline::trajectoryFromProfile(path, grid, vsq, traj);
  }

  static PathType pathType(const ToppraBSpline& p) { return p.path_type_; }
  static int gridSize(const ToppraBSpline& p) { return p.N_grid_; }
  static int gridSizeHigh(const ToppraBSpline& p) { return p.N_grid_high_; }
  // Returns a reference into the planner, so it must not be kept longer than the planner lives.
  static const std::vector<double>& vMax(const ToppraBSpline& p) { return p.v_max_; }
  static const std::vector<double>& aMax(const ToppraBSpline& p) { return p.a_max_; }
};

inline const char* pathTypeName(PathType t) {
  // With no default branch, compilers can warn when a new path type is not handled; the return
  // after the switch covers values outside the enum.
  switch (t) {
    case PathType::Linear:
      return "Linear";
    case PathType::CubicHermite:
      return "CubicHermite";
    case PathType::Quintic:
      return "Quintic";
    case PathType::Natural:
      return "Natural";
  }
  return "?";
}

}  // namespace zuvo
