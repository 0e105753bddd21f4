#pragma once

// The host's side of the CiA 402 drive profile: controlword commands,
// statusword decoding into power states, which states take a set-point, the
// way from any state to "operation enabled", the profile-position set-point
// handshake, and the record of the drive's feedback and latest set-point that
// reachedTargetQ reads.

#include <chrono>
#include <cstdint>

#include "devices/motor/canopen/link.h"
#include "devices/motor/canopen/objects.h"

namespace zuvo {
namespace device {
namespace canopen {

// Controlword bits and commands (0x6040).
constexpr uint16_t kCwSwitchOn = 0x0001;
constexpr uint16_t kCwEnableVoltage = 0x0002;
constexpr uint16_t kCwQuickStop = 0x0004;  // active low
constexpr uint16_t kCwEnableOperation = 0x0008;
constexpr uint16_t kCwNewSetPoint = 0x0010;  // profile position
constexpr uint16_t kCwChangeImmediately = 0x0020;
constexpr uint16_t kCwFaultReset = 0x0080;
constexpr uint16_t kCwHalt = 0x0100;
constexpr uint16_t kCmdShutdown = 0x0006;
constexpr uint16_t kCmdSwitchOn = 0x0007;  // also "disable operation"
constexpr uint16_t kCmdEnableOperation = 0x000F;
constexpr uint16_t kCmdDisableVoltage = 0x0000;
constexpr uint16_t kCmdQuickStop = 0x0002;

// Statusword bits (0x6041).
constexpr uint16_t kSwReadyToSwitchOn = 0x0001;
constexpr uint16_t kSwSwitchedOn = 0x0002;
constexpr uint16_t kSwOperationEnabled = 0x0004;
constexpr uint16_t kSwFault = 0x0008;
constexpr uint16_t kSwVoltageEnabled = 0x0010;
constexpr uint16_t kSwQuickStop = 0x0020;  // active low
constexpr uint16_t kSwSwitchOnDisabled = 0x0040;
constexpr uint16_t kSwRemote = 0x0200;
constexpr uint16_t kSwInternalLimit = 0x0800;  // a software position limit holds the joint
constexpr uint16_t kSwTargetReached = 0x0400;
constexpr uint16_t kSwSetPointAck = 0x1000;  // profile position
constexpr uint16_t kSwFollowingError = 0x2000;

// CiA 402 power states.
enum class PowerState : uint8_t {
  NotReadyToSwitchOn,
  SwitchOnDisabled,
  ReadyToSwitchOn,
  SwitchedOn,
  OperationEnabled,
  QuickStopActive,
  FaultReactionActive,
  Fault,
};

// The power state that a statusword reports.
constexpr PowerState powerStateOf(uint16_t sw) {
  if ((sw & 0x4F) == 0x08) return PowerState::Fault;
  if ((sw & 0x4F) == 0x0F) return PowerState::FaultReactionActive;
  if ((sw & 0x4F) == 0x40) return PowerState::SwitchOnDisabled;
  if ((sw & 0x6F) == 0x21) return PowerState::ReadyToSwitchOn;
  if ((sw & 0x6F) == 0x23) return PowerState::SwitchedOn;
  if ((sw & 0x6F) == 0x27) return PowerState::OperationEnabled;
  if ((sw & 0x6F) == 0x07) return PowerState::QuickStopActive;
  return PowerState::NotReadyToSwitchOn;
}

const char* powerStateName(PowerState state);
// "profile position", "profile velocity", "cyclic synchronous position",
// "no mode" (0), "unsupported mode".
const char* modeName(int mode);

// Longest wait for the drive's answer to a PDO (set-point acknowledgement,
// mode display, feedback after a zero calibration).
constexpr std::chrono::milliseconds kPdoAnswerTimeout{250};

// How the host reaches one drive's controlword.
class DriveAccess {
 public:
  virtual ~DriveAccess() = default;
  // Writes the controlword by SDO (confirmed).
  virtual void writeControlword(uint16_t controlword) = 0;
  // Sends the controlword with a target position in the PDO that maps both.
  virtual void sendControlword(uint16_t controlword, int32_t target) = 0;
};

// The host's record of one drive. The feedback and the set-point bookkeeping
// are guarded by the link's lock (the receiver thread writes the feedback);
// the commands (controlword, mode) by the node's request lock, which every
// operation that writes them holds.
class Cia402Drive {
 public:
  // What the drive's feedback PDOs and EMCY reported last.
  struct Feedback {
    bool has_status = false;  // statusword, position and mode display seen
    uint16_t status_word = 0;
    int32_t position_counts = 0;
    int8_t mode_display = 0;
    uint64_t count = 0;  // status feedback frames so far
    bool has_velocity = false;
    int32_t velocity_counts = 0;
    int16_t torque = 0;
    uint16_t error_code = 0;  // the latest EMCY error code
  };
  // Whether the drive would drop a set-point now, and why.
  struct Acceptance {
    enum Refusal : uint8_t { kAccepted, kFault, kNoTorque };
    Refusal refusal = kAccepted;
    PowerState state = PowerState::NotReadyToSwitchOn;  // for kNoTorque
    uint16_t error_code = 0;                            // for kFault
    bool accepted() const { return refusal == kAccepted; }
  };

