#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/motor/ti5_motor/src/node_supervision.h"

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

const char* sdoAbortText(uint32_t code) {
  switch (code) {
    case kAbortToggle:
      return "toggle bit not alternated";
    case kAbortUnknownCommand:
      return "command specifier not valid or unknown";
    case kAbortReadOnly:
      return "attempt to write a read only object";
    case kAbortNoObject:
      return "object does not exist in the object dictionary";
    case kAbortCannotMap:
      return "object cannot be mapped to the PDO";
    case kAbortPdoTooLong:
      return "the number and length of the objects to be mapped would exceed PDO length";
    case kAbortLengthMismatch:
      return "data type does not match, length of service parameter does not match";
    case kAbortNoSubIndex:
      return "sub-index does not exist";
    case kAbortValueRange:
      return "value range of parameter exceeded";
    case kAbortDeviceState:
      return "data cannot be transferred or stored because of the present device state";
    case kAbortGeneral:
      return "general error";
    default:
      return "";
  }
}

}  // namespace canopen

namespace {

using zuvo::msgs::RunMode;
namespace co = canopen;

constexpr uint32_t kDefaultTries = 10;
// Producer heartbeat time (ms) of a node.
constexpr uint16_t kHeartbeatTime1017 = 0x1017;
constexpr uint8_t kNodeSlots = 128;

// Mapping entry of a PDO mapping object: index, sub-index, size in bits.
constexpr uint32_t mapEntry(uint16_t index, uint8_t sub, uint8_t bits) {
  return (static_cast<uint32_t>(index) << 16) | (static_cast<uint32_t>(sub) << 8) | bits;
}

std::string hex(uint32_t value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*X", width, value);
  return buf;
}

std::string objectText(uint16_t index, uint8_t sub) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%04X:%02X", index, sub);
  return buf;
}

std::string plainNodeText(uint8_t node_id) { return "CANopen node " + std::to_string(node_id); }

const char* nmtName(zuvo::msgs::NmtCommand command) {
  switch (command) {
    case zuvo::msgs::NMT_START_REMOTE_NODE:
      return "start remote node";
    case zuvo::msgs::NMT_STOP_REMOTE_NODE:
      return "stop remote node";
    case zuvo::msgs::NMT_ENTER_PRE_OPERATIONAL:
      return "enter pre-operational";
    case zuvo::msgs::NMT_RESET_NODE:
      return "reset node";
    case zuvo::msgs::NMT_RESET_COMMUNICATION:
      return "reset communication";
    default:
      return "unknown";
  }
}

const char* modeName(RunMode mode) {
  switch (mode) {
    case zuvo::msgs::RUN_MODE_PROFILE_POSITION:
      return "profile position";
    case zuvo::msgs::RUN_MODE_PROFILE_VELOCITY:
      return "profile velocity";
    case zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION:
      return "cyclic synchronous position";
    case zuvo::msgs::RUN_MODE_UNSPECIFIED:
      return "no mode";
    default:
      return "unsupported mode";
  }
}

void putLe(uint8_t* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFFu);
  }
}

uint32_t getLe(const uint8_t* in, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint32_t>(in[i]) << (8 * i);
  }
  return value;
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Why `value` cannot be sent ("" when it can).
std::string finiteRefusal(double value, const char* what) {
  return std::isfinite(value)
             ? std::string()
             : std::string("refused ") + what + " that is not finite: " + std::to_string(value);
}

// Why `rad` cannot go to the drive as counts ("" when it can, and *counts
// holds them).
std::string countsRefusal(double rad, const char* what, int32_t* counts) {
  std::string refusal = finiteRefusal(rad, what);
  if (!refusal.empty()) {
    return refusal;
  }
  const double value = std::round(rad * Ti5MotorCanopenProtocol::kCountsPerRadian);
  if (value > static_cast<double>(std::numeric_limits<int32_t>::max()) ||
      value < static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::string("refused ") + what + " " + std::to_string(rad) +
           ", out of the drive's range";
  }
  *counts = static_cast<int32_t>(value);
  return refusal;
}

// Outgoing message codec: the protocol writes the bytes, the sender copies
// them into its frame.
class OutFrame : public ProtocolData<Ti5MotorCanopenProtocol::Detail> {
 public:
  OutFrame(int32_t length, uint32_t period_us = 0)
      : ProtocolData<Ti5MotorCanopenProtocol::Detail>(length), period_us_(period_us) {}

  uint32_t GetPeriod() override { return period_us_; }
  void UpdateData(uint8_t* data) override {
    std::lock_guard<std::mutex> lock(mtx_);
    std::memcpy(data, bytes_, sizeof(bytes_));
  }
  void set(const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mtx_);
    std::memset(bytes_, 0, sizeof(bytes_));
    std::memcpy(bytes_, data, std::min(len, sizeof(bytes_)));
  }

 private:
  const uint32_t period_us_;
  std::mutex mtx_;
  uint8_t bytes_[8] = {};
};

enum class InKind { Tpdo1, Tpdo2, SdoReply, Heartbeat, Emcy };

}  // namespace

// Decoded state of one node, written by the receiver thread's parsers and the
// set-point bookkeeping of the operations, under Shared::mtx.
struct NodeData {
  Ti5MotorCanopenProtocol::NodeStatus status;
  bool has_velocity = false;
  uint64_t heartbeat_count = 0;
  uint64_t boot_count = 0;
  NodeSupervision supervision{Ti5MotorCanopenProtocol::kNodeLostAfter,
                              Ti5MotorCanopenProtocol::kNodeLostAfterPeriods};
  // The SDO reply a request waits for.
  bool expecting = false;
  uint16_t expect_index = 0;
  uint8_t expect_sub = 0;
  bool matched = false;
  uint8_t reply_command = 0;
  uint32_t reply_data = 0;
  // Late answers to the extra tries of a request that has been answered:
  // they would otherwise confirm the next request to the same object.
  uint32_t stale_replies = 0;
  uint16_t stale_index = 0;
  uint8_t stale_sub = 0;
  int64_t stale_until_ns = 0;
  // Feedback count when a controlword write was confirmed.
  uint64_t controlword_feedback = 0;
  // The latest position set-point.
  bool target_set = false;
  bool target_profile = false;  // set in profile-position mode
  int32_t target_counts = 0;
  uint64_t target_feedback = 0;  // feedback count when it was set
};

// Per node bookkeeping of the operations, guarded by `op_mtx`.
struct Ti5MotorCanopenProtocol::Node {
  uint8_t id = 0;
  std::mutex op_mtx;
  bool registered = false;  // guarded by Shared::registry_mtx
  OutFrame* sdo = nullptr;
  OutFrame* rpdo1 = nullptr;
  OutFrame* rpdo2 = nullptr;
  OutFrame* rpdo3 = nullptr;
  uint16_t controlword = 0;
  RunMode mode = zuvo::msgs::RUN_MODE_UNSPECIFIED;  // the last mode set
  int32_t velocity_offset = 0;                      // cyclic synchronous position
};

