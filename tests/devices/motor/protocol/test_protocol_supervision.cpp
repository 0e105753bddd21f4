// Node supervision by the CANopen protocol, against simulated drives: a drive
// that goes quiet mid-stream, one that resets, and the texts that name bus and
// joint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/canbus/can_test_support.h"
#include "tests/devices/motor/protocol/protocol_rig.h"

namespace zuvo {
namespace test {
namespace {

namespace co = zuvo::device::canopen;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

size_t countFrames(const BusTap& tap, const std::function<bool(const CanFrame&)>& keep) {
  return tap.frames(keep).size();
}

bool fromHostTo(const CanFrame& f, uint8_t node) {
  const uint32_t base = f.id & 0x780;
  return (f.id == co::kNmtId && f.len == 2 && f.data[1] == node) ||
         (f.id == (base | node) && (base == co::kRpdo1Base || base == co::kRpdo2Base ||
                                    base == co::kRpdo3Base || base == co::kSdoRxBase));
}

// The number in "... for N ms".
long silenceIn(const std::string& text) {
  const std::string key = "no feedback for ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
}

TEST(ProtocolSupervision, ADriveSilencedMidStreamIsLostWhileTheOtherStreamsOn) {
  ProtocolRig rig("lost");
  zuvo::sim::SimDriveOptions options;
  options.initial_position_rad = 0.1;
  zuvo::sim::SimDriveGroup drives(rig.bus, {1, 2}, options);
  auto& p = *rig.protocol;
  for (uint8_t node : {1, 2}) rig.startStreaming(node);
  zuvo::device::test::LogCapture log;

  // Both joints stream a slow ramp at 1 ms; drive 2 goes quiet after 200 set-points. Its next
  // call after the bound fails, and node 1 goes on to the end.
  constexpr int kSteps = 1500;
  constexpr int kSilenceAt = 200;
  std::string lost_error;
  double last_q1 = 0.1;
  const auto t0 = Clock::now();
  for (int k = 1; k <= kSteps; ++k) {
    const double q = 0.1 + 1e-4 * k;
    last_q1 = q;
    ASSERT_EQ(errorOf([&] { p.set(1, q, 0.1); }), "") << k;
    if (k == kSilenceAt) drives.drive(2).setSilent(true);
    if (lost_error.empty()) {
      lost_error = errorOf([&] {
        p.set(2, q, 0.1);
        p.getQ(2);
      });
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(k));
  }
  ASSERT_THAT(lost_error, StartsWith("CANopen node 2: no feedback for "));
  EXPECT_GE(silenceIn(lost_error), Ti5MotorCanopenProtocol::kNodeLostAfter.count());
  EXPECT_EQ(log.count(google::GLOG_ERROR), 1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "CANopen node 2: lost, nothing heard from it for "), 1u);

  // Every read and motion command of the lost node fails, and nothing goes out for it.
  rig.tap.settle();
  const size_t before = countFrames(rig.tap, [](const CanFrame& f) { return fromHostTo(f, 2); });
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"getQ", [&] { p.getQ(2); }},
      {"getQd", [&] { p.getQd(2); }},
      {"reachedTargetQ", [&] { p.reachedTargetQ(2); }},
      {"setQ", [&] { p.setQ(2, 0.2); }},
      {"set", [&] { p.set(2, 0.2, 0.0); }},
      {"setQd", [&] { p.setQd(2, 0.2); }},
      {"setMode", [&] { p.setMode(2, zuvo::msgs::RUN_MODE_PROFILE_POSITION); }},
      {"brake", [&] { p.brake(2); }},
  };
  for (const auto& [name, run] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THAT(errorOf(run), StartsWith("CANopen node 2: no feedback for "));
  }
  rig.tap.settle();
  EXPECT_EQ(countFrames(rig.tap, [](const CanFrame& f) { return fromHostTo(f, 2); }), before);
  EXPECT_EQ(log.count(google::GLOG_ERROR), 1u);  // reported once

