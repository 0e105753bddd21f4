/*
 * Decodes the frames of the bus into per-node services, and registers, configures and starts the
 * nodes. Incoming frames pass through Shared::decode, which updates the node's NMT, drive and SDO
 * records and mirrors them into the Detail message when there is one. Outgoing requests look the
 * node up with node(), take its op_mtx and end in writeLocked, which also records writes that
 * other services depend on. Values in rad are converted to counts and checked before anything is
 * sent. startNode must run its steps in order, because each relies on the state the previous one
 * left.
 */
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

#include <glog/logging.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "devices/motor/ti5_motor/src/ti5_protocol_parts.h"

namespace zuvo {
namespace device {

namespace ti5 {

CountsFit toCounts(double rad, int32_t* counts) {
  // NaN has to be caught first: its comparisons are false, so it would pass the range test and
  // reach a cast with undefined behaviour. On a refusal *counts is left untouched.
  if (!std::isfinite(rad)) {
    return CountsFit::kNotFinite;
  }
  const double value = std::round(rad * Ti5MotorCanopenProtocol::kCountsPerRadian);
  // Tested after rounding, and a double holds both int32_t limits exactly: 2147483647 fits,
  // 2147483648 does not.
  if (value > static_cast<double>(std::numeric_limits<int32_t>::max()) ||
      value < static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return CountsFit::kOutOfRange;
  }
  *counts = static_cast<int32_t>(value);
  return CountsFit::kFits;
}

std::string countsRefusal(CountsFit fit, double rad, const char* what) {
  // Meant for a failed fit; kFits would read as out of range.
  return fit == CountsFit::kNotFinite
             ? std::string("refused ") + what + " that is not finite: " + std::to_string(rad)
             : std::string("refused ") + what + " " + std::to_string(rad) +
                   ", out of the drive's range";
}

}  // namespace ti5

namespace {

namespace co = canopen;
using ti5::CountsFit;
using ti5::kRequestTries;

}  // namespace

// Each frame is decoded once, into the node's services; the bus's RobotDetail
// mirrors what they hold.
void Ti5MotorCanopenProtocol::Shared::decode(uint32_t cob_id, const uint8_t* b, int32_t len,
                                             Detail* detail) {
  const int64_t now = co::steadyNs();
  // The low bits name the node and the rest the kind of frame: 0x185 is node 5 with base 0x180,
  // its TPDO1.
  const auto node_id = static_cast<uint8_t>(cob_id & co::kNodeIdMask);
  Node& n = nodes[node_id];
  zuvo::msgs::NodeFeedback* fb = nullptr;
  // Without a detail the services are still updated and just the mirror is skipped.
  if (detail != nullptr) {
    fb = &(*detail->mutable_nodes())[node_id];
    fb->set_node_id(node_id);
  }
  const uint32_t base = cob_id - node_id;
  const bool heartbeat = base == co::kHeartbeatBase && len >= 1;
  int64_t silence_ns = 0;
  // Runs before the length checks, so a frame too short to decode still counts as a sign of life.
  // The payload is passed on for heartbeats alone, as it holds the NMT state.
  const bool heard_again = nmt.onFrame(node_id, now, heartbeat ? b : nullptr, &silence_ns);
  // The mirror code reads f after onStatus, onMotion or onEmergency has run, so it has to refer to
  // the live record and not to a copy.
  const co::Cia402Drive::Feedback& f = n.drive.feedbackLocked();
  // A frame too short for its kind is not decoded.
  if (base == co::kTpdo1Base && len >= ti5::kTpdo1Length) {
    // The offsets follow the TPDO1 entry in kTpdos: status word in bytes 0-1, position in 2-5,
    // mode in byte 6. A change of the mapping must be made here and in the frame length too.
    n.drive.onStatus(static_cast<uint16_t>(co::getLe(b, 2)),
                     static_cast<int32_t>(co::getLe(b + 2, 4)), static_cast<int8_t>(b[6]));
    if (fb != nullptr) {
      fb->set_status_word(f.status_word);
      fb->set_position_actual(f.position_counts);
      fb->set_mode_display(f.mode_display);
      fb->set_feedback_stamp_ns(now);
      fb->set_feedback_count(f.count);
    }
  } else if (base == co::kTpdo2Base && len >= ti5::kTpdo2Length) {
    // The torque is narrowed to 16 bits as signed, so FF FF reads as -1 and not 65535.
    n.drive.onMotion(static_cast<int32_t>(co::getLe(b, 4)),
                     static_cast<int16_t>(co::getLe(b + 4, 2)));
    if (fb != nullptr) {
      fb->set_velocity_actual(f.velocity_counts);
      fb->set_torque_actual(f.torque);
    }
  } else if (base == co::kSdoTxBase && len >= ti5::kSdoLength) {
    const auto index = static_cast<uint16_t>(co::getLe(b + 1, 2));
    const uint32_t data = co::getLe(b + 4, 4);
    // onReply stands first in the condition so that it also runs without a mirror. A reply it does
    // not accept leaves last_sdo unchanged.
    if (n.sdo.onReply(b[0], index, b[3], data, now) && fb != nullptr) {
      auto* sdo = fb->mutable_last_sdo();
      sdo->set_command(b[0]);
      sdo->set_index(index);
      sdo->set_sub_index(b[3]);
      sdo->set_data(data);
      // The count lets a reader tell a new reply from the previous one even when both hold the
      // same data.
      sdo->set_sequence(sdo->sequence() + 1);
      sdo->set_stamp_ns(now);
    }
  } else if (heartbeat && fb != nullptr) {
    // onFrame above has already taken in the state byte, so the state is read back from the NMT
    // record.
    fb->set_nmt_state(nmt.nodeLocked(node_id).state);
    fb->set_heartbeat_stamp_ns(now);
  } else if (base == co::kEmcyBase && len >= 2) {
    n.drive.onEmergency(static_cast<uint16_t>(co::getLe(b, 2)));
    if (fb != nullptr) {
      fb->set_error_code(f.error_code);
    }
  }
  if (heard_again) {
    LOG(WARNING) << bus.nodeText(node_id) << ": heard again after " << silence_ns / 1000000
                 << " ms of silence";
  }
}

Ti5MotorCanopenProtocol::Ti5MotorCanopenProtocol(
    std::shared_ptr<CanSender<Detail>> sender,
    std::shared_ptr<MessageManager<Detail>> message_manager, std::string bus_name)
    : message_manager_(std::move(message_manager)), sender_(std::move(sender)) {
  // Ti5Motor::init tests this value before it casts to this class and starts the node; any other
  // value makes it return early.
  comm_proto = CANOPEN;
  // Shared is built from references to both objects, so null must be ruled out before they are
  // dereferenced.
  if (!sender_ || !message_manager_) {
    throw std::runtime_error(
        "Ti5MotorCanopenProtocol needs the bus's CAN sender and message manager");
  }
  shared_ = std::make_shared<Shared>(*sender_, *message_manager_, std::move(bus_name));
}

Ti5MotorCanopenProtocol::~Ti5MotorCanopenProtocol() = default;

Ti5MotorCanopenProtocol::Node& Ti5MotorCanopenProtocol::node(uint8_t node_id) {
  shared_->bus.requireUsable(node_id);
  // A node is registered on its first use by any operation that comes through here, reads
  // included. The outgoing identifiers are listed with their frame lengths, the incoming ones
  // without, and shared_ is handed over as their decoder.
  if (!shared_->bus.registered(node_id)) {
    shared_->bus.registerNode(
        node_id,
        {{co::kSdoRxBase, ti5::kSdoLength},
         {co::kRpdo1Base, ti5::kRpdo1Length},
         {co::kRpdo2Base, ti5::kRpdo2Length},
         {co::kRpdo3Base, ti5::kRpdo3Length}},
        {co::kTpdo1Base, co::kTpdo2Base, co::kSdoTxBase, co::kHeartbeatBase, co::kEmcyBase},
        shared_);
  }
  return shared_->nodes[node_id];
}

bool Ti5MotorCanopenProtocol::initNode(uint8_t node_id) {
  if (!co::validNodeId(node_id)) {
    LOG(ERROR) << co::invalidNodeText(node_id);
    return false;
  }
  // Called for the registration alone; configuring and enabling the drive is left to startNode. A
  // bad id gives false, while an exception from node() passes through to the caller.
  node(node_id);
  return true;
}

const std::string& Ti5MotorCanopenProtocol::busName() const { return shared_->bus.busName(); }

void Ti5MotorCanopenProtocol::setJointName(uint8_t node_id, const std::string& joint_name) {
  shared_->bus.setJointName(node_id, joint_name);
}

void Ti5MotorCanopenProtocol::shutDown() { shared_->bus.shutDown(); }

void Ti5MotorCanopenProtocol::supervise(const Node& n, Use use) {
  shared_->nmt.supervise(n.id, use);
}

void Ti5MotorCanopenProtocol::requireFinite(const Node& n, double value, const char* what) const {
  // Lets callers refuse NaN and infinity before they take op_mtx; the range is checked later, in
  // the conversion.
  if (!std::isfinite(value)) {
    throw std::runtime_error(shared_->bus.nodeText(n.id) + ": " +
                             ti5::countsRefusal(CountsFit::kNotFinite, value, what));
  }
}

int32_t Ti5MotorCanopenProtocol::countsOf(const Node& n, double rad, const char* what) const {
  int32_t counts = 0;
  const CountsFit fit = ti5::toCounts(rad, &counts);
  if (fit != CountsFit::kFits) {
    throw std::runtime_error(shared_->bus.nodeText(n.id) + ": " +
                             ti5::countsRefusal(fit, rad, what));
  }
  return counts;
}

uint32_t Ti5MotorCanopenProtocol::magnitudeCountsOf(const Node& n, double value,
                                                    const char* what) const {
  // The sign is dropped before the conversion, so -2 and 2 rad/s give the same limit. The result
  // lies in 0 to 2147483647 and the cast keeps its value.
  return static_cast<uint32_t>(countsOf(n, std::fabs(value), what));
}

int32_t Ti5MotorCanopenProtocol::radToCounts(double rad, const char* what, uint8_t node_id) {
  int32_t counts = 0;
  const CountsFit fit = ti5::toCounts(rad, &counts);
  if (fit != CountsFit::kFits) {
    // No member of the object is used here, so the message names the node by its id alone.
    throw std::runtime_error(co::plainNodeText(node_id) + ": " +
                             ti5::countsRefusal(fit, rad, what));
  }
  return counts;
}

void Ti5MotorCanopenProtocol::writeLocked(Node& n, uint16_t index, uint8_t sub_index,
                                          uint32_t value, uint8_t size, uint32_t tries) {
  // The caller must hold op_mtx. The records below are updated after the download, so one that
  // throws leaves them as they were.
  n.sdo.download(index, sub_index, value, size, tries);
  // Checked here and not in the callers, so a controlword written through sdoWrite or
  // seedSdoRequest is recorded as well.
  if (index == co::kControlWord && sub_index == co::kValueSub) {
    n.drive.controlwordWritten(static_cast<uint16_t>(value));
  } else if (index == co::kProducerHeartbeatTime && sub_index == co::kValueSub) {
    // Tells the NMT service which heartbeat period the node was given.
    shared_->nmt.heartbeatConfigured(n.id, value);
  }
}

// --- requests ------------------------------------------------------------

void Ti5MotorCanopenProtocol::startNode(uint8_t node_id) {
  const uint32_t tries = kStartupTries;
  // The reset comes first because it returns the communication objects to their defaults and would
  // undo the PDO setup. The PDOs are then configured, and NMT start makes them active.
  seedNmtRequest(node_id, zuvo::msgs::NMT_RESET_COMMUNICATION, tries);
  configPdo(node_id);
  configProfile(node_id, kStartupProfileVelocity, kStartupProfileAcceleration,
                kStartupProfileDeceleration);
  seedNmtRequest(node_id, zuvo::msgs::NMT_ENTER_PRE_OPERATIONAL, tries);
  seedNmtRequest(node_id, zuvo::msgs::NMT_START_REMOTE_NODE, tries);
  // CiA 402 wants "shutdown" before "enable operation": the first brings the drive to "ready to
  // switch on", from where the second can enable it.
  seedSdoRequest(node_id, zuvo::msgs::CS_WRITE_TWO_BYTES, zuvo::msgs::CONTROL_WORD_6040,
                 zuvo::msgs::SUB_INDEX_0, co::kCmdShutdown, tries);
  seedSdoRequest(node_id, zuvo::msgs::CS_WRITE_TWO_BYTES, zuvo::msgs::CONTROL_WORD_6040,
                 zuvo::msgs::SUB_INDEX_0, co::kCmdEnableOperation, tries);
  // Given in rad/s and converted, unlike the profile values above, which are already in the
  // drive's units.
  setLimitQd(node_id, kStartupLimitQd);
}

void Ti5MotorCanopenProtocol::seedNmtRequest(uint8_t node_id, zuvo::msgs::NmtCommand command,
                                             uint32_t tries) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  shared_->nmt.request(node_id, static_cast<int>(command), tries);
  // A node reset restarts the drive application, so the recorded commands no longer hold. A
  // communication reset keeps them.
  if (command == zuvo::msgs::NMT_RESET_NODE) {
    n.drive.forgetCommands();
  }
}

void Ti5MotorCanopenProtocol::seedSdoRequest(uint8_t node_id, zuvo::msgs::CommandSpecifier command,
                                             zuvo::msgs::ObIndex index,
                                             zuvo::msgs::ObSubIndex sub_index, uint32_t value,
                                             uint32_t tries) {
  // The size comes from the command, so CS_WRITE_TWO_BYTES writes 2 bytes. A size of 0 marks a
  // command that is no expedited write, and nothing is sent.
  const uint8_t size = co::writeCommandSize(static_cast<uint8_t>(command));
  if (size == 0) {
    throw std::runtime_error(
        shared_->bus.nodeText(node_id) + ": SDO command " + co::hexText(command, 2) +
        " for object " +
        co::objectText(static_cast<uint16_t>(index), static_cast<uint8_t>(sub_index)) +
        " is not an expedited write");
  }
  // Checked before the casts narrow the values: index 0x16040 would otherwise turn into 0x6040,
  // the controlword.
  if (index < 0 || index > 0xFFFF || sub_index < 0 || sub_index > 0xFF) {
    throw std::runtime_error(shared_->bus.nodeText(node_id) + ": SDO object out of range");
  }
  sdoWrite(node_id, static_cast<uint16_t>(index), static_cast<uint8_t>(sub_index), value, size,
           tries);
}

void Ti5MotorCanopenProtocol::sdoWrite(uint8_t node_id, uint16_t index, uint8_t sub_index,
                                       uint32_t value, uint8_t size, uint32_t tries) {
  Node& n = node(node_id);
  // Takes op_mtx, which is not recursive; code that already holds it must call writeLocked
  // instead.
  std::lock_guard<std::mutex> op(n.op_mtx);
  writeLocked(n, index, sub_index, value, size, tries);
}

uint32_t Ti5MotorCanopenProtocol::sdoRead(uint8_t node_id, uint16_t index, uint8_t sub_index,
                                          uint32_t tries) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  return n.sdo.upload(index, sub_index, tries);
}