struct Ti5MotorCanopenProtocol::Shared {
  explicit Shared(std::string bus) : bus_name(std::move(bus)) {}

  mutable std::mutex mtx;
  std::condition_variable cv;
  NodeData data[kNodeSlots];

  std::mutex registry_mtx;
  Node nodes[kNodeSlots];

  const std::string bus_name;
  std::atomic<bool> shut_down{false};
  mutable std::mutex names_mtx;
  std::string joint_names[kNodeSlots];  // guarded by names_mtx

  void onFrame(InKind kind, uint8_t node_id, const uint8_t* b, int32_t len, Detail* detail);
  // "CANopen node N (bus B, JOINT)", the start of every text about the node;
  // the parts that are not known are left out.
  std::string nodeText(uint8_t node_id) const;
};

std::string Ti5MotorCanopenProtocol::Shared::nodeText(uint8_t node_id) const {
  std::string joint;
  {
    std::lock_guard<std::mutex> lock(names_mtx);
    joint = joint_names[node_id];
  }
  std::string where = bus_name.empty() ? std::string() : "bus " + bus_name;
  if (!joint.empty()) {
    where += (where.empty() ? "" : ", ") + joint;
  }
  return plainNodeText(node_id) + (where.empty() ? "" : " (" + where + ")");
}

namespace {

class InFrame : public ProtocolData<Ti5MotorCanopenProtocol::Detail> {
 public:
  InFrame(std::shared_ptr<Ti5MotorCanopenProtocol::Shared> shared, InKind kind, uint8_t node_id)
      : shared_(std::move(shared)), kind_(kind), node_id_(node_id) {}
  void Parse(const uint8_t* bytes, int32_t length,
             Ti5MotorCanopenProtocol::Detail* detail) override {
    if (bytes == nullptr || length < 0) {
      return;
    }
    shared_->onFrame(kind_, node_id_, bytes, length, detail);
  }

 private:
  std::shared_ptr<Ti5MotorCanopenProtocol::Shared> shared_;
  const InKind kind_;
  const uint8_t node_id_;
};

}  // namespace

void Ti5MotorCanopenProtocol::Shared::onFrame(InKind kind, uint8_t node_id, const uint8_t* b,
                                              int32_t len, Detail* detail) {
  const int64_t now = steadyNs();
  zuvo::msgs::NodeFeedback* fb = nullptr;
  if (detail != nullptr) {
    fb = &(*detail->mutable_nodes())[node_id];
    fb->set_node_id(node_id);
  }
  bool heard_again = false;
  int64_t silence_ns = 0;
  {
    std::lock_guard<std::mutex> lock(mtx);
    NodeData& d = data[node_id];
    // Any frame of the node shows that it is alive.
    silence_ns = d.supervision.silence(now);
    const bool heartbeat = kind == InKind::Heartbeat && len >= 1;
    heard_again =
        d.supervision.frame(now, heartbeat, heartbeat ? static_cast<uint8_t>(b[0] & 0x7F) : 0);
    // A frame too short for its kind is not decoded.
    switch (kind) {
      case InKind::Tpdo1:
        if (len < 7) break;  // not our mapping: ignore
        d.status.status_word = static_cast<uint16_t>(getLe(b, 2));
        d.status.position_counts = static_cast<int32_t>(getLe(b + 2, 4));
        d.status.mode_display = static_cast<int8_t>(b[6]);
        d.status.has_feedback = true;
        ++d.status.feedback_count;
        if (fb != nullptr) {
          fb->set_status_word(d.status.status_word);
          fb->set_position_actual(d.status.position_counts);
          fb->set_mode_display(d.status.mode_display);
          fb->set_feedback_stamp_ns(now);
          fb->set_feedback_count(d.status.feedback_count);
        }
        break;
      case InKind::Tpdo2:
        if (len < 6) break;
        d.status.velocity_counts = static_cast<int32_t>(getLe(b, 4));
        d.status.torque = static_cast<int16_t>(getLe(b + 4, 2));
        d.has_velocity = true;
        if (fb != nullptr) {
          fb->set_velocity_actual(d.status.velocity_counts);
          fb->set_torque_actual(d.status.torque);
        }
        break;
      case InKind::SdoReply: {
        if (len < 8) break;
        const uint16_t index = static_cast<uint16_t>(getLe(b + 1, 2));
        const uint8_t sub = b[3];
        if (d.stale_replies > 0 && index == d.stale_index && sub == d.stale_sub &&
            now < d.stale_until_ns) {
          --d.stale_replies;
          break;
        }
        if (d.expecting && index == d.expect_index && sub == d.expect_sub) {
          d.matched = true;
          d.expecting = false;
          d.reply_command = b[0];
          d.reply_data = getLe(b + 4, 4);
        }
        if (fb != nullptr) {
          auto* sdo = fb->mutable_last_sdo();
          sdo->set_command(b[0]);
          sdo->set_index(index);
          sdo->set_sub_index(sub);
          sdo->set_data(getLe(b + 4, 4));
          sdo->set_sequence(sdo->sequence() + 1);
          sdo->set_stamp_ns(now);
        }
        break;
      }
      case InKind::Heartbeat:
        if (len < 1) break;
        d.status.nmt_state = static_cast<uint8_t>(b[0] & 0x7F);
        d.status.heard = true;
        ++d.heartbeat_count;
        if (d.status.nmt_state == zuvo::msgs::NMT_STATE_BOOT_UP) {
          ++d.boot_count;
        }
        if (fb != nullptr) {
          fb->set_nmt_state(d.status.nmt_state);
          fb->set_heartbeat_stamp_ns(now);
        }
        break;
      case InKind::Emcy:
        if (len < 2) break;
        d.status.error_code = static_cast<uint16_t>(getLe(b, 2));
        if (fb != nullptr) {
          fb->set_error_code(d.status.error_code);
        }
        break;
    }
  }
  if (heard_again) {
    LOG(WARNING) << nodeText(node_id) << ": heard again after " << silence_ns / 1000000
                 << " ms of silence";
  }
  cv.notify_all();
}

Ti5MotorCanopenProtocol::Ti5MotorCanopenProtocol(
    std::shared_ptr<CanSender<Detail>> sender,
    std::shared_ptr<MessageManager<Detail>> message_manager, std::string bus_name)
    : message_manager_(std::move(message_manager)),
      sender_(std::move(sender)),
      shared_(std::make_shared<Shared>(std::move(bus_name))) {
  comm_proto = CANOPEN;
  if (!sender_ || !message_manager_) {
    throw std::runtime_error(
        "Ti5MotorCanopenProtocol needs the bus's CAN sender and message manager");
  }
  for (uint8_t i = 0; i < kNodeSlots; ++i) {
    shared_->nodes[i].id = i;
  }
  // NMT commands share one slot; SYNC paces the drives' feedback.
  auto* nmt = message_manager_->AddSendProtocolData(co::kNmtId, std::make_unique<OutFrame>(2));
  (void)nmt;
  auto* sync = message_manager_->AddSendProtocolData(
      co::kSyncId, std::make_unique<OutFrame>(0, static_cast<uint32_t>(kSyncPeriodUs)));
  sender_->AddMessage(co::kSyncId, sync, false);
}

