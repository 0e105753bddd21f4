#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/abstract_device.h"
#include "msgs/error_code.pb.h"

namespace zuvo {
namespace device {

// One classic CAN frame. `id` holds the identifier without flag bits (11-bit
// identifiers up to 0x7FF, 29-bit ones above that).
struct CanFrame {
  uint32_t id;
  uint8_t len;  // data bytes in use, 0 to 8
  uint8_t data[8];
  timeval timestamp;

  CanFrame();  // all zero
  // "id:0x<8 hex digits>,len:<n>,data:<2 hex digits per used byte>," (at most
  // 8 bytes are printed whatever `len` says).
  std::string CanFrameString() const;
};

// A CAN client: moves frames between the process and one CAN bus.
// `init()` opens the bus, `start()` enables traffic, `stop()` closes the bus.
// `sendSingleFrame` and `receive` may be called from two different threads at
// the same time (the sender thread and the receiver thread of the bus).
class AbstractCanbus : public AbstractDevice {
 public:
  explicit AbstractCanbus(const XmlNode& config);
  ~AbstractCanbus() override;

  // Sends up to *frame_num frames of `frames`; *frame_num becomes the number
  // actually sent. OK when all of them went out.
  virtual zuvo::msgs::ErrorCode send(const std::vector<CanFrame>& frames, int32_t* frame_num) = 0;
  // Sends the one frame of `frames` (a vector of exactly one frame).
  virtual zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) = 0;
  // Waits a bounded time for frames and appends at most *frame_num (at least
  // one) of them to `frames`; *frame_num becomes the number appended, 0 when
  // nothing arrived in time. Another code than OK means the bus failed.
  virtual zuvo::msgs::ErrorCode receive(std::vector<CanFrame>* frames, int32_t* frame_num) = 0;
  virtual std::string getErrorString(int32_t status) = 0;

 protected:
  bool is_started_ = false;
  zuvo::msgs::ErrorCode status_ = zuvo::msgs::OK;
  bool enable_log_ = false;
};

}  // namespace device
}  // namespace zuvo
