/*
 * Turns set-points in rad into drive counts and sends them as PDO frames or SDO writes, and turns
 * the decoded feedback back into rad. Which path a set-point takes depends on the mode the drive
 * is in. Requests that command a node first take its op_mtx and then, for short looks at decoded
 * state, the bus mutex; keep that order. Functions ending in Locked with a Node argument expect
 * op_mtx to be held already. Verdicts on the node's liveness are formed under the bus mutex and
 * enforced after it is released.
 */
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

#include <glog/logging.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "devices/motor/ti5_motor/src/ti5_protocol_parts.h"

namespace zuvo {
namespace device {

namespace {

namespace co = canopen;
using ti5::CountsFit;
using ti5::kRequestTries;
using zuvo::msgs::RunMode;

}  // namespace

// How the CiA 402 handshakes reach a node's controlword.
struct Ti5MotorCanopenProtocol::NodeAccess final : co::DriveAccess {
  NodeAccess(Ti5MotorCanopenProtocol& p, Node& n) : protocol(p), node(n) {}
  // Goes through writeLocked, so the controlword is also recorded in the drive service; the node's
  // op_mtx must be held.
  void writeControlword(uint16_t controlword) override {
    protocol.writeLocked(node, co::kControlWord, co::kValueSub, controlword, 2, kRequestTries);
  }
  // One RPDO1 frame carries controlword and target together, so the drive cannot see one without
  // the other. Unlike writeControlword, this path records nothing here.
  void sendControlword(uint16_t controlword, int32_t target) override {
    protocol.sendRpdo1(node, controlword, target);
  }
  Ti5MotorCanopenProtocol& protocol;
  Node& node;
};

// Takes the bus mutex itself, so calling it with that mutex held would deadlock.
int8_t Ti5MotorCanopenProtocol::activeMode(const Node& n) const {
  std::lock_guard<std::mutex> lock(shared_->bus.mutex());
  return n.drive.activeModeLocked();
}

// Bytes 0-1 hold the controlword and bytes 2-5 the target, low byte first, in the order kRpdos
// maps them. Controlword 0x000F with target -2 goes out as 0F 00 FE FF FF FF.
void Ti5MotorCanopenProtocol::sendRpdo1(const Node& n, uint16_t controlword, int32_t target) {
  uint8_t b[ti5::kRpdo1Length];
  co::putLe(b, controlword, 2);
  co::putLe(b + 2, static_cast<uint32_t>(target), 4);
  shared_->bus.send(co::kRpdo1Base + n.id, b, ti5::kRpdo1Length);
}

void Ti5MotorCanopenProtocol::sendRpdo2(const Node& n, int32_t target, int32_t velocity_offset) {
  uint8_t b[ti5::kRpdo2Length];
  co::putLe(b, static_cast<uint32_t>(target), 4);
  co::putLe(b + 4, static_cast<uint32_t>(velocity_offset), 4);
  shared_->bus.send(co::kRpdo2Base + n.id, b, ti5::kRpdo2Length);
}

void Ti5MotorCanopenProtocol::sendRpdo3(const Node& n, int32_t target_velocity) {
  uint8_t b[ti5::kRpdo3Length];
  co::putLe(b, static_cast<uint32_t>(target_velocity), 4);
  shared_->bus.send(co::kRpdo3Base + n.id, b, ti5::kRpdo3Length);
}

// --- motion --------------------------------------------------------------

void Ti5MotorCanopenProtocol::setQLocked(Node& n, double q, bool with_velocity, double qd,
                                         bool supervised) {
  int32_t target = 0;
  int32_t offset = 0;
  // Both values are converted before the lock, but a misfit is reported later, after the verdict
  // has been enforced. Without a velocity the offset counts as fitting and stays 0.
  const CountsFit target_fit = ti5::toCounts(q, &target);
  const CountsFit offset_fit = with_velocity ? ti5::toCounts(qd, &offset) : CountsFit::kFits;
  co::NmtMaster::Verdict verdict;
  co::Cia402Drive::Acceptance acceptance;
  int8_t mode = co::kModeNone;
  {
    // One look at the decoded state decides: supervision, whether the drive
    // takes a set-point, the mode, and (for the stream) the set-point's record.
    std::lock_guard<std::mutex> lock(shared_->bus.mutex());
    // brake() passes false here because it has already supervised the node itself.
    if (supervised) {
      verdict = shared_->nmt.superviseLocked(n.id, Use::Motion, co::steadyNs());
    }
    // With a refused verdict or a value that does not fit, acceptance and mode keep their initial
    // values and no target is recorded.
    if (verdict.allowed() && target_fit == CountsFit::kFits && offset_fit == CountsFit::kFits) {
      acceptance = n.drive.acceptanceLocked(true);
      mode = n.drive.activeModeLocked();
      // The target is recorded under the same lock as the check and before the frame is sent,
      // together with the feedback count of that moment. Profile position is left out, as its
      // set-point goes through the handshake below.
      if (acceptance.accepted() && mode == co::kModeCyclicSyncPosition) {
        n.drive.setTargetLocked(target, false, n.drive.feedbackLocked().count);
      }
    }
  }
  shared_->nmt.enforce(n.id, verdict);
  if (target_fit != CountsFit::kFits || offset_fit != CountsFit::kFits) {
    // If both values fail, the message names the position.
    const bool position = target_fit != CountsFit::kFits;
    throw std::runtime_error(
        shared_->bus.nodeText(n.id) + ": " +
        ti5::countsRefusal(position ? target_fit : offset_fit, position ? q : qd,
                           position ? "position set-point" : "velocity set-point"));
  }
  if (!acceptance.accepted()) {
    n.drive.throwRefusal(acceptance, "position set-point");
  }
  if (mode == co::kModeCyclicSyncPosition) {
    // Without a velocity the stored offset is sent again: set(id, 1.0, 0.2) followed by setQ(id,
    // 1.1) still carries the offset for 0.2 rad/s. setMode and brake reset it to 0.
    if (with_velocity) {
      n.velocity_offset = offset;
    }
    sendRpdo2(n, target, n.velocity_offset);
    return;
  }
  if (mode != co::kModeProfilePosition) {
    throw std::runtime_error(shared_->bus.nodeText(n.id) + ": position set-point refused in " +
                             co::modeName(mode) +
                             " (needs profile position or cyclic synchronous position)");
  }
  // In this mode the velocity becomes the profile velocity, which has to be in the drive before
  // the set-point starts the move.
  if (with_velocity) {
    setQdLocked(n, qd);
  }
  NodeAccess access(*this, n);
  n.drive.profileSetPoint(target, access);
}

void Ti5MotorCanopenProtocol::setQdLocked(Node& n, double qd) {
  // Converted first, so a value out of range throws before any state is read or any frame is sent.
  const int32_t velocity = countsOf(n, qd, "velocity set-point");
  const int8_t mode = activeMode(n);
  n.drive.checkAccepts("velocity set-point", mode == co::kModeProfileVelocity);
  switch (mode) {
    case co::kModeProfileVelocity:
      sendRpdo3(n, velocity);
      return;
    case co::kModeProfilePosition:
      // The profile velocity is a magnitude, so the sign is dropped. The 64-bit step matters for
      // -2147483648, whose absolute value does not fit int32_t but does fit the uint32_t that is
      // written.
      writeLocked(n, co::kProfileVelocity, co::kValueSub,
                  static_cast<uint32_t>(std::abs(static_cast<int64_t>(velocity))), 4,
                  kRequestTries);
      return;
    case co::kModeCyclicSyncPosition:
      n.velocity_offset = velocity;  // goes out with the next position
      return;
    default:
      throw std::runtime_error(shared_->bus.nodeText(n.id) + ": velocity set-point refused in " +
                               co::modeName(mode));
  }
}

void Ti5MotorCanopenProtocol::setQ(uint8_t node_id, double q) {
  Node& n = node(node_id);
  // NaN and infinity are refused before waiting for a running request and before supervision.
  requireFinite(n, q, "position set-point");
  std::lock_guard<std::mutex> op(n.op_mtx);
  setQLocked(n, q, false, 0.0, true);
}

void Ti5MotorCanopenProtocol::set(uint8_t node_id, double q, double qd) {
  Node& n = node(node_id);
  requireFinite(n, q, "position set-point");
  requireFinite(n, qd, "velocity set-point");
  std::lock_guard<std::mutex> op(n.op_mtx);
  setQLocked(n, q, true, qd, true);
}

void Ti5MotorCanopenProtocol::setQd(uint8_t node_id, double qd) {
  Node& n = node(node_id);
  requireFinite(n, qd, "velocity set-point");
  std::lock_guard<std::mutex> op(n.op_mtx);
  // A separate step here, whereas setQLocked supervises in the same look that decides on the
  // set-point.
  supervise(n, Use::Motion);
  setQdLocked(n, qd);
}

void Ti5MotorCanopenProtocol::setMode(uint8_t node_id, RunMode mode) {
  Node& n = node(node_id);
  // These are the modes that setQLocked and setQdLocked know how to serve; a new one needs a
  // branch there too.
  if (mode != zuvo::msgs::RUN_MODE_PROFILE_POSITION &&
      mode != zuvo::msgs::RUN_MODE_PROFILE_VELOCITY &&
      mode != zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION) {
    throw std::runtime_error(shared_->bus.nodeText(node_id) + ": unsupported run mode " +
                             std::to_string(static_cast<int>(mode)) +
                             " (supported: profile position 1, profile velocity 3, cyclic "
                             "synchronous position 8)");
  }
  std::lock_guard<std::mutex> op(n.op_mtx);
  supervise(n, Use::Motion);
  writeLocked(n, co::kModesOfOperation, co::kValueSub, static_cast<uint32_t>(mode), 1,
              kRequestTries);
  // Reached once the write has gone through, so a throw leaves the old offset and mode record in
  // place. Clearing the offset keeps an old velocity from going out with the first cyclic
  // position.
  n.velocity_offset = 0;
  n.drive.modeWritten(static_cast<int8_t>(mode));
}

RunMode Ti5MotorCanopenProtocol::getMode(uint8_t node_id) {
  const Node& n = node(node_id);
  std::lock_guard<std::mutex> lock(shared_->bus.mutex());
  const auto& f = n.drive.feedbackLocked();
  // This is the mode the drive last reported, not the one last requested, so shortly after setMode
  // it can still be the old one.
  return f.has_status ? static_cast<RunMode>(f.mode_display) : zuvo::msgs::RUN_MODE_UNSPECIFIED;
}

bool Ti5MotorCanopenProtocol::calibrateZeroQ(uint8_t node_id) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  const auto offset = static_cast<int32_t>(n.sdo.upload(co::kHomeOffset, 0, kRequestTries));
  const auto actual = static_cast<int32_t>(n.sdo.upload(co::kPositionActual, 0, kRequestTries));
  // The new offset makes the present position read 0, taking the reading as raw count plus offset:
  // offset 500 and actual 1200 mean raw 700, so -700 is written. The difference needs 64 bits,
  // since 2000000000 minus -2000000000 is 4000000000 and must be refused, not wrapped.
  const int64_t shifted = static_cast<int64_t>(offset) - actual;
  if (shifted > std::numeric_limits<int32_t>::max() ||
      shifted < std::numeric_limits<int32_t>::min()) {
    throw std::runtime_error(shared_->bus.nodeText(node_id) +
                             ": the home offset for a zero at the present position is out of "
                             "the drive's range");
  }
  writeLocked(n, co::kHomeOffset, co::kValueSub, static_cast<uint32_t>(shifted), 4, kRequestTries);
  bool had_feedback = false;
  {
    // Positions decoded before the shift are in the old frame.
    std::lock_guard<std::mutex> lock(shared_->bus.mutex());
    had_feedback = n.drive.forgetPositionLocked();
  }
  // Waits for a position in the new frame, with op_mtx still held so that no set-point slips in. A
  // node that had no feedback before is not waited for, and a timeout just warns because the
  // offset is already written.
  if (had_feedback && !shared_->bus.waitFor(kPdoAnswerTimeout,
                                            [&] { return n.drive.feedbackLocked().has_status; })) {
    LOG(WARNING) << shared_->bus.nodeText(node_id)
                 << ": no feedback yet after the zero calibration";
  }
  return true;
}

bool Ti5MotorCanopenProtocol::reachedTargetQ(uint8_t node_id) {
  const Node& n = node(node_id);
  co::NmtMaster::Verdict verdict;
  bool reached = false;
  {
    // op_mtx is not taken, so polling does not wait behind a long request to the same node. The
    // window is handed over in counts, the unit of the recorded target.
    std::lock_guard<std::mutex> lock(shared_->bus.mutex());
    verdict = shared_->nmt.superviseLocked(node_id, Use::Read, co::steadyNs());
    reached = n.drive.reachedTargetLocked(kTargetWindowRad * kCountsPerRadian);
  }
  shared_->nmt.enforce(node_id, verdict);
  return reached;
}

void Ti5MotorCanopenProtocol::brake(uint8_t node_id) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  supervise(n, Use::Motion);
  bool has_feedback = false;
  int32_t present = 0;
  {
    // The position to hold is taken before power-up, so the joint is held where it was when
    // brake() was called.
    std::lock_guard<std::mutex> lock(shared_->bus.mutex());
    has_feedback = n.drive.feedbackLocked().has_status;
    present = n.drive.feedbackLocked().position_counts;
  }
  if (!has_feedback) {
    throw std::runtime_error(shared_->bus.nodeText(node_id) +
                             ": cannot hold the joint before the drive's first feedback");
  }
  NodeAccess access(*this, n);
  // The drive must be enabled before the hold command, as setQLocked refuses a set-point the drive
  // does not accept.
  n.drive.powerUp(access);
  switch (activeMode(n)) {
    case co::kModeProfileVelocity:
      sendRpdo3(n, 0);
      break;
    case co::kModeProfilePosition:
    case co::kModeCyclicSyncPosition:
      // Cleared first, otherwise the cyclic hold frame would carry the last velocity offset along
      // with the position.
      n.velocity_offset = 0;
      setQLocked(n, countsToRad(present), false, 0.0, false);
      break;
    default:
      // No motion mode: the drive holds the position it was enabled at.
      break;
  }
}