Ti5MotorCanopenProtocol::~Ti5MotorCanopenProtocol() = default;

bool Ti5MotorCanopenProtocol::initNode(uint8_t node_id) {
  if (node_id < co::kMinNodeId || node_id > co::kMaxNodeId) {
    LOG(ERROR) << "Invalid CANopen node id " << static_cast<int>(node_id)
               << " (valid: " << static_cast<int>(co::kMinNodeId) << ".."
               << static_cast<int>(co::kMaxNodeId) << ")";
    return false;
  }
  node(node_id);
  return true;
}

const std::string& Ti5MotorCanopenProtocol::busName() const { return shared_->bus_name; }

void Ti5MotorCanopenProtocol::setJointName(uint8_t node_id, const std::string& joint_name) {
  if (node_id < co::kMinNodeId || node_id > co::kMaxNodeId) {
    return;
  }
  std::lock_guard<std::mutex> lock(shared_->names_mtx);
  shared_->joint_names[node_id] = joint_name;
}

void Ti5MotorCanopenProtocol::shutDown() { shared_->shut_down = true; }

Ti5MotorCanopenProtocol::Node& Ti5MotorCanopenProtocol::node(uint8_t node_id) {
  if (node_id < co::kMinNodeId || node_id > co::kMaxNodeId) {
    throw std::runtime_error("Invalid CANopen node id " + std::to_string(node_id) +
                             " (valid: " + std::to_string(co::kMinNodeId) + ".." +
                             std::to_string(co::kMaxNodeId) + ")");
  }
  if (shared_->shut_down) {
    // Nothing is sent or received any more: every answer would be stale.
    throw std::runtime_error(plainNodeText(node_id) +
                             (shared_->bus_name.empty() ? "" : " on bus " + shared_->bus_name) +
                             ": the bus is shut down");
  }
  Node& n = shared_->nodes[node_id];
  std::lock_guard<std::mutex> lock(shared_->registry_mtx);
  if (n.registered) {
    return n;
  }
  auto out = [&](uint32_t id, int32_t len) {
    return static_cast<OutFrame*>(
        message_manager_->AddSendProtocolData(id, std::make_unique<OutFrame>(len)));
  };
  n.sdo = out(co::kSdoRxBase + node_id, 8);
  n.rpdo1 = out(co::kRpdo1Base + node_id, 6);
  n.rpdo2 = out(co::kRpdo2Base + node_id, 8);
  n.rpdo3 = out(co::kRpdo3Base + node_id, 4);
  auto in = [&](uint32_t id, InKind kind) {
    message_manager_->AddRecvProtocolData(id, std::make_unique<InFrame>(shared_, kind, node_id));
  };
  in(co::kTpdo1Base + node_id, InKind::Tpdo1);
  in(co::kTpdo2Base + node_id, InKind::Tpdo2);
  in(co::kSdoTxBase + node_id, InKind::SdoReply);
  in(co::kHeartbeatBase + node_id, InKind::Heartbeat);
  in(co::kEmcyBase + node_id, InKind::Emcy);
  n.registered = true;
  return n;
}

template <typename Pred>
bool Ti5MotorCanopenProtocol::waitFor(std::chrono::steady_clock::duration timeout,
                                      Pred pred) const {
  std::unique_lock<std::mutex> lock(shared_->mtx);
  return shared_->cv.wait_until(lock, std::chrono::steady_clock::now() + timeout, pred);
}

void Ti5MotorCanopenProtocol::supervise(const Node& n, Use use) const {
  std::string refusal;
  bool report = false;
  int64_t silent_ms = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    NodeSupervision& s = shared_->data[n.id].supervision;
    const int64_t now = steadyNs();
    if (s.lost(now)) {
      silent_ms = s.silence(now) / 1000000;
      report = s.reportLoss();
      refusal = ": no feedback for " + std::to_string(silent_ms) + " ms";
    } else if (use == Use::Motion && s.needsStart()) {
      refusal =
          ": the drive has reset since it was started (boot-up); motion commands are refused until "
          "it is started again (Ti5Motor::init)";
    }
  }
  if (report) {
    LOG(ERROR) << shared_->nodeText(n.id) << ": lost, nothing heard from it for " << silent_ms
               << " ms";
  }
  if (!refusal.empty()) {
    throw std::runtime_error(shared_->nodeText(n.id) + refusal);
  }
}

void Ti5MotorCanopenProtocol::requireFinite(const Node& n, double value, const char* what) const {
  const std::string refusal = finiteRefusal(value, what);
  if (!refusal.empty()) {
    throw std::runtime_error(shared_->nodeText(n.id) + ": " + refusal);
  }
}

int32_t Ti5MotorCanopenProtocol::countsOf(const Node& n, double rad, const char* what) const {
  int32_t counts = 0;
  const std::string refusal = countsRefusal(rad, what, &counts);
  if (!refusal.empty()) {
    throw std::runtime_error(shared_->nodeText(n.id) + ": " + refusal);
  }
  return counts;
}

uint32_t Ti5MotorCanopenProtocol::magnitudeCountsOf(const Node& n, double value,
                                                    const char* what) const {
  return static_cast<uint32_t>(countsOf(n, std::fabs(value), what));
}

void Ti5MotorCanopenProtocol::sendFrame(uint32_t id, const uint8_t* data, uint8_t len) {
  // The message manager owns the codec; registering it as a send-once message
  // puts the frame on the bus in the sender's next cycle (and replaces a
  // frame of the same id that has not gone out yet).
  ProtocolData<Detail>* codec = nullptr;
  if (id == co::kNmtId) {
    codec = message_manager_->GetMutableProtocolDataById(id);
  } else {
    const uint8_t node_id = static_cast<uint8_t>(id & 0x7F);
    Node& n = shared_->nodes[node_id];
    switch (id & ~0x7Fu) {
      case co::kSdoRxBase:
        codec = n.sdo;
        break;
      case co::kRpdo1Base:
        codec = n.rpdo1;
        break;
      case co::kRpdo2Base:
        codec = n.rpdo2;
        break;
      case co::kRpdo3Base:
        codec = n.rpdo3;
        break;
      default:
        break;
    }
  }
  auto* frame = dynamic_cast<OutFrame*>(codec);
  if (frame == nullptr) {
    throw std::runtime_error("CANopen protocol: no outgoing message registered for id " +
                             hex(id, 3));
  }
  frame->set(data, len);
  sender_->AddMessage(id, frame, true);
}

