#pragma once

#include <cstdint>
#include <string>

namespace zuvo {
namespace device {

// Hexadecimal text of bus values for log lines: upper-case digits, fixed width
// (2 digits for a byte, 8 for a 32-bit value), no prefix.
class Byte {
 public:
  static std::string byte_to_hex(uint8_t value);
  static std::string byte_to_hex(uint32_t value);
};

}  // namespace device
}  // namespace zuvo
