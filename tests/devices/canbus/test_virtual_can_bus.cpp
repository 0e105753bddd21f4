/*
 * Tests an in-process CAN bus that is looked up by name and shared by the endpoints that join it.
 * A sent frame is checked, passed through an optional fault hook and queued at the other
 * endpoints, where receive takes it out in order, waiting up to a timeout. Endpoints keep their
 * bus alive, so a bus disappears with its last user. Each test uses bus names of its own, which
 * keeps the tests from seeing one another's frames.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices/canbus/include/virtual_can_bus.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using test::makeFrame;

// Takes at most max frames and returns just their ids in order of arrival. A zero timeout takes
// what is already deliverable without waiting.
std::vector<uint32_t> receiveIds(VirtualCanEndpoint& ep, int32_t max, microseconds timeout) {
  std::vector<CanFrame> frames;
  ep.receive(&frames, max, timeout);
  std::vector<uint32_t> ids;
  for (const auto& f : frames) {
    ids.push_back(f.id);
  }
  return ids;
}

// Set up before the first bus exists, so destroyed at exit after the table of
// buses: leaving the bus then must still be safe.
std::shared_ptr<VirtualCanEndpoint> g_exit_endpoint;

TEST(VirtualCanBus, EndpointsInStaticStorageLeaveSafelyAtExit) {
  // The pointer returned by get is dropped at once; the bus lives on through the endpoint alone.
  g_exit_endpoint = VirtualCanBus::get("vbus_exit")->join();
  EXPECT_EQ(g_exit_endpoint->bus()->endpointCount(), 1u);
}

// The sender does not hear itself: a gets only frame 2, which b sent. Reading in batches of two, c
// gets 1 and 2, then 3, so a limited read leaves the rest queued.
TEST(VirtualCanBus, FramesReachEveryOtherEndpointInOrder) {
  auto bus = VirtualCanBus::get("vbus_fanout");
  EXPECT_EQ(VirtualCanBus::get("vbus_fanout"), bus);
  auto a = bus->join();
  auto b = bus->join();
  auto c = bus->join();
  EXPECT_EQ(bus->endpointCount(), 3u);
  ASSERT_EQ(a->send(makeFrame(1, {0xAA})), zuvo::msgs::OK);
  ASSERT_EQ(b->send(makeFrame(2, {})), zuvo::msgs::OK);
  ASSERT_EQ(a->send(makeFrame(3, {})), zuvo::msgs::OK);
  EXPECT_EQ(receiveIds(*a, 10, microseconds(0)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(receiveIds(*b, 10, microseconds(0)), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(receiveIds(*c, 2, microseconds(0)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(receiveIds(*c, 2, microseconds(0)), (std::vector<uint32_t>{3}));
  // Counts sends, not deliveries: three frames reached two endpoints each, yet the total is 3.
  EXPECT_EQ(bus->framesSent(), 3u);
  c.reset();
  EXPECT_EQ(bus->endpointCount(), 2u);
}

TEST(VirtualCanBus, BusesAreSeparateAndGoAwayWhenUnused) {
  auto one = VirtualCanBus::get("vbus_one")->join();
  auto two = VirtualCanBus::get("vbus_two")->join();
  auto other = VirtualCanBus::get("vbus_one")->join();
  ASSERT_EQ(one->send(makeFrame(5, {})), zuvo::msgs::OK);
  EXPECT_TRUE(receiveIds(*two, 1, microseconds(0)).empty());
  EXPECT_EQ(receiveIds(*other, 1, microseconds(0)), (std::vector<uint32_t>{5}));
  // A weak pointer observes the bus without keeping it alive, so it expires once both of its
  // endpoints are gone.
  std::weak_ptr<VirtualCanBus> weak = one->bus();
  one.reset();
  other.reset();
  EXPECT_TRUE(weak.expired());
  // The name is free again and get makes a new, empty bus under it.
  EXPECT_EQ(VirtualCanBus::get("vbus_one")->endpointCount(), 0u);
}

// A full queue refuses the newcomer and keeps what it holds: with capacity 2, frames 1 and 2 stay
// while 3, 4 and 5 are dropped. The sender still gets OK, and the larger queue beside it loses
// nothing.
TEST(VirtualCanBus, FullQueueDropsAndCounts) {
  auto bus = VirtualCanBus::get("vbus_bounded");
  auto sender = bus->join();
  auto small = bus->join(2);
  auto large = bus->join(100);
  for (uint32_t id = 1; id <= 5; ++id) {
    ASSERT_EQ(sender->send(makeFrame(id, {})), zuvo::msgs::OK);
  }
  EXPECT_EQ(small->pending(), 2u);
  EXPECT_EQ(small->dropped(), 3u);
  EXPECT_EQ(large->dropped(), 0u);
  EXPECT_EQ(bus->framesDropped(), 3u);
  EXPECT_EQ(receiveIds(*small, 10, microseconds(0)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(receiveIds(*large, 10, microseconds(0)).size(), 5u);
}

// An endpoint's queue grows up to its capacity while frames come and go:
// they keep their order across its wraps and its growth.
TEST(VirtualCanBus, QueueKeepsTheOrderWhileItWrapsAndGrows) {
  auto bus = VirtualCanBus::get("vbus_ring");
  auto sender = bus->join();
  auto receiver = bus->join(64);
  uint32_t next_sent = 1;
  uint32_t next_received = 1;
  // Round r sends 2r+3 frames and takes r+2. Over eight rounds that is 80 sent and 44 taken,
  // leaving 36. The queue peaks at 45 in the last round, below its capacity of 64, so nothing may
  // be dropped.
  for (int32_t round = 0; round < 8; ++round) {
    // Each round queues one frame more than it takes.
    for (int32_t i = 0; i < 2 * round + 3; ++i) {
      ASSERT_EQ(sender->send(makeFrame(next_sent++, {})), zuvo::msgs::OK);
    }
    for (uint32_t id : receiveIds(*receiver, round + 2, microseconds(0))) {
      EXPECT_EQ(id, next_received++);
    }
  }
  EXPECT_EQ(receiver->pending(), next_sent - next_received);
  for (uint32_t id : receiveIds(*receiver, 64, microseconds(0))) {
    EXPECT_EQ(id, next_received++);
  }
  EXPECT_EQ(next_received, next_sent);
  EXPECT_EQ(receiver->dropped(), 0u);
}

// A frame carries at most 8 data bytes, and 0x20000000 is one above the largest 29-bit id,
// 0x1FFFFFFF. Both are refused before they reach another endpoint's queue.
TEST(VirtualCanBus, RejectsInvalidFrames) {
  auto bus = VirtualCanBus::get("vbus_invalid");
  auto a = bus->join();
  auto b = bus->join();
  CanFrame bad = makeFrame(1, {});
  bad.len = 9;
  EXPECT_EQ(a->send(bad), zuvo::msgs::CAN_CLIENT_ERROR_INVALID_FRAME);
  EXPECT_EQ(a->send(makeFrame(0x20000000, {})), zuvo::msgs::CAN_CLIENT_ERROR_INVALID_FRAME);
  EXPECT_EQ(b->pending(), 0u);
}

TEST(VirtualCanBus, FaultHookDropsCorruptsAndDelays) {
  auto bus = VirtualCanBus::get("vbus_faults");
  auto a = bus->join();
  auto b = bus->join();
  // The hook gets the frame by reference, so its edits are what the receivers see; an action left
  // at its defaults delivers the frame normally.
  bus->setFaultHook([](CanFrame& frame) {
    VirtualCanBus::FaultAction action;
    if (frame.id == 1) {
      action.drop = true;
    } else if (frame.id == 2) {
      frame.data[0] ^= 0xFF;
    } else if (frame.id == 3) {
      action.delay = milliseconds(30);
    }
    return action;
  });
  ASSERT_EQ(a->send(makeFrame(1, {0x11})), zuvo::msgs::OK);
  ASSERT_EQ(a->send(makeFrame(2, {0x0F})), zuvo::msgs::OK);
  ASSERT_EQ(a->send(makeFrame(3, {})), zuvo::msgs::OK);
  ASSERT_EQ(a->send(makeFrame(4, {})), zuvo::msgs::OK);  // must not overtake the delayed one

  std::vector<CanFrame> frames;
  ASSERT_EQ(b->receive(&frames, 10, microseconds(0)), 1);
  EXPECT_EQ(frames[0].id, 2u);
  // 0x0F with all bits flipped is 0xF0.
  EXPECT_EQ(frames[0].data[0], 0xF0);
  EXPECT_EQ(b->receive(&frames, 10, microseconds(0)), 0);  // 3 and 4 are held back
  // Frames held back by the delay already count as pending, although receive does not hand them
  // out yet.
  EXPECT_EQ(b->pending(), 2u);
  const auto start = std::chrono::steady_clock::now();
  frames.clear();
  ASSERT_EQ(b->receive(&frames, 10, std::chrono::seconds(5)), 2);
  // The bound is 20 ms rather than 30, because part of the delay has passed between the send and
  // the start of this measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
  EXPECT_EQ(frames[0].id, 3u);
  EXPECT_EQ(frames[1].id, 4u);

  bus->clearFaultHook();
  ASSERT_EQ(a->send(makeFrame(1, {})), zuvo::msgs::OK);
  // Id 1 was dropped while the hook was set, so its arrival proves that the hook is gone.
  EXPECT_EQ(receiveIds(*b, 1, microseconds(0)), (std::vector<uint32_t>{1}));
}

// Covers both ends of a wait: with no frame it lasts for the whole timeout and returns 0, and a
// frame sent from another thread during the wait is delivered by that same call.
TEST(VirtualCanBus, ReceiveWaitsBoundedAndWakesOnAFrame) {
  auto bus = VirtualCanBus::get("vbus_wait");
  auto a = bus->join();
  auto b = bus->join();
  std::vector<CanFrame> frames;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b->receive(&frames, 1, milliseconds(20)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));

  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(5));
    a->send(makeFrame(9, {}));
  });
  EXPECT_EQ(b->receive(&frames, 1, std::chrono::seconds(10)), 1);
  sender.join();
  EXPECT_EQ(frames.at(0).id, 9u);
  // Without an output vector the call reports 0 frames.
  EXPECT_EQ(b->receive(nullptr, 1, microseconds(0)), 0);
}

// Three threads send at once. The interleaving is free, but it must be the same for both
// receivers, and each sender's own frames must stay in order.
TEST(VirtualCanBus, ConcurrentSendersKeepOneOrderForAllReceivers) {
  auto bus = VirtualCanBus::get("vbus_concurrent");
  // Room for well over the 1500 frames sent, so no drop can blur the comparison.
  auto r1 = bus->join(10000);
  auto r2 = bus->join(10000);
  constexpr int kPerSender = 500;
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < 3; ++s) {
    senders.emplace_back([&bus, s] {
      auto ep = bus->join();
      for (int i = 0; i < kPerSender; ++i) {
        // With 500 frames per sender the index stays below 1000, so id / 1000 gives the sender
        // back: 2007 is frame 7 of sender 2.
        ep->send(makeFrame(s * 1000 + static_cast<uint32_t>(i), {}));
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  const auto ids1 = receiveIds(*r1, 100000, microseconds(0));
  const auto ids2 = receiveIds(*r2, 100000, microseconds(0));
  ASSERT_EQ(ids1.size(), 3u * kPerSender);
  EXPECT_EQ(ids1, ids2);
  // Each sender's own frames stay in its order.
  std::vector<uint32_t> last(3, 0);
  // Needed because the first id of sender 0 is 0, which is not greater than the initial 0 in last.
  std::vector<bool> seen(3, false);
  for (uint32_t id : ids1) {
    const uint32_t s = id / 1000;
    if (seen[s]) {
      EXPECT_GT(id, last[s]);
    }
    seen[s] = true;
    last[s] = id;
  }
}

}  // namespace
}  // namespace device
}  // namespace zuvo
