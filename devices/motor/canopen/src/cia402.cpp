/*
 * Tracks one CiA 402 drive from its decoded feedback and steers it through enabling, mode changes
 * and profile set-points. Status and motion frames fill one feedback record under the link's lock,
 * and a counter of status frames lets every later step tell new feedback from old. Commands go out
 * through the caller's DriveAccess, and the code then waits on the link's condition until the
 * feedback shows the drive's answer. Methods ending in Locked expect that lock to be held; the
 * others take it themselves, so they must not be called with it held.
 */
#include "devices/motor/canopen/cia402.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zuvo {
namespace device {
namespace canopen {

const char* powerStateName(PowerState state) {
  switch (state) {
    case PowerState::NotReadyToSwitchOn:
      return "not ready to switch on";
    case PowerState::SwitchOnDisabled:
      return "switch on disabled";
    case PowerState::ReadyToSwitchOn:
      return "ready to switch on";
    case PowerState::SwitchedOn:
      return "switched on";
    case PowerState::OperationEnabled:
      return "operation enabled";
    case PowerState::QuickStopActive:
      return "quick stop active";
    case PowerState::FaultReactionActive:
      return "fault reaction active";
    case PowerState::Fault:
      return "fault";
  }
  return "unknown";
}

const char* modeName(int mode) {
  switch (mode) {
    case kModeProfilePosition:
      return "profile position";
    case kModeProfileVelocity:
      return "profile velocity";
    case kModeCyclicSyncPosition:
      return "cyclic synchronous position";
    case kModeNone:
      return "no mode";
    default:
      return "unsupported mode";
  }
}

void Cia402Drive::attach(const Link* link, uint8_t node_id) {
  link_ = link;
  node_ = node_id;
}

// Only status frames advance the count, so every wait for newer feedback is a wait for a status
// word, position and mode display that arrived together.
void Cia402Drive::onStatus(uint16_t status_word, int32_t position_counts, int8_t mode_display) {
  feedback_.status_word = status_word;
  feedback_.position_counts = position_counts;
  feedback_.mode_display = mode_display;
  feedback_.has_status = true;
  ++feedback_.count;
}

void Cia402Drive::onMotion(int32_t velocity_counts, int16_t torque) {
  feedback_.velocity_counts = velocity_counts;
  feedback_.torque = torque;
  feedback_.has_velocity = true;
}

// A mode commanded by the host wins over the displayed one; the display decides only while no mode
// is commanded, for instance after forgetCommands.
int8_t Cia402Drive::activeModeLocked() const {
  if (mode_ != kModeNone) {
    return mode_;
  }
  return feedback_.has_status ? feedback_.mode_display : kModeNone;
}

Cia402Drive::Acceptance Cia402Drive::acceptanceLocked(bool moves) const {
  Acceptance result;
  // Feedback no newer than the last controlword may still show the state before it, so no refusal
  // is based on it. With the controlword written at count 41, feedback 42 is the first to be
  // judged.
  if (!feedback_.has_status || feedback_.count <= controlword_feedback_) {
    return result;
  }
  if ((feedback_.status_word & kSwFault) != 0) {
    result.refusal = Acceptance::kFault;
    result.error_code = feedback_.error_code;
    return result;
  }
  result.state = powerStateOf(feedback_.status_word);
  // A drive without torque would drop the set-point and the caller would
  // never know; one on its way to "operation enabled" takes it.
  if (moves && (result.state == PowerState::SwitchOnDisabled ||
                result.state == PowerState::NotReadyToSwitchOn ||
                result.state == PowerState::QuickStopActive)) {
    result.refusal = Acceptance::kNoTorque;
  }
  return result;
}

void Cia402Drive::throwRefusal(const Acceptance& acceptance, const char* what) const {
  if (acceptance.refusal == Acceptance::kFault) {
    throw std::runtime_error(link_->nodeText(node_) + ": " + what +
                             " refused, the drive is in fault (error code " +
                             hexText(acceptance.error_code, 4) + ")");
  }
  throw std::runtime_error(link_->nodeText(node_) + ": " + what + " refused, the drive is in " +
                           powerStateName(acceptance.state) + " (no torque; brake() enables it)");
}

void Cia402Drive::checkAccepts(const char* what, bool moves) const {
  Acceptance acceptance;
  {
    // The lock covers only the snapshot; the refusal text is built after it is released.
    std::lock_guard<std::mutex> lock(link_->mutex());
    acceptance = acceptanceLocked(moves);
  }
  if (!acceptance.accepted()) {
    throwRefusal(acceptance, what);
  }
}

void Cia402Drive::setTargetLocked(int32_t counts, bool profile, uint64_t at_count) {
  target_set_ = true;
  target_profile_ = profile;
  target_counts_ = counts;
  target_feedback_ = at_count;
}

// Feedback must be newer than the count stored with the target, since an older position could lie
// in the window by chance. A profile target also needs the drive's own target-reached bit; other
// targets go by the window alone.
bool Cia402Drive::reachedTargetLocked(double window_counts) const {
  if (!target_set_ || !feedback_.has_status || feedback_.count <= target_feedback_) {
    return false;
  }
  // Subtracting as doubles avoids 32-bit overflow: 2000000000 and -2000000000 counts are
  // 4000000000 apart, which int32_t cannot hold.
  const double error = std::fabs(static_cast<double>(feedback_.position_counts) -
                                 static_cast<double>(target_counts_));
  if (error > window_counts) {
    return false;
  }
  return !target_profile_ || (feedback_.status_word & kSwTargetReached) != 0;
}

// The count is kept, so counts remembered elsewhere stay comparable; the next status frame makes
// the position known again.
bool Cia402Drive::forgetPositionLocked() {
  const bool had = feedback_.has_status;
  feedback_.has_status = false;
  target_set_ = false;
  return had;
}

void Cia402Drive::controlwordWritten(uint16_t controlword) {
  controlword_ = controlword;
  std::lock_guard<std::mutex> lock(link_->mutex());
  controlword_feedback_ = feedback_.count;
}

void Cia402Drive::forgetCommands() {
  controlword_ = 0;
  mode_ = kModeNone;
}

uint64_t Cia402Drive::feedbackCount() const {
  std::lock_guard<std::mutex> lock(link_->mutex());
  return feedback_.count;
}

void Cia402Drive::modeWritten(int8_t mode) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(link_->mutex());
    seen = feedback_.count;
    // A target of the previous mode must not be reported as reached in the new one.
    target_set_ = false;
  }
  mode_ = mode;
  // The predicate runs with the link's lock held, so it reads the feedback directly; calling
  // feedbackCount() here would lock the same mutex twice.
  if (!link_->waitFor(kPdoAnswerTimeout,
                      [&] { return feedback_.count > seen && feedback_.mode_display == mode; })) {
    throw std::runtime_error(link_->nodeText(node_) + ": the drive's mode display did not show " +
                             modeName(mode) + " within " +
                             std::to_string(kPdoAnswerTimeout.count()) + " ms");
  }
}

