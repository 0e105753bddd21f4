#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/canbus/abstract_canbus.h"

namespace zuvo {
namespace device {

class CanTransport;

// The CAN client of one bus group, configured by the group's element:
//   interface         "can0" (any SocketCAN interface name) for a raw CAN socket,
//                     "virtual:NAME" for the in-process virtual bus NAME
//   receiveTimeoutMs  longest wait of one receive call (default 5, 0 to 1000)
//   rxQueueSize       receive queue of a virtual-bus endpoint in frames
//                     (default 1024, 1 to 65536; a socket uses the kernel's)
//   enableLog         "true" or "1": log every frame sent and received
// init() opens the interface (status() tells how that went), start() lets
// frames flow, stop() closes the interface. Sending and receiving from two
// threads at the same time is safe, and so is stop() while they run.
class SocketCanClientRaw : public AbstractCanbus {
 public:
  static constexpr int kDefaultReceiveTimeoutMs = 5;
  static constexpr int kMaxReceiveTimeoutMs = 1000;
  static constexpr int kDefaultRxQueueSize = 1024;
  static constexpr int kMaxRxQueueSize = 65536;
  static constexpr const char* kVirtualPrefix = "virtual:";

  explicit SocketCanClientRaw(const XmlNode& config);
  ~SocketCanClientRaw() override;
  SocketCanClientRaw(const SocketCanClientRaw&) = delete;
  SocketCanClientRaw& operator=(const SocketCanClientRaw&) = delete;

  void init() override;
  void start() override;
  void stop() override;

  zuvo::msgs::ErrorCode send(const std::vector<CanFrame>& frames, int32_t* frame_num) override;
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override;
  zuvo::msgs::ErrorCode receive(std::vector<CanFrame>* frames, int32_t* frame_num) override;
  std::string getErrorString(int32_t status) override;

  // OK after a successful init(), CAN_CLIENT_ERROR_OPEN_DEVICE_FAILED after a failed one.
  zuvo::msgs::ErrorCode status() const;
  bool isStarted() const;
  const std::string& interfaceName() const { return interface_; }
  std::chrono::milliseconds receiveTimeout() const { return receive_timeout_; }
  size_t rxQueueSize() const { return rx_queue_size_; }

 private:
  // The open transport while the client is started, else null.
  std::shared_ptr<CanTransport> activeTransport() const;

  std::string interface_;
  std::chrono::milliseconds receive_timeout_;
  size_t rx_queue_size_;
  mutable std::mutex mtx_;  // guards transport_, is_started_ and status_
  std::shared_ptr<CanTransport> transport_;
};

}  // namespace device
}  // namespace zuvo
