/*
 * Default behaviour for planners: planning and CSV writing report failure and sampling gives an
 * empty list unless a subclass overrides them. The setters just store values, unchecked;
 * ToppraBSpline reads them during plan, so a change takes effect at the next call.
 */
#include "planner/joint_space_planner/include/joint_space_planner.h"

namespace zuvo {

JointSpacePlanner::JointSpacePlanner(PathType path_type) : path_type_(path_type) {}

bool JointSpacePlanner::plan(const std::vector<double>& /*start_joints*/,
                             const std::vector<double>& /*goal_joints*/, TrajPtr& /*traj*/) {
  return false;
}

bool JointSpacePlanner::plan(const std::vector<std::vector<double>>& /*waypoints*/,
                             TrajPtr& /*traj*/) {
  return false;
}

std::vector<TrajSample> JointSpacePlanner::sampleTrajectory(const TrajPtr& /*traj*/,
                                                            double /*dt*/) {
  return {};
}

bool JointSpacePlanner::writeTrajectoryCsv(const std::string& /*filename*/,
                                           const std::vector<TrajSample>& /*samples*/) {
  return false;
}

void JointSpacePlanner::setSymmetricLimits(const std::vector<double>& v_max,
                                           const std::vector<double>& a_max) {
  // ToppraBSpline replaces a vector whose length differs from the joint count with its defaults:
  // six entries and seven-joint waypoints give seven default limits.
  v_max_ = v_max;
  a_max_ = a_max;
}

void JointSpacePlanner::setGridSizes(int N, int N_high) {
  N_grid_ = N;
  N_grid_high_ = N_high;
}

void JointSpacePlanner::setPathType(PathType p) { path_type_ = p; }

}  // namespace zuvo