  // Node 1 followed its stream to the end.
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.reachedTargetQ(1); }));
  EXPECT_NEAR(p.getQ(1), last_q1, Ti5MotorCanopenProtocol::kTargetWindowRad);

  // Heard again (its heartbeat, not a boot-up): reads and motion work again.
  drives.drive(2).setSilent(false);
  ASSERT_TRUE(ProtocolRig::eventually([&] { return errorOf([&] { p.getQ(2); }).empty(); }));
  EXPECT_EQ(log.count(google::GLOG_WARNING, "CANopen node 2: heard again after "), 1u);
  EXPECT_EQ(errorOf([&] { p.set(2, p.getQ(2), 0.0); }), "");
}

TEST(ProtocolSupervision, ADriveThatResetTakesNoMotionUntilStartedAgain) {
  ProtocolRig rig("reset");
  zuvo::sim::SimDriveGroup drives(rig.bus, {4});
  auto& p = *rig.protocol;
  rig.startStreaming(4);
  const double q = p.getQ(4);
  EXPECT_EQ(errorOf([&] { p.setQ(4, q); }), "");

  // The drive resets behind the host's back (another master's NMT reset).
  const uint64_t boots = drives.drive(4).status().boot_count;
  const auto other_master = zuvo::device::VirtualCanBus::get(rig.bus)->join();
  CanFrame reset;
  reset.id = co::kNmtId;
  reset.len = 2;
  reset.data[0] = co::kNmtResetNode;
  reset.data[1] = 4;
  other_master->send(reset);
  ASSERT_TRUE(ProtocolRig::eventually([&] {
    return drives.drive(4).status().boot_count > boots &&
           p.nodeStatus(4).nmt_state == co::kNmtStateBootUp;
  }));
  rig.tap.settle();
  rig.tap.clear();
  const std::string refusal = errorOf([&] { p.setQ(4, q); });
  EXPECT_THAT(refusal, StartsWith("CANopen node 4: the drive has reset"));
  EXPECT_THAT(refusal, HasSubstr("started again"));
  EXPECT_THAT(errorOf([&] { p.setMode(4, zuvo::msgs::RUN_MODE_PROFILE_POSITION); }),
              StartsWith("CANopen node 4: the drive has reset"));
  EXPECT_THAT(errorOf([&] { p.brake(4); }), StartsWith("CANopen node 4: the drive has reset"));
  // Heard (its boot-up and heartbeats at its default period): reads go on, and stay
  // readable beyond the bound, since the default period is not supervised.
  std::this_thread::sleep_for(2 * Ti5MotorCanopenProtocol::kNodeLostAfter);
  EXPECT_EQ(errorOf([&] { p.getQ(4); }), "");
  rig.tap.settle();
  EXPECT_EQ(countFrames(rig.tap, [](const CanFrame& f) { return fromHostTo(f, 4); }), 0u);

  // The start-up again lifts the refusal.
  rig.startStreaming(4);
  EXPECT_EQ(errorOf([&] { p.setQ(4, q); }), "");
}

TEST(ProtocolSupervision, ErrorTextsNameTheBusAndTheJoint) {
  ProtocolRig rig("names", "left_arm");  // no drive on the bus
  auto& p = *rig.protocol;
  EXPECT_THAT(errorOf([&] { p.sdoWrite(4, 0x6040, 0, 6, 2, 1); }),
              StartsWith("CANopen node 4 (bus left_arm): no SDO reply"));
  p.setJointName(4, "L_ELBOW_R");
  EXPECT_THAT(errorOf([&] { p.seedNmtRequest(4, zuvo::msgs::NMT_RESET_COMMUNICATION, 1); }),
              StartsWith("CANopen node 4 (bus left_arm, L_ELBOW_R): no boot-up after NMT reset "
                         "communication (waited 50 ms)"));
  EXPECT_THAT(errorOf([&] { p.setQ(4, std::nan("")); }),
              StartsWith("CANopen node 4 (bus left_arm, L_ELBOW_R): refused position set-point"));
  p.shutDown();
  EXPECT_EQ(errorOf([&] { p.getQ(4); }), "CANopen node 4 on bus left_arm: the bus is shut down");
}

}  // namespace
}  // namespace test
}  // namespace zuvo
