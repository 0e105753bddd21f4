#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "planner/toppra/include/types.h"

namespace zuvo {

// Geometric path drawn through the waypoints before it is timed.
enum class PathType : int {
  Linear = 0,
  CubicHermite = 1,
  Quintic = 2,
  Natural = 3,
};

enum JointSpacePlannerType : unsigned int {
  JOINT_SPACE_PLANNER_UNKNOWN = 0,
  TOPPRA_BSPLINE = 1,
};

// One sample of a trajectory: time (s), joint positions (rad), velocities (rad/s)
// and accelerations (rad/s^2).
struct TrajSample {
  double t = 0.0;
  Eigen::VectorXd q;
  Eigen::VectorXd qd;
  Eigen::VectorXd qdd;
};

// A time-parameterised joint trajectory. Immutable once built.
struct ITrajectory {
  virtual ~ITrajectory() = default;
  // Start and end time as a 1 x 2 row.
  virtual toppra::Bound timeInterval() const = 0;
  virtual Eigen::VectorXd q(double t) const = 0;
  virtual Eigen::VectorXd qd(double t) const = 0;
  virtual Eigen::VectorXd qdd(double t) const = 0;
};

using TrajPtr = std::shared_ptr<ITrajectory>;

// Base of the joint-space planners. The base versions of the planning, sampling
// and writing operations report "not supported" through their results only.
class JointSpacePlanner {
 public:
  explicit JointSpacePlanner(PathType path_type);
  virtual ~JointSpacePlanner() = default;

  virtual bool plan(const std::vector<double>& start_joints, const std::vector<double>& goal_joints,
                    TrajPtr& traj);
  virtual bool plan(const std::vector<std::vector<double>>& waypoints, TrajPtr& traj);
  virtual std::vector<TrajSample> sampleTrajectory(const TrajPtr& traj, double dt);
  virtual bool writeTrajectoryCsv(const std::string& filename,
                                  const std::vector<TrajSample>& samples);
  // Per-joint limits, applied as +-v_max (rad/s) and +-a_max (rad/s^2).
  virtual void setSymmetricLimits(const std::vector<double>& v_max,
                                  const std::vector<double>& a_max);
  // Grid sizes of the first attempt and of the retry.
  virtual void setGridSizes(int N, int N_high);
  virtual void setPathType(PathType p);

 protected:
  PathType path_type_;
  int N_grid_ = 150;
  int N_grid_high_ = 300;
  std::vector<double> v_max_;
  std::vector<double> a_max_;
};

}  // namespace zuvo