void Ti5MotorCanopenProtocol::configPdo(uint8_t node_id) {
  const uint8_t N = node_id;
  // Registers the node before the first write, or throws for an id that cannot be used.
  node(N);
  const auto write = [&](uint16_t index, uint8_t sub, uint32_t value, uint8_t size) {
    sdoWrite(N, index, sub, value, size, kRequestTries);
  };
  // Switched off while its mapping is written, then switched on.
  const auto configure = [&](const ti5::PdoLayout& pdo) {
    // Communication and mapping objects run in parallel: 0x1400 belongs to 0x1600, 0x1401 to
    // 0x1601.
    const auto mapping = static_cast<uint16_t>(pdo.communication + co::kPdoMappingOffset);
    write(pdo.communication, co::kPdoCobIdSub, (pdo.cob_base + N) | co::kPdoInvalid, 4);
    write(pdo.communication, co::kPdoTransmissionSub, pdo.transmission, 1);
    // CiA 301 allows entries to change while the count is 0. The count is written back after them,
    // which makes the drive take over the new mapping.
    write(mapping, co::kValueSub, 0, 1);
    for (uint8_t i = 0; i < pdo.count; ++i) {
      // Sub-index 0 is the count, so entries[0] goes to sub-index 1.
      write(mapping, static_cast<uint8_t>(i + 1), pdo.entries[i], 4);
    }
    write(mapping, co::kValueSub, pdo.count, 1);
    write(pdo.communication, co::kPdoCobIdSub, pdo.cob_base + N, 4);
  };
  for (const ti5::PdoLayout& pdo : ti5::kRpdos) configure(pdo);
  // PDOs that the layout does not use are switched off, so the drive neither listens nor sends on
  // their identifiers. The offset is one less than the PDO number, hence + 3 for RPDO4.
  write(co::kRpdoCommunication + 3, co::kPdoCobIdSub, (co::kRpdo4Base + N) | co::kPdoInvalid, 4);
  for (const ti5::PdoLayout& pdo : ti5::kTpdos) configure(pdo);
  write(co::kTpdoCommunication + 2, co::kPdoCobIdSub, (co::kTpdo3Base + N) | co::kPdoInvalid, 4);
  write(co::kTpdoCommunication + 3, co::kPdoCobIdSub, (co::kTpdo4Base + N) | co::kPdoInvalid, 4);
  // Ends in writeLocked, which passes the period on to the NMT service.
  write(co::kProducerHeartbeatTime, co::kValueSub, kHeartbeatPeriodMs, 2);
}

