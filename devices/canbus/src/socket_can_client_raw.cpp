/*
 * Puts a lock-guarded open, start and stop cycle in front of a CanTransport, which is either a
 * SocketCAN socket or a virtual bus endpoint, chosen from the interface name. The order is init,
 * start, then send and receive; stop drops the transport, so init and start are both needed again.
 * A transfer takes its own reference to the transport under the mutex and then works without the
 * mutex, so a waiting receive does not block send, status or stop.
 */
#include "devices/canbus/include/socket_can_client_raw.h"

#include <glog/logging.h>

#include <algorithm>

#include "devices/canbus/src/can_transport.h"

namespace zuvo {
namespace device {
namespace {

// Only the exact texts "true" and "1" switch a flag on; "True" or "yes" count as off.
bool readFlag(const XmlNode& node, const std::string& key) {
  const std::string value = node.getAttrString(key);
  return value == "true" || value == "1";
}

}  // namespace

// Both settings are clamped rather than rejected. The queue size is raised to at least 1 before
// the cast to size_t, where a negative number would turn into a huge one. init hands it to virtual
// buses only.
SocketCanClientRaw::SocketCanClientRaw(const XmlNode& config)
    : AbstractCanbus(config),
      interface_(config.getAttrString("interface")),
      receive_timeout_(
          std::clamp(config.getAttrDefault("receiveTimeoutMs", kDefaultReceiveTimeoutMs), 0,
                     kMaxReceiveTimeoutMs)),
      rx_queue_size_(static_cast<size_t>(std::clamp(
          config.getAttrDefault("rxQueueSize", kDefaultRxQueueSize), 1, kMaxRxQueueSize))) {
  enable_log_ = readFlag(config, "enableLog");
}

SocketCanClientRaw::~SocketCanClientRaw() { stop(); }

void SocketCanClientRaw::init() {
  std::lock_guard<std::mutex> lock(mtx_);
  if (transport_) {
    LOG(WARNING) << "CAN client " << interface_ << " is already open.";
    return;
  }
  const std::string prefix = kVirtualPrefix;
  std::string error;
  std::unique_ptr<CanTransport> transport;
  if (interface_.compare(0, prefix.size(), prefix) == 0) {
    const std::string bus = interface_.substr(prefix.size());
    if (bus.empty()) {
      error = "a virtual bus needs a name";
    } else {
      transport = openVirtualCanTransport(bus, rx_queue_size_);
    }
  } else if (interface_.empty()) {
    error = "no interface configured";
  } else {
    transport = openSocketCanTransport(interface_, &error);
  }
  if (!transport) {
    // The status records the outcome of the last attempt to open; stop does not reset it.
    status_ = zuvo::msgs::CAN_CLIENT_ERROR_OPEN_DEVICE_FAILED;
    LOG(ERROR) << "Failed to open CAN interface \"" << interface_ << "\": " << error;
    return;
  }
  status_ = zuvo::msgs::OK;
  transport_ = std::move(transport);
  LOG(INFO) << "CAN client opened " << transport_->describe() << ".";
}

void SocketCanClientRaw::start() {
  std::lock_guard<std::mutex> lock(mtx_);
  if (!transport_) {
    LOG(ERROR) << "CAN client \"" << interface_ << "\" cannot start: it is not open.";
    return;
  }
  is_started_ = true;
}

void SocketCanClientRaw::stop() {
  // Declared outside the locked block so that the transport, if this is its last reference, is
  // destroyed after the mutex is released.
  std::shared_ptr<CanTransport> closing;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    is_started_ = false;
    closing = std::move(transport_);
  }
  // A send or receive still running keeps its own reference; the interface
  // closes when the last of them returns.
}

zuvo::msgs::ErrorCode SocketCanClientRaw::status() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return status_;
}

bool SocketCanClientRaw::isStarted() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return is_started_;
}

// A started client has a transport, since start demands one and stop clears both under one lock;
// null therefore means not started.
std::shared_ptr<CanTransport> SocketCanClientRaw::activeTransport() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return is_started_ ? transport_ : nullptr;
}

zuvo::msgs::ErrorCode SocketCanClientRaw::send(const std::vector<CanFrame>& frames,
                                               int32_t* frame_num) {
  if (frame_num == nullptr || *frame_num < 0) {
    return zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM;
  }
  const auto transport = activeTransport();
  // Asking for 5 with 3 frames in the vector sends 3. From here on *frame_num counts the frames
  // sent: if the third fails, it ends at 2 and the error is returned.
  const int32_t wanted = std::min<int32_t>(*frame_num, static_cast<int32_t>(frames.size()));
  *frame_num = 0;
  if (!transport) {
    return zuvo::msgs::CAN_CLIENT_ERROR_NOT_STARTED;
  }
  for (int32_t i = 0; i < wanted; ++i) {
    const auto result = transport->send(frames[static_cast<size_t>(i)]);
    if (result != zuvo::msgs::OK) {
      return result;
    }
    if (enable_log_) {
      LOG(INFO) << "can client sent: " << frames[static_cast<size_t>(i)].CanFrameString();
    }
    ++*frame_num;
  }
  return zuvo::msgs::OK;
}

zuvo::msgs::ErrorCode SocketCanClientRaw::sendSingleFrame(const std::vector<CanFrame>& frames) {
  if (frames.size() != 1) {
    return zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM;
  }
  int32_t count = 1;
  return send(frames, &count);
}

zuvo::msgs::ErrorCode SocketCanClientRaw::receive(std::vector<CanFrame>* frames,
                                                  int32_t* frame_num) {
  if (frames == nullptr || frame_num == nullptr) {
    return zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM;
  }
  // A count of zero or less still asks for one frame.
  const int32_t wanted = std::max<int32_t>(*frame_num, 1);
  *frame_num = 0;
  const auto transport = activeTransport();
  if (!transport) {
    return zuvo::msgs::CAN_CLIENT_ERROR_NOT_STARTED;
  }
  // The transport appends, so logging starts behind the frames that the caller's vector already
  // held.
  const size_t first = frames->size();
  const auto result = transport->receive(frames, wanted, receive_timeout_, frame_num);
  if (enable_log_) {
    for (size_t i = first; i < frames->size(); ++i) {
      LOG(INFO) << "can client received: " << (*frames)[i].CanFrameString();
    }
  }
  return result;
}

std::string SocketCanClientRaw::getErrorString(int32_t status) {
  switch (status) {
    case zuvo::msgs::OK:
      return "OK";
    case zuvo::msgs::CAN_CLIENT_ERROR_OPEN_DEVICE_FAILED:
      return "cannot open the CAN interface";
    case zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM:
      return "bad frame count";
    case zuvo::msgs::CAN_CLIENT_ERROR_SEND_FAILED:
      return "sending failed";
    case zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED:
      return "receiving failed";
    case zuvo::msgs::CAN_CLIENT_ERROR_NOT_STARTED:
      return "the CAN client is not started";
    case zuvo::msgs::CAN_CLIENT_ERROR_INVALID_FRAME:
      return "invalid CAN frame";
    default:
      return "unknown error " + std::to_string(status);
  }
}

}  // namespace device
}  // namespace zuvo
