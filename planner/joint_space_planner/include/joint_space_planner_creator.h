#pragma once

#include <memory>

#include "planner/joint_space_planner/include/joint_space_planner.h"

namespace zuvo {

// Hands out one planner per type, shared by every caller of the process.
class JointSpacePlannerCreator {
 public:
  JointSpacePlannerCreator() = delete;

  // The cached planner of this type; the first request makes it. A type that
  // cannot be built gives a null pointer, now and on every later request.
  // Safe to call from several threads.
  static std::shared_ptr<JointSpacePlanner> create(JointSpacePlannerType type);

 private:
  static std::shared_ptr<JointSpacePlanner> createNew(JointSpacePlannerType type);
};

}  // namespace zuvo
