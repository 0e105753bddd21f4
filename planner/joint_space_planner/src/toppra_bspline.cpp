#include "planner/joint_space_planner/include/toppra_bspline.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace zuvo {

namespace {

constexpr double kDefaultVelocityLimit = 1.5;      // rad/s
constexpr double kDefaultAccelerationLimit = 3.0;  // rad/s^2
// Entries of the squared path velocity between this and zero are round-off.
constexpr double kVsqRoundOff = 1e-10;

bool allFinite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

// A limit of zero would freeze the joint and a non-finite one gives no bound:
// neither describes a usable move.
bool usableLimits(const std::vector<double>& limits, std::size_t dof) {
  for (std::size_t i = 0; i < dof; ++i) {
    if (limits[i] == 0.0 || !std::isfinite(limits[i])) {
      return false;
    }
  }
  return true;
}

Eigen::VectorXd firstEntries(const std::vector<double>& values, std::size_t n) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    v[static_cast<Eigen::Index>(i)] = values[i];
  }
  return v;
}

// Only a finite interval of positive length is a trajectory a caller can run.
bool usableInterval(const toppra::Bound& interval) {
  return std::isfinite(interval[0]) && std::isfinite(interval[1]) && interval[1] > interval[0];
}

// Trajectories run one after another, each from the end time of the one before.
// Every leg starts and ends at rest, so position and velocity are continuous at
// the joins; a time outside the whole interval goes to the first or last leg,
// which clamps it or throws as its own evaluation does.
class ChainedTraj : public ITrajectory {
 public:
  explicit ChainedTraj(std::vector<TrajPtr> legs) : legs_(std::move(legs)) {
    starts_.reserve(legs_.size());
    double t = legs_.front()->timeInterval()[0];
    for (const auto& leg : legs_) {
      starts_.push_back(t);
      const toppra::Bound own = leg->timeInterval();
      t += own[1] - own[0];
    }
    interval_ << starts_.front(), t;
  }

  toppra::Bound timeInterval() const override { return interval_; }
  Eigen::VectorXd q(double t) const override { return at(t, &ITrajectory::q); }
  Eigen::VectorXd qd(double t) const override { return at(t, &ITrajectory::qd); }
  Eigen::VectorXd qdd(double t) const override { return at(t, &ITrajectory::qdd); }

 private:
  using Eval = Eigen::VectorXd (ITrajectory::*)(double) const;

  Eigen::VectorXd at(double t, Eval eval) const {
    // The leg whose start is the last one at or before t; at a join the later leg.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), t);
    const std::size_t k =
        after == starts_.begin() ? 0 : static_cast<std::size_t>(after - starts_.begin()) - 1;
    const ITrajectory& leg = *legs_[k];
    return (leg.*eval)(leg.timeInterval()[0] + (t - starts_[k]));
  }

  std::vector<TrajPtr> legs_;
  std::vector<double> starts_;  // start of each leg on the chain's time scale
  toppra::Bound interval_;
};

}  // namespace

ToppraBSpline::ToppraBSpline(PathType path_type) : JointSpacePlanner(path_type) {}

bool ToppraBSpline::plan(const std::vector<double>& start_joints,
                         const std::vector<double>& goal_joints, TrajPtr& traj_out) {
  if (start_joints.empty() || start_joints.size() != goal_joints.size()) {
    return false;
  }
  const std::vector<std::vector<double>> waypoints{start_joints, goal_joints};
  return plan(waypoints, traj_out);
}

