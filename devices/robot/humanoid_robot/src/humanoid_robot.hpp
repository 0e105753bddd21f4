#pragma once

// The template bodies of HumanoidRobot<DOF>, one file per concern.

#include "devices/robot/humanoid_robot/src/humanoid_robot_ik_moves.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_jogging.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_joint_moves.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_joint_trajectory.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_kinematics.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_lifecycle.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_pose_trajectory.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_profiles.hpp"
#include "devices/robot/humanoid_robot/src/humanoid_robot_linear_moves.hpp"
