/*
 * Converts between CanFrame and the kernel's can_frame, refusing ids to send and lengths that are
 * out of range; the output is written only on success.
 */
#include "devices/canbus/include/socketcan_frame.h"

#include <cstring>

namespace zuvo {
namespace device {

bool isValidCanFrame(const CanFrame& frame) {
  return frame.id <= kCanMaxExtendedId && frame.len <= CAN_MAX_DLEN;
}

bool encodeSocketCanFrame(const CanFrame& frame, can_frame* out) {
  if (out == nullptr || !isValidCanFrame(frame)) {
    return false;
  }
  can_frame raw;
  // Leaves padding and unused data bytes zero instead of stack contents.
  std::memset(&raw, 0, sizeof(raw));
  // The id alone picks the format: above the standard range it is sent as extended.
  raw.can_id = frame.id > kCanMaxStandardId ? (frame.id | CAN_EFF_FLAG) : frame.id;
  raw.can_dlc = frame.len;
  std::memcpy(raw.data, frame.data, frame.len);
  *out = raw;
  return true;
}

bool decodeSocketCanFrame(const can_frame& raw, const timeval& timestamp, CanFrame* out) {
  // Remote-request and error frames are refused here.
  if (out == nullptr || (raw.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) != 0 ||
      raw.can_dlc > CAN_MAX_DLEN) {
    return false;
  }
  CanFrame frame;
  frame.id =
      (raw.can_id & CAN_EFF_FLAG) != 0 ? (raw.can_id & CAN_EFF_MASK) : (raw.can_id & CAN_SFF_MASK);
  frame.len = raw.can_dlc;
  std::memcpy(frame.data, raw.data, raw.can_dlc);
  frame.timestamp = timestamp;
  *out = frame;
  return true;
}

}  // namespace device
}  // namespace zuvo
