#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "devices/motor/abstract_motor.h"

namespace zuvo {
namespace device {

// Registry of the motors by joint name, filled by the motor inventory during
// start-up (its bus tasks add motors concurrently) and shared by every robot
// device. Nothing removes a motor.
class MotorManager {
 public:
  using MotorMap = std::unordered_map<std::string, std::shared_ptr<AbstractMotor>>;

  MotorManager() = default;
  MotorManager(const MotorManager&) = delete;
  MotorManager& operator=(const MotorManager&) = delete;

  // Registers `motor` under its joint name, replacing a motor registered
  // under that name before. A null motor is refused with an ERROR line.
  void addMotor(std::shared_ptr<AbstractMotor> motor);
  // Registers `motor` under the node id `id` (a second, optional index).
  void addMotor(uint8_t id, std::shared_ptr<AbstractMotor> motor);

  // The motor registered under `joint_name` (exact, case-sensitive), or null.
  std::shared_ptr<AbstractMotor> getMotor(const std::string& joint_name) const;
  std::shared_ptr<AbstractMotor> getMotor(uint8_t id) const;

  // Every motor by joint name, iteration order unspecified. The reference is
  // read without a lock: use it once the registry is complete (after the
  // motor inventory's init has returned).
  const MotorMap& motorsMap() const { return motors_map_; }
  // A copy of the registry, taken under the registry lock.
  MotorMap motorsSnapshot() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint8_t, std::shared_ptr<AbstractMotor>> motors_;
  MotorMap motors_map_;
};

}  // namespace device
}  // namespace zuvo
