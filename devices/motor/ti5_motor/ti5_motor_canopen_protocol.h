#pragma once

// CANopen (CiA 301 / CiA 402) protocol of the Ti5 joint drives of one bus.
// It composes the services of the CANopen master (devices/motor/canopen: the
// SDO client, the NMT master with the node supervision, the CiA 402 drive
// record, the bus end on the sender and message manager); this file and its
// source hold the Ti5 drive's own part: the PDO layout, the counts per
// radian, the start-up values, and the operations.
//
// Frames (N = node id, 1..127):
//   0x000      NMT command {command, N}
//   0x080      SYNC, sent by the bus's sender every kSyncPeriodUs
//   0x080 + N  EMCY from the drive {error code (LE16), error register, ...}
//   0x180 + N  TPDO1 {statusword 0x6041 (16), position actual 0x6064 (32),
//              modes of operation display 0x6061 (8)}, on every SYNC
//   0x280 + N  TPDO2 {velocity actual 0x606C (32), torque actual 0x6077 (16)},
//              on every SYNC
//   0x200 + N  RPDO1 {controlword 0x6040 (16), target position 0x607A (32)}:
//              power commands and profile-position set-points
//   0x300 + N  RPDO2 {target position 0x607A (32), velocity offset 0x60B1 (32)}:
//              the cyclic-synchronous-position stream
//   0x400 + N  RPDO3 {target velocity 0x60FF (32)}: profile-velocity set-points
//   0x600 + N  SDO request, expedited download (write) or upload (read)
//   0x580 + N  SDO reply (write confirmation, read reply or abort)
//   0x700 + N  heartbeat and boot-up {NMT state}
// configPdo writes this mapping into the drive and switches its heartbeat on
// (kHeartbeatPeriodMs). Every RPDO is acted on at receipt (transmission type
// 255); the TPDOs answer every SYNC (transmission type 1).
//
// Units on the bus: positions in encoder counts of the joint
// (kCountsPerRadian), velocities in counts/s, accelerations in counts/s²;
// configProfile's three values are in these drive units.
//
// Requests and their confirmation. The trailing uint32_t of seedNmtRequest
// and seedSdoRequest is a try count (0 counts as 1): the request is sent up to
// that many times, each try waiting kTryTimeout for its confirmation (the SDO
// reply to the same object, canopen/sdo_client.h; a boot-up or a heartbeat,
// canopen/nmt.h). The motor start-up (startNode) passes kStartupTries, 10:
// ten tries of kTryTimeout, so a missing drive fails its start-up after half a
// second, while one lost frame costs one try. A request that is not confirmed
// throws std::runtime_error naming the node and the object. Requests to one
// node are serialised (and NMT requests of the whole bus, which share id
// 0x000), so two requests can never overwrite each other in the sender's
// single slot for an id.
//
// Error texts begin with the node, the bus and the joint, as far as they are
// known: "CANopen node 4 (bus left_arm, L_ELBOW_R): ..." (the bus name given
// to the constructor, the joint name given by setJointName).
//
// Node supervision (heartbeat consumer). Supervision of a node starts with its
// first heartbeat after the host switched the heartbeat on (configPdo, or any
// write of 0x1017). From then on every frame of the node (heartbeat, TPDO, SDO
// reply, EMCY) counts: a node silent for longer than kNodeLostAfter (or
// kNodeLostAfterPeriods heartbeat periods, if that is longer) is lost, which
// one ERROR line reports. getQ, getQd and reachedTargetQ of a lost node throw
// ("...: no feedback for T ms"), and so do setQ, set, setQd, setMode and brake,
// which then queue nothing. A frame of the node ends the loss. A boot-up means
// the drive reset: its heartbeat is back at the drive's default, so
// supervision stops until it is switched on again, and motion commands (the
// five above) of a node that had been started are refused until an NMT start
// is confirmed again, as the motor's start-up (Ti5Motor::init) does. An NMT
// reset sent by the host has the same effect on motion commands.
//
// shutDown() marks the bus as shut down (MotorsInfo::shutdown does, before it
// stops the bus threads): every later operation throws ("CANopen node N on bus
// B: the bus is shut down") instead of answering from stale feedback or
// queuing frames that nothing sends.
//
// Feedback. getQ, getQd, getMode and reachedTargetQ read the latest decoded
// TPDOs (no bus round trip; those of a lost node are not given out, see node
// supervision). getQ and getQd throw before the node's first
// feedback; getMode gives RUN_MODE_UNSPECIFIED then. reachedTargetQ is false from a setQ until
// feedback decoded after that set-point shows the drive within kTargetWindowRad of it (and, in
// profile-position mode, reporting "target reached").
//
// Set-points (setQ, setQd, set, setQdd, the limits) that are not finite, or
// that do not fit the drive's 32-bit objects, are refused with
// std::runtime_error; nothing non-finite is ever put on the bus. Set-points
// are refused as well when the drive reports a fault, and motion set-points
// when it reports a state without torque (switch on disabled, quick stop):
// the drive would drop them silently. Node ids outside 1..127 are refused by
// every operation (initNode returns false): 0 would address every drive, and
// ids above 127 collide with other nodes' frames.
//
// Meaning of the operations, by active mode (the last mode set with setMode,
// before that the drive's mode display):
//   setQ   profile position: new set-point (controlword bit 4 handshake,
//          "change set immediately"), waits for the drive's acknowledgement;
//          cyclic synchronous position: the next position of the stream;
//          other modes: refused.
//   setQd  profile velocity: target velocity; profile position: profile
//          velocity (magnitude, SDO write); cyclic synchronous position:
//          velocity feed-forward, sent with the following setQ.
//   set    setQd then setQ (one frame in cyclic synchronous position).
//   setMode  writes 0x6060 and waits until the mode display shows the mode;
//          supported: profile position, profile velocity, cyclic synchronous
//          position.
//   brake  enables the drive if needed and holds the present position
//          (profile velocity: target velocity 0) with torque on.
//   torqueOff  controlword "disable voltage" (valid in every state but fault,
//          where the drive holds no torque anyway): "switch on disabled", no
//          holding torque.
//   calibrateZeroQ  shifts the home offset 0x607C so that the present position
//          reads 0, waits for feedback in the new frame, returns true.
//   setLimitQ  software position limits 0x607D; setLimitQd max profile
//          velocity 0x607F; setLimitQdd max acceleration / deceleration
//          0x60C5 / 0x60C6 (magnitudes); setQdd profile acceleration and
//          deceleration 0x6083 / 0x6084.
//
// Threads: one object serves every motor of a bus. Operations on different
// nodes run concurrently; the receiver thread decodes feedback through the
// parsers registered with the message manager; the sender thread sends the
// registered messages. A node's outgoing messages are registered once, with
// the node; every frame updates its message in place (canopen/master_bus.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "devices/motor/canopen/cia402.h"
#include "devices/motor/canopen/nmt.h"
#include "devices/motor/canopen/objects.h"
#include "devices/motor/canopen/sdo_client.h"
#include "devices/motor/motor_protocol_interface.h"
#include "msgs/canopen.pb.h"
#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace device {