void Ti5MotorCanopenProtocol::configProfile(uint8_t node_id, uint32_t velocity,
                                            uint32_t acceleration, uint32_t deceleration) {
  // The values are written as given, in the drive's units; callers with rad convert first, as
  // setQdd does.
  sdoWrite(node_id, co::kProfileVelocity, co::kValueSub, velocity, 4, kRequestTries);
  sdoWrite(node_id, co::kProfileAcceleration, co::kValueSub, acceleration, 4, kRequestTries);
  sdoWrite(node_id, co::kProfileDeceleration, co::kValueSub, deceleration, 4, kRequestTries);
}

void Ti5MotorCanopenProtocol::setLimitQdd(uint8_t node_id, double u_qdd, double l_qdd) {
  const Node& n = node(node_id);
  // Both limits are converted before either is written, so a bad second value leaves the drive's
  // limits unchanged.
  const uint32_t up = magnitudeCountsOf(n, u_qdd, "acceleration limit");
  const uint32_t low = magnitudeCountsOf(n, l_qdd, "deceleration limit");
  sdoWrite(node_id, co::kMaxAcceleration, co::kValueSub, up, 4, kRequestTries);
  sdoWrite(node_id, co::kMaxDeceleration, co::kValueSub, low, 4, kRequestTries);
}