void Cia402Drive::powerUp(DriveAccess& access) {
  // Feedback decoded before a controlword written just now may still show
  // the previous state: decide on the next feedback (or, without any, on
  // the latest).
  const uint64_t seen = feedbackCount();
  link_->waitFor(kPdoAnswerTimeout, [&] { return feedback_.count > seen; });
  PowerState state;
  {
    std::lock_guard<std::mutex> lock(link_->mutex());
    state = powerStateOf(feedback_.status_word);
  }
  switch (state) {
    case PowerState::OperationEnabled:
      return;
    case PowerState::Fault:
    case PowerState::FaultReactionActive:
    case PowerState::NotReadyToSwitchOn:
      throw std::runtime_error(link_->nodeText(node_) +
                               ": cannot hold the joint, the drive is in " + powerStateName(state));
    case PowerState::QuickStopActive:
      // Quick stop is left by way of "switch on disabled", from which the shutdown command leads
      // to "ready to switch on", where the enable below applies.
      access.writeControlword(kCmdDisableVoltage);
      access.writeControlword(kCmdShutdown);
      break;
    case PowerState::SwitchOnDisabled:
      access.writeControlword(kCmdShutdown);
      break;
    case PowerState::ReadyToSwitchOn:
    case PowerState::SwitchedOn:
      break;
  }
  access.writeControlword(kCmdEnableOperation);
}

void Cia402Drive::profileSetPoint(int32_t target, DriveAccess& access) {
  const uint16_t base =
      static_cast<uint16_t>((controlword_ & ~(kCwNewSetPoint | kCwHalt)) | kCwChangeImmediately);
  auto ack = [&] { return (feedback_.status_word & kSwSetPointAck) != 0; };
  const uint64_t seen = feedbackCount();
  // A zero timeout checks the bit once, without waiting. The drive takes a set-point on the rising
  // edge of the new-set-point bit, so an acknowledgement still standing from the previous one has
  // to be cleared first.
  if (link_->waitFor(std::chrono::seconds(0), ack)) {
    access.sendControlword(base, target);
    if (!link_->waitFor(kPdoAnswerTimeout, [&] { return feedback_.count > seen && !ack(); })) {
      throw std::runtime_error(link_->nodeText(node_) +
                               ": the drive keeps acknowledging its previous set-point");
    }
  }
  {
    std::lock_guard<std::mutex> lock(link_->mutex());
    target_set_ = false;  // nothing "reached" until the new set-point is in
  }
  access.sendControlword(static_cast<uint16_t>(base | kCwNewSetPoint), target);
  uint64_t acked_at = 0;
  if (!link_->waitFor(kPdoAnswerTimeout, [&] {
        // Taken under the lock together with the bit, this is the count of the feedback that
        // showed the acknowledgement. If that was 57, reachedTargetLocked judges the target from
        // 58 on.
        acked_at = feedback_.count;
        return ack();
      })) {
    // Lowers the new-set-point bit again before giving up, so that the next call can raise it; no
    // target is left set.
    access.sendControlword(base, target);
    throw std::runtime_error(link_->nodeText(node_) +
                             ": the drive did not acknowledge the position set-point within " +
                             std::to_string(kPdoAnswerTimeout.count()) + " ms");
  }
  {
    std::lock_guard<std::mutex> lock(link_->mutex());
    setTargetLocked(target, true, acked_at);
  }
  controlword_ = base;
  // Ends the handshake by lowering the bit. The target is already recorded, so it stays set even
  // if the wait below times out.
  access.sendControlword(base, target);
  if (!link_->waitFor(kPdoAnswerTimeout, [&] { return !ack(); })) {
    throw std::runtime_error(link_->nodeText(node_) +
                             ": the drive did not end its set-point acknowledgement within " +
                             std::to_string(kPdoAnswerTimeout.count()) + " ms");
  }
}

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