// The boot-up that confirmed a repeated reset may answer an earlier try that
// came late; the drive may then still act on the later tries and reset once
// more. Those boot-ups come, at most, as late after their try as the first one
// came after the first try (and a loaded machine may add a try's time): wait
// for them (until the boot count reaches `all_answered`), so that no second
// reset undoes what follows.
static void awaitLateBootUps(Ti5MotorCanopenProtocol::Shared& shared, const NodeData& d,
                             uint64_t all_answered, int64_t first_sent_ns, int64_t last_sent_ns) {
  const int64_t delay_ns = steadyNs() - first_sent_ns;
  const auto until = std::chrono::steady_clock::time_point(
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::nanoseconds(last_sent_ns + delay_ns))) +
                     Ti5MotorCanopenProtocol::kTryTimeout;
  std::unique_lock<std::mutex> lock(shared.mtx);
  shared.cv.wait_until(lock, until, [&] { return d.boot_count >= all_answered; });
}

void Ti5MotorCanopenProtocol::seedNmtRequest(uint8_t node_id, zuvo::msgs::NmtCommand command,
                                             uint32_t tries) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  uint8_t expected_state = 0;
  bool reset = false;
  switch (command) {
    case zuvo::msgs::NMT_START_REMOTE_NODE:
      expected_state = zuvo::msgs::NMT_STATE_OPERATIONAL;
      break;
    case zuvo::msgs::NMT_STOP_REMOTE_NODE:
      expected_state = zuvo::msgs::NMT_STATE_STOPPED;
      break;
    case zuvo::msgs::NMT_ENTER_PRE_OPERATIONAL:
      expected_state = zuvo::msgs::NMT_STATE_PRE_OPERATIONAL;
      break;
    case zuvo::msgs::NMT_RESET_NODE:
    case zuvo::msgs::NMT_RESET_COMMUNICATION:
      reset = true;
      break;
    default:
      throw std::runtime_error(shared_->nodeText(node_id) + ": unknown NMT command " +
                               std::to_string(static_cast<int>(command)));
  }
  tries = std::max<uint32_t>(tries, 1);
  const uint8_t frame[2] = {static_cast<uint8_t>(command), node_id};
  NodeData& d = shared_->data[node_id];
  std::lock_guard<std::mutex> nmt(nmt_mtx_);
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    before = reset ? d.boot_count : d.heartbeat_count;
    if (reset) {
      d.supervision.resetSent();
    }
  }
  // A reset is confirmed by the drive's boot-up, the other commands by a
  // heartbeat reporting the new state that arrives after the command was sent.
  const auto confirmed = [&] {
    return reset ? d.boot_count > before
                 : d.heartbeat_count > before && d.status.nmt_state == expected_state;
  };
  // Either the request or its confirmation may be lost: each try sends it
  // again. NMT commands may be repeated; a drive that is still booting ignores
  // them.
  int64_t first_sent_ns = 0;
  for (uint32_t t = 0; t < tries; ++t) {
    const int64_t sent_ns = steadyNs();
    if (t == 0) {
      first_sent_ns = sent_ns;
    }
    sendFrame(co::kNmtId, frame, 2);
    if (!waitFor(kTryTimeout, confirmed)) {
      continue;
    }
    if (reset) {
      if (t > 0) {
        awaitLateBootUps(*shared_, d, before + t + 1, first_sent_ns, sent_ns);
      }
      if (command == zuvo::msgs::NMT_RESET_NODE) {
        n.controlword = 0;
        n.mode = zuvo::msgs::RUN_MODE_UNSPECIFIED;
      }
    } else if (command == zuvo::msgs::NMT_START_REMOTE_NODE) {
      std::lock_guard<std::mutex> lock(shared_->mtx);
      d.supervision.started();
    }
    return;
  }
  if (reset) {
    throw std::runtime_error(shared_->nodeText(node_id) + ": no boot-up after NMT " +
                             nmtName(command) + " (waited " +
                             std::to_string((kTryTimeout * tries).count()) + " ms)");
  }
  throw std::runtime_error(shared_->nodeText(node_id) + ": NMT " + nmtName(command) +
                           " not confirmed by a heartbeat after " + std::to_string(tries) +
                           " tries of " + std::to_string(kTryTimeout.count()) + " ms");
}

namespace {

uint8_t writeCommandSize(uint8_t command) {
  switch (command) {
    case zuvo::msgs::CS_WRITE_ONE_BYTE:
      return 1;
    case zuvo::msgs::CS_WRITE_TWO_BYTES:
      return 2;
    case zuvo::msgs::CS_WRITE_THREE_BYTES:
      return 3;
    case zuvo::msgs::CS_WRITE_FOUR_BYTES:
      return 4;
    default:
      return 0;
  }
}

uint8_t writeCommandOfSize(uint8_t size) {
  switch (size) {
    case 1:
      return zuvo::msgs::CS_WRITE_ONE_BYTE;
    case 2:
      return zuvo::msgs::CS_WRITE_TWO_BYTES;
    case 3:
      return zuvo::msgs::CS_WRITE_THREE_BYTES;
    case 4:
      return zuvo::msgs::CS_WRITE_FOUR_BYTES;
    default:
      return 0;
  }
}

}  // namespace

void Ti5MotorCanopenProtocol::seedSdoRequest(uint8_t node_id, zuvo::msgs::CommandSpecifier command,
                                             zuvo::msgs::ObIndex index,
                                             zuvo::msgs::ObSubIndex sub_index, uint32_t value,
                                             uint32_t tries) {
  const uint8_t size = writeCommandSize(static_cast<uint8_t>(command));
  if (size == 0) {
    throw std::runtime_error(
        shared_->nodeText(node_id) + ": SDO command " + hex(command, 2) + " for object " +
        objectText(static_cast<uint16_t>(index), static_cast<uint8_t>(sub_index)) +
        " is not an expedited write");
  }
  if (index < 0 || index > 0xFFFF || sub_index < 0 || sub_index > 0xFF) {
    throw std::runtime_error(shared_->nodeText(node_id) + ": SDO object out of range");
  }
  sdoWrite(node_id, static_cast<uint16_t>(index), static_cast<uint8_t>(sub_index), value, size,
           tries);
}

namespace {

struct SdoOutcome {
  uint8_t command = 0;
  uint32_t data = 0;
};

}  // namespace

