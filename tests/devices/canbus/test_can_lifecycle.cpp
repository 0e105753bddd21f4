// Start, stop and restart of sender and receiver while the protocol side
// changes their tables; built for the ThreadSanitizer run as well.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "config/include/xml_parser.h"
#include "devices/canbus/can_comm/can_receiver.h"
#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "devices/canbus/include/socket_can_client_raw.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using test::Detail;
using test::TestCodec;

// Both clients share one bus and are declared before the sender and receiver, so they outlive
// them.
TEST(CanLifecycle, RestartsWhileTablesChange) {
  SocketCanClientRaw host(
      XmlNode::loadString("<G interface=\"virtual:life\" receiveTimeoutMs=\"1\"/>"));
  SocketCanClientRaw drive(
      XmlNode::loadString("<G interface=\"virtual:life\" receiveTimeoutMs=\"1\"/>"));
  host.init();
  drive.init();
  host.start();
  drive.start();
  MessageManager<Detail> manager;
  CanSender<Detail> sender;
  CanReceiver<Detail> receiver;
  ASSERT_EQ(sender.Init(&host, false), zuvo::msgs::OK);
  ASSERT_EQ(receiver.Init(&drive, &manager, false), zuvo::msgs::OK);

  constexpr int kCodecs = 16;
  std::vector<std::unique_ptr<TestCodec>> out;
  for (int i = 0; i < kCodecs; ++i) {
    // Periods run from 500 us for the first codec to 500 + 250 * 15 = 4250 us for the last, so the
    // sender has to plan cycles of changing length.
    out.push_back(std::make_unique<TestCodec>(500 + 250 * static_cast<uint32_t>(i), 2));
  }
  std::atomic<bool> done{false};
  // The protocol side: registers messages and parsers and rewrites frames
  // while the threads start and stop.
  std::thread protocol([&] {
    // Ids cycle through 0x200 to 0x20F. As 16 is no multiple of 3, an id changes between send-once
    // and periodic: 0x200 is send-once in round 0, periodic in rounds 16 and 32, and send-once
    // again in round 48.
    int round = 0;
    while (!done) {
      const int i = round % kCodecs;
      const uint32_t id = 0x200 + static_cast<uint32_t>(i);
      sender.AddMessage(id, out[static_cast<size_t>(i)].get(), round % 3 == 0);
      // Each id gets its parser just once, during the first 16 rounds. Later rounds go on changing
      // the sender's table and reading the sensor data.
      if (round < kCodecs) {
        manager.AddRecvProtocolData(id,
                                    std::make_unique<TestCodec>(0, 2, static_cast<uint32_t>(i)));
      }
      // The cast keeps the low byte, so round 300 writes 44. Update then rebuilds the frame while
      // the sending thread may be using the table.
      out[static_cast<size_t>(i)]->fill = static_cast<uint8_t>(round);
      sender.Update(id);
      Detail detail;
      manager.GetSensorData(&detail);
      ++round;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The receiver is up before the sender starts and goes down after it, in every cycle. The
  // protocol thread is never paused, so its calls fall on running, stopping and stopped loops
  // alike.
  for (int cycle = 0; cycle < 5; ++cycle) {
    ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
    ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.Stop();
    receiver.Stop();
    EXPECT_FALSE(sender.IsRunning());
    EXPECT_FALSE(receiver.IsRunning());
  }
  // The thread uses the locals by reference, so it has to be joined before they go out of scope.
  done = true;
  protocol.join();
  EXPECT_FALSE(manager.ReceivedIds().empty());
}

// Four threads race to start both loops, and exactly one call per loop may report OK. A second OK
// would mean that two threads were started for one object.
TEST(CanLifecycle, ConcurrentStartAndStopCallsLeaveOneThread) {
  test::ScriptedCanClient client;
  MessageManager<Detail> manager;
  CanSender<Detail> sender;
  CanReceiver<Detail> receiver;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  ASSERT_EQ(receiver.Init(&client, &manager, false), zuvo::msgs::OK);
  std::atomic<int> sender_ok{0};
  std::atomic<int> receiver_ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (sender.Start() == zuvo::msgs::OK) {
        ++sender_ok;
      }
      if (receiver.Start() == zuvo::msgs::OK) {
        ++receiver_ok;
      }
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_EQ(sender_ok, 1);
  EXPECT_EQ(receiver_ok, 1);
  // The sender is stopped from two threads at once, so Stop has to cope with another caller
  // already ending the same loop.
  std::thread a([&] { sender.Stop(); });
  std::thread b([&] {
    sender.Stop();
    receiver.Stop();
  });
  a.join();
  b.join();
  EXPECT_FALSE(sender.IsRunning());
  EXPECT_FALSE(receiver.IsRunning());
}

}  // namespace
}  // namespace device
}  // namespace zuvo
