/*
 * Builds planners on first request and keeps them in a process-wide map, so a setter called on a
 * returned planner changes it for the other holders too.
 */
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"

#include <mutex>
#include <unordered_map>

#include "planner/joint_space_planner/include/toppra_bspline.h"

namespace zuvo {

std::shared_ptr<JointSpacePlanner> JointSpacePlannerCreator::create(JointSpacePlannerType type) {
  static std::mutex cache_mutex;
  static std::unordered_map<JointSpacePlannerType, std::shared_ptr<JointSpacePlanner>>
      registered_planners;

  // Held through createNew as well, so two simultaneous first requests cannot build two planners.
  std::lock_guard<std::mutex> lock(cache_mutex);
  auto it = registered_planners.find(type);
  // A stored null counts as found.
  if (it != registered_planners.end()) {
    return it->second;
  }
  auto planner = createNew(type);
  registered_planners.emplace(type, planner);
  return planner;
}

std::shared_ptr<JointSpacePlanner> JointSpacePlannerCreator::createNew(JointSpacePlannerType type) {
  switch (type) {
    case TOPPRA_BSPLINE:
      return std::make_shared<ToppraBSpline>();
    default:
      return nullptr;
  }
}

}  // namespace zuvo
