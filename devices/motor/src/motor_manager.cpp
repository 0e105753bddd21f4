/*
 * Keeps shared motors in two separate tables, one keyed by joint name and one by numeric id, with
 * an addMotor and a getMotor overload for each. A motor added to one table cannot be found through
 * the other. One mutex guards both.
 */
#include "devices/motor/motor_manager.h"

#include <glog/logging.h>

#include <utility>

namespace zuvo {
namespace device {

void MotorManager::addMotor(std::shared_ptr<AbstractMotor> motor) {
  if (!motor) {
    LOG(ERROR) << "MotorManager: refusing to register a null motor.";
    return;
  }
  // Asked before the lock is taken, so no motor code runs while mutex_ is held.
  std::string name = motor->jointName();
  std::lock_guard<std::mutex> lock(mutex_);
  // A later motor with the same joint name replaces the earlier one.
  motors_map_[name] = std::move(motor);
}

void MotorManager::addMotor(uint8_t id, std::shared_ptr<AbstractMotor> motor) {
  if (!motor) {
    LOG(ERROR) << "MotorManager: refusing to register a null motor.";
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  motors_[id] = std::move(motor);
}

std::shared_ptr<AbstractMotor> MotorManager::getMotor(const std::string& joint_name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = motors_map_.find(joint_name);
  return it == motors_map_.end() ? nullptr : it->second;
}

std::shared_ptr<AbstractMotor> MotorManager::getMotor(uint8_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = motors_.find(id);
  return it == motors_.end() ? nullptr : it->second;
}

MotorManager::MotorMap MotorManager::motorsSnapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return motors_map_;
}

size_t MotorManager::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return motors_map_.size();
}

}  // namespace device
}  // namespace zuvo
