/*
 * Puts CANopen messages on one CAN bus and routes incoming frames to decoders. Outgoing frames
 * live in OutFrame objects owned by the message manager; the bus keeps raw pointers to them,
 * indexed by node id and by the COB-ID bits above it. The constructor sets up NMT and SYNC, and
 * registerNode must run for a node before send accepts its ids. A send stores the bytes in the
 * frame and then asks the sender to transmit that id again. Received data goes through an InFrame
 * to the decoder given at registration.
 */
#include "devices/motor/canopen/master_bus.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zuvo {
namespace device {
namespace canopen {

namespace {

using Detail = MasterBus::Detail;

// A parser: hands the frames of one COB-ID to the decoder.
class InFrame : public ProtocolData<Detail> {
 public:
  // Parse gets no id, so each parser stores its own and passes it on; one decoder can thus serve
  // several COB-IDs. The shared pointer keeps the decoder alive as long as the parser exists.
  InFrame(std::shared_ptr<MasterBus::Decoder> decoder, uint32_t cob_id)
      : decoder_(std::move(decoder)), cob_id_(cob_id) {}
  void Parse(const uint8_t* bytes, int32_t length, Detail* detail) override {
    if (bytes == nullptr || length < 0) {
      return;
    }
    decoder_->decode(cob_id_, bytes, length, detail);
  }

 private:
  const std::shared_ptr<MasterBus::Decoder> decoder_;
  const uint32_t cob_id_;
};

}  // namespace

// The codec of an outgoing message: the bytes of its latest frame, written by
// the protocol and copied out by the sender. One atomic word, so neither side
// takes a lock.
class MasterBus::OutFrame : public ProtocolData<Detail> {
 public:
  explicit OutFrame(int32_t length, uint32_t period_us = 0)
      : ProtocolData<Detail>(length), period_us_(period_us) {}

  uint32_t GetPeriod() override { return period_us_; }
  // Copies a full eight bytes whatever the message length, so `data` must have room for eight even
  // for the zero-length SYNC.
  void UpdateData(uint8_t* data) override {
    const uint64_t bytes = bytes_.load(std::memory_order_acquire);
    std::memcpy(data, &bytes, sizeof(bytes));
  }
  // Starting from zero clears the tail: a 2-byte payload after an 8-byte one leaves no old bytes
  // behind. Input beyond eight bytes is cut, and `len` does not change the message length fixed at
  // construction.
  void set(const uint8_t* data, size_t len) {
    uint64_t bytes = 0;
    std::memcpy(&bytes, data, std::min(len, sizeof(bytes)));
    bytes_.store(bytes, std::memory_order_release);
  }

