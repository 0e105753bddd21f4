#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "planner/joint_space_planner/include/joint_space_planner.h"
#include "planner/toppra/include/toppra.h"

namespace zuvo {

// Trajectory backed by a cubic spline in time through the path points.
class SplineTraj : public ITrajectory {
 public:
  // Throws when the profile (grid, squared path velocities) gives no usable timing.
  SplineTraj(const std::shared_ptr<toppra::PiecewisePolyPath>& path, const Eigen::VectorXd& grid,
             const Eigen::VectorXd& vsq);

  toppra::Bound timeInterval() const override;
  Eigen::VectorXd q(double t) const override;
  Eigen::VectorXd qd(double t) const override;
  Eigen::VectorXd qdd(double t) const override;

 private:
  toppra::parametrizer::Spline impl_;
};

// Trajectory backed by a piecewise constant path acceleration.
class ConstAccelTraj : public ITrajectory {
 public:
  explicit ConstAccelTraj(std::shared_ptr<toppra::parametrizer::ConstAccel> impl);

  toppra::Bound timeInterval() const override;
  Eigen::VectorXd q(double t) const override;
  Eigen::VectorXd qd(double t) const override;
  Eigen::VectorXd qdd(double t) const override;

 private:
  std::shared_ptr<toppra::parametrizer::ConstAccel> impl_;
};

// Time-optimal planner: draws a geometric path through the waypoints and times
// it with TOPP-RA under symmetric per-joint velocity and acceleration limits.
class ToppraBSpline : public JointSpacePlanner {
 public:
  explicit ToppraBSpline(PathType path_type = PathType::Quintic);

  // A rest-to-rest trajectory from start to goal.
  bool plan(const std::vector<double>& start_joints, const std::vector<double>& goal_joints,
            TrajPtr& traj_out) override;
  // A rest-to-rest trajectory through all waypoints. On false traj_out is empty.
  // A piecewise linear path (PathType::Linear, three or more waypoints) has a corner
  // at every inner waypoint; the trajectory comes to rest at each of them.
  bool plan(const std::vector<std::vector<double>>& waypoints, TrajPtr& traj_out) override;
  // Samples every dt seconds from the start to exactly the end of the trajectory.
  std::vector<TrajSample> sampleTrajectory(const TrajPtr& traj, double dt) override;
  // Writes "t,q1..,qd1..,qdd1.." and one line per sample.
  bool writeTrajectoryCsv(const std::string& filename,
                          const std::vector<TrajSample>& samples) override;

 private:
  friend struct ToppraBSplineTestPeer;

  using PathPtr = std::shared_ptr<toppra::PiecewisePolyPath>;
  using Points = std::vector<Eigen::VectorXd>;

  PathPtr buildPathUnified(const Points& q, const std::vector<double>& S) const;
  PathPtr buildTwoPointPath(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1) const;

  static PathPtr buildLinearTwo(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1);
  static PathPtr buildCubicHermiteTwo(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1);
  static PathPtr buildNaturalTwo(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1);
  static PathPtr buildQuinticRestToRestTwo(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1);

  static PathPtr buildLinearMulti(const Points& q, const std::vector<double>& S);
  static PathPtr buildCubicHermiteMulti(const Points& q, const std::vector<double>& S);
  static PathPtr buildNaturalMulti(const Points& q, const std::vector<double>& S);
  static PathPtr buildQuinticC2Multi(const Points& q, const std::vector<double>& S);

  static std::vector<double> makeS_equal(std::size_t M);
  static Points estimateVelsCatmull(const Points& q, const std::vector<double>& S);
  static void clampNodeVels(Points& v, const Points& q, double k);
  static Points estimateAccelsSecondDiff(const Points& q, const std::vector<double>& S);

  // Times one path under the limits, first on the coarse grid, then on the fine one.
  // False when neither grid gives a profile or the profile gives no usable trajectory.
  bool timePath(const PathPtr& path, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax,
                TrajPtr& traj_out) const;
  // Wraps a profile (squared path velocities vsq on the grid) as a trajectory:
  // constant path acceleration when that validates, else a spline in time. True only
  // with a trajectory of finite, positive duration; traj_out is untouched on false.
  static bool trajectoryFromProfile(const PathPtr& path, const Eigen::VectorXd& grid,
                                    Eigen::VectorXd vsq, TrajPtr& traj_out);

  // Gives each limit vector DoF default entries unless it already has DoF entries.
  bool ensureLimitsSized(std::size_t DoF);
  // Zeroes tiny negative round-off and both end entries.
  static void sanitizeVsq(Eigen::VectorXd& v);
};

}  // namespace zuvo
