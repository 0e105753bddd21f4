// What the protocol's frames look like within the sender's cycles: which
// frames go out in a cycle, in which order, how often, and with which bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/canbus/can_test_support.h"
#include "tests/devices/motor/protocol/protocol_rig.h"

namespace zuvo {
namespace test {
namespace {

namespace co = zuvo::device::canopen;

std::vector<uint32_t> ids(const std::vector<CanFrame>& frames) {
  std::vector<uint32_t> out;
  for (const auto& f : frames) out.push_back(f.id);
  return out;
}

int32_t counts(double rad) {
  return static_cast<int32_t>(std::lround(rad * Ti5MotorCanopenProtocol::kCountsPerRadian));
}

// The protocol on a sender whose cycles the test runs, with drives 1..3 that
// report "operation enabled" in cyclic synchronous position (their feedback
// is handed to the message manager as the receiver thread would).
class ManualCycles : public ::testing::Test {
 protected:
  ManualCycles() {
    sender = std::make_shared<zuvo::device::CanSender<Detail>>();
    manager = std::make_shared<zuvo::device::MessageManager<Detail>>();
    EXPECT_EQ(sender->Init(&client, false), zuvo::msgs::OK);
    protocol = std::make_shared<Ti5MotorCanopenProtocol>(sender, manager, "cycles");
    for (uint8_t node : {1, 2, 3}) {
      EXPECT_TRUE(protocol->initNode(node));
      // TPDO1: statusword 0x0237 (operation enabled), position 0, mode display 8.
      const uint8_t tpdo1[7] = {0x37, 0x02, 0, 0, 0, 0, 8};
      manager->Parse(co::kTpdo1Base + node, tpdo1, 7);
    }
  }
  // The frames of one cycle.
  std::vector<CanFrame> cycle() {
    client.clearSent();
    sender->SendCycle(Ti5MotorCanopenProtocol::kSyncPeriodUs);
    return client.sent();
  }

  zuvo::device::test::ScriptedCanClient client;
  std::shared_ptr<zuvo::device::CanSender<Detail>> sender;
  std::shared_ptr<zuvo::device::MessageManager<Detail>> manager;
  std::shared_ptr<Ti5MotorCanopenProtocol> protocol;
};

TEST_F(ManualCycles, SetPointsGoOutOnceInTheNextCycleAfterTheSyncInIdOrder) {
  // Registering the nodes puts nothing on the bus: every cycle has its SYNC only.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ids(cycle()), std::vector<uint32_t>{co::kSyncId}) << "cycle " << i;
  }
  // Set-points of three drives in one cycle, node 1 twice: the latest one of
  // each node goes out, once, after the SYNC, in ascending id order.
  protocol->set(3, 0.3, 0.03);
  protocol->set(1, 0.1, 0.01);
  protocol->set(2, 0.2, 0.02);
  protocol->set(1, 0.15, -0.01);
  const auto frames = cycle();
  ASSERT_EQ(ids(frames), (std::vector<uint32_t>{co::kSyncId, co::kRpdo2Base + 1, co::kRpdo2Base + 2,
                                                co::kRpdo2Base + 3}));
  const struct { double q, qd; } expected[3] = {{0.15, -0.01}, {0.2, 0.02}, {0.3, 0.03}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    const CanFrame& f = frames[static_cast<size_t>(i) + 1];
    EXPECT_EQ(f.len, 8);
    EXPECT_EQ(static_cast<int32_t>(le(f, 0, 4)), counts(expected[i].q));
    EXPECT_EQ(static_cast<int32_t>(le(f, 4, 4)), counts(expected[i].qd));
  }
  EXPECT_EQ(frames[0].len, 0);
  // Nothing is repeated.
  EXPECT_EQ(ids(cycle()), std::vector<uint32_t>{co::kSyncId});
  // The next set-point of one node goes out alone, with its own bytes.
  protocol->setQ(2, -0.5);
  const auto next = cycle();
  ASSERT_EQ(ids(next), (std::vector<uint32_t>{co::kSyncId, co::kRpdo2Base + 2}));
  EXPECT_EQ(static_cast<int32_t>(le(next[1], 0, 4)), counts(-0.5));
  EXPECT_EQ(static_cast<int32_t>(le(next[1], 4, 4)), counts(0.02));  // the feed-forward stays
  EXPECT_EQ(ids(cycle()), std::vector<uint32_t>{co::kSyncId});
}

// On the bus, every cycle of the sender thread carries the host's frames in
// ascending id order, each id at most once: the SYNC first, then RPDOs and
// SDO requests; an NMT command would come before the SYNC. Checked over a
// stream to two drives while SDO requests go to a third.
TEST(ProtocolCycleOrder, EveryCycleOnTheBusIsInIdOrder) {
  ProtocolRig rig("order");
  zuvo::sim::SimDriveGroup drives(rig.bus, {1, 2, 3});
  auto& p = *rig.protocol;
  for (uint8_t node : {1, 2, 3}) rig.startStreaming(node);
  rig.tap.settle();
  rig.tap.clear();
  std::atomic<bool> streaming{true};
  std::thread requests([&] {
    for (uint32_t i = 0; streaming; ++i) p.sdoWrite(3, 0x6081, 0, 4000 + i % 7, 4, 10);
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 1; k <= 400; ++k) {
    p.set(1, 1e-4 * k, 0.1);
    p.set(2, -1e-4 * k, -0.1);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(k));
  }
  streaming = false;
  requests.join();
  rig.tap.settle();

  const auto from_host = [](const CanFrame& f) {
    const uint32_t base = f.id & ~co::kNodeIdMask;
    return f.id == co::kNmtId || f.id == co::kSyncId || base == co::kRpdo1Base ||
           base == co::kRpdo2Base || base == co::kRpdo3Base || base == co::kSdoRxBase;
  };
  // Cycles, each beginning at a SYNC (an NMT command of the next cycle would
  // close one).
  std::vector<std::vector<uint32_t>> cycles;
  for (const auto& f : rig.tap.frames(from_host)) {
    if (f.id == co::kSyncId) cycles.emplace_back();
    if (!cycles.empty()) cycles.back().push_back(f.id);
  }
  ASSERT_GT(cycles.size(), 100u);
  size_t with_set_points = 0;
  size_t with_sdo_and_set_points = 0;
  for (const auto& c : cycles) {
    const bool nmt_last = c.back() == co::kNmtId;
    const size_t end = c.size() - (nmt_last ? 1 : 0);
    for (size_t i = 1; i < end; ++i) {
      ASSERT_LT(c[i - 1], c[i]) << "out of order or repeated in a cycle";
    }
    const bool set_point = std::count(c.begin(), c.end(), co::kRpdo2Base + 1) == 1;
    with_set_points += set_point ? 1 : 0;
    with_sdo_and_set_points +=
        set_point && std::count(c.begin(), c.end(), co::kSdoRxBase + 3) == 1 ? 1 : 0;
  }
  // The check saw the stream, and cycles with an SDO request among set-points.
  EXPECT_GT(with_set_points, 100u);
  EXPECT_GT(with_sdo_and_set_points, 10u);
}

}  // namespace
}  // namespace test
}  // namespace zuvo
