#pragma once

// The CANopen master's end of one CAN bus, built on the bus's sender and
// message manager.
//
// Frames out: NMT (0x000), and for every node the COB-IDs the protocol names
// when it registers the node (SDO request, RPDOs). Each is registered once,
// with the message manager (its codec) and with the sender as a send-once
// message that waits; a frame is written into its codec in place and the
// sender sends it again in its next cycle (CanSender::Resend), so a frame
// costs no registration and no allocation. SYNC is a periodic message.
//
// Frames in: for the COB-IDs the protocol names, parsers that hand every
// frame to the protocol's decoder.
//
// The lock: the message manager's sensor-data lock, under which it runs the
// parsers, guards everything decoded from the bus (the decoder's records and
// the bus's RobotDetail alike); its condition, notified after every frame, is
// what requests wait on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "devices/motor/canopen/link.h"
#include "devices/motor/canopen/objects.h"
#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace device {
namespace canopen {

class MasterBus : public Link {
 public:
  using Detail = zuvo::msgs::RobotDetail;

  // What decodes the frames of the registered COB-IDs.
  class Decoder {
   public:
    virtual ~Decoder() = default;
    // Receiver thread, link lock held; `detail` is the bus's sensor data.
    virtual void decode(uint32_t cob_id, const uint8_t* data, int32_t len, Detail* detail) = 0;
  };
  // An outgoing message of a node: COB-ID base and data length.
  struct Outgoing {
    uint32_t base;
    int32_t length;
  };

  // Registers NMT and SYNC (every `sync_period_us`). The sender and the
  // message manager must outlive this object's use; it keeps no ownership,
  // since the parsers it registers keep the decoder (and with it, often,
  // this object) alive from the message manager.
  MasterBus(CanSender<Detail>& sender, MessageManager<Detail>& manager, std::string bus_name,
            uint32_t sync_period_us);
  MasterBus(const MasterBus&) = delete;
  MasterBus& operator=(const MasterBus&) = delete;

  // Registers the node's outgoing messages and its parsers, once; later calls
  // do nothing. The node id must be valid.
  void registerNode(uint8_t node_id, std::initializer_list<Outgoing> out,
                    std::initializer_list<uint32_t> in, const std::shared_ptr<Decoder>& decoder);
  bool registered(uint8_t node_id) const {
    return slots_[node_id].registered.load(std::memory_order_acquire);
  }
  // Throws std::runtime_error for an invalid node id and once the bus is shut
  // down ("CANopen node N on bus B: the bus is shut down").
  void requireUsable(uint8_t node_id) const;

  // Link.
  void send(uint32_t cob_id, const uint8_t* data, uint8_t len) override;
  std::string nodeText(uint8_t node_id) const override;
  std::mutex& mutex() const override { return *manager_.GetMutableSensorDataMutex(); }
  std::condition_variable& changed() const override { return *manager_.GetMutableCVar(); }
  // The bus's sender paces the host.
  HostPace hostPace() const override;

  const std::string& busName() const { return bus_name_; }
  // Names the joint of a node in texts (ignored for invalid ids).
  void setJointName(uint8_t node_id, const std::string& joint_name);
  // Marks the bus as shut down: requireUsable throws from then on.
  void shutDown() { shut_down_ = true; }

 private:
  class OutFrame;
  struct Slot {
    std::atomic<bool> registered{false};
    OutFrame* out[16] = {};  // by function code (COB-ID >> 7); written before `registered`
  };

  CanSender<Detail>& sender_;
  MessageManager<Detail>& manager_;
  const std::string bus_name_;
  std::atomic<bool> shut_down_{false};
  OutFrame* nmt_ = nullptr;
  std::mutex registry_mtx_;
  Slot slots_[kMaxNodeId + 1];
  mutable std::mutex names_mtx_;
  std::string joint_names_[kMaxNodeId + 1];  // guarded by names_mtx_
};

// "CANopen node N".
std::string plainNodeText(uint8_t node_id);
// "Invalid CANopen node id N (valid: 1..127)".
std::string invalidNodeText(int node_id);

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
