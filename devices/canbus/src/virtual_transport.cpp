/*
 * Adapts a virtual bus endpoint to the CanTransport interface, so that the client can use it like
 * a socket; the transport shares ownership of the endpoint, and the endpoint leaves the bus when
 * its last owner goes.
 */
#include "devices/canbus/include/virtual_can_bus.h"
#include "devices/canbus/src/can_transport.h"

namespace zuvo {
namespace device {
namespace {

class VirtualCanTransport : public CanTransport {
 public:
  explicit VirtualCanTransport(std::shared_ptr<VirtualCanEndpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}

  zuvo::msgs::ErrorCode send(const CanFrame& frame) override { return endpoint_->send(frame); }

  zuvo::msgs::ErrorCode receive(std::vector<CanFrame>* frames, int32_t max_frames,
                                std::chrono::microseconds timeout, int32_t* received) override {
    *received = endpoint_->receive(frames, max_frames, timeout);
    // A timeout is no error: it shows as *received being 0.
    return zuvo::msgs::OK;
  }

  std::string describe() const override { return "virtual:" + endpoint_->bus()->name(); }

 private:
  std::shared_ptr<VirtualCanEndpoint> endpoint_;
};

}  // namespace

std::unique_ptr<CanTransport> openVirtualCanTransport(const std::string& bus_name,
                                                      size_t queue_capacity) {
  // The endpoint holds the bus, so the temporary pointer from get may go.
  return std::make_unique<VirtualCanTransport>(VirtualCanBus::get(bus_name)->join(queue_capacity));
}

}  // namespace device
}  // namespace zuvo
