/*
 * Gives CAN frames a zeroed start state and a one-line text form for logs, and passes a bus's
 * configuration on to AbstractDevice.
 */
#include "devices/canbus/abstract_canbus.h"

#include <algorithm>

#include "devices/canbus/include/byte.h"

namespace zuvo {
namespace device {

CanFrame::CanFrame() : id(0), len(0), data{}, timestamp{} {}

std::string CanFrame::CanFrameString() const {
  std::string text = "id:0x" + Byte::byte_to_hex(id) + ",len:" + std::to_string(len) + ",data:";
  // Caps the bytes read at 8, whatever len says.
  const int used = std::min<int>(len, 8);
  for (int i = 0; i < used; ++i) {
    text += Byte::byte_to_hex(data[i]);
  }
  text += ",";
  return text;
}

AbstractCanbus::AbstractCanbus(const XmlNode& config) : AbstractDevice(config) {}

AbstractCanbus::~AbstractCanbus() = default;

}  // namespace device
}  // namespace zuvo
