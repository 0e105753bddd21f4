#pragma once

#include <linux/can.h>
#include <sys/time.h>

#include "devices/canbus/abstract_canbus.h"

namespace zuvo {
namespace device {

// Largest identifier of a standard (11-bit) frame; identifiers above it go out
// as extended (29-bit) frames.
constexpr uint32_t kCanMaxStandardId = 0x7FFu;
constexpr uint32_t kCanMaxExtendedId = 0x1FFFFFFFu;

// A frame that can be put on a classic CAN bus: id of at most 29 bits and at
// most 8 data bytes.
bool isValidCanFrame(const CanFrame& frame);

// Builds the kernel's frame from ours; false (and `out` untouched) for a frame
// that isValidCanFrame rejects. Unused data bytes are zeroed.
bool encodeSocketCanFrame(const CanFrame& frame, can_frame* out);

// Builds our frame from the kernel's: the EFF flag is split off the id, the
// timestamp is stored as given. Remote (RTR) frames, error frames and frames
// claiming more than 8 bytes give false and leave `out` untouched.
bool decodeSocketCanFrame(const can_frame& raw, const timeval& timestamp, CanFrame* out);

}  // namespace device
}  // namespace zuvo