  void attach(const Link* link, uint8_t node_id);

  // Receiver thread, link lock held.
  void onStatus(uint16_t status_word, int32_t position_counts, int8_t mode_display);
  void onMotion(int32_t velocity_counts, int16_t torque);
  void onEmergency(uint16_t error_code) { feedback_.error_code = error_code; }

  // Link lock held.
  const Feedback& feedbackLocked() const { return feedback_; }
  // The mode in force: the last one set, before that the drive's mode display
  // (kModeNone before any feedback). Also needs the request lock.
  int8_t activeModeLocked() const;
  // Feedback from before the latest controlword write may show the state the
  // drive has just left: only newer feedback refuses. A drive without torque
  // refuses only set-points that `moves` the joint.
  Acceptance acceptanceLocked(bool moves) const;
  void setTargetLocked(int32_t counts, bool profile, uint64_t at_count);
  void forgetTargetLocked() { target_set_ = false; }
  // Feedback newer than the latest set-point shows the drive within
  // `window_counts` of it (and, for a profile-position set-point, reporting
  // "target reached").
  bool reachedTargetLocked(double window_counts) const;
  // Forgets the decoded position (a zero calibration moved its frame) and the
  // set-point; true when there was feedback.
  bool forgetPositionLocked();

  // Throws, naming the node and `what`, when the drive refuses (see
  // acceptanceLocked); takes the link lock.
  void checkAccepts(const char* what, bool moves) const;
  [[noreturn]] void throwRefusal(const Acceptance& acceptance, const char* what) const;

  // The host's commands; the node's request lock held.
  uint16_t controlword() const { return controlword_; }
  // A write of the controlword was confirmed: later PDOs carry it, and only
  // feedback after it can refuse set-points.
  void controlwordWritten(uint16_t controlword);
  // The node was reset: no controlword, no mode set.
  void forgetCommands();
  // Writes nothing: the caller writes the mode (0x6060) first. Forgets the
  // set-point, then waits until fresh feedback shows `mode`; throws after
  // kPdoAnswerTimeout.
  void modeWritten(int8_t mode);

  // Brings the drive to "operation enabled" from where fresh feedback (or,
  // without any, the latest) shows it; throws from a state it cannot leave
  // that way (fault, fault reaction active, not ready to switch on).
  void powerUp(DriveAccess& access);
  // A profile-position set-point: a rising edge of controlword bit 4 hands the
  // drive the target, which it acknowledges with statusword bit 12; bit 4
  // then goes low again and the acknowledgement clears, ready for the next
  // edge. Throws when the drive does not follow within kPdoAnswerTimeout.
  void profileSetPoint(int32_t target, DriveAccess& access);

 private:
  uint64_t feedbackCount() const;

  const Link* link_ = nullptr;
  uint8_t node_ = 0;
  // Link lock.
  Feedback feedback_;
  uint64_t controlword_feedback_ = 0;  // feedback count when a controlword write was confirmed
  bool target_set_ = false;
  bool target_profile_ = false;  // set in profile-position mode
  int32_t target_counts_ = 0;
  uint64_t target_feedback_ = 0;  // feedback count when it was set
  // Request lock.
  uint16_t controlword_ = 0;
  int8_t mode_ = kModeNone;  // the last mode set
};

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
