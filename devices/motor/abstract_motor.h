#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/include/xml_parser.h"
#include "devices/abstract_device.h"
#include "devices/motor/motor_protocol_interface.h"
#include "msgs/canopen.pb.h"

namespace zuvo {
namespace device {

// One joint motor. Every operation forwards to the protocol object of the
// motor's bus with the motor's node id; without a protocol it throws
// std::runtime_error "Protocol not set for motor".
//
// The motor lock serialises every operation except getQ, getQd,
// reachedTargetQ and jointName, so a streaming loop can read positions while
// another thread commands the motor. Angles are in rad, velocities in rad/s,
// accelerations in rad/s².
class AbstractMotor : public AbstractDevice {
 public:
  struct MotorInfo {
    int id = 0;
    std::string joint_name;
    float limitQ = 0.0f;
    float limitQd = 0.0f;
  };

  static constexpr const char* kNoProtocol = "Protocol not set for motor";

  explicit AbstractMotor(const XmlNode& config);
  AbstractMotor(const XmlNode& config, uint8_t node_id);
  ~AbstractMotor() override = default;
  AbstractMotor(const AbstractMotor&) = delete;
  AbstractMotor& operator=(const AbstractMotor&) = delete;

  virtual void setMode(zuvo::msgs::RunMode mode);
  virtual zuvo::msgs::RunMode getMode();
  virtual void setLimitQ(double ub, double lb);
  virtual void setLimitQd(double qd);
  virtual void setLimitQdd(double u_qdd, double l_qdd);
  virtual void brake();
  virtual void setQ(double q);
  virtual void set(double q, double qd);
  virtual bool calibrateZeroQ();
  virtual bool reachedTargetQ();
  virtual void setQd(double qd);
  virtual double getQ();
  virtual double getQd();
  // Stores the protocol and announces the node to it (initNode). A null
  // protocol is refused with std::invalid_argument and changes nothing.
  virtual void setProtocol(std::shared_ptr<MotorProtocolInterface> protocol);

  void torqueOff();
  std::string jointName() const;

  // The configured id (`id` attribute) and the CANopen node id derived from it.
  int id() const { return info_.id; }
  uint8_t nodeId() const { return node_id_; }
  MotorInfo info() const { return info_; }
  // The protocol in use, or null.
  std::shared_ptr<MotorProtocolInterface> protocol() const;

 protected:
  // The protocol for an operation that runs without the motor lock.
  std::shared_ptr<MotorProtocolInterface> protocolOrThrow() const;
  // The protocol for an operation that holds the motor lock.
  MotorProtocolInterface& lockedProtocolOrThrow() const;

  std::mutex mtx_;
  MotorInfo info_;
  uint8_t node_id_ = 0;
  // Written only by setProtocol, under mtx_ and atomically, so that the
  // unlocked reads see either the old or the new protocol.
  std::shared_ptr<MotorProtocolInterface> protocol_;
};

}  // namespace device
}  // namespace zuvo
