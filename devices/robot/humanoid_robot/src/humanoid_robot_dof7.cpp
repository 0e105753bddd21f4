/*
 * Explicitly instantiates the seven-joint robot device, so its included template bodies compile
 * here.
 */
#include "devices/robot/humanoid_robot/src/humanoid_robot.hpp"

template class zuvo::device::HumanoidRobot<7>;
