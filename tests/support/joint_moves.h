#pragma once

// Joint-move helpers for the robot device's tests and benchmarks: joint
// points from names and angles, the angles a device reads, and the samples
// moveJ streams for a move (the shared planner is deterministic, so planning
// the same move again gives them).

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/robot/abstract_robot.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"

namespace zuvo {
namespace test {

inline std::vector<zuvo::device::JointPoint> jointPoints(const std::vector<std::string>& joints,
                                                         const std::vector<double>& rad) {
  std::vector<zuvo::device::JointPoint> out;
  for (size_t i = 0; i < joints.size(); ++i) out.emplace_back(joints[i], rad[i]);
  return out;
}

inline std::vector<double> shifted(std::vector<double> q, double by) {
  for (auto& v : q) v += by;
  return q;
}

// The angles of `joints` as the device reads them.
template <typename Robot>
std::vector<double> jointAngles(Robot& robot, const std::vector<std::string>& joints) {
  std::unordered_map<std::string, double> q;
  for (const auto& j : joints) q[j] = 0.0;
  robot.getJointQ(q);
  std::vector<double> out;
  for (const auto& j : joints) out.push_back(q.at(j));
  return out;
}

// The 1 ms samples moveJ streams from `start` to `goal` under `vel` and `acc`
// (none when the plan fails).
inline std::vector<zuvo::TrajSample> plannedMove(const std::vector<double>& start,
                                                 const std::vector<double>& goal, double vel,
                                                 double acc) {
  auto planner = zuvo::JointSpacePlannerCreator::create(zuvo::TOPPRA_BSPLINE);
  std::lock_guard<std::mutex> lock(zuvo::device::sharedPlannerMutex());
  planner->setPathType(zuvo::PathType::Quintic);
  planner->setSymmetricLimits(std::vector<double>(start.size(), vel),
                              std::vector<double>(start.size(), acc));
  zuvo::TrajPtr traj;
  if (!planner->plan(start, goal, traj)) return {};
  return planner->sampleTrajectory(traj, 0.001);
}

}  // namespace test
}  // namespace zuvo