// One expedited SDO transfer (op_mtx of the node held by the caller).
static SdoOutcome sdoTransfer(Ti5MotorCanopenProtocol::Shared& shared, uint8_t node_id,
                              const uint8_t request[8], uint32_t tries, bool read,
                              const std::function<void()>& send) {
  const uint16_t index = static_cast<uint16_t>(getLe(request + 1, 2));
  const uint8_t sub = request[3];
  NodeData& d = shared.data[node_id];
  tries = std::max<uint32_t>(tries, 1);
  const char* what = read ? "upload of" : "write of";
  int64_t first_sent_ns = 0;
  for (uint32_t t = 0; t < tries; ++t) {
    {
      std::lock_guard<std::mutex> lock(shared.mtx);
      d.expecting = true;
      d.expect_index = index;
      d.expect_sub = sub;
      d.matched = false;
    }
    const int64_t sent_ns = steadyNs();
    if (t == 0) first_sent_ns = sent_ns;
    send();
    std::unique_lock<std::mutex> lock(shared.mtx);
    if (!shared.cv.wait_until(
            lock, std::chrono::steady_clock::now() + Ti5MotorCanopenProtocol::kTryTimeout,
            [&] { return d.matched; })) {
      d.expecting = false;
      continue;
    }
    SdoOutcome outcome{d.reply_command, d.reply_data};
    if (t > 0) {
      // Taking the reply as the answer to the first try (the longest delay it
      // can stand for), the answers to the later tries come within that delay
      // after each was sent; a loaded bus or drive may add as much again, and
      // one try's time of jitter. Too long a wait costs a later request to
      // this object one try (should a stale answer have been lost, its own
      // answer is taken for it); too short would let a stale answer confirm
      // that request.
      const int64_t delay_ns = steadyNs() - first_sent_ns;
      const int64_t try_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Ti5MotorCanopenProtocol::kTryTimeout)
              .count();
      d.stale_replies = t;
      d.stale_index = index;
      d.stale_sub = sub;
      d.stale_until_ns = sent_ns + 2 * delay_ns + try_ns;
    }
    lock.unlock();
    if (outcome.command == zuvo::msgs::CS_ABORT) {
      const char* text = canopen::sdoAbortText(outcome.data);
      throw std::runtime_error(shared.nodeText(node_id) + ": SDO " + what + " object " +
                               objectText(index, sub) + " aborted with " + hex(outcome.data, 8) +
                               (text[0] != '\0' ? std::string(" (") + text + ")" : ""));
    }
    const bool ok = read ? (outcome.command & 0xE0) == 0x40 && (outcome.command & 0x02) != 0
                         : outcome.command == zuvo::msgs::CS_WRITE_REPLY;
    if (!ok) {
      throw std::runtime_error(shared.nodeText(node_id) + ": SDO " + what + " object " +
                               objectText(index, sub) + " got the unexpected reply " +
                               hex(outcome.command, 2));
    }
    return outcome;
  }
  throw std::runtime_error(shared.nodeText(node_id) + ": no SDO reply to the " + what + " object " +
                           objectText(index, sub) + " after " + std::to_string(tries) +
                           " tries of " +
                           std::to_string(Ti5MotorCanopenProtocol::kTryTimeout.count()) + " ms");
}

void Ti5MotorCanopenProtocol::sdoWrite(uint8_t node_id, uint16_t index, uint8_t sub_index,
                                       uint32_t value, uint8_t size, uint32_t tries) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  writeLocked(n, index, sub_index, value, size, tries);
}

uint32_t Ti5MotorCanopenProtocol::sdoRead(uint8_t node_id, uint16_t index, uint8_t sub_index,
                                          uint32_t tries) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  return readLocked(n, index, sub_index, tries);
}

void Ti5MotorCanopenProtocol::writeLocked(Node& n, uint16_t index, uint8_t sub_index,
                                          uint32_t value, uint8_t size, uint32_t tries) {
  const uint8_t command = writeCommandOfSize(size);
  if (command == 0) {
    throw std::runtime_error(shared_->nodeText(n.id) + ": SDO write of object " +
                             objectText(index, sub_index) + " with an unsupported size " +
                             std::to_string(size));
  }
  if (size < 4 && (value >> (8 * size)) != 0) {
    // A value that does not fit the object would be cut silently.
    const bool sign_extended = (static_cast<int32_t>(value) < 0) &&
                               ((value | ((1u << (8 * size - 1)) - 1u)) == 0xFFFFFFFFu);
    if (!sign_extended) {
      throw std::runtime_error(shared_->nodeText(n.id) + ": value " + std::to_string(value) +
                               " does not fit the " + std::to_string(size) + "-byte object " +
                               objectText(index, sub_index));
    }
  }
  uint8_t req[8] = {command};
  putLe(req + 1, index, 2);
  req[3] = sub_index;
  putLe(req + 4, value, size);
  sdoTransfer(*shared_, n.id, req, tries, false, [&] { sendFrame(co::kSdoRxBase + n.id, req, 8); });
  if (index == static_cast<uint16_t>(zuvo::msgs::CONTROL_WORD_6040) && sub_index == 0) {
    // Later RPDO1 frames carry the controlword: keep it in step.
    n.controlword = static_cast<uint16_t>(value);
    std::lock_guard<std::mutex> lock(shared_->mtx);
    NodeData& d = shared_->data[n.id];
    d.controlword_feedback = d.status.feedback_count;
  } else if (index == kHeartbeatTime1017 && sub_index == 0) {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    shared_->data[n.id].supervision.heartbeatConfigured(value);
  }
}

uint32_t Ti5MotorCanopenProtocol::readLocked(Node& n, uint16_t index, uint8_t sub_index,
                                             uint32_t tries) {
  uint8_t req[8] = {static_cast<uint8_t>(zuvo::msgs::CS_READ_REQUEST)};
  putLe(req + 1, index, 2);
  req[3] = sub_index;
  const SdoOutcome outcome = sdoTransfer(*shared_, n.id, req, tries, true,
                                         [&] { sendFrame(co::kSdoRxBase + n.id, req, 8); });
  uint32_t value = outcome.data;
  if ((outcome.command & 0x01) != 0) {  // size indicated: n = 4 - (bits 2..3)
    const int bytes = 4 - ((outcome.command >> 2) & 0x03);
    if (bytes < 4) {
      value &= (1u << (8 * bytes)) - 1u;
    }
  }
  return value;
}

void Ti5MotorCanopenProtocol::configPdo(uint8_t node_id) {
  struct Pdo {
    uint16_t comm;
    uint32_t cob;
    uint8_t transmission;
    std::vector<uint32_t> entries;
  };
  const uint8_t N = node_id;
  node(N);
  const std::vector<Pdo> rpdos = {
      {0x1400, co::kRpdo1Base + N, 255, {mapEntry(0x6040, 0, 16), mapEntry(0x607A, 0, 32)}},
      {0x1401,
       co::kRpdo2Base + N,
       255,
       {mapEntry(0x607A, 0, 32), mapEntry(co::kVelocityOffset60B1, 0, 32)}},
      {0x1402, co::kRpdo3Base + N, 255, {mapEntry(0x60FF, 0, 32)}},
  };
  const std::vector<Pdo> tpdos = {
      {0x1800,
       co::kTpdo1Base + N,
       1,
       {mapEntry(0x6041, 0, 16), mapEntry(0x6064, 0, 32), mapEntry(0x6061, 0, 8)}},
      {0x1801, co::kTpdo2Base + N, 1, {mapEntry(0x606C, 0, 32), mapEntry(0x6077, 0, 16)}},
  };
  const uint32_t tries = kDefaultTries;
  auto configure = [&](const Pdo& pdo) {
    const uint16_t mapping = static_cast<uint16_t>(pdo.comm + 0x200);
    sdoWrite(N, pdo.comm, 1, pdo.cob | co::kPdoInvalid, 4, tries);
    sdoWrite(N, pdo.comm, 2, pdo.transmission, 1, tries);
    sdoWrite(N, mapping, 0, 0, 1, tries);
    for (size_t i = 0; i < pdo.entries.size(); ++i) {
      sdoWrite(N, mapping, static_cast<uint8_t>(i + 1), pdo.entries[i], 4, tries);
    }
    sdoWrite(N, mapping, 0, static_cast<uint32_t>(pdo.entries.size()), 1, tries);
    sdoWrite(N, pdo.comm, 1, pdo.cob, 4, tries);
  };
  for (const auto& pdo : rpdos) configure(pdo);
  sdoWrite(N, 0x1403, 1, (co::kRpdo4Base + N) | co::kPdoInvalid, 4, tries);
  for (const auto& pdo : tpdos) configure(pdo);
  sdoWrite(N, 0x1802, 1, (co::kTpdo3Base + N) | co::kPdoInvalid, 4, tries);
  sdoWrite(N, 0x1803, 1, (co::kTpdo4Base + N) | co::kPdoInvalid, 4, tries);
  sdoWrite(N, kHeartbeatTime1017, 0, kHeartbeatPeriodMs, 2, tries);
}

