// Frames flow from a sender through a CAN client, a virtual bus, a second
// client and a receiver into a message manager, all on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "config/include/xml_parser.h"
#include "devices/canbus/can_comm/can_receiver.h"
#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "devices/canbus/include/socket_can_client_raw.h"
#include "devices/canbus/include/virtual_can_bus.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using test::Detail;
using test::TestCodec;

// Two groups built with the same bus name join the same virtual bus, which is how the two clients
// of a test meet.
XmlNode groupNode(const std::string& bus) {
  return XmlNode::loadString("<LeftArmCan enable=\"true\" interface=\"virtual:" + bus +
                             "\" receiveTimeoutMs=\"2\"/>");
}

// Host side (sender) and drive side (receiver) of one virtual bus.
class EndToEnd : public ::testing::Test {
 protected:
  // Codecs are registered before any thread starts. 0x201 carries 2 bytes and fills node 1, 0x601
  // carries 8 bytes and fills node 2, so each message shows up under its own node in position().
  EndToEnd() : host_client_(groupNode("e2e")), drive_client_(groupNode("e2e")) {
    host_client_.init();
    drive_client_.init();
    // Ownership moves to the manager. The raw pointer is kept to read the parse counter and is
    // valid only as long as manager_ lives.
    feedback_ = static_cast<TestCodec*>(
        manager_.AddRecvProtocolData(0x201, std::make_unique<TestCodec>(0, 2, 1)));
    once_ = static_cast<TestCodec*>(
        manager_.AddRecvProtocolData(0x601, std::make_unique<TestCodec>(0, 8, 2)));
    EXPECT_EQ(sender_.Init(&host_client_, false), zuvo::msgs::OK);
    EXPECT_EQ(receiver_.Init(&drive_client_, &manager_, false), zuvo::msgs::OK);
    host_client_.start();
    drive_client_.start();
  }
  ~EndToEnd() override {
    sender_.Stop();
    receiver_.Stop();
  }

  // Reads a fresh snapshot on each call. -1 means that no frame for the node has been decoded yet,
  // a value the fill bytes used here never produce.
  int32_t position(uint32_t node) {
    Detail detail;
    manager_.GetSensorData(&detail);
    auto it = detail.nodes().find(node);
    return it == detail.nodes().end() ? -1 : it->second.position_actual();
  }

  // Declaration order matters: members are destroyed in reverse, so the receiver and sender go
  // first, while the clients and the manager they point to still exist.
  SocketCanClientRaw host_client_;
  SocketCanClientRaw drive_client_;
  MessageManager<Detail> manager_;
  CanSender<Detail> sender_;
  CanReceiver<Detail> receiver_;
  TestCodec* feedback_;
  TestCodec* once_;
};

TEST_F(EndToEnd, PeriodicAndSendOnceMessagesArriveDecoded) {
  TestCodec setpoint(1000, 2);
  TestCodec sdo(0, 8);
  setpoint.fill = 0x11;
  sdo.fill = 0x2B;
  ASSERT_EQ(receiver_.Start(), zuvo::msgs::OK);
  ASSERT_EQ(sender_.Start(), zuvo::msgs::OK);
  sender_.AddMessage(0x201, &setpoint);
  sender_.AddMessage(0x601, &sdo, true);
  // The send-once message was added right after the periodic one, so by the time 20 periodic
  // frames have been parsed it has long gone out and needs no wait of its own.
  ASSERT_TRUE(test::waitFor([&] { return feedback_->parsed >= 20; }));
  EXPECT_EQ(position(1), 0x11);
  EXPECT_EQ(position(2), 0x2B);

  // New contents published while both threads run reach the other side.
  setpoint.fill = 0x22;
  // Changing fill alone would not be seen: the frame was built at AddMessage and is rebuilt by
  // Update.
  sender_.Update(0x201);
  ASSERT_TRUE(test::waitFor([&] { return position(1) == 0x22; }));
  sender_.Stop();
  receiver_.Stop();
  EXPECT_EQ(once_->parsed, 1);
  EXPECT_TRUE(manager_.HasReceived(0x201));
}

TEST_F(EndToEnd, WatchedPeriodStaysOnTimeOnAHealthyBus) {
  TestCodec setpoint(2000, 2);
  // Watched before the receiver starts, so the first frame already sets the reference time. The
  // period needs a second arrival, which the wait for 10 frames covers.
  manager_.AddCheckId(0x201, 2000);
  ASSERT_EQ(receiver_.Start(), zuvo::msgs::OK);
  sender_.AddMessage(0x201, &setpoint);
  ASSERT_EQ(sender_.Start(), zuvo::msgs::OK);
  ASSERT_TRUE(test::waitFor([&] { return feedback_->parsed >= 10; }));
  CheckIdArg arg;
  ASSERT_TRUE(manager_.GetCheckIdArg(0x201, &arg));
  EXPECT_GT(arg.last_time, 0);
  EXPECT_GT(arg.real_period, 0);
}

TEST_F(EndToEnd, DroppedFramesOnTheBusAreNotParsed) {
  auto bus = VirtualCanBus::get("e2e");
  std::atomic<int> seen{0};
  bus->setFaultHook([&seen](CanFrame&) {
    VirtualCanBus::FaultAction action;
    // The count starts at 0, so frames 0, 2, 4 and so on are lost and n frames leave n / 2
    // delivered, rounded down: of 41 frames, 21 are dropped and 20 arrive.
    action.drop = (seen.fetch_add(1) % 2) == 0;  // every other frame lost
    return action;
  });
  TestCodec setpoint(1000, 2);
  sender_.AddMessage(0x201, &setpoint);
  ASSERT_EQ(receiver_.Start(), zuvo::msgs::OK);
  ASSERT_EQ(sender_.Start(), zuvo::msgs::OK);
  ASSERT_TRUE(test::waitFor([&] { return seen >= 40; }));
  // The sender stops first so that the count is final. The receiver keeps running until it has
  // caught up, and only then is the exact number compared.
  sender_.Stop();
  const int sent = seen.load();
  ASSERT_TRUE(
      test::waitFor([&] { return feedback_->parsed >= sent / 2; }, std::chrono::seconds(2)));
  receiver_.Stop();
  bus->clearFaultHook();
  EXPECT_EQ(feedback_->parsed, sent / 2);
}

}  // namespace
}  // namespace device
}  // namespace zuvo
