#pragma once

// What the services of the CANopen master (SDO client, NMT, CiA 402) share on
// one bus: the way their frames go out, the lock under which the receiver
// thread decodes the nodes' frames and the services read what it decoded,
// the condition it signals after every frame, and the names that every text
// about a node begins with.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "devices/motor/canopen/host_pace.h"

namespace zuvo {
namespace device {
namespace canopen {

// Waiting time of one try of a confirmed request (SDO and NMT).
constexpr std::chrono::milliseconds kTryTimeout{50};

class Link {
 public:
  virtual ~Link() = default;

  // Puts one frame on the bus in the sender's next cycle; a later frame of
  // the same COB-ID before that cycle replaces it. Throws for a COB-ID that
  // has no outgoing message on the bus.
  virtual void send(uint32_t cob_id, const uint8_t* data, uint8_t len) = 0;
  // "CANopen node N (bus B, JOINT)": the start of every text about the node,
  // without the parts that are not known.
  virtual std::string nodeText(uint8_t node_id) const = 0;
  // Guards everything decoded from the bus; signalled after every frame.
  virtual std::mutex& mutex() const = 0;
  virtual std::condition_variable& changed() const = 0;
  // The host's pace on the bus, by which the nodes' silence is judged; a
  // link without a paced sender gives plain time.
  virtual HostPace hostPace() const { return {}; }

  // Waits until `pred` holds (checked under mutex()) or `timeout` has passed;
  // the result of the last check.
  template <typename Pred>
  bool waitFor(std::chrono::steady_clock::duration timeout, Pred pred) const {
    std::unique_lock<std::mutex> lock(mutex());
    return changed().wait_until(lock, std::chrono::steady_clock::now() + timeout, pred);
  }
  template <typename Pred>
  bool waitUntil(std::chrono::steady_clock::time_point deadline, Pred pred) const {
    std::unique_lock<std::mutex> lock(mutex());
    return changed().wait_until(lock, deadline, pred);
  }
};

// Steady-clock time in nanoseconds: the time base of the decoded state.
inline int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "0x" and `value` in `width` upper-case hexadecimal digits.
inline std::string hexText(uint32_t value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*X", width, value);
  return buf;
}

// Little-endian fields of a frame.
inline void putLe(uint8_t* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFFu);
  }
}
inline uint32_t getLe(const uint8_t* in, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint32_t>(in[i]) << (8 * i);
  }
  return value;
}

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
