/*
 * Simulates CANopen joint drives, each on a thread that waits for bus frames until its next 1 ms
 * tick, handles them, advances boot, motion and timers, and then sends what has queued up. The
 * object dictionary is the meeting point: SDO and RPDO writes share one checked write routine,
 * motion takes its targets and limits from there, and status objects are recomputed just before
 * they are read. Outgoing frames wait in a queue that the drive thread empties, so a fault
 * injected by a caller goes out on its next pass. One mutex per drive guards this state. Groups
 * own drives by node id.
 */
#include "sim/include/sim_drive.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "devices/canbus/include/socket_can_client_raw.h"
#include "devices/canbus/include/virtual_can_bus.h"
#include "devices/motor/canopen/link.h"
#include "devices/motor/canopen/objects.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

namespace zuvo {
namespace sim {

namespace {

namespace co = zuvo::device::canopen;
using co::getLe;
using co::putLe;
using zuvo::device::CanFrame;
using Clock = std::chrono::steady_clock;

// Kept apart from the NMT states that go on the bus: tick() returns early while booting, so this
// value is not sent as a heartbeat, and status() reports it as 0.
constexpr uint8_t kNmtInitialising = 0xFF;  // booting: no state reported yet
constexpr uint8_t kNmtPreOp = co::kNmtStatePreOperational;
constexpr uint8_t kNmtOperational = co::kNmtStateOperational;
constexpr uint8_t kNmtStopped = co::kNmtStateStopped;
// Must equal SimDrive::kTick in seconds. Motion integrates with this fixed step, not with measured
// time, so changing one without the other changes every simulated speed.
constexpr double kDt = 1e-3;

// Packs index and sub-index so that the map sorts all sub-indices of one object together, for
// example 0x607D sub 1 becomes 0x607D01. hasIndex() and both resets depend on this order and
// recover the index with key >> 8.
constexpr uint32_t key(uint16_t index, uint8_t sub) {
  return (static_cast<uint32_t>(index) << 8) | sub;
}

// One dictionary entry. Signed values shorter than four bytes are held sign-extended to 32 bits,
// so getSigned() can cast them directly; SDO uploads cut them back to size.
struct Object {
  uint32_t value = 0;
  uint8_t size = 4;  // bytes
  bool writable = true;
  bool is_signed = false;
};

std::string busName(const std::string& bus) {
  const std::string prefix = zuvo::device::SocketCanClientRaw::kVirtualPrefix;
  return bus.compare(0, prefix.size(), prefix) == 0 ? bus.substr(prefix.size()) : bus;
}

enum class Command { DisableVoltage, QuickStop, Shutdown, SwitchOn, EnableOperation };

// The order of the tests is the priority: a cleared enable-voltage bit wins whatever the other
// bits say. With the CiA 402 bit layout, 0x06 gives Shutdown, 0x07 SwitchOn and 0x0F
// EnableOperation.
Command decode(uint16_t cw) {
  if ((cw & co::kCwEnableVoltage) == 0) return Command::DisableVoltage;
  if ((cw & co::kCwQuickStop) == 0) return Command::QuickStop;
  if ((cw & co::kCwSwitchOn) == 0) return Command::Shutdown;
  if ((cw & co::kCwEnableOperation) == 0) return Command::SwitchOn;
  return Command::EnableOperation;
}

// The power state a command leads to from `from`; false for a transition the
// state machine does not have.
bool transition(PowerState from, Command cmd, PowerState* to) {
  using P = PowerState;
  // `to` is written only when the result is true. The fault states fall to the default and refuse
  // every command, because applyControlword() handles the way out of a fault before it gets here.
  switch (from) {
    case P::SwitchOnDisabled:
      switch (cmd) {
        case Command::DisableVoltage:
        case Command::QuickStop:
          *to = P::SwitchOnDisabled;
          return true;
        case Command::Shutdown:
          *to = P::ReadyToSwitchOn;
          return true;
        default:
          return false;
      }
    // These three states share their targets, so ready-to-switch-on may go straight to operation
    // enabled, and repeating the command of the present state is accepted as a transition to
    // itself.
    case P::ReadyToSwitchOn:
    case P::SwitchedOn:
    case P::OperationEnabled:
      switch (cmd) {
        case Command::DisableVoltage:
          *to = P::SwitchOnDisabled;
          return true;
        // Only an enabled drive can be moving and needs the braking phase that motion() runs in
        // QuickStopActive; the other two states drop out at once.
        case Command::QuickStop:
          *to = from == P::OperationEnabled ? P::QuickStopActive : P::SwitchOnDisabled;
          return true;
        case Command::Shutdown:
          *to = P::ReadyToSwitchOn;
          return true;
        case Command::SwitchOn:
          *to = P::SwitchedOn;
          return true;
        case Command::EnableOperation:
          *to = P::OperationEnabled;
          return true;
      }
      return false;
    case P::QuickStopActive:
      if (cmd == Command::DisableVoltage) {
        *to = P::SwitchOnDisabled;
        return true;
      }
      if (cmd == Command::QuickStop) {
        *to = P::QuickStopActive;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Gives the state bits alone; statusWord() adds remote, limit and mode-specific bits. 0x0007 for
// an active quick stop is 0x0027 with bit 5 cleared, since that CiA 402 bit reads 0 while a quick
// stop is in effect.
uint16_t statusBits(PowerState state) {
  using P = PowerState;
  switch (state) {
    case P::NotReadyToSwitchOn:
      return 0x0000;
    case P::SwitchOnDisabled:
      return 0x0040;
    case P::ReadyToSwitchOn:
      return 0x0021 | co::kSwVoltageEnabled;
    case P::SwitchedOn:
      return 0x0023 | co::kSwVoltageEnabled;
    case P::OperationEnabled:
      return 0x0027 | co::kSwVoltageEnabled;
    case P::QuickStopActive:
      return 0x0007 | co::kSwVoltageEnabled;
    case P::FaultReactionActive:
      return 0x000F;
    case P::Fault:
      return 0x0008;
  }
  return 0;
}

struct Pdo {
  uint16_t comm;
  uint16_t mapping;
};

}  // namespace

// State and behaviour of one drive. The methods take no lock themselves: callers hold mtx, except
// in the constructor, which runs before the drive's thread exists.
struct SimDrive::Impl {
  Impl(const std::string& bus, uint8_t node, const SimDriveOptions& opts)
      : node_id(node), options(opts) {
    endpoint = zuvo::device::VirtualCanBus::get(busName(bus))->join();
    silent = opts.silent;
    // Has to be set before resetApplication(), which copies the position into the profile target;
    // otherwise the first target would not match the joint.
    position = opts.initial_position_rad * zuvo::device::Ti5MotorCanopenProtocol::kCountsPerRadian;
    resetApplication();
    resetCommunication();
  }

  const uint8_t node_id;
  const SimDriveOptions options;
  // Used by the drive thread without the mutex while it waits for frames, so it may be released
  // only after that thread has been joined, as stop() does.
  std::shared_ptr<zuvo::device::VirtualCanEndpoint> endpoint;
  // Atomic because stop() clears it and run() polls it without holding the mutex.
  std::atomic<bool> running{true};

  mutable std::mutex mtx;  // everything below
  std::map<uint32_t, Object> od;
  uint8_t nmt = kNmtInitialising;
  Clock::time_point boot_at;
  Clock::time_point next_heartbeat;
  std::map<uint16_t, uint32_t> sync_counts;        // TPDO comm index -> SYNCs seen
  std::map<uint16_t, Clock::time_point> tpdo_due;  // event-timer TPDOs

  PowerState power = PowerState::SwitchOnDisabled;
  // Last accepted controlword, the reference for the rising edges of fault reset and new set-point
  // and the source of the halt bit. A refused word is not stored, so it does not use up an edge.
  uint16_t last_cw = 0;
  double position = 0.0;   // internal counts (without the home offset)
  double velocity = 0.0;   // counts/s
  double pp_target = 0.0;  // internal counts
  bool pp_ack = false;
  // Result of the latest clampToLimits() call, not a live comparison; it keeps its value until
  // something is clamped again.
  bool limit_active = false;
  bool csp_fresh = false;  // a CSP set-point arrived since the last cycle

  bool silent = false;
  uint32_t drop_next = 0;
  std::chrono::milliseconds reply_delay{0};
  // First in, first out: tick() looks only at the front. After the delay is shortened, newer
  // replies still wait behind older ones, so the order of replies is kept.
  std::deque<std::pair<Clock::time_point, CanFrame>> delayed;

  // Only the counting fields are maintained here; status() copies the struct and fills in the rest
  // from the live state.
  SimDriveStatus counters;

  // --- object dictionary -------------------------------------------------

  void put(uint16_t index, uint8_t sub, uint32_t value, uint8_t size, bool writable,
           bool is_signed = false) {
    od[key(index, sub)] = Object{value, size, writable, is_signed};
  }
  // A missing object reads as 0, the same as one that holds 0. Use hasIndex() or a lookup in od
  // where the difference matters.
  uint32_t get(uint16_t index, uint8_t sub = 0) const {
    auto it = od.find(key(index, sub));
    return it == od.end() ? 0 : it->second.value;
  }
  int32_t getSigned(uint16_t index, uint8_t sub = 0) const {
    return static_cast<int32_t>(get(index, sub));
  }
  // Bypasses the read-only flag, the size check and the side effects of write(), which is how the
  // drive updates its own status objects. Does nothing for an object that does not exist.
  void setRaw(uint16_t index, uint8_t sub, uint32_t value) {
    auto it = od.find(key(index, sub));
    if (it != od.end()) it->second.value = value;
  }
  // Finds the first key at or after the start of the index and checks that it still belongs to it.
  // This separates "no such object" from "no such sub-index" in abort codes.
  bool hasIndex(uint16_t index) const {
    auto it = od.lower_bound(key(index, co::kValueSub));
    return it != od.end() && (it->first >> 8) == index;
  }

  // Replaces only the entries below the manufacturer area; power state, targets and position stay.
  // Motion pauses until boot-up is over, since tick() returns early while booting.
  void resetCommunication() {
    for (auto it = od.begin(); it != od.end();) {
      if ((it->first >> 8) < co::kManufacturerArea) {
        it = od.erase(it);
      } else {
        ++it;
      }
    }
    // The low 16 bits, 0x0192, are decimal 402, the number of the device profile.
    put(co::kDeviceType, co::kValueSub, 0x00020192, 4, false);
    put(co::kErrorRegister, co::kValueSub, 0, 1, false);
    put(co::kProducerHeartbeatTime, co::kValueSub, options.heartbeat_ms, 2, true);
    put(co::kIdentity, co::kValueSub, 4, 1, false);
    put(co::kIdentity, 1, 0x00005449, 4, false);  // vendor
    put(co::kIdentity, 2, 0x00000402, 4, false);  // product
    put(co::kIdentity, 3, 1, 4, false);
    put(co::kIdentity, 4, node_id, 4, false);
    for (uint16_t i = 0; i < 4; ++i) {
      static const uint32_t kRpdoBase[4] = {co::kRpdo1Base, co::kRpdo2Base, co::kRpdo3Base,
                                            co::kRpdo4Base};
      static const uint32_t kTpdoBase[4] = {co::kTpdo1Base, co::kTpdo2Base, co::kTpdo3Base,
                                            co::kTpdo4Base};
      // Every PDO starts switched off, without a mapping.
      const auto rpdo = static_cast<uint16_t>(co::kRpdoCommunication + i);
      const auto tpdo = static_cast<uint16_t>(co::kTpdoCommunication + i);
      put(rpdo, co::kValueSub, 2, 1, false);
      // The identifier is already in place, but the invalid bit keeps the PDO off. A client fills
      // in the mapping first and clears this bit last, because write() refuses mapping changes on
      // a valid PDO.
      put(rpdo, co::kPdoCobIdSub, (kRpdoBase[i] + node_id) | co::kPdoInvalid, 4, true);
      put(rpdo, co::kPdoTransmissionSub, co::kTransmissionEvent, 1, true);
      put(tpdo, co::kValueSub, 5, 1, false);
      put(tpdo, co::kPdoCobIdSub, (kTpdoBase[i] + node_id) | co::kPdoInvalid, 4, true);
      put(tpdo, co::kPdoTransmissionSub, co::kTransmissionEvent, 1, true);
      put(tpdo, co::kPdoEventTimerSub, 0, 2, true);
      for (uint16_t m : {static_cast<uint16_t>(co::kRpdoMapping + i),
                         static_cast<uint16_t>(co::kTpdoMapping + i)}) {
        put(m, co::kValueSub, 0, 1, true);
        for (uint8_t s = 1; s <= co::kMaxMappedObjects; ++s) put(m, s, 0, 4, true);
      }
    }
    sync_counts.clear();
    tpdo_due.clear();
    // From here handle() discards frames until tick() sees boot_at pass and announces the node
    // again.
    nmt = kNmtInitialising;
    boot_at = Clock::now() + options.boot_delay;
  }

  // Restores the drive objects but leaves `position` alone, as a real joint does not move when its
  // drive restarts. The home offset returns to 0, so the reported position can still change.
  void resetApplication() {
    for (auto it = od.begin(); it != od.end();) {
      if ((it->first >> 8) >= co::kManufacturerArea) {
        it = od.erase(it);
      } else {
        ++it;
      }
    }
    put(co::kErrorCode, co::kValueSub, 0, 2, false);
    put(co::kControlWord, co::kValueSub, 0, 2, true);
    put(co::kStatusWord, co::kValueSub, 0, 2, false);
    put(co::kModesOfOperation, co::kValueSub, 0, 1, true, true);
    put(co::kModesOfOperationDisplay, co::kValueSub, 0, 1, false, true);
    put(co::kPositionActual, co::kValueSub, 0, 4, false, true);
    put(co::kPositionWindow, co::kValueSub, 20, 4, true);
    put(co::kVelocityActual, co::kValueSub, 0, 4, false, true);
    put(co::kTorqueActual, co::kValueSub, 0, 2, false, true);
    put(co::kTargetPosition, co::kValueSub, 0, 4, true, true);
    put(co::kHomeOffset, co::kValueSub, 0, 4, true, true);
    // Sub-index 0 gives the number of limits. The defaults below span the whole int32 range, so a
    // 32-bit target is not clamped until a client narrows them.
    put(co::kSoftwarePositionLimit, co::kValueSub, 2, 1, false);
    put(co::kSoftwarePositionLimit, co::kPositionLimitMinSub,
        static_cast<uint32_t>(std::numeric_limits<int32_t>::min()), 4, true, true);
    put(co::kSoftwarePositionLimit, co::kPositionLimitMaxSub,
        static_cast<uint32_t>(std::numeric_limits<int32_t>::max()), 4, true, true);
    put(co::kMaxProfileVelocity, co::kValueSub, 100000, 4, true);
    put(co::kProfileVelocity, co::kValueSub, 10000, 4, true);
    put(co::kProfileAcceleration, co::kValueSub, 50000, 4, true);
    put(co::kProfileDeceleration, co::kValueSub, 50000, 4, true);
    put(co::kQuickStopDeceleration, co::kValueSub, 200000, 4, true);
    put(co::kVelocityOffset, co::kValueSub, 0, 4, true, true);
    put(co::kMaxAcceleration, co::kValueSub, 2000000, 4, true);
    put(co::kMaxDeceleration, co::kValueSub, 2000000, 4, true);
    put(co::kTargetVelocity, co::kValueSub, 0, 4, true, true);
    // CiA 402 gives mode n the bit n - 1, so modes 1, 3 and 8 set bits 0, 2 and 7: the three
    // motion modes that write() accepts.
    put(co::kSupportedDriveModes, co::kValueSub, (1u << 0) | (1u << 2) | (1u << 7), 4, false);
    power = PowerState::SwitchOnDisabled;
    last_cw = 0;
    velocity = 0.0;
    // With the target on the joint itself, nothing is left over from before the reset to move
    // towards.
    pp_target = position;
    pp_ack = false;
  }

  int32_t homeOffset() const { return getSigned(co::kHomeOffset); }
  // The position as clients see it. With the joint at 1000 internal counts and a home offset of
  // 200, this gives 1200; targets and software limits use this frame too.
  double actual() const { return position + homeOffset(); }
  int8_t mode() const { return static_cast<int8_t>(get(co::kModesOfOperation)); }
  bool enabled() const { return power == PowerState::OperationEnabled; }

  // Expects actual counts, home offset included; callers working in internal counts add the offset
  // before and subtract it after. It also updates limit_active. If the lower limit is above the
  // upper one, the upper one is returned.
  double clampToLimits(double actual_counts) {
    const double lo = getSigned(co::kSoftwarePositionLimit, co::kPositionLimitMinSub);
    const double hi = getSigned(co::kSoftwarePositionLimit, co::kPositionLimitMaxSub);
    const double clamped = std::min(std::max(actual_counts, lo), hi);
    limit_active = clamped != actual_counts;
    return clamped;
  }

  uint16_t statusWord() const {
    uint16_t sw = statusBits(power) | co::kSwRemote;
    if (limit_active) sw |= co::kSwInternalLimit;
    if (enabled()) {
      // The mode-specific bits are reported only while enabled. The set-point acknowledge bit is
      // shared: it acknowledges a target, signals zero speed or confirms following, depending on
      // the mode.
      const double window = get(co::kPositionWindow);
      switch (mode()) {
        case co::kModeProfilePosition:
          // The exact comparison with zero works because stepToward() assigns 0.0 on arrival. A
          // joint merely passing through the window does not count as arrived.
          if (std::fabs(pp_target - position) <= window && velocity == 0.0) {
            sw |= co::kSwTargetReached;
          }
          if (pp_ack) sw |= co::kSwSetPointAck;
          break;
        case co::kModeProfileVelocity:
          if (std::fabs(velocity - getSigned(co::kTargetVelocity)) < 1.0)
            sw |= co::kSwTargetReached;
          if (velocity == 0.0) sw |= co::kSwSetPointAck;  // speed zero
          break;
        case co::kModeCyclicSyncPosition:
          if (std::fabs(getSigned(co::kTargetPosition) - actual()) <= window)
            sw |= co::kSwTargetReached;
          sw |= co::kSwSetPointAck;  // follows the command value
          break;
        default:
          break;
      }
    }
    return sw;
  }

  // Recomputes the read-only status objects from the live state. They are stale between calls, so
  // a code path that hands them out calls this first.
  void refresh() {
    setRaw(co::kStatusWord, co::kValueSub, statusWord());
    setRaw(co::kModesOfOperationDisplay, co::kValueSub, static_cast<uint8_t>(mode()));
    setRaw(co::kPositionActual, co::kValueSub,
           static_cast<uint32_t>(static_cast<int32_t>(std::lround(actual()))));
    setRaw(co::kVelocityActual, co::kValueSub,
           static_cast<uint32_t>(static_cast<int32_t>(std::lround(velocity))));
  }

  // --- writes ------------------------------------------------------------

  // Entering "operation enabled": hold where the joint is.
  void holdHere() {
    // Replaces the demands of every mode, so enabling or changing mode does not set the joint off
    // towards a target written earlier.
    velocity = 0.0;
    pp_target = position;
    pp_ack = false;
    setRaw(co::kTargetPosition, co::kValueSub,
           static_cast<uint32_t>(static_cast<int32_t>(std::lround(actual()))));
    setRaw(co::kTargetVelocity, co::kValueSub, 0);
  }

  // Applies a controlword; false for a refused transition.
  bool applyControlword(uint16_t cw) {
    // Kept because last_cw is overwritten before the set-point edge is tested further down.
    const uint16_t old = last_cw;
    // A fault can be left only from Fault itself, by a rising edge of the reset bit. During fault
    // reaction even that is refused, and since the word is not stored, sending it again in Fault
    // still counts as an edge.
    if (power == PowerState::Fault || power == PowerState::FaultReactionActive) {
      if (power == PowerState::Fault && (cw & co::kCwFaultReset) != 0 &&
          (old & co::kCwFaultReset) == 0) {
        power = PowerState::SwitchOnDisabled;
        setRaw(co::kErrorCode, co::kValueSub, 0);
        setRaw(co::kErrorRegister, co::kValueSub, 0);
        // Error code 0 in an EMCY tells listeners that the error has been reset.
        sendEmcy(0, 0);
        last_cw = cw;
        return true;
      }
      ++counters.refused_transitions;
      return false;
    }
    PowerState next;
    if (!transition(power, decode(cw), &next)) {
      ++counters.refused_transitions;
      return false;
    }
    // Only on entry: clients repeat the enable word with every command, and holding each time
    // would discard their targets.
    if (next == PowerState::OperationEnabled && power != PowerState::OperationEnabled) {
      holdHere();
    }
    if (next != PowerState::OperationEnabled && next != PowerState::QuickStopActive) {
      velocity = 0.0;  // no torque: the joint stays where it is
    }
    power = next;
    last_cw = cw;
    setRaw(co::kControlWord, co::kValueSub, cw);
    if (enabled() && mode() == co::kModeProfilePosition) {
      // Only the rising edge of bit 4 takes over the target. In the sequence 0x0F, 0x1F, 0x1F,
      // 0x0F the second word accepts a set-point, the third does nothing and the last drops the
      // acknowledge. If the same word also enables the drive, holdHere() has already replaced the
      // target with the present position.
      if ((cw & co::kCwNewSetPoint) != 0 && (old & co::kCwNewSetPoint) == 0) {
        // Clamped in the client's frame, then converted: a target of 5000 with a home offset of
        // 200 gives 4800 internal counts.
        pp_target = clampToLimits(getSigned(co::kTargetPosition)) - homeOffset();
        pp_ack = true;
        ++counters.set_points;
      } else if ((cw & co::kCwNewSetPoint) == 0) {
        pp_ack = false;
      }
    }
    return true;
  }

  // Checks a PDO mapping (sub-index 0 write of `count` entries).
  uint32_t checkMapping(uint16_t mapping, uint32_t count) const {
    // Checked before the loop, which counts in eight bits and reads only the entry slots that
    // exist.
    if (count > co::kMaxMappedObjects) return co::kAbortValueRange;
    uint32_t bits = 0;
    for (uint8_t s = 1; s <= count; ++s) {
      // An entry packs index, sub-index and bit length: 0x607A0020 means object 0x607A, sub-index
      // 0, 32 bits.
      const uint32_t entry = get(mapping, s);
      const uint16_t index = static_cast<uint16_t>(entry >> 16);
      const uint8_t sub = static_cast<uint8_t>((entry >> 8) & 0xFF);
      const uint8_t len = static_cast<uint8_t>(entry & 0xFF);
      auto it = od.find(key(index, sub));
      // The length must match the whole object, so mapped lengths are full bytes and the division
      // by 8 in onRpdo() and sendTpdo() is exact. Objects below the drive profile area cannot be
      // mapped.
      if (it == od.end() || it->second.size * 8 != len || index < co::kDriveProfileArea) {
        return co::kAbortCannotMap;
      }
      bits += len;
    }
    // 64 bits are the eight data bytes of a classic CAN frame.
    return bits > 64 ? co::kAbortPdoTooLong : 0;
  }

  static bool isPdoMapping(uint16_t index) {
    return (index >= co::kRpdoMapping && index < co::kRpdoMapping + co::kPdosPerDirection) ||
           (index >= co::kTpdoMapping && index < co::kTpdoMapping + co::kPdosPerDirection);
  }
  static bool isPdoComm(uint16_t index) {
    return (index >= co::kRpdoCommunication &&
            index < co::kRpdoCommunication + co::kPdosPerDirection) ||
           (index >= co::kTpdoCommunication &&
            index < co::kTpdoCommunication + co::kPdosPerDirection);
  }

  // Writes an object; returns 0 or an SDO abort code. `size` 0: unchecked.
  uint32_t write(uint16_t index, uint8_t sub, uint32_t value, uint8_t size, bool from_sdo) {
    auto it = od.find(key(index, sub));
    if (it == od.end()) {
      return hasIndex(index) ? co::kAbortNoSubIndex : co::kAbortNoObject;
    }
    Object& obj = it->second;
    if (!obj.writable) return co::kAbortReadOnly;
    if (size != 0 && size != obj.size) return co::kAbortLengthMismatch;
    // Drops bytes beyond the object's size and sign-extends, so 0xFF written to a signed one-byte
    // object is held as 0xFFFFFFFF, which is -1. Four-byte objects skip this, as a shift by 32
    // would be undefined.
    if (obj.size < 4) {
      value &= (1u << (8 * obj.size)) - 1u;
      if (obj.is_signed && (value & (1u << (8 * obj.size - 1))) != 0) {
        value |= ~((1u << (8 * obj.size)) - 1u);
      }
    }
    // The value is not stored here: applyControlword() stores it once the transition is accepted.
    // A refusal is reported to an SDO client only; for an RPDO it just shows in the counter.
    if (index == co::kControlWord) {
      if (!applyControlword(static_cast<uint16_t>(value))) {
        return from_sdo ? co::kAbortDeviceState : 0;
      }
      return 0;
    }
    if (index == co::kModesOfOperation) {
      const int8_t mode_value = static_cast<int8_t>(value);
      // Mode 0 is accepted as "no mode"; motion() then keeps the velocity at zero.
      if (mode_value != co::kModeProfilePosition && mode_value != co::kModeProfileVelocity &&
          mode_value != co::kModeCyclicSyncPosition && mode_value != 0) {
        return co::kAbortValueRange;
      }
      // Writing the present mode again changes nothing. Without this test, an RPDO carrying the
      // mode in every frame would reset the target each time.
      if (mode_value != mode()) {
        obj.value = value;
        if (enabled()) holdHere();
      }
      return 0;
    }
    if (index == co::kTargetPosition) {
      obj.value = value;
      // Set even when the value is unchanged: what counts is that the client is still sending,
      // which allows the velocity offset to act for one more tick.
      csp_fresh = true;
      return 0;
    }
    if (index == co::kHomeOffset) {
      // Keep the demand where it is in the joint's own frame.
      const int64_t delta = static_cast<int64_t>(static_cast<int32_t>(value)) - homeOffset();
      // The difference had to be taken first, because homeOffset() reads this same object. Moving
      // the offset from 0 to 500 turns a target of 1000 into 1500, still 1000 internal counts,
      // while pp_target is internal already and needs no shift.
      obj.value = value;
      setRaw(co::kTargetPosition, co::kValueSub,
             static_cast<uint32_t>(static_cast<int32_t>(getSigned(co::kTargetPosition) + delta)));
      return 0;
    }
    if (index == co::kProducerHeartbeatTime) {
      // The producer restarts its timer with the new period.
      obj.value = value;
      // A period of 0 switches the heartbeat off, since tick() sends one only for a positive
      // period.
      next_heartbeat = Clock::now() + std::chrono::milliseconds(value);
      return 0;
    }
    if (isPdoComm(index)) {
      if (sub == 1) {
        const bool valid_now = (obj.value & co::kPdoInvalid) == 0;
        const bool valid_next = (value & co::kPdoInvalid) == 0;
        // A valid PDO cannot change its identifier in one step: the client first writes it with
        // the invalid bit set, then writes the new identifier. Rewriting the same value is
        // allowed.
        if (valid_now && valid_next && value != obj.value) return co::kAbortValueRange;
        obj.value = value;
        // The SYNC count and event timer start afresh, so a PDO that is enabled again does not
        // inherit a half-run cycle.
        sync_counts.erase(index);
        tpdo_due.erase(index);
        return 0;
      }
      obj.value = value;
      return 0;
    }
    if (isPdoMapping(index)) {
      const uint16_t comm = static_cast<uint16_t>(index - co::kPdoMappingOffset);
      // The order this enforces is: invalidate the PDO, set the count to 0, write the entries, set
      // the count, validate the PDO.
      if ((get(comm, co::kPdoCobIdSub) & co::kPdoInvalid) == 0) return co::kAbortDeviceState;
      if (sub == 0) {
        // Entries are checked together when the count is written, not one by one. A count of 0
        // passes, so a mapping can always be cleared while its PDO is invalid.
        if (const uint32_t abort = checkMapping(index, value)) return abort;
      } else if (get(index, co::kValueSub) != 0) {
        return co::kAbortDeviceState;
      }
      obj.value = value;
      return 0;
    }
    obj.value = value;
    return 0;
  }

  // --- frames ------------------------------------------------------------

  std::vector<CanFrame> outbox;

  // Only queues; flush() puts frames on the bus. While silent the frame is lost rather than kept
  // for later. `len` must not exceed the eight bytes of the frame.
  void send(uint32_t id, const uint8_t* data, uint8_t len, bool delayable) {
    if (silent) return;
    CanFrame frame;
    frame.id = id;
    frame.len = len;
    std::copy(data, data + len, frame.data);
    if (delayable && reply_delay.count() > 0) {
      delayed.emplace_back(Clock::now() + reply_delay, frame);
      return;
    }
    outbox.push_back(frame);
  }

  void sendEmcy(uint16_t code, uint8_t error_register) {
    uint8_t b[8] = {};
    // Bytes 0 and 1 carry the error code, low byte first, and byte 2 the error register; the rest
    // stay zero.
    putLe(b, code, 2);
    b[2] = error_register;
    send(co::kEmcyBase + node_id, b, 8, false);
  }

  void sdoReply(uint8_t command, uint16_t index, uint8_t sub, uint32_t data) {
    uint8_t b[8] = {command};
    putLe(b + 1, index, 2);
    b[3] = sub;
    putLe(b + 4, data, 4);
    send(co::kSdoTxBase + node_id, b, 8, true);
    ++counters.sdo_requests;
    if (command == co::kCsAbort) ++counters.sdo_aborts;
  }

  void onSdo(const CanFrame& f) {
    // The fixed offsets below need all eight bytes. A stopped node does not serve SDOs, so the
    // client sees a timeout, not an abort.
    if (f.len < 8 || (nmt != kNmtPreOp && nmt != kNmtOperational)) return;
    const uint8_t cs = f.data[0];
    const uint16_t index = static_cast<uint16_t>(getLe(f.data + 1, 2));
    const uint8_t sub = f.data[3];
    if (cs == co::kCsReadRequest) {
      refresh();
      auto it = od.find(key(index, sub));
      if (it == od.end()) {
        sdoReply(co::kCsAbort, index, sub,
                 hasIndex(index) ? co::kAbortNoSubIndex : co::kAbortNoObject);
        return;
      }
      // Indexed by the object's size in bytes; slot 0 is a filler, as no object has size 0.
      static const uint8_t kReply[5] = {0, co::kCsReadReplyOneByte, co::kCsReadReplyTwoBytes,
                                        co::kCsReadReplyThreeBytes, co::kCsReadReplyFourBytes};
      uint32_t value = it->second.value;
      // Removes the sign extension used in the dictionary: a one-byte -1 is held as 0xFFFFFFFF and
      // goes out as 0xFF.
      if (it->second.size < 4) value &= (1u << (8 * it->second.size)) - 1u;
      sdoReply(kReply[it->second.size], index, sub, value);
      return;
    }
    if (cs == co::kCsAbort) return;
    // Expedited download: 001e ss1 with size indicated, or 0x22 unsized.
    if ((cs & co::kCsCommandMask) != co::kCsDownload || (cs & co::kCsExpedited) == 0) {
      sdoReply(co::kCsAbort, index, sub, co::kAbortUnknownCommand);
      return;
    }
    // Size 0 makes write() skip its length check, for downloads that do not say how many bytes are
    // valid.
    const uint8_t size = (cs & co::kCsSizeIndicated) != 0 ? co::expeditedSize(cs) : 0;
    const uint32_t value = getLe(f.data + 4, 4);
    const uint32_t abort = write(index, sub, value, size, true);
    if (abort != 0) {
      sdoReply(co::kCsAbort, index, sub, abort);
    } else {
      sdoReply(co::kCsWriteReply, index, sub, 0);
    }
  }

  void onNmt(const CanFrame& f) {
    // Node 0 in an NMT command addresses every node on the bus.
    if (f.len < 2 || (f.data[1] != 0 && f.data[1] != node_id)) return;
    switch (f.data[0]) {
      case co::kNmtStartRemoteNode:
        if (nmt != kNmtInitialising) nmt = kNmtOperational;
        break;
      case co::kNmtStopRemoteNode:
        if (nmt != kNmtInitialising) nmt = kNmtStopped;
        break;
      case co::kNmtEnterPreOperational:
        if (nmt != kNmtInitialising) nmt = kNmtPreOp;
        break;
      case co::kNmtResetNode:
        // resetCommunication() runs second and leaves the node booting, so a full reset also ends
        // with a new boot-up message.
        resetApplication();
        resetCommunication();
        break;
      case co::kNmtResetCommunication:
        resetCommunication();
        break;
      default:
        break;
    }
  }

  void onRpdo(const CanFrame& f, uint16_t comm) {
    const uint16_t mapping = static_cast<uint16_t>(comm + co::kPdoMappingOffset);
    const uint32_t count = get(mapping, co::kValueSub);
    uint32_t offset = 0;
    struct Entry {
      uint16_t index;
      uint8_t sub;
      uint32_t value;
    };
    // The whole frame is decoded before anything is written, so a frame too short for its mapping
    // changes no object. Extra bytes at the end are ignored.
    std::vector<Entry> entries;
    for (uint8_t s = 1; s <= count; ++s) {
      const uint32_t entry = get(mapping, s);
      const uint8_t bits = static_cast<uint8_t>(entry & 0xFF);
      const uint32_t bytes = bits / 8;
      if (offset + bytes > f.len) return;  // too short for the mapping: ignored
      entries.push_back({static_cast<uint16_t>(entry >> 16),
                         static_cast<uint8_t>((entry >> 8) & 0xFF),
                         getLe(f.data + offset, static_cast<int>(bytes))});
      offset += bytes;
    }
    ++counters.rpdos;
    // The controlword acts last, so a new set-point sees the target of its
    // own frame.
    for (const auto& e : entries) {
      // Size 0 skips the length check, already covered by the mapping, and the result is dropped:
      // a refused value has no reply to travel in and does not stop the other entries.
      if (e.index != co::kControlWord) write(e.index, e.sub, e.value, 0, false);
    }
    for (const auto& e : entries) {
      if (e.index == co::kControlWord) write(e.index, e.sub, e.value, 0, false);
    }
  }

  void sendTpdo(uint16_t comm) {
    const uint16_t mapping = static_cast<uint16_t>(comm + co::kPdoMappingOffset);
    refresh();
    uint8_t b[8] = {};
    uint32_t offset = 0;
    for (uint8_t s = 1; s <= get(mapping, co::kValueSub); ++s) {
      const uint32_t entry = get(mapping, s);
      const uint32_t bytes = (entry & 0xFF) / 8;
      if (offset + bytes > 8) break;
      putLe(b + offset, get(static_cast<uint16_t>(entry >> 16), (entry >> 8) & 0xFF),
            static_cast<int>(bytes));
      offset += bytes;
    }
    // The mask strips the control bits of the COB-ID object and leaves the CAN identifier.
    send(get(comm, co::kPdoCobIdSub) & co::kCobIdMask, b, static_cast<uint8_t>(offset), false);
  }

  std::vector<uint16_t> validTpdos() const {
    std::vector<uint16_t> out;
    for (uint16_t i = 0; i < co::kPdosPerDirection; ++i) {
      const auto comm = static_cast<uint16_t>(co::kTpdoCommunication + i);
      // Enabled is not enough: a PDO without mapped objects would send empty frames, so it is left
      // out.
      if ((get(comm, co::kPdoCobIdSub) & co::kPdoInvalid) == 0 &&
          get(static_cast<uint16_t>(comm + co::kPdoMappingOffset), co::kValueSub) > 0) {
        out.push_back(comm);
      }
    }
    return out;
  }

  void onSync() {
    if (nmt != kNmtOperational) return;
    for (uint16_t comm : validTpdos()) {
      const uint32_t type = get(comm, co::kPdoTransmissionSub);
      if (type > co::kTransmissionSyncMax) continue;
      // Type 0 is treated like 1, on every SYNC; type 3 sends on the third SYNC, and the count
      // then starts over.
      const uint32_t every = std::max<uint32_t>(type, 1);
      if (++sync_counts[comm] >= every) {
        sync_counts[comm] = 0;
        sendTpdo(comm);
      }
    }
  }

  // The bus is shared with other nodes, so this also decides which frames use up the
  // dropNextFrames() count. An RPDO counts by its enabled identifier, even while the node is not
  // operational.
  bool concernsMe(const CanFrame& f) const {
    if (f.id == co::kNmtId) return f.len >= 2 && (f.data[1] == 0 || f.data[1] == node_id);
    if (f.id == co::kSdoRxBase + node_id) return true;
    for (uint16_t i = 0; i < co::kPdosPerDirection; ++i) {
      const uint32_t cob = get(static_cast<uint16_t>(co::kRpdoCommunication + i), co::kPdoCobIdSub);
      if ((cob & co::kPdoInvalid) == 0 && (cob & co::kCobIdMask) == f.id) return true;
    }
    return false;
  }

  void handle(const CanFrame& f) {
    if (silent) return;
    // Taken before the drop check, which is why SYNC is exempt from dropped frames.
    if (f.id == co::kSyncId && f.len == 0) {
      onSync();
      return;
    }
    if (!concernsMe(f)) return;
    // Comes before the boot check, so frames that arrive while the node boots also use up the drop
    // count.
    if (drop_next > 0) {
      --drop_next;
      ++counters.frames_dropped;
      return;
    }
    if (nmt == kNmtInitialising) return;  // booting
    if (f.id == co::kNmtId) {
      onNmt(f);
    } else if (f.id == co::kSdoRxBase + node_id) {
      onSdo(f);
    } else if (nmt == kNmtOperational) {
      for (uint16_t i = 0; i < co::kPdosPerDirection; ++i) {
        const auto comm = static_cast<uint16_t>(co::kRpdoCommunication + i);
        const uint32_t cob = get(comm, co::kPdoCobIdSub);
        if ((cob & co::kPdoInvalid) == 0 && (cob & co::kCobIdMask) == f.id) {
          onRpdo(f, comm);
          break;
        }
      }
    }
  }

  // --- motion ------------------------------------------------------------

  // One step toward `target` (internal counts) that can stop there in time.
  void stepToward(double target, double vmax, double acc, double dec) {
    const double e = target - position;
    const double dir = e > 0 ? 1.0 : (e < 0 ? -1.0 : 0.0);
    // The smallest of three speeds: the limit, the speed that covers the rest in one tick, and the
    // speed from which `dec` still stops at the target. With dec 50000 and 1000 counts to go, the
    // last is sqrt(2 * 50000 * 1000) = 10000 counts/s, so at the default profile velocity braking
    // begins there.
    double v_des = dir * std::min({vmax, std::fabs(e) / kDt, std::sqrt(2.0 * dec * std::fabs(e))});
    // A reversal counts as slowing down, so it uses the deceleration limit until the velocity has
    // come to zero.
    const bool speeding_up = std::fabs(v_des) > std::fabs(velocity) && v_des * velocity >= 0;
    const double lim = (speeding_up ? acc : dec) * kDt;
    velocity += std::clamp(v_des - velocity, -lim, lim);
    position += velocity * kDt;
    // Snaps the last half count once the remaining speed can be removed within one tick. Without
    // it the joint could hover around the target and target reached would not be reported.
    if (std::fabs(target - position) < 0.5 && std::fabs(velocity) <= lim) {
      position = target;
      velocity = 0.0;
    }
  }

  void rampVelocity(double v_target, double acc, double dec) {
    const bool speeding_up = std::fabs(v_target) > std::fabs(velocity) && v_target * velocity >= 0;
    const double lim = (speeding_up ? acc : dec) * kDt;
    // The last step adds the exact remainder, so a ramp to zero ends at exactly 0.0, which the
    // quick-stop exit in motion() tests for.
    velocity += std::clamp(v_target - velocity, -lim, lim);
  }

  void motion() {
    // Read anew on each tick, so a limit written by a client takes effect on the next one.
    const double vmax = get(co::kMaxProfileVelocity);
    const double amax = get(co::kMaxAcceleration);
    const double dmax = get(co::kMaxDeceleration);
    if (power == PowerState::QuickStopActive) {
      rampVelocity(0.0, amax, static_cast<double>(get(co::kQuickStopDeceleration)));
      position += velocity * kDt;
      // Once at rest the drive switches itself off; the client has to run the enable sequence
      // again.
      if (velocity == 0.0) power = PowerState::SwitchOnDisabled;
      return;
    }
    if (!enabled()) return;
    // Honoured by the two profile modes; cyclic synchronous position ignores it.
    const bool halt = (last_cw & co::kCwHalt) != 0;
    switch (mode()) {
      case co::kModeProfilePosition: {
        const double v = std::min<double>(vmax, get(co::kProfileVelocity));
        const double acc = std::min<double>(amax, get(co::kProfileAcceleration));
        const double dec = std::min<double>(dmax, get(co::kProfileDeceleration));
        // The target is kept, so clearing the halt bit resumes the same move.
        if (halt) {
          rampVelocity(0.0, acc, dec);
          position += velocity * kDt;
        } else {
          stepToward(pp_target, v, acc, dec);
        }
        break;
      }
      case co::kModeProfileVelocity: {
        const double acc = std::min<double>(amax, get(co::kProfileAcceleration));
        const double dec = std::min<double>(dmax, get(co::kProfileDeceleration));
        const double v_target =
            halt ? 0.0 : std::clamp<double>(getSigned(co::kTargetVelocity), -vmax, vmax);
        rampVelocity(v_target, acc, dec);
        const double next = position + velocity * kDt;
        const double clamped = clampToLimits(next + homeOffset()) - homeOffset();
        // At a software limit the speed is dropped at once instead of ramped, so the joint does
        // not push on against the limit.
        if (clamped != next) velocity = 0.0;
        position = clamped;
        break;
      }
      case co::kModeCyclicSyncPosition: {
        // Follows the demand as fast as the limits allow while still able to
        // stop on it; the velocity offset of a fresh set-point is the demand's
        // own velocity, so the drive moves with it instead of trailing it.
        const double demand = clampToLimits(getSigned(co::kTargetPosition)) - homeOffset();
        // Must be read before csp_fresh is cleared below. For a demand advancing 10 counts per
        // tick with a velocity offset of 10000 counts/s, a joint that is on the demand has no
        // correction left and still moves 10 counts per tick.
        const double v_ff =
            csp_fresh ? std::clamp<double>(getSigned(co::kVelocityOffset), -vmax, vmax) : 0.0;
        csp_fresh = false;
        const double e = demand - position;
        const double dir = e > 0 ? 1.0 : (e < 0 ? -1.0 : 0.0);
        const double correction =
            dir * std::min({vmax, std::fabs(e) / kDt, std::sqrt(2.0 * dmax * std::fabs(e))});
        const double v_des = std::clamp(v_ff + correction, -vmax, vmax);
        const bool speeding_up = std::fabs(v_des) > std::fabs(velocity) && v_des * velocity >= 0;
        const double lim = (speeding_up ? amax : dmax) * kDt;
        velocity += std::clamp(v_des - velocity, -lim, lim);
        position += velocity * kDt;
        // Snapping waits until no velocity offset applies; otherwise a joint tracking a moving
        // demand closely would have its speed zeroed each time it came within half a count.
        if (std::fabs(demand - position) < 0.5 && v_ff == 0.0 && std::fabs(velocity) <= lim) {
          position = demand;
          velocity = 0.0;
        }
        break;
      }
      default:
        velocity = 0.0;
        break;
    }
  }

  // Advances the drive by one step and queues frames; the caller flushes them. Motion runs in
  // every NMT state once booted, because the power state does not depend on NMT.
  void tick(Clock::time_point now) {
    if (nmt == kNmtInitialising) {
      if (now >= boot_at) {
        nmt = kNmtPreOp;
        const uint8_t boot = 0;
        // The boot-up message is a heartbeat with the byte 0. It can be delayed like an SDO reply,
        // and a silent node passes through boot without counting it.
        send(co::kHeartbeatBase + node_id, &boot, 1, true);
        if (!silent) ++counters.boot_count;
        next_heartbeat = now + std::chrono::milliseconds(get(co::kProducerHeartbeatTime));
      }
      return;
    }
    // An injected fault therefore stays in its reaction state until the next tick, which stops the
    // joint and settles in Fault.
    if (power == PowerState::FaultReactionActive) {
      velocity = 0.0;
      power = PowerState::Fault;
    }
    motion();
    const uint32_t hb = get(co::kProducerHeartbeatTime);
    if (hb > 0 && now >= next_heartbeat) {
      send(co::kHeartbeatBase + node_id, &nmt, 1, false);
      next_heartbeat = now + std::chrono::milliseconds(hb);
    }
    if (nmt == kNmtOperational) {
      for (uint16_t comm : validTpdos()) {
        const uint32_t type = get(comm, co::kPdoTransmissionSub);
        const uint32_t timer = get(comm, co::kPdoEventTimerSub);
        // Timed sending needs both an event-driven type and a nonzero timer; synchronous types are
        // left to onSync().
        if (type < co::kTransmissionEventManufacturer || timer == 0) continue;
        auto it = tpdo_due.find(comm);
        // A PDO with no due time yet is sent at once, which also starts its period.
        if (it == tpdo_due.end() || now >= it->second) {
          sendTpdo(comm);
          tpdo_due[comm] = now + std::chrono::milliseconds(timer);
        }
      }
    }
    while (!delayed.empty() && delayed.front().first <= now) {
      outbox.push_back(delayed.front().second);
      delayed.pop_front();
    }
  }

  void flush() {
    for (const auto& frame : outbox) {
      endpoint->send(frame);
    }
    outbox.clear();
  }
};

SimDrive::SimDrive(const std::string& bus, uint8_t node_id, const SimDriveOptions& options)
    : node_id_(node_id) {
  // Checked before anything is created, so a bad id neither joins the bus nor starts a thread.
  if (node_id < co::kMinNodeId || node_id > co::kMaxNodeId) {
    throw std::invalid_argument("simulated drive: node id " + std::to_string(node_id) +
                                " outside 1..127");
  }
  impl_ = std::make_unique<Impl>(bus, node_id, options);
  // Started last, because run() uses impl_ from its first line.
  thread_ = std::thread(&SimDrive::run, this);
}

SimDrive::~SimDrive() { stop(); }

void SimDrive::stop() {
  // The order matters: clear the flag, wait for the thread, and only then release the endpoint the
  // thread was using. The rest of the state stays, so status() and readObject() still work
  // afterwards.
  impl_->running = false;
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(impl_->mtx);
  impl_->endpoint.reset();
}

bool SimDrive::running() const { return impl_->running; }

void SimDrive::run() {
  Impl& d = *impl_;
  std::vector<CanFrame> frames;
  auto next_tick = Clock::now() + kTick;
  while (d.running) {
    const auto now = Clock::now();
    const auto wait = next_tick > now
                          ? std::chrono::duration_cast<std::chrono::microseconds>(next_tick - now)
                          : std::chrono::microseconds(0);
    frames.clear();
    // Waits without the mutex, so callers of status() or the fault injection are not held up for a
    // tick. The wait ends at the next tick at the latest, or earlier when frames arrive.
    d.endpoint->receive(&frames, 64, wait);
    std::lock_guard<std::mutex> lock(d.mtx);
    for (const auto& frame : frames) {
      d.handle(frame);
    }
    const auto after = Clock::now();
    // At most one tick per pass. After a delay of 20 ms the wait is zero and the missed ticks run
    // back to back, each with the same time step; after 60 ms they are skipped and the simulated
    // joint loses that time.
    if (after >= next_tick) {
      d.tick(after);
      next_tick += kTick;
      if (after - next_tick > std::chrono::milliseconds(50)) {
        next_tick = after + kTick;  // far behind (a stalled machine): no burst of ticks
      }
    }
    d.flush();
  }
}

SimDriveStatus SimDrive::status() const {
  std::lock_guard<std::mutex> lock(impl_->mtx);
  Impl& d = *impl_;
  d.refresh();
  SimDriveStatus s = d.counters;
  s.node_id = node_id_;
  // Hides the internal boot marker, which is not an NMT state a client would know.
  s.nmt_state = d.nmt == kNmtInitialising ? 0 : d.nmt;
  s.power_state = d.power;
  s.status_word = static_cast<uint16_t>(d.get(co::kStatusWord));
  // The last accepted word; refused ones show only in refused_transitions.
  s.control_word = d.last_cw;
  s.mode = d.mode();
  s.position_counts = d.actual();
  s.velocity_counts = d.velocity;
  s.target_position = d.getSigned(co::kTargetPosition);
  s.target_velocity = d.getSigned(co::kTargetVelocity);
  s.velocity_offset = d.getSigned(co::kVelocityOffset);
  s.home_offset = d.homeOffset();
  s.error_code = static_cast<uint16_t>(d.get(co::kErrorCode));
  return s;
}

std::optional<uint32_t> SimDrive::readObject(uint16_t index, uint8_t sub_index) const {
  std::lock_guard<std::mutex> lock(impl_->mtx);
  impl_->refresh();
  auto it = impl_->od.find(key(index, sub_index));
  if (it == impl_->od.end()) return std::nullopt;
  // The stored 32 bits, so a negative value of a short object comes back sign-extended, unlike in
  // an SDO reply.
  return it->second.value;
}

void SimDrive::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(impl_->mtx);
  // Only communication stops: the drive thread keeps ticking, so a move in progress goes on while
  // the node is silent.
  impl_->silent = silent;
}

void SimDrive::injectFault(uint16_t error_code) {
  std::lock_guard<std::mutex> lock(impl_->mtx);
  Impl& d = *impl_;
  d.power = PowerState::FaultReactionActive;
  // Set together with the power state under one lock, so the drive thread cannot observe a fault
  // without its code.
  d.setRaw(co::kErrorCode, co::kValueSub, error_code);
  d.setRaw(co::kErrorRegister, co::kValueSub, 0x01);
  d.sendEmcy(error_code, 0x01);
}

void SimDrive::setReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mtx);
  // Applies to replies queued from now on; those already waiting keep their time.
  impl_->reply_delay = delay;
}

void SimDrive::dropNextFrames(uint32_t count) {
  std::lock_guard<std::mutex> lock(impl_->mtx);
  // Replaces what is left of an earlier count instead of adding to it, so 0 cancels it.
  impl_->drop_next = count;
}

SimDriveGroup::SimDriveGroup(const std::string& bus, const std::vector<uint8_t>& node_ids,
                             const SimDriveOptions& options)
    : bus_(busName(bus)) {
  for (uint8_t id : node_ids) {
    // A repeated id is skipped, since two drives with one node id would both answer the same
    // requests. If an invalid id throws, the drives made so far are stopped by their destructors.
    if (drives_.count(id) == 0) {
      drives_.emplace(id, std::make_unique<SimDrive>(bus_, id, options));
    }
  }
}

SimDriveGroup::~SimDriveGroup() { stop(); }

SimDrive& SimDriveGroup::drive(uint8_t node_id) {
  auto it = drives_.find(node_id);
  if (it == drives_.end()) {
    throw std::out_of_range("no simulated drive " + std::to_string(node_id) + " on bus " + bus_);
  }
  return *it->second;
}

std::vector<uint8_t> SimDriveGroup::nodeIds() const {
  std::vector<uint8_t> ids;
  // In ascending order, that of the map, not the order given to the constructor.
  for (const auto& entry : drives_) ids.push_back(entry.first);
  return ids;
}

void SimDriveGroup::stop() {
  for (auto& entry : drives_) entry.second->stop();
}

std::vector<std::unique_ptr<SimDriveGroup>> startSimDrivesForConfig(
    const XmlNode& can_manager, const SimDriveOptions& options) {
  const XmlNode manager =
      can_manager.hasChild("CanManger") ? can_manager.getChild("CanManger") : can_manager;
  std::vector<std::unique_ptr<SimDriveGroup>> groups;
  const std::string prefix = zuvo::device::SocketCanClientRaw::kVirtualPrefix;
  for (const char* name : {"LeftArmCan", "RightArmCan", "WaistCan", "HeadCan"}) {
    if (!manager.hasChild(name)) continue;
    const XmlNode group = manager.getChild(name);
    const std::string enable = group.getAttrString("enable");
    const std::string interface = group.getAttrString("interface");
    // The comparison is exact, so "True" or "yes" leaves the group out, as does an interface
    // without the virtual prefix.
    if ((enable != "true" && enable != "1") || interface.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::vector<uint8_t> ids;
    std::set<int> seen;
    for (const auto& motor : group.getChildren("Motor")) {
      // A missing id becomes -1 and fails the range check. The check is made on the int, before
      // narrowing: 257 would otherwise become node 1.
      const int id = motor.getAttrDefault("id", -1);
      if (id >= co::kMinNodeId && id <= co::kMaxNodeId && seen.insert(id).second) {
        ids.push_back(static_cast<uint8_t>(id));
      }
    }
    // Added even when no Motor id was usable, so a result may hold a group without drives.
    groups.push_back(std::make_unique<SimDriveGroup>(interface, ids, options));
  }
  return groups;
}

}  // namespace sim
}  // namespace zuvo
