/*
 * Renders integers as upper-case hex of fixed width, two digits for a byte and eight for 32 bits.
 */
#include "devices/canbus/include/byte.h"

namespace zuvo {
namespace device {
namespace {

std::string toHex(uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<size_t>(digits), '0');
  // Fills from the right: 0x2F writes F, then 2.
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[value & 0xFu];
    value >>= 4;
  }
  return text;
}

}  // namespace

std::string Byte::byte_to_hex(uint8_t value) { return toHex(value, 2); }

std::string Byte::byte_to_hex(uint32_t value) { return toHex(value, 8); }

}  // namespace device
}  // namespace zuvo
