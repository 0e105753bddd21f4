#pragma once

#include <cstdint>

namespace zuvo {
namespace device {

// The codec of one CAN message, supplied by the motor protocol library.
// Outgoing messages are built with UpdateData (on the caller's thread, under
// the sender's table lock); incoming ones are decoded with Parse (on the
// receiver thread, under the message manager's sensor-data lock). A codec
// must not call back into the sender or message manager from these.
template <typename SensorType>
class ProtocolData {
 public:
  explicit ProtocolData(int32_t data_length = 8) : data_length_(data_length) {}
  virtual ~ProtocolData() = default;

  // Sum of `length` bytes, modulo 256.
  static uint8_t CalculateCheckSum(const uint8_t* input, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; input != nullptr && i < length; ++i) {
      sum += input[i];
    }
    return static_cast<uint8_t>(sum & 0xFFu);
  }

  // Period of an outgoing message in microseconds (0: the sender's default).
  virtual uint32_t GetPeriod() { return 0; }
  // Number of data bytes of the message.
  virtual int32_t GetLength() { return data_length_; }
  // Decodes the data bytes of a received frame into the bus's sensor data.
  virtual void Parse(const uint8_t* bytes, int32_t length, SensorType* sensor_data) {
    (void)bytes;
    (void)length;
    (void)sensor_data;
  }
  // Writes the current contents of an outgoing message into `data` (8 bytes).
  virtual void UpdateData(uint8_t* data) { (void)data; }
  virtual void Reset() {}

 protected:
  const int32_t data_length_;
};

}  // namespace device
}  // namespace zuvo
