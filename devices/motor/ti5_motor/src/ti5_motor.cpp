#include "devices/motor/ti5_motor/ti5_motor.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

namespace zuvo {
namespace device {

namespace {

void readMotorElement(const XmlNode& config, AbstractMotor::MotorInfo& info) {
  info.id = config.getAttrDefault("id", -1);
  info.joint_name = config.getAttrString("jointName");
  info.limitQ = config.getAttrDefault("limitQ", 3.14f);
  info.limitQd = config.getAttrDefault("limitQd", 0.5f);
}

}  // namespace

Ti5Motor::Ti5Motor(const XmlNode& config) : AbstractMotor(config) {
  readMotorElement(cfg_, info_);
  // Low eight bits, so an absent id (-1) gives node 255.
  node_id_ = static_cast<uint8_t>(static_cast<unsigned int>(info_.id) & 0xFFu);
}

Ti5Motor::Ti5Motor(const XmlNode& config, uint8_t node_id) : AbstractMotor(config, node_id) {
  // The node id passed in goes to the base class and is not derived from the XML here, so info_.id
  // may differ from it.
  readMotorElement(cfg_, info_);
}

Ti5Motor::~Ti5Motor() = default;

void Ti5Motor::init() {
  // The protocol is set before start-up and not changed during it.
  const std::shared_ptr<MotorProtocolInterface> protocol = this->protocol();
  if (!protocol) {
    throw std::runtime_error(kNoProtocol);
  }
  if (protocol->comm_proto != MotorProtocolInterface::CANOPEN) {
    return;
  }
  auto* canopen = dynamic_cast<Ti5MotorCanopenProtocol*>(protocol.get());
  if (canopen == nullptr) {
    throw std::runtime_error("Motor " + info_.joint_name + " (node " + std::to_string(node_id_) +
                             "): the protocol reports CANopen but is not the CANopen motor "
                             "protocol, start-up cannot run");
  }
  // The protocol's error texts about this node name its joint.
  if (!info_.joint_name.empty()) {
    canopen->setJointName(node_id_, info_.joint_name);
  }
  canopen->startNode(node_id_);
}

}  // namespace device
}  // namespace zuvo
