#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/canbus/abstract_canbus.h"

namespace zuvo {
namespace device {

// The link under a SocketCanClientRaw: a raw SocketCAN socket or an endpoint
// of an in-process virtual bus. send and receive may run on two threads at once.
class CanTransport {
 public:
  virtual ~CanTransport() = default;
  virtual zuvo::msgs::ErrorCode send(const CanFrame& frame) = 0;
  // Appends at most max_frames frames, waiting at most `timeout` for the first.
  virtual zuvo::msgs::ErrorCode receive(std::vector<CanFrame>* frames, int32_t max_frames,
                                        std::chrono::microseconds timeout, int32_t* received) = 0;
  virtual std::string describe() const = 0;
};

// Opens a raw CAN socket bound to the interface; null with `error` set when
// the interface cannot be opened.
std::unique_ptr<CanTransport> openSocketCanTransport(const std::string& interface,
                                                     std::string* error);

// Joins the virtual bus `bus_name` with a receive queue of `queue_capacity`.
std::unique_ptr<CanTransport> openVirtualCanTransport(const std::string& bus_name,
                                                      size_t queue_capacity);

}  // namespace device
}  // namespace zuvo