void Ti5MotorCanopenProtocol::setLimitQd(uint8_t node_id, double qd) {
  const uint32_t counts = magnitudeCountsOf(node(node_id), qd, "velocity limit");
  // Writes the drive's cap on profile velocity, a different object from the profile velocity that
  // setQdLocked writes for a move.
  sdoWrite(node_id, co::kMaxProfileVelocity, co::kValueSub, counts, 4, kRequestTries);
}

void Ti5MotorCanopenProtocol::setLimitQ(uint8_t node_id, double ub, double lb) {
  const Node& n = node(node_id);
  const int32_t upper = countsOf(n, ub, "upper position limit");
  const int32_t lower = countsOf(n, lb, "lower position limit");
  // Compared in counts, as the drive will see them. Equal limits are accepted, including two that
  // differ in rad but round to the same count.
  if (lower > upper) {
    throw std::runtime_error(shared_->bus.nodeText(node_id) +
                             ": refused position limits with the lower " + std::to_string(lb) +
                             " above the upper " + std::to_string(ub));
  }
  sdoWrite(node_id, co::kSoftwarePositionLimit, co::kPositionLimitMinSub,
           static_cast<uint32_t>(lower), 4, kRequestTries);
  sdoWrite(node_id, co::kSoftwarePositionLimit, co::kPositionLimitMaxSub,
           static_cast<uint32_t>(upper), 4, kRequestTries);
}

