#pragma once

// Simulated CiA 402 joint drives on the in-process virtual CAN bus, for tests
// and the demo (not part of libzuvo.so).
//
// A SimDrive is one node on the virtual bus NAME (the bus a CAN client with
// interface="virtual:NAME" joins). It runs on its own thread at 1 kHz and
// speaks the protocol of Ti5MotorCanopenProtocol:
//   - NMT: boot-up (heartbeat {0x00}) after start and after every reset,
//     pre-operational, operational, stopped; reset communication restores
//     the communication objects (PDOs, heartbeat), reset node everything but
//     the joint's physical position;
//   - an SDO server (expedited download and upload) for its object
//     dictionary, with CiA 301 abort codes for unknown objects, read-only
//     objects, wrong sizes, values out of range and PDO mappings that cannot
//     be applied;
//   - RPDOs and TPDOs as configured through 0x1400.., 0x1600.., 0x1800..,
//     0x1A00..; RPDOs are acted on in operational only, TPDOs sent in
//     operational only (on SYNC for transmission types 1..240, on their event
//     timer for 254/255);
//   - the CiA 402 power state machine: an SDO write of a controlword that asks
//     for a transition the present state does not have (for example "enable
//     operation" from "switch on disabled") is aborted with 0x08000022 and the
//     state stays; such a controlword in an RPDO is ignored; both are counted;
//   - profile position (controlword bit 4 handshake, bit 5 change
//     immediately), profile velocity and cyclic synchronous position motion,
//     limited by max profile velocity 0x607F, max acceleration / deceleration
//     0x60C5 / 0x60C6 and the software position limits 0x607D;
//   - heartbeat every 0x1017 ms (default kDefaultHeartbeatMs);
//   - fault injection: a silent node (never answers, sends nothing), a node
//     that stops answering at some point, a fault state (EMCY, statusword
//     fault), slow SDO replies, dropped incoming frames.
// It speaks through the vocabulary of devices/motor/canopen (objects.h,
// cia402.h). Units are those of the Ti5 drive: counts (Ti5MotorCanopenProtocol::
// kCountsPerRadian), counts/s, counts/s².
//
// Typical use (a test or the demo, before MotorsInfo::init):
//   zuvo::sim::SimDriveGroup drives("left_arm", {1, 2, 3, 4, 5, 6, 7});
//   ... drives.drive(3).status().position_counts ...
//   drives.stop();  // also done by the destructor
// or, for every enabled group of a CanManger element whose interface is
// "virtual:NAME", one group per bus with a drive per Motor id:
//   auto groups = zuvo::sim::startSimDrivesForConfig(can_manager_node);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/motor/canopen/cia402.h"

namespace zuvo {
namespace device {
class VirtualCanEndpoint;
}  // namespace device

namespace sim {

using PowerState = zuvo::device::canopen::PowerState;

struct SimDriveOptions {
  // Joint position at power-up, rad.
  double initial_position_rad = 0.0;
  // Time from power-up or a reset to the boot-up message.
  std::chrono::milliseconds boot_delay{2};
  // Heartbeat period after power-up and reset communication (0x1017).
  uint16_t heartbeat_ms = 100;
  // Never answers and sends nothing (a drive that is configured but absent).
  bool silent = false;
};

// A snapshot of one drive.
struct SimDriveStatus {
  uint8_t node_id = 0;
  uint8_t nmt_state = 0;  // zuvo::msgs::NmtState value
  PowerState power_state = PowerState::SwitchOnDisabled;
  uint16_t status_word = 0;
  uint16_t control_word = 0;
  int8_t mode = 0;               // modes of operation display
  double position_counts = 0.0;  // position actual (home offset applied)
  double velocity_counts = 0.0;  // counts/s
  int32_t target_position = 0;   // 0x607A
  int32_t target_velocity = 0;   // 0x60FF
  int32_t velocity_offset = 0;   // 0x60B1
  int32_t home_offset = 0;       // 0x607C
  uint16_t error_code = 0;       // 0x603F
  uint64_t boot_count = 0;       // boot-up messages sent
  uint64_t sdo_requests = 0;     // SDO requests answered (aborts included)
  uint64_t sdo_aborts = 0;
  uint64_t rpdos = 0;  // RPDOs acted on
  uint64_t refused_transitions = 0;
  uint64_t set_points = 0;      // profile-position set-points accepted
  uint64_t frames_dropped = 0;  // incoming frames dropped on purpose
};

class SimDrive {
 public:
  static constexpr uint16_t kDefaultHeartbeatMs = 100;
  static constexpr std::chrono::microseconds kTick{1000};

  // Joins the virtual bus `bus` ("NAME" or "virtual:NAME") as node `node_id`
  // (1..127, else std::invalid_argument) and starts the drive's thread.
  SimDrive(const std::string& bus, uint8_t node_id, const SimDriveOptions& options = {});
  ~SimDrive();  // stop()
  SimDrive(const SimDrive&) = delete;
  SimDrive& operator=(const SimDrive&) = delete;

  // Ends and joins the drive's thread and leaves the bus (idempotent).
  void stop();
  bool running() const;

  uint8_t nodeId() const { return node_id_; }
  SimDriveStatus status() const;
  // Current value of an object of the dictionary, if it exists.
  std::optional<uint32_t> readObject(uint16_t index, uint8_t sub_index) const;

  // Fault injection.
  // Silent: answers nothing and sends nothing (heartbeat and PDOs included)
  // until switched back; incoming frames are ignored meanwhile.
  void setSilent(bool silent);
  // Enters "fault" (through "fault reaction active") with `error_code` in
  // 0x603F, sends an EMCY, stops moving. A fault reset (controlword bit 7
  // rising edge) clears it.
  void injectFault(uint16_t error_code = 0x2310);
  // Delays every SDO reply (and boot-up) by `delay`.
  void setReplyDelay(std::chrono::milliseconds delay);
  // Drops the next `count` incoming frames that concern this node (NMT for it
  // or for all, SDO requests, RPDOs, SYNC excluded).
  void dropNextFrames(uint32_t count);

  struct Impl;

 private:
  void run();

  const uint8_t node_id_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// Drives for a set of node ids on one virtual bus.
class SimDriveGroup {
 public:
  SimDriveGroup(const std::string& bus, const std::vector<uint8_t>& node_ids,
                const SimDriveOptions& options = {});
  ~SimDriveGroup();
  SimDriveGroup(const SimDriveGroup&) = delete;
  SimDriveGroup& operator=(const SimDriveGroup&) = delete;

  // The drive of `node_id`; std::out_of_range when the group has none.
  SimDrive& drive(uint8_t node_id);
  const std::string& bus() const { return bus_; }
  std::vector<uint8_t> nodeIds() const;
  // Stops every drive (idempotent).
  void stop();

 private:
  std::string bus_;
  std::map<uint8_t, std::unique_ptr<SimDrive>> drives_;
};

// For each group element of `can_manager` (LeftArmCan, RightArmCan, WaistCan,
// HeadCan) with enable "true" or "1" and interface "virtual:NAME": a
// SimDriveGroup on NAME with one drive per Motor id in 1..127 (other ids and
// repeated ids are skipped). `can_manager` is the CanManger element or its
// parent.
std::vector<std::unique_ptr<SimDriveGroup>> startSimDrivesForConfig(
    const XmlNode& can_manager, const SimDriveOptions& options = {});

}  // namespace sim
}  // namespace zuvo