 private:
  const uint32_t period_us_;
  std::atomic<uint64_t> bytes_{0};
};

std::string plainNodeText(uint8_t node_id) { return "CANopen node " + std::to_string(node_id); }

std::string invalidNodeText(int node_id) {
  return "Invalid CANopen node id " + std::to_string(node_id) +
         " (valid: " + std::to_string(kMinNodeId) + ".." + std::to_string(kMaxNodeId) + ")";
}

MasterBus::MasterBus(CanSender<Detail>& sender, MessageManager<Detail>& manager,
                     std::string bus_name, uint32_t sync_period_us)
    : sender_(sender), manager_(manager), bus_name_(std::move(bus_name)) {
  // NMT commands share one slot; SYNC paces the drives' feedback.
  nmt_ =
      static_cast<OutFrame*>(manager_.AddSendProtocolData(kNmtId, std::make_unique<OutFrame>(2)));
  // NMT is sent only on request through send(), whereas SYNC below is handed over with a period.
  sender_.AddStandbyMessage(kNmtId, nmt_);
  auto* sync = manager_.AddSendProtocolData(kSyncId, std::make_unique<OutFrame>(0, sync_period_us));
  sender_.AddMessage(kSyncId, sync, false);
}

static_assert(CanSender<MasterBus::Detail>::kSyncId == kSyncId,
              "the sender's SYNC is the CANopen SYNC");

// The sender counts in microseconds and supervision in nanoseconds, hence the factor: a slack of
// 250 us becomes 250000 ns.
HostPace MasterBus::hostPace() const {
  const CanSender<Detail>::Pace pace = sender_.GetPace();
  HostPace host;
  host.due_ns = pace.due_us * 1000;
  host.stalled_ns = pace.stalled_us * 1000;
  host.slack_ns = CanSender<Detail>::kStallSlackUs * 1000;
  return host;
}

void MasterBus::registerNode(uint8_t node_id, std::initializer_list<Outgoing> out,
                             std::initializer_list<uint32_t> in,
                             const std::shared_ptr<Decoder>& decoder) {
  Slot& slot = slots_[node_id];
  std::lock_guard<std::mutex> lock(registry_mtx_);
  // A repeated registration is ignored and the first decoder and frames stay in place. Relaxed
  // order is enough here because the flag is written under the same mutex.
  if (slot.registered.load(std::memory_order_relaxed)) {
    return;
  }
  for (const Outgoing& message : out) {
    const uint32_t id = message.base + node_id;
    auto* frame = static_cast<OutFrame*>(
        manager_.AddSendProtocolData(id, std::make_unique<OutFrame>(message.length)));
    sender_.AddStandbyMessage(id, frame);
    // The index must match the one in send(): base 0x200 with node 5 gives id 0x205, and 0x205 >>
    // 7 is entry 4.
    slot.out[id >> 7] = frame;
  }
  for (uint32_t base : in) {
    manager_.AddRecvProtocolData(base + node_id,
                                 std::make_unique<InFrame>(decoder, base + node_id));
  }
  // Set last, with release order: a send() that sees the flag, which it reads without the mutex,
  // also sees the filled `out` entries.
  slot.registered.store(true, std::memory_order_release);
}

void MasterBus::requireUsable(uint8_t node_id) const {
  if (!validNodeId(node_id)) {
    throw std::runtime_error(invalidNodeText(node_id));
  }
  // The id is checked first, so an invalid one is reported as such even after shutdown.
  if (shut_down_) {
    // Nothing is sent or received any more: every answer would be stale.
    throw std::runtime_error(plainNodeText(node_id) +
                             (bus_name_.empty() ? "" : " on bus " + bus_name_) +
                             ": the bus is shut down");
  }
}

void MasterBus::send(uint32_t cob_id, const uint8_t* data, uint8_t len) {
  OutFrame* frame = nullptr;
  // All nodes share this single NMT frame, so a second command would overwrite one not yet sent;
  // NmtMaster::request holds its slot mutex for that reason.
  if (cob_id == kNmtId) {
    frame = nmt_;
  } else if (cob_id <= 0x7FF) {
    // The 0x7FF limit keeps the shifted index at 15 or below.
    const Slot& slot = slots_[cob_id & kNodeIdMask];
    if (slot.registered.load(std::memory_order_acquire)) {
      frame = slot.out[cob_id >> 7];
    }
  }
  if (frame == nullptr) {
    throw std::runtime_error("CANopen protocol: no outgoing message registered for id " +
                             hexText(cob_id, 3));
  }
  // The bytes must be stored before Resend, or the sender could transmit the previous payload.
  frame->set(data, len);
  sender_.Resend(cob_id);
}

// Builds texts such as "CANopen node 5 (bus can0, left_knee)", dropping whichever part is empty.
// The range check guards the array access, so even an invalid id gets a usable text.
std::string MasterBus::nodeText(uint8_t node_id) const {
  std::string joint;
  if (node_id <= kMaxNodeId) {
    std::lock_guard<std::mutex> lock(names_mtx_);
    joint = joint_names_[node_id];
  }
  std::string where = bus_name_.empty() ? std::string() : "bus " + bus_name_;
  if (!joint.empty()) {
    where += (where.empty() ? "" : ", ") + joint;
  }
  return plainNodeText(node_id) + (where.empty() ? "" : " (" + where + ")");
}

void MasterBus::setJointName(uint8_t node_id, const std::string& joint_name) {
  if (!validNodeId(node_id)) {
    return;
  }
  // Error texts may be built on other threads, so the name is replaced under the lock that
  // nodeText copies it under. An empty name removes the joint from the text.
  std::lock_guard<std::mutex> lock(names_mtx_);
  joint_names_[node_id] = joint_name;
}

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