void Ti5MotorCanopenProtocol::configProfile(uint8_t node_id, uint32_t velocity,
                                            uint32_t acceleration, uint32_t deceleration) {
  sdoWrite(node_id, zuvo::msgs::PROFILE_VELOCITY_6081, 0, velocity, 4, kDefaultTries);
  sdoWrite(node_id, zuvo::msgs::PROFILE_ACCELERATION_6083, 0, acceleration, 4, kDefaultTries);
  sdoWrite(node_id, zuvo::msgs::PROFILE_DECELERATION_6084, 0, deceleration, 4, kDefaultTries);
}

int32_t Ti5MotorCanopenProtocol::radToCounts(double rad, const char* what, uint8_t node_id) {
  int32_t counts = 0;
  const std::string refusal = countsRefusal(rad, what, &counts);
  if (!refusal.empty()) {
    throw std::runtime_error(plainNodeText(node_id) + ": " + refusal);
  }
  return counts;
}

RunMode Ti5MotorCanopenProtocol::activeMode(const Node& n) const {
  if (n.mode != zuvo::msgs::RUN_MODE_UNSPECIFIED) {
    return n.mode;
  }
  std::lock_guard<std::mutex> lock(shared_->mtx);
  const NodeData& d = shared_->data[n.id];
  return d.status.has_feedback ? static_cast<RunMode>(d.status.mode_display)
                               : zuvo::msgs::RUN_MODE_UNSPECIFIED;
}

void Ti5MotorCanopenProtocol::checkAccepts(const Node& n, const char* what, bool moves) const {
  std::lock_guard<std::mutex> lock(shared_->mtx);
  const NodeData& d = shared_->data[n.id];
  // Feedback from before the latest controlword write may show the state
  // the drive has just left.
  if (!d.status.has_feedback || d.status.feedback_count <= d.controlword_feedback) {
    return;
  }
  if ((d.status.status_word & co::kSwFault) != 0) {
    throw std::runtime_error(shared_->nodeText(n.id) + ": " + what +
                             " refused, the drive is in fault" + " (error code " +
                             hex(d.status.error_code, 4) + ")");
  }
  const co::PowerState state = co::powerStateOf(d.status.status_word);
  // A drive without torque would drop the set-point and the caller would
  // never know; one on its way to "operation enabled" takes it.
  if (moves &&
      (state == co::PowerState::SwitchOnDisabled || state == co::PowerState::NotReadyToSwitchOn ||
       state == co::PowerState::QuickStopActive)) {
    throw std::runtime_error(shared_->nodeText(n.id) + ": " + what + " refused, the drive is in " +
                             co::powerStateName(state) + " (no torque; brake() enables it)");
  }
}

void Ti5MotorCanopenProtocol::sendRpdo1(Node& n, uint16_t controlword, int32_t target) {
  uint8_t b[6];
  putLe(b, controlword, 2);
  putLe(b + 2, static_cast<uint32_t>(target), 4);
  sendFrame(co::kRpdo1Base + n.id, b, 6);
}

void Ti5MotorCanopenProtocol::sendRpdo2(Node& n, int32_t target, int32_t velocity_offset) {
  uint8_t b[8];
  putLe(b, static_cast<uint32_t>(target), 4);
  putLe(b + 4, static_cast<uint32_t>(velocity_offset), 4);
  sendFrame(co::kRpdo2Base + n.id, b, 8);
}

void Ti5MotorCanopenProtocol::sendRpdo3(Node& n, int32_t target_velocity) {
  uint8_t b[4];
  putLe(b, static_cast<uint32_t>(target_velocity), 4);
  sendFrame(co::kRpdo3Base + n.id, b, 4);
}

void Ti5MotorCanopenProtocol::setQLocked(Node& n, double q, bool with_velocity, double qd) {
  const int32_t target = countsOf(n, q, "position set-point");
  const int32_t offset = with_velocity ? countsOf(n, qd, "velocity set-point") : 0;
  checkAccepts(n, "position set-point", true);
  const RunMode mode = activeMode(n);
  NodeData& d = shared_->data[n.id];
  if (mode == zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION) {
    if (with_velocity) {
      n.velocity_offset = offset;
    }
    {
      std::lock_guard<std::mutex> lock(shared_->mtx);
      d.target_set = true;
      d.target_profile = false;
      d.target_counts = target;
      d.target_feedback = d.status.feedback_count;
    }
    sendRpdo2(n, target, n.velocity_offset);
    return;
  }
  if (mode != zuvo::msgs::RUN_MODE_PROFILE_POSITION) {
    throw std::runtime_error(shared_->nodeText(n.id) + ": position set-point refused in " +
                             modeName(mode) +
                             " (needs profile position or cyclic synchronous position)");
  }
  if (with_velocity) {
    setQdLocked(n, qd);
  }
  // Profile position: a rising edge of controlword bit 4 hands the drive a
  // new set-point, which it acknowledges with statusword bit 12; bit 4 then
  // goes low again and the acknowledgement clears, ready for the next edge.
  const uint16_t base = static_cast<uint16_t>(
      (n.controlword & ~(co::kCwNewSetPoint | co::kCwHalt)) | co::kCwChangeImmediately);
  auto ack = [&] { return (d.status.status_word & co::kSwSetPointAck) != 0; };
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    seen = d.status.feedback_count;
  }
  if (waitFor(std::chrono::seconds(0), ack)) {
    sendRpdo1(n, base, target);
    if (!waitFor(kPdoAnswerTimeout, [&] { return d.status.feedback_count > seen && !ack(); })) {
      throw std::runtime_error(shared_->nodeText(n.id) +
                               ": the drive keeps acknowledging its previous set-point");
    }
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    d.target_set = false;  // nothing "reached" until the new set-point is in
  }
  sendRpdo1(n, static_cast<uint16_t>(base | co::kCwNewSetPoint), target);
  uint64_t acked_at = 0;
  if (!waitFor(kPdoAnswerTimeout, [&] {
        acked_at = d.status.feedback_count;
        return ack();
      })) {
    sendRpdo1(n, base, target);
    throw std::runtime_error(shared_->nodeText(n.id) +
                             ": the drive did not acknowledge the position " + "set-point within " +
                             std::to_string(kPdoAnswerTimeout.count()) + " ms");
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    d.target_set = true;
    d.target_profile = true;
    d.target_counts = target;
    d.target_feedback = acked_at;
  }
  n.controlword = base;
  sendRpdo1(n, base, target);
  if (!waitFor(kPdoAnswerTimeout, [&] { return !ack(); })) {
    throw std::runtime_error(shared_->nodeText(n.id) + ": the drive did not end its set-point " +
                             "acknowledgement within " + std::to_string(kPdoAnswerTimeout.count()) +
                             " ms");
  }
}

