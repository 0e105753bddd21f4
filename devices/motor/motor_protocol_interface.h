#pragma once

#include <cstdint>

#include "msgs/canopen.pb.h"

namespace zuvo {
namespace device {

// The bus protocol that a motor forwards its operations to. One protocol object
// serves every motor of one bus; each operation names the motor by its node id.
// Angles are in rad, velocities in rad/s, accelerations in rad/s².
class MotorProtocolInterface {
 public:
  enum CommProto : uint8_t { CANOPEN = 1, CUSTOM = 2 };

  CommProto comm_proto = CUSTOM;

  virtual ~MotorProtocolInterface() = default;

  virtual bool initNode(uint8_t node_id) = 0;
  virtual void setQ(uint8_t node_id, double q) = 0;
  virtual void set(uint8_t node_id, double q, double qd) = 0;
  virtual void setMode(uint8_t node_id, zuvo::msgs::RunMode mode) = 0;
  virtual zuvo::msgs::RunMode getMode(uint8_t node_id) = 0;
  virtual void setLimitQdd(uint8_t node_id, double u_qdd, double l_qdd) = 0;
  virtual void setLimitQd(uint8_t node_id, double qd) = 0;
  virtual void setLimitQ(uint8_t node_id, double ub, double lb) = 0;
  virtual bool calibrateZeroQ(uint8_t node_id) = 0;
  virtual bool reachedTargetQ(uint8_t node_id) = 0;
  virtual void setQd(uint8_t node_id, double qd) = 0;
  virtual void setQdd(uint8_t node_id, double qdd) = 0;
  virtual void brake(uint8_t node_id) = 0;
  virtual void torqueOff(uint8_t node_id) = 0;
  virtual double getQ(uint8_t node_id) = 0;
  virtual double getQd(uint8_t node_id) = 0;
};

}  // namespace device
}  // namespace zuvo
