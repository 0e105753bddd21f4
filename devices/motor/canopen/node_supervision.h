#pragma once

// The host's supervision of one CANopen node (a heartbeat consumer, CiA 301),
// kept apart from the bus so that its rules can be read, and tested, on their
// own:
//   - supervision starts with the first heartbeat after the host switched the
//     node's heartbeat on (before that the drive's own default period, or no
//     heartbeat at all, would make any bound meaningless);
//   - every frame of the node (heartbeat, TPDO, SDO reply, EMCY) shows that it
//     is alive; a supervised node silent for longer than the bound is lost;
//   - silence counts only while the host ran (HostPace): time the host itself
//     stood still is not held against the node;
//   - a boot-up means the drive reset: its heartbeat is back at its default,
//     so supervision stops until the heartbeat is switched on again, and a
//     node that had been started takes no motion command until it is started
//     again. A reset sent by the host has the same effect on motion commands.
// Times are steady-clock nanoseconds. Not thread-safe: the NMT master holds it
// under the link's lock, with the rest of what is decoded from the bus.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "devices/motor/canopen/host_pace.h"

namespace zuvo {
namespace device {
namespace canopen {

class NodeSupervision {
 public:
  // The bound is `min_bound`, or `periods` heartbeat periods when that is longer.
  NodeSupervision(std::chrono::nanoseconds min_bound, int periods)
      : min_bound_ns_(min_bound.count()), periods_(periods) {}

  // The host switched the node's heartbeat to `period_ms` (0: off).
  void heartbeatConfigured(uint32_t period_ms) {
    awaiting_heartbeat_ = period_ms > 0;
    supervised_ = false;
    const int64_t period_ns = static_cast<int64_t>(period_ms) * 1000000;
    bound_ns_ = std::max(min_bound_ns_, periods_ * period_ns);
  }

  // A frame of the node arrived at `now`, with the host's pace then;
  // `heartbeat` with the NMT state it reports (0 for a boot-up). True when the
  // frame ends a silence for which the node was reported lost.
  bool frame(int64_t now, bool heartbeat, uint8_t state, const HostPace& pace = {}) {
    last_frame_ns_ = now;
    stalled_at_frame_ns_ = pace.stalled_ns;
    if (heartbeat && state == kBootUp) {
      supervised_ = false;
      awaiting_heartbeat_ = false;
      needs_start_ = needs_start_ || started_;
      started_ = false;
    } else if (heartbeat && awaiting_heartbeat_) {
      awaiting_heartbeat_ = false;
      supervised_ = true;
    }
    const bool back = reported_;
    reported_ = false;
    return back;
  }

  // The host sent the node an NMT reset.
  void resetSent() {
    needs_start_ = needs_start_ || started_;
    started_ = false;
  }
  // The host's NMT start of the node was confirmed.
  void started() {
    started_ = true;
    needs_start_ = false;
  }

  bool lost(int64_t now, const HostPace& pace = {}) const { return lostAfter(silence(now, pace)); }
  // Whether a silence of `silence_ns` (as silence() gives it) means lost.
  bool lostAfter(int64_t silence_ns) const { return supervised_ && silence_ns > bound_ns_; }
  // Time since the node's last frame, less the time the host stood still.
  int64_t silence(int64_t now, const HostPace& pace = {}) const {
    const int64_t stood_still = pace.stalled_ns - stalled_at_frame_ns_;
    return std::max<int64_t>(0, pace.ranUntil(now) - last_frame_ns_ - stood_still);
  }
  // The drive reset after it had been started and has not been started since.
  bool needsStart() const { return needs_start_; }
  // True the first time it is called for one loss: the loss is to be reported.
  bool reportLoss() {
    const bool first = !reported_;
    reported_ = true;
    return first;
  }

 private:
  static constexpr uint8_t kBootUp = 0;

  const int64_t min_bound_ns_;
  const int periods_;
  int64_t bound_ns_ = 0;
  int64_t last_frame_ns_ = 0;
  int64_t stalled_at_frame_ns_ = 0;  // the host's stalled time at the last frame
  bool awaiting_heartbeat_ = false;
  bool supervised_ = false;
  bool started_ = false;
  bool needs_start_ = false;
  bool reported_ = false;
};

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
