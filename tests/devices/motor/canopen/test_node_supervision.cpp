// The rules of the host's supervision of one CANopen node, on a clock of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "devices/motor/canopen/node_supervision.h"

namespace zuvo {
namespace device {
namespace canopen {
namespace {

constexpr uint8_t kBootUp = 0;
constexpr uint8_t kPreOperational = 127;
constexpr uint8_t kOperational = 5;

int64_t ms(double t) { return static_cast<int64_t>(t * 1e6); }

NodeSupervision makeSupervision() { return NodeSupervision(std::chrono::milliseconds(100), 10); }

TEST(NodeSupervision, StartsWithTheFirstHeartbeatAfterTheHeartbeatWasSwitchedOn) {
  NodeSupervision s = makeSupervision();
  // The drive's own default heartbeat: no bound applies, however long the gaps.
  s.frame(ms(0), true, kBootUp);
  s.frame(ms(100), true, kPreOperational);
  EXPECT_FALSE(s.lost(ms(5000)));
  // Switched on; the frames before its first heartbeat (an SDO reply) do not start it.
  s.heartbeatConfigured(10);
  s.frame(ms(5001), false, 0);
  EXPECT_FALSE(s.lost(ms(6000)));
  s.frame(ms(6000), true, kPreOperational);
  EXPECT_FALSE(s.lost(ms(6100)));  // silent for exactly the bound
  EXPECT_TRUE(s.lost(ms(6100.001)));
  EXPECT_EQ(s.silence(ms(6150)), ms(150));
  // Switched off again: no supervision.
  s.heartbeatConfigured(0);
  s.frame(ms(7000), true, kOperational);
  EXPECT_FALSE(s.lost(ms(9000)));
}

TEST(NodeSupervision, AnyFrameCountsAndALossIsReportedOncePerSilence) {
  NodeSupervision s = makeSupervision();
  s.heartbeatConfigured(10);
  s.frame(ms(0), true, kOperational);
  s.frame(ms(90), false, 0);  // a TPDO
  EXPECT_FALSE(s.lost(ms(180)));
  EXPECT_TRUE(s.lost(ms(191)));
  EXPECT_TRUE(s.reportLoss());
  EXPECT_FALSE(s.reportLoss());
  // Heard again: no longer lost, and the frame says it ended a reported loss.
  EXPECT_TRUE(s.frame(ms(250), false, 0));
  EXPECT_FALSE(s.lost(ms(300)));
  EXPECT_FALSE(s.frame(ms(300), true, kOperational));
  // A second silence is reported again.
  EXPECT_TRUE(s.lost(ms(401)));
  EXPECT_TRUE(s.reportLoss());
}

// The host's pace: its sender's cycle due at `due`, `stalled` ms of stalls so far.
HostPace pace(double due, double stalled) {
  HostPace p;
  p.due_ns = ms(due);
  p.stalled_ns = ms(stalled);
  p.slack_ns = ms(20);
  return p;
}

TEST(NodeSupervision, TimeTheHostStoodStillIsNotHeldAgainstTheNode) {
  NodeSupervision s = makeSupervision();
  s.heartbeatConfigured(10);
  s.frame(ms(0), true, kOperational, pace(1, 5));
  // A host that runs: silence counts as before.
  EXPECT_FALSE(s.lost(ms(100), pace(100, 5)));
  EXPECT_TRUE(s.lost(ms(101), pace(101, 5)));
  // The host stood still from 10 ms on and has not run since: its time stands
  // at the due cycle plus the slack.
  EXPECT_FALSE(s.lost(ms(450), pace(10, 5)));
  EXPECT_EQ(s.silence(ms(450), pace(10, 5)), ms(30));
  // It ran again at 450 ms, its cycle 440 ms late: only 10 ms of silence.
  EXPECT_EQ(s.silence(ms(450), pace(450, 445)), ms(10));
  EXPECT_FALSE(s.lost(ms(540), pace(540, 445)));
  EXPECT_TRUE(s.lost(ms(541), pace(541, 445)));
  // A frame after a stall starts the silence afresh, the stall behind it.
  s.frame(ms(600), false, 0, pace(600, 445));
  EXPECT_FALSE(s.lost(ms(700), pace(700, 445)));
  EXPECT_TRUE(s.lost(ms(701), pace(701, 445)));
  // A sender overdue for longer than a stall can be is gone: plain time.
  EXPECT_TRUE(s.lost(ms(600) + HostPace::kLongestStallNs + ms(1), pace(600, 445)));
}

TEST(NodeSupervision, ALongerHeartbeatPeriodStretchesTheBound) {
  NodeSupervision s = makeSupervision();
  s.heartbeatConfigured(50);
  s.frame(ms(0), true, kOperational);
  EXPECT_FALSE(s.lost(ms(500)));
  EXPECT_TRUE(s.lost(ms(501)));
}

TEST(NodeSupervision, AResetStopsSupervisionAndMotionUntilTheNextStart) {
  NodeSupervision s = makeSupervision();
  // A boot-up before the node was ever started asks for nothing.
  s.frame(ms(0), true, kBootUp);
  EXPECT_FALSE(s.needsStart());
  s.heartbeatConfigured(10);
  s.frame(ms(10), true, kPreOperational);
  s.started();
  EXPECT_FALSE(s.needsStart());
  EXPECT_TRUE(s.lost(ms(200)));
  EXPECT_TRUE(s.reportLoss());
  // The drive reset on its own: heard again (for reads), no longer supervised
  // (its heartbeat is back at its default), motion waits for a new start.
  EXPECT_TRUE(s.frame(ms(300), true, kBootUp));
  EXPECT_FALSE(s.lost(ms(2000)));
  EXPECT_TRUE(s.needsStart());
  s.frame(ms(400), true, kPreOperational);  // still at the default period
  EXPECT_TRUE(s.needsStart());
  EXPECT_FALSE(s.lost(ms(2000)));
  // The start-up again: heartbeat switched on, started.
  s.heartbeatConfigured(10);
  s.frame(ms(2000), true, kPreOperational);
  s.started();
  EXPECT_FALSE(s.needsStart());
  EXPECT_TRUE(s.lost(ms(2101)));

  // A reset the host sends refuses motion at once, before the boot-up arrives.
  s.frame(ms(3000), true, kOperational);
  s.resetSent();
  EXPECT_TRUE(s.needsStart());
  s.started();
  EXPECT_FALSE(s.needsStart());
}

}  // namespace
}  // namespace canopen
}  // namespace device
}  // namespace zuvo