void Ti5MotorCanopenProtocol::setQdd(uint8_t node_id, double qdd) {
  const uint32_t counts = magnitudeCountsOf(node(node_id), qdd, "acceleration");
  // One value serves both ramps, so a later call replaces a deceleration set through
  // configProfile. The limits from setLimitQdd are separate objects.
  sdoWrite(node_id, co::kProfileAcceleration, co::kValueSub, counts, 4, kRequestTries);
  sdoWrite(node_id, co::kProfileDeceleration, co::kValueSub, counts, 4, kRequestTries);
}

Ti5MotorCanopenProtocol::NodeStatus Ti5MotorCanopenProtocol::nodeStatus(uint8_t node_id) const {
  // The id is checked here because it indexes the node array directly, without node(), which would
  // register the node.
  if (!co::validNodeId(node_id)) {
    throw std::runtime_error("Invalid CANopen node id " + std::to_string(node_id));
  }
  std::lock_guard<std::mutex> lock(shared_->bus.mutex());
  // All fields are copied under one lock and so belong to the same moment. There is no
  // supervision, so a silent node gives its last known values instead of an exception.
  const auto& f = shared_->nodes[node_id].drive.feedbackLocked();
  const auto& nmt = shared_->nmt.nodeLocked(node_id);
  NodeStatus status;
  status.has_feedback = f.has_status;
  status.status_word = f.status_word;
  status.position_counts = f.position_counts;
  status.velocity_counts = f.velocity_counts;
  status.torque = f.torque;
  status.mode_display = f.mode_display;
  status.nmt_state = nmt.state;
  // Counts heartbeats alone: a node that has sent nothing but PDOs can have feedback and still not
  // be heard.
  status.heard = nmt.heartbeats > 0;
  status.error_code = f.error_code;
  status.feedback_count = f.count;
  return status;
}

}  // namespace device
}  // namespace zuvo
