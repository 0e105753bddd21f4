#pragma once

#include <cstdint>

#include "config/include/xml_parser.h"
#include "devices/motor/abstract_motor.h"
#include "devices/motor/canopen/cia402.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

namespace zuvo {
namespace device {

// The CANopen joint motor built from a `Motor` configuration element:
//   id        node id; its low eight bits are the CANopen node id (default -1,
//             giving node 255, which the CANopen protocol refuses)
//   jointName joint the motor drives ("" when absent)
//   limitQ    position limit kept in the motor's record (default 3.14 rad)
//   limitQd   velocity limit kept in the motor's record (default 0.5 rad/s)
// The two limits are only recorded; init() applies the fixed start-up speed
// limit kStartupLimitQd to the drive.
class Ti5Motor : public AbstractMotor {
 public:
  // The values of the start-up (Ti5MotorCanopenProtocol::startNode), in the
  // names the motor has always given them.
  // Profile velocity, acceleration and deceleration given to the drive at
  // start-up, in drive units.
  static constexpr uint32_t kProfileVelocity = Ti5MotorCanopenProtocol::kStartupProfileVelocity;
  static constexpr uint32_t kProfileAcceleration =
      Ti5MotorCanopenProtocol::kStartupProfileAcceleration;
  static constexpr uint32_t kProfileDeceleration =
      Ti5MotorCanopenProtocol::kStartupProfileDeceleration;
  // Joint speed limit applied at start-up, rad/s.
  static constexpr double kStartupLimitQd = Ti5MotorCanopenProtocol::kStartupLimitQd;
  // Trailing argument of every start-up NMT and SDO request: how many times
  // the request is sent before it fails (each try waits
  // Ti5MotorCanopenProtocol::kTryTimeout).
  static constexpr uint32_t kRequestTries = Ti5MotorCanopenProtocol::kStartupTries;
  [[deprecated(
      "a try count, not a time: use kRequestTries")]] static constexpr uint32_t kRequestTimeout =
      kRequestTries;
  // CiA 402 control words of the start-up: Shutdown, then Switch on and
  // Enable operation.
  static constexpr uint32_t kControlWordShutdown = canopen::kCmdShutdown;
  static constexpr uint32_t kControlWordEnableOperation = canopen::kCmdEnableOperation;

  explicit Ti5Motor(const XmlNode& config);
  // As above, with the node id given instead of taken from `id`.
  Ti5Motor(const XmlNode& config, uint8_t node_id);
  ~Ti5Motor() override;
  Ti5Motor(const Ti5Motor&) = delete;
  Ti5Motor& operator=(const Ti5Motor&) = delete;
  Ti5Motor(Ti5Motor&&) = delete;
  Ti5Motor& operator=(Ti5Motor&&) = delete;

  // Runs the CANopen start-up of the drive (Ti5MotorCanopenProtocol::
  // startNode: reset communication, PDO mapping, motion profile,
  // pre-operational, operational, Shutdown, Enable operation, speed limit);
  // from then on the protocol's texts about the node name its joint. Throws std::runtime_error
  // "Protocol not set for motor" without a protocol; does nothing when the protocol is not a
  // CANopen one; throws std::runtime_error when a protocol claims CANopen but is not the CANopen
  // motor protocol. Exceptions of the protocol pass through. Takes no motor lock.
  void init() override;
};

}  // namespace device
}  // namespace zuvo