class Ti5MotorCanopenProtocol : public MotorProtocolInterface {
 public:
  using Detail = zuvo::msgs::RobotDetail;

  // Encoder counts per joint revolution and per radian.
  static constexpr double kCountsPerRevolution = 65536.0;
  static constexpr double kCountsPerRadian = kCountsPerRevolution / (2.0 * 3.14159265358979323846);
  // Waiting time of one try of a request (see the file comment).
  static constexpr std::chrono::milliseconds kTryTimeout = canopen::kTryTimeout;
  // Longest wait for the drive's answer to a PDO (set-point acknowledgement,
  // mode display, feedback after a zero calibration).
  static constexpr std::chrono::milliseconds kPdoAnswerTimeout = canopen::kPdoAnswerTimeout;
  static constexpr uint16_t kHeartbeatPeriodMs = 10;
  static constexpr int32_t kSyncPeriodUs = 1000;
  // reachedTargetQ's position window.
  static constexpr double kTargetWindowRad = 0.002;
  // A supervised node silent this long is lost: ten heartbeat periods.
  static constexpr std::chrono::milliseconds kNodeLostAfter = canopen::kNodeLostAfter;
  // With a longer heartbeat period, the bound is this many periods.
  static constexpr int kNodeLostAfterPeriods = canopen::kNodeLostAfterPeriods;

  // The start-up of a drive (startNode): the motion profile (profile
  // velocity, acceleration, deceleration, in drive units), the joint speed
  // limit in rad/s, and the tries of each of its requests.
  static constexpr uint32_t kStartupProfileVelocity = 4000;
  static constexpr uint32_t kStartupProfileAcceleration = 8000;
  static constexpr uint32_t kStartupProfileDeceleration = 8000;
  static constexpr double kStartupLimitQd = 6.0;
  static constexpr uint32_t kStartupTries = 10;

  // Registers the SYNC message with the sender; throws std::runtime_error
  // when either argument is null. `bus_name` names the bus in error texts
  // ("" leaves it out). Nodes are registered by initNode (or by their first
  // operation).
  Ti5MotorCanopenProtocol(std::shared_ptr<CanSender<Detail>> sender,
                          std::shared_ptr<MessageManager<Detail>> message_manager,
                          std::string bus_name = {});
  ~Ti5MotorCanopenProtocol() override;
  Ti5MotorCanopenProtocol(const Ti5MotorCanopenProtocol&) = delete;
  Ti5MotorCanopenProtocol& operator=(const Ti5MotorCanopenProtocol&) = delete;

