#pragma once

// The host's own time line on one bus. A node's silence is evidence against
// the node only while the host itself ran: when the whole process stood still
// (preempted, swapped out, a stop-the-world pause), no frame could be read
// and no SYNC asked for feedback, and that time is not held against the
// nodes. The bus's sender keeps this pace: it knows when its next cycle is
// due and how late its cycles started.

#include <cstdint>

namespace zuvo {
namespace device {
namespace canopen {

struct HostPace {
  // When the sender's next cycle is due (steady-clock ns); 0: no paced sender,
  // the host's time is plain time.
  int64_t due_ns = 0;
  // In total, how long the sender's cycles started late beyond the slack.
  int64_t stalled_ns = 0;
  // How late a cycle may start before the host counts as stalled.
  int64_t slack_ns = 0;

  // A sender overdue for longer than this is taken as gone, not stalled:
  // silence counts in plain time again.
  static constexpr int64_t kLongestStallNs = 1000000000;

  // The time up to which the host has been running at `now_ns`: `now_ns`,
  // unless the sender is overdue by more than the slack right now (the host
  // is stalled), then the time its cycle was due plus the slack.
  int64_t ranUntil(int64_t now_ns) const {
    if (due_ns == 0) return now_ns;
    const int64_t overdue = now_ns - due_ns;
    if (overdue <= slack_ns || overdue > kLongestStallNs) return now_ns;
    return due_ns + slack_ns;
  }
};

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