void Ti5MotorCanopenProtocol::setQdLocked(Node& n, double qd) {
  const int32_t velocity = countsOf(n, qd, "velocity set-point");
  const RunMode mode = activeMode(n);
  checkAccepts(n, "velocity set-point", mode == zuvo::msgs::RUN_MODE_PROFILE_VELOCITY);
  switch (mode) {
    case zuvo::msgs::RUN_MODE_PROFILE_VELOCITY:
      sendRpdo3(n, velocity);
      return;
    case zuvo::msgs::RUN_MODE_PROFILE_POSITION:
      writeLocked(n, zuvo::msgs::PROFILE_VELOCITY_6081, 0,
                  static_cast<uint32_t>(std::abs(static_cast<int64_t>(velocity))), 4,
                  kDefaultTries);
      return;
    case zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION:
      n.velocity_offset = velocity;  // goes out with the next position
      return;
    default:
      throw std::runtime_error(shared_->nodeText(n.id) + ": velocity set-point refused in " +
                               modeName(mode));
  }
}

void Ti5MotorCanopenProtocol::setQ(uint8_t node_id, double q) {
  Node& n = node(node_id);
  requireFinite(n, q, "position set-point");
  std::lock_guard<std::mutex> op(n.op_mtx);
  supervise(n, Use::Motion);
  setQLocked(n, q, false, 0.0);
}

void Ti5MotorCanopenProtocol::set(uint8_t node_id, double q, double qd) {
  Node& n = node(node_id);
  requireFinite(n, q, "position set-point");
  requireFinite(n, qd, "velocity set-point");
  std::lock_guard<std::mutex> op(n.op_mtx);
  supervise(n, Use::Motion);
  setQLocked(n, q, true, qd);
}

void Ti5MotorCanopenProtocol::setQd(uint8_t node_id, double qd) {
  Node& n = node(node_id);
  requireFinite(n, qd, "velocity set-point");
  std::lock_guard<std::mutex> op(n.op_mtx);
  supervise(n, Use::Motion);
  setQdLocked(n, qd);
}

void Ti5MotorCanopenProtocol::setMode(uint8_t node_id, RunMode mode) {
  Node& n = node(node_id);
  if (mode != zuvo::msgs::RUN_MODE_PROFILE_POSITION &&
      mode != zuvo::msgs::RUN_MODE_PROFILE_VELOCITY &&
      mode != zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION) {
    throw std::runtime_error(shared_->nodeText(node_id) + ": unsupported run mode " +
                             std::to_string(static_cast<int>(mode)) +
                             " (supported: profile position 1, profile velocity 3, cyclic "
                             "synchronous position 8)");
  }
  std::lock_guard<std::mutex> op(n.op_mtx);
  supervise(n, Use::Motion);
  writeLocked(n, zuvo::msgs::MODES_OF_OPERATION_6060, 0, static_cast<uint32_t>(mode), 1,
              kDefaultTries);
  NodeData& d = shared_->data[node_id];
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    seen = d.status.feedback_count;
    d.target_set = false;
  }
  n.mode = mode;
  n.velocity_offset = 0;
  if (!waitFor(kPdoAnswerTimeout, [&] {
        return d.status.feedback_count > seen && d.status.mode_display == static_cast<int8_t>(mode);
      })) {
    throw std::runtime_error(shared_->nodeText(node_id) +
                             ": the drive's mode display did not show " + modeName(mode) +
                             " within " + std::to_string(kPdoAnswerTimeout.count()) + " ms");
  }
}

RunMode Ti5MotorCanopenProtocol::getMode(uint8_t node_id) {
  node(node_id);
  std::lock_guard<std::mutex> lock(shared_->mtx);
  const NodeData& d = shared_->data[node_id];
  return d.status.has_feedback ? static_cast<RunMode>(d.status.mode_display)
                               : zuvo::msgs::RUN_MODE_UNSPECIFIED;
}

void Ti5MotorCanopenProtocol::setLimitQdd(uint8_t node_id, double u_qdd, double l_qdd) {
  const Node& n = node(node_id);
  const uint32_t up = magnitudeCountsOf(n, u_qdd, "acceleration limit");
  const uint32_t low = magnitudeCountsOf(n, l_qdd, "deceleration limit");
  sdoWrite(node_id, zuvo::msgs::MAX_ACCELERATION_60C5, 0, up, 4, kDefaultTries);
  sdoWrite(node_id, zuvo::msgs::MAX_DECELERATION_60C6, 0, low, 4, kDefaultTries);
}

void Ti5MotorCanopenProtocol::setLimitQd(uint8_t node_id, double qd) {
  const uint32_t counts = magnitudeCountsOf(node(node_id), qd, "velocity limit");
  sdoWrite(node_id, zuvo::msgs::MAX_PROFILE_VELOCITY_607F, 0, counts, 4, kDefaultTries);
}

void Ti5MotorCanopenProtocol::setLimitQ(uint8_t node_id, double ub, double lb) {
  const Node& n = node(node_id);
  const int32_t upper = countsOf(n, ub, "upper position limit");
  const int32_t lower = countsOf(n, lb, "lower position limit");
  if (lower > upper) {
    throw std::runtime_error(shared_->nodeText(node_id) +
                             ": refused position limits with the lower " + std::to_string(lb) +
                             " above the upper " + std::to_string(ub));
  }
  sdoWrite(node_id, zuvo::msgs::SOFTWARE_POSITION_LIMIT_607D, 1, static_cast<uint32_t>(lower), 4,
           kDefaultTries);
  sdoWrite(node_id, zuvo::msgs::SOFTWARE_POSITION_LIMIT_607D, 2, static_cast<uint32_t>(upper), 4,
           kDefaultTries);
}

void Ti5MotorCanopenProtocol::setQdd(uint8_t node_id, double qdd) {
  const uint32_t counts = magnitudeCountsOf(node(node_id), qdd, "acceleration");
  sdoWrite(node_id, zuvo::msgs::PROFILE_ACCELERATION_6083, 0, counts, 4, kDefaultTries);
  sdoWrite(node_id, zuvo::msgs::PROFILE_DECELERATION_6084, 0, counts, 4, kDefaultTries);
}