void Ti5MotorCanopenProtocol::torqueOff(uint8_t node_id) {
  // There is no supervision on this path, so the verdict on a silent node does not hold back the
  // command.
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  bool known = false;
  co::PowerState state = co::PowerState::NotReadyToSwitchOn;
  {
    std::lock_guard<std::mutex> lock(shared_->bus.mutex());
    known = n.drive.feedbackLocked().has_status;
    state = co::powerStateOf(n.drive.feedbackLocked().status_word);
  }
  // Before the first status frame the decoded state means nothing, hence the check of known; the
  // command is then sent regardless.
  if (known && (state == co::PowerState::Fault || state == co::PowerState::FaultReactionActive)) {
    return;  // a drive in fault holds no torque
  }
  // "Disable voltage" is a valid command in every other state and leaves
  // the drive in "switch on disabled", without torque.
  writeLocked(n, co::kControlWord, co::kValueSub, co::kCmdDisableVoltage, 2, kRequestTries);
  std::lock_guard<std::mutex> lock(shared_->bus.mutex());
  // Reached after the write has gone through; from then on the old set-point no longer counts as a
  // target.
  n.drive.forgetTargetLocked();
}

// --- feedback ------------------------------------------------------------

canopen::Cia402Drive::Feedback Ti5MotorCanopenProtocol::supervisedFeedback(const Node& n) {
  co::NmtMaster::Verdict verdict;
  co::Cia402Drive::Feedback feedback;
  {
    // Verdict and feedback come from one look, and the feedback is copied so that callers can read
    // it without the lock.
    std::lock_guard<std::mutex> lock(shared_->bus.mutex());
    verdict = shared_->nmt.superviseLocked(n.id, Use::Read, co::steadyNs());
    feedback = n.drive.feedbackLocked();
  }
  shared_->nmt.enforce(n.id, verdict);
  return feedback;
}

double Ti5MotorCanopenProtocol::getQ(uint8_t node_id) {
  const auto feedback = supervisedFeedback(node(node_id));
  // Position arrives in the same frame as the status word, so has_status covers both.
  if (!feedback.has_status) {
    throw std::runtime_error(shared_->bus.nodeText(node_id) +
                             ": no position feedback from the drive yet");
  }
  return countsToRad(feedback.position_counts);
}

double Ti5MotorCanopenProtocol::getQd(uint8_t node_id) {
  const auto feedback = supervisedFeedback(node(node_id));
  // Velocity comes in TPDO2 and has its own flag, so getQ can succeed while getQd still throws.
  if (!feedback.has_velocity) {
    throw std::runtime_error(shared_->bus.nodeText(node_id) +
                             ": no velocity feedback from the drive yet");
  }
  return countsToRad(feedback.velocity_counts);
}

}  // namespace device
}  // namespace zuvo
