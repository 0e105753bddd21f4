#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/canbus/abstract_canbus.h"

namespace zuvo {
namespace device {

class VirtualCanEndpoint;

// An in-process CAN bus. Buses are named and process-wide: every `get` of the
// same name returns the same bus while anybody holds it (or one of its
// endpoints). A frame sent by one endpoint reaches every other endpoint of the
// bus, never its sender, in the order the bus accepted the frames, stamped
// with the time of delivery. Each endpoint has a bounded receive queue; a
// frame that finds the queue full is dropped for that endpoint and counted.
class VirtualCanBus : public std::enable_shared_from_this<VirtualCanBus> {
 public:
  // What the fault hook decides for one frame.
  struct FaultAction {
    bool drop = false;                   // the frame never reaches anybody
    std::chrono::microseconds delay{0};  // held back this long before delivery
  };
  // Called once per sent frame, on the sending thread, before delivery; it may
  // change the frame (to corrupt it). It must not send on the same bus.
  using FaultHook = std::function<FaultAction(CanFrame& frame)>;

  static constexpr size_t kDefaultQueueCapacity = 1024;

  static std::shared_ptr<VirtualCanBus> get(const std::string& name);

  VirtualCanBus(const VirtualCanBus&) = delete;
  VirtualCanBus& operator=(const VirtualCanBus&) = delete;
  ~VirtualCanBus();

  const std::string& name() const { return name_; }
  // A new endpoint with a receive queue of `queue_capacity` frames (at least 1).
  std::shared_ptr<VirtualCanEndpoint> join(size_t queue_capacity = kDefaultQueueCapacity);

  void setFaultHook(FaultHook hook);
  void clearFaultHook();

  size_t endpointCount() const;
  uint64_t framesSent() const;     // frames accepted by the bus (dropped by the hook included)
  uint64_t framesDropped() const;  // frame copies lost to full queues, all endpoints

 private:
  friend class VirtualCanEndpoint;
  struct Queue;

  explicit VirtualCanBus(std::string name);
  zuvo::msgs::ErrorCode deliver(const Queue* sender, CanFrame frame);
  void remove(const Queue* queue);

  const std::string name_;
  mutable std::mutex mtx_;  // endpoints, hook and counters; held while a frame fans out
  std::vector<std::shared_ptr<Queue>> queues_;
  std::shared_ptr<FaultHook> hook_;
  uint64_t frames_sent_ = 0;
  uint64_t frames_dropped_ = 0;
};

// One station on a virtual bus. Thread-safe: one thread may send while another
// receives. Leaves the bus when destroyed.
class VirtualCanEndpoint {
 public:
  ~VirtualCanEndpoint();
  VirtualCanEndpoint(const VirtualCanEndpoint&) = delete;
  VirtualCanEndpoint& operator=(const VirtualCanEndpoint&) = delete;

  // CAN_CLIENT_ERROR_INVALID_FRAME for a frame that isValidCanFrame rejects;
  // otherwise OK (like a real bus, the sender does not learn about receivers
  // that dropped the frame).
  zuvo::msgs::ErrorCode send(const CanFrame& frame);
  // Waits up to `timeout` for the first frame, then takes whatever else is
  // ready, at most `max_frames` in all, appending them to `out`. Returns the
  // number appended.
  int32_t receive(std::vector<CanFrame>* out, int32_t max_frames,
                  std::chrono::microseconds timeout);

  size_t pending() const;    // frames queued (delayed ones included)
  uint64_t dropped() const;  // frames lost to this endpoint's full queue
  const std::shared_ptr<VirtualCanBus>& bus() const { return bus_; }

 private:
  friend class VirtualCanBus;
  VirtualCanEndpoint(std::shared_ptr<VirtualCanBus> bus,
                     std::shared_ptr<VirtualCanBus::Queue> queue);

  std::shared_ptr<VirtualCanBus> bus_;
  std::shared_ptr<VirtualCanBus::Queue> queue_;
};

}  // namespace device
}  // namespace zuvo