bool Ti5MotorCanopenProtocol::calibrateZeroQ(uint8_t node_id) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  const int32_t offset =
      static_cast<int32_t>(readLocked(n, zuvo::msgs::HOME_OFFSET_607C, 0, kDefaultTries));
  const int32_t actual =
      static_cast<int32_t>(readLocked(n, zuvo::msgs::POSITION_ACTUAL_VALUE_6064, 0, kDefaultTries));
  const int64_t shifted = static_cast<int64_t>(offset) - actual;
  if (shifted > std::numeric_limits<int32_t>::max() ||
      shifted < std::numeric_limits<int32_t>::min()) {
    throw std::runtime_error(shared_->nodeText(node_id) +
                             ": the home offset for a zero at the present " +
                             "position is out of the drive's range");
  }
  writeLocked(n, zuvo::msgs::HOME_OFFSET_607C, 0, static_cast<uint32_t>(shifted), 4, kDefaultTries);
  NodeData& d = shared_->data[node_id];
  bool had_feedback = false;
  {
    // Positions decoded before the shift are in the old frame.
    std::lock_guard<std::mutex> lock(shared_->mtx);
    had_feedback = d.status.has_feedback;
    d.status.has_feedback = false;
    d.target_set = false;
  }
  if (had_feedback && !waitFor(kPdoAnswerTimeout, [&] { return d.status.has_feedback; })) {
    LOG(WARNING) << shared_->nodeText(node_id) << ": no feedback yet after the zero calibration";
  }
  return true;
}

bool Ti5MotorCanopenProtocol::reachedTargetQ(uint8_t node_id) {
  supervise(node(node_id), Use::Read);
  std::lock_guard<std::mutex> lock(shared_->mtx);
  const NodeData& d = shared_->data[node_id];
  if (!d.target_set || !d.status.has_feedback || d.status.feedback_count <= d.target_feedback) {
    return false;
  }
  const double error = std::fabs(static_cast<double>(d.status.position_counts) -
                                 static_cast<double>(d.target_counts));
  if (error > kTargetWindowRad * kCountsPerRadian) {
    return false;
  }
  return !d.target_profile || (d.status.status_word & co::kSwTargetReached) != 0;
}

void Ti5MotorCanopenProtocol::powerUp(Node& n) {
  // Feedback decoded before a controlword written just now may still show
  // the previous state: decide on the next feedback (or, without any, on
  // the latest).
  const NodeData& d = shared_->data[n.id];
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    seen = d.status.feedback_count;
  }
  waitFor(kPdoAnswerTimeout, [&] { return d.status.feedback_count > seen; });
  co::PowerState state;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    state = co::powerStateOf(d.status.status_word);
  }
  const auto cw = [&](uint16_t value) {
    writeLocked(n, zuvo::msgs::CONTROL_WORD_6040, 0, value, 2, kDefaultTries);
  };

  switch (state) {
    case co::PowerState::OperationEnabled:
      return;
    case co::PowerState::Fault:
    case co::PowerState::FaultReactionActive:
    case co::PowerState::NotReadyToSwitchOn:
      throw std::runtime_error(shared_->nodeText(n.id) +
                               ": cannot hold the joint, the drive is in " +
                               co::powerStateName(state));
    case co::PowerState::QuickStopActive:
      cw(co::kCmdDisableVoltage);
      cw(co::kCmdShutdown);
      break;
    case co::PowerState::SwitchOnDisabled:
      cw(co::kCmdShutdown);
      break;
    case co::PowerState::ReadyToSwitchOn:
    case co::PowerState::SwitchedOn:
      break;
  }
  cw(co::kCmdEnableOperation);
}

void Ti5MotorCanopenProtocol::brake(uint8_t node_id) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  supervise(n, Use::Motion);
  double present = 0.0;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    const NodeData& d = shared_->data[node_id];
    if (!d.status.has_feedback) {
      throw std::runtime_error(shared_->nodeText(node_id) +
                               ": cannot hold the joint before the drive's first feedback");
    }
    present = countsToRad(d.status.position_counts);
  }
  powerUp(n);
  switch (activeMode(n)) {
    case zuvo::msgs::RUN_MODE_PROFILE_VELOCITY:
      sendRpdo3(n, 0);
      break;
    case zuvo::msgs::RUN_MODE_PROFILE_POSITION:
    case zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION:
      n.velocity_offset = 0;
      setQLocked(n, present, false, 0.0);
      break;
    default:
      // No motion mode: the drive holds the position it was enabled at.
      break;
  }
}

void Ti5MotorCanopenProtocol::torqueOff(uint8_t node_id) {
  Node& n = node(node_id);
  std::lock_guard<std::mutex> op(n.op_mtx);
  co::PowerState state = co::PowerState::NotReadyToSwitchOn;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mtx);
    const NodeData& d = shared_->data[node_id];
    known = d.status.has_feedback;
    state = co::powerStateOf(d.status.status_word);
  }
  if (known && (state == co::PowerState::Fault || state == co::PowerState::FaultReactionActive)) {
    return;  // a drive in fault holds no torque
  }
  // "Disable voltage" is a valid command in every other state and leaves
  // the drive in "switch on disabled", without torque.
  writeLocked(n, zuvo::msgs::CONTROL_WORD_6040, 0, co::kCmdDisableVoltage, 2, kDefaultTries);
  std::lock_guard<std::mutex> lock(shared_->mtx);
  shared_->data[node_id].target_set = false;
}

double Ti5MotorCanopenProtocol::getQ(uint8_t node_id) {
  supervise(node(node_id), Use::Read);
  std::lock_guard<std::mutex> lock(shared_->mtx);
  const NodeData& d = shared_->data[node_id];
  if (!d.status.has_feedback) {
    throw std::runtime_error(shared_->nodeText(node_id) +
                             ": no position feedback from the drive yet");
  }
  return countsToRad(d.status.position_counts);
}

double Ti5MotorCanopenProtocol::getQd(uint8_t node_id) {
  supervise(node(node_id), Use::Read);
  std::lock_guard<std::mutex> lock(shared_->mtx);
  const NodeData& d = shared_->data[node_id];
  if (!d.has_velocity) {
    throw std::runtime_error(shared_->nodeText(node_id) +
                             ": no velocity feedback from the drive yet");
  }
  return countsToRad(d.status.velocity_counts);
}

Ti5MotorCanopenProtocol::NodeStatus Ti5MotorCanopenProtocol::nodeStatus(uint8_t node_id) const {
  if (node_id < co::kMinNodeId || node_id > co::kMaxNodeId) {
    throw std::runtime_error("Invalid CANopen node id " + std::to_string(node_id));
  }
  std::lock_guard<std::mutex> lock(shared_->mtx);
  return shared_->data[node_id].status;
}

}  // namespace device
}  // namespace zuvo