bool ToppraBSpline::plan(const std::vector<std::vector<double>>& waypoints, TrajPtr& traj_out) {
  traj_out.reset();

  const std::size_t M = waypoints.size();
  if (M <= 1) {
    return false;
  }
  const std::size_t dof = waypoints.front().size();
  if (dof == 0) {
    return false;
  }
  for (const auto& wp : waypoints) {
    if (wp.size() != dof || !allFinite(wp)) {
      return false;
    }
  }

  ensureLimitsSized(dof);
  if (!usableLimits(v_max_, dof) || !usableLimits(a_max_, dof)) {
    return false;
  }

  Points q;
  q.reserve(M);
  for (const auto& wp : waypoints) {
    q.push_back(firstEntries(wp, dof));
  }
  const Eigen::VectorXd vmax = firstEntries(v_max_, dof);
  const Eigen::VectorXd amax = firstEntries(a_max_, dof);

  if (path_type_ == PathType::Linear && M > 2) {
    // The polyline's direction jumps at every inner waypoint, so no path velocity
    // other than zero keeps the joint accelerations bounded there: each leg is
    // timed as a straight move from rest to rest, and the legs run one after another.
    std::vector<TrajPtr> legs;
    legs.reserve(M - 1);
    for (std::size_t k = 0; k + 1 < M; ++k) {
      TrajPtr leg;
      if (!timePath(buildLinearTwo(q[k], q[k + 1]), vmax, amax, leg)) {
        return false;
      }
      legs.push_back(std::move(leg));
    }
    auto traj = std::make_shared<ChainedTraj>(std::move(legs));
    if (!usableInterval(traj->timeInterval())) {
      return false;
    }
    traj_out = std::move(traj);
    return true;
  }

  const std::vector<double> S = (M == 2) ? std::vector<double>{0.0, 1.0} : makeS_equal(M);
  const PathPtr path = buildPathUnified(q, S);
  if (!path) {
    return false;
  }
  return timePath(path, vmax, amax, traj_out);
}

bool ToppraBSpline::timePath(const PathPtr& path, const Eigen::VectorXd& vmax,
                             const Eigen::VectorXd& amax, TrajPtr& traj_out) const {
  auto velocity = std::make_shared<toppra::constraint::LinearJointVelocity>(-vmax, vmax);
  velocity->discretizationType(toppra::DiscretizationType::Collocation);
  auto acceleration = std::make_shared<toppra::constraint::LinearJointAcceleration>(-amax, amax);
  acceleration->discretizationType(toppra::DiscretizationType::Interpolation);
  const toppra::LinearConstraintPtrs constraints{velocity, acceleration};

  toppra::algorithm::TOPPRA algorithm(constraints, path);
  auto solve_once = [&algorithm](int N) {
    algorithm.setN(N);
    algorithm.solver(std::make_shared<toppra::solver::Seidel>());
    return algorithm.computePathParametrization(0.0, 0.0) == toppra::ReturnCode::OK;
  };
  if (!solve_once(N_grid_) && !solve_once(N_grid_high_)) {
    return false;
  }

  const toppra::ParametrizationData data = algorithm.getParameterizationData();
  return trajectoryFromProfile(path, data.gridpoints, data.parametrization, traj_out);
}

bool ToppraBSpline::trajectoryFromProfile(const PathPtr& path, const Eigen::VectorXd& grid,
                                          Eigen::VectorXd vsq, TrajPtr& traj_out) {
  if (grid.size() < 2 || grid.size() != vsq.size() || !grid.allFinite() || !vsq.allFinite()) {
    return false;
  }

  auto const_accel = std::make_shared<toppra::parametrizer::ConstAccel>(path, grid, vsq);
  if (const_accel->validate()) {
    auto traj = std::make_shared<ConstAccelTraj>(std::move(const_accel));
    if (usableInterval(traj->timeInterval())) {
      traj_out = std::move(traj);
      return true;
    }
  }

  // Fallback: a spline in time. Round-off below zero is cleared; a clearly
  // negative squared velocity has no square root and no timing.
  sanitizeVsq(vsq);
  if (vsq.minCoeff() < 0.0) {
    return false;
  }
  try {
    auto traj = std::make_shared<SplineTraj>(path, grid, vsq);
    if (!usableInterval(traj->timeInterval())) {
      return false;
    }
    traj_out = std::move(traj);
    return true;
  } catch (...) {
    return false;
  }
}

bool ToppraBSpline::ensureLimitsSized(std::size_t DoF) {
  if (v_max_.size() != DoF) {
    v_max_.assign(DoF, kDefaultVelocityLimit);
  }
  if (a_max_.size() != DoF) {
    a_max_.assign(DoF, kDefaultAccelerationLimit);
  }
  return true;
}

void ToppraBSpline::sanitizeVsq(Eigen::VectorXd& v) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (v[i] < 0.0 && v[i] > -kVsqRoundOff) {
      v[i] = 0.0;
    }
  }
  if (v.size() > 0) {
    v[0] = 0.0;
    v[v.size() - 1] = 0.0;
  }
}

}  // namespace zuvo
