/*
 * Forwards motor operations, with the motor's node id, to a shared protocol object that must first
 * be set with setProtocol. Commands and getMode hold the motor mutex for the whole forwarded call,
 * so they run one after another. The position, velocity and target checks load the protocol
 * pointer atomically instead and do not wait for that mutex.
 */
#include "devices/motor/abstract_motor.h"

#include <stdexcept>
#include <utility>

namespace zuvo {
namespace device {

// Neither constructor fills info_; until a derived class does, jointName is empty and id is 0.
AbstractMotor::AbstractMotor(const XmlNode& config) : AbstractDevice(config) {}

AbstractMotor::AbstractMotor(const XmlNode& config, uint8_t node_id)
    : AbstractDevice(config), node_id_(node_id) {}

std::shared_ptr<MotorProtocolInterface> AbstractMotor::protocol() const {
  return std::atomic_load(&protocol_);
}

// Returns a shared reference, so the protocol stays alive during the call even if setProtocol
// replaces it meanwhile.
std::shared_ptr<MotorProtocolInterface> AbstractMotor::protocolOrThrow() const {
  auto protocol = std::atomic_load(&protocol_);
  if (!protocol) {
    throw std::runtime_error(kNoProtocol);
  }
  return protocol;
}

// A plain reference is enough here, because the held mutex keeps setProtocol from replacing the
// pointer before the call ends.
MotorProtocolInterface& AbstractMotor::lockedProtocolOrThrow() const {
  // protocol_ only changes under mtx_, which the caller holds.
  if (!protocol_) {
    throw std::runtime_error(kNoProtocol);
  }
  return *protocol_;
}

void AbstractMotor::setMode(zuvo::msgs::RunMode mode) {
  // The protocol must not call back into a locked operation of this motor, since std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().setMode(node_id_, mode);
}

zuvo::msgs::RunMode AbstractMotor::getMode() {
  std::lock_guard<std::mutex> lock(mtx_);
  return lockedProtocolOrThrow().getMode(node_id_);
}

void AbstractMotor::setLimitQ(double ub, double lb) {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().setLimitQ(node_id_, ub, lb);
}

void AbstractMotor::setLimitQd(double qd) {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().setLimitQd(node_id_, qd);
}

void AbstractMotor::setLimitQdd(double u_qdd, double l_qdd) {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().setLimitQdd(node_id_, u_qdd, l_qdd);
}

void AbstractMotor::brake() {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().brake(node_id_);
}

void AbstractMotor::setQ(double q) {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().setQ(node_id_, q);
}

void AbstractMotor::set(double q, double qd) {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().set(node_id_, q, qd);
}

bool AbstractMotor::calibrateZeroQ() {
  std::lock_guard<std::mutex> lock(mtx_);
  return lockedProtocolOrThrow().calibrateZeroQ(node_id_);
}

bool AbstractMotor::reachedTargetQ() { return protocolOrThrow()->reachedTargetQ(node_id_); }

void AbstractMotor::setQd(double qd) {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().setQd(node_id_, qd);
}

double AbstractMotor::getQ() { return protocolOrThrow()->getQ(node_id_); }

double AbstractMotor::getQd() { return protocolOrThrow()->getQd(node_id_); }

void AbstractMotor::setProtocol(std::shared_ptr<MotorProtocolInterface> protocol) {
  if (!protocol) {
    throw std::invalid_argument("setProtocol: the protocol of motor " + info_.joint_name +
                                " must not be null");
  }
  std::lock_guard<std::mutex> lock(mtx_);
  std::atomic_store(&protocol_, std::move(protocol));
  // Uses the member because the argument has been moved from. With the mutex still held, no locked
  // operation reaches the new protocol before initNode returns.
  protocol_->initNode(node_id_);
}

void AbstractMotor::torqueOff() {
  std::lock_guard<std::mutex> lock(mtx_);
  lockedProtocolOrThrow().torqueOff(node_id_);
}

// Takes no lock, so info_ must not change once other threads use the motor.
std::string AbstractMotor::jointName() const { return info_.joint_name; }

}  // namespace device
}  // namespace zuvo