  // Registers the node's parsers and outgoing messages (once per node);
  // false for a node id outside 1..127.
  bool initNode(uint8_t node_id) override;
  void setQ(uint8_t node_id, double q) override;
  void set(uint8_t node_id, double q, double qd) override;
  void setMode(uint8_t node_id, zuvo::msgs::RunMode mode) override;
  zuvo::msgs::RunMode getMode(uint8_t node_id) override;
  void setLimitQdd(uint8_t node_id, double u_qdd, double l_qdd) override;
  void setLimitQd(uint8_t node_id, double qd) override;
  void setLimitQ(uint8_t node_id, double ub, double lb) override;
  bool calibrateZeroQ(uint8_t node_id) override;
  bool reachedTargetQ(uint8_t node_id) override;
  void setQd(uint8_t node_id, double qd) override;
  void setQdd(uint8_t node_id, double qdd) override;
  void brake(uint8_t node_id) override;
  void torqueOff(uint8_t node_id) override;
  double getQ(uint8_t node_id) override;
  double getQd(uint8_t node_id) override;

  // The start-up of a drive, in this order: reset communication, the PDO
  // mapping (configPdo), the motion profile (configProfile with the start-up
  // values), pre-operational, operational, controlword Shutdown, then Switch
  // on and Enable operation (seedSdoRequest of 0x6040), and the start-up
  // speed limit (setLimitQd); every request with kStartupTries tries.
  void startNode(uint8_t node_id);
  // One NMT command to the node, confirmed as the file comment says.
  void seedNmtRequest(uint8_t node_id, zuvo::msgs::NmtCommand command, uint32_t tries);
  // One expedited SDO write of `value` to (index, sub_index); `command` is the
  // write command byte, which gives the size (CS_WRITE_ONE_BYTE .. _FOUR_BYTES).
  void seedSdoRequest(uint8_t node_id, zuvo::msgs::CommandSpecifier command,
                      zuvo::msgs::ObIndex index, zuvo::msgs::ObSubIndex sub_index, uint32_t value,
                      uint32_t tries);
  // Writes the PDO mapping of the file comment and the heartbeat period.
  void configPdo(uint8_t node_id);
  // Profile velocity, acceleration and deceleration (0x6081, 0x6083, 0x6084).
  void configProfile(uint8_t node_id, uint32_t velocity, uint32_t acceleration,
                     uint32_t deceleration);

  // Expedited SDO write / upload of any object (size 1, 2 or 4 bytes).
  void sdoWrite(uint8_t node_id, uint16_t index, uint8_t sub_index, uint32_t value, uint8_t size,
                uint32_t tries);
  uint32_t sdoRead(uint8_t node_id, uint16_t index, uint8_t sub_index, uint32_t tries);

  const std::string& busName() const;
  // Names the joint of a node in error texts (ignored for ids outside 1..127).
  void setJointName(uint8_t node_id, const std::string& joint_name);
  // Marks the bus as shut down: every later operation throws. Thread-safe.
  void shutDown();

  // Latest decoded state of a node.
  struct NodeStatus {
    bool has_feedback = false;
    uint16_t status_word = 0;
    int32_t position_counts = 0;
    int32_t velocity_counts = 0;
    int16_t torque = 0;
    int8_t mode_display = 0;
    uint8_t nmt_state = 0;
    bool heard = false;  // any heartbeat or boot-up so far
    uint16_t error_code = 0;
    uint64_t feedback_count = 0;
  };
  NodeStatus nodeStatus(uint8_t node_id) const;

  // Counts <-> radians.
  static int32_t radToCounts(double rad, const char* what, uint8_t node_id);
  static double countsToRad(double counts) { return counts / kCountsPerRadian; }

  struct Shared;

 private:
  struct Node;
  struct NodeAccess;

  // The node (registered on first use); throws for bad ids and once the bus
  // is shut down.
  Node& node(uint8_t node_id);
  using Use = canopen::NmtMaster::Use;
  void supervise(const Node& n, Use use);
  // The mode in force (canopen::Cia402Drive::activeModeLocked).
  int8_t activeMode(const Node& n) const;
  // The node's latest feedback, once the supervision allows a read (throws
  // otherwise).
  canopen::Cia402Drive::Feedback supervisedFeedback(const Node& n);
  // Throws, naming the node, for a value that is not finite / cannot go to
  // the drive as counts; otherwise the counts (of the magnitude).
  void requireFinite(const Node& n, double value, const char* what) const;
  int32_t countsOf(const Node& n, double rad, const char* what) const;
  uint32_t magnitudeCountsOf(const Node& n, double value, const char* what) const;
  void sendRpdo1(const Node& n, uint16_t controlword, int32_t target);
  void sendRpdo2(const Node& n, int32_t target, int32_t velocity_offset);
  void sendRpdo3(const Node& n, int32_t target_velocity);
  // SDO transfers with the node's request lock held.
  void writeLocked(Node& n, uint16_t index, uint8_t sub_index, uint32_t value, uint8_t size,
                   uint32_t tries);
  // A position set-point with the node's request lock held; `supervised`
  // checks the node supervision first, under the lock that the rest of the
  // decision takes.
  void setQLocked(Node& n, double q, bool with_velocity, double qd, bool supervised);
  void setQdLocked(Node& n, double qd);

  // Declared before the sender so the sender (which points at codecs the
  // manager owns) goes first.
  std::shared_ptr<MessageManager<Detail>> message_manager_;
  std::shared_ptr<CanSender<Detail>> sender_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace device
}  // namespace zuvo
