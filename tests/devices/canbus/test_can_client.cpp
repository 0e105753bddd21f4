/*
 * Checks the CAN client from the bottom up: hex formatting, conversion between CanFrame and the
 * kernel's can_frame, and then the client itself. The client tests configure it from small XML
 * elements and need no hardware, because interface names starting with "virtual:" join an
 * in-process bus. Two clients on the same bus name form a link on which one sends and the other
 * receives. The expected order is init(), start(), traffic, stop(), and a stopped client must go
 * through init() and start() again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/include/xml_parser.h"
#include "devices/canbus/include/byte.h"
#include "devices/canbus/include/socket_can_client_raw.h"
#include "devices/canbus/include/socketcan_frame.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using test::LogCapture;
using test::makeFrame;

// The casts select the overload and with it the width: uint8_t gives two digits, uint32_t gives
// eight, so 0x601 is padded to 00000601.
TEST(Byte, FormatsUpperCaseFixedWidth) {
  EXPECT_EQ(Byte::byte_to_hex(static_cast<uint8_t>(0x00)), "00");
  EXPECT_EQ(Byte::byte_to_hex(static_cast<uint8_t>(0x2B)), "2B");
  EXPECT_EQ(Byte::byte_to_hex(static_cast<uint8_t>(0xFF)), "FF");
  EXPECT_EQ(Byte::byte_to_hex(static_cast<uint32_t>(0x601)), "00000601");
  EXPECT_EQ(Byte::byte_to_hex(static_cast<uint32_t>(0xDEADBEEF)), "DEADBEEF");
  EXPECT_EQ(Byte::byte_to_hex(static_cast<uint32_t>(0)), "00000000");
}

TEST(CanFrame, StringListsIdLengthAndUsedBytes) {
  const CanFrame empty;
  EXPECT_EQ(empty.id, 0u);
  EXPECT_EQ(empty.len, 0);
  EXPECT_EQ(empty.timestamp.tv_sec, 0);
  EXPECT_EQ(empty.CanFrameString(), "id:0x00000000,len:0,data:,");
  EXPECT_EQ(makeFrame(0x601, {0x2B, 0x40}).CanFrameString(), "id:0x00000601,len:2,data:2B40,");
  CanFrame overlong = makeFrame(0x1, {1, 2, 3, 4, 5, 6, 7, 8});
  overlong.len = 12;  // never more than the 8 bytes the frame holds
  EXPECT_EQ(overlong.CanFrameString(), "id:0x00000001,len:12,data:0102030405060708,");
}

// The identifier alone decides the format. 0x7FF is the largest 11-bit value and stays standard,
// 0x800 is the first to get the extended flag, 0x1FFFFFFF is the largest 29-bit value, and
// 0x20000000 is refused.
TEST(SocketCanFrame, EncodesStandardAndExtendedIdsAndRejectsBadFrames) {
  can_frame raw;
  ASSERT_TRUE(encodeSocketCanFrame(makeFrame(0x601, {0x2B, 0x40}), &raw));
  EXPECT_EQ(raw.can_id, 0x601u);
  EXPECT_EQ(raw.can_dlc, 2);
  EXPECT_EQ(raw.data[0], 0x2B);
  EXPECT_EQ(raw.data[2], 0);  // unused bytes zeroed

  ASSERT_TRUE(encodeSocketCanFrame(makeFrame(0x7FF, {}), &raw));
  EXPECT_EQ(raw.can_id, 0x7FFu);
  ASSERT_TRUE(encodeSocketCanFrame(makeFrame(0x800, {1}), &raw));
  EXPECT_EQ(raw.can_id, 0x800u | CAN_EFF_FLAG);
  ASSERT_TRUE(encodeSocketCanFrame(makeFrame(0x1FFFFFFF, {1}), &raw));
  EXPECT_EQ(raw.can_id, 0x1FFFFFFFu | CAN_EFF_FLAG);

  // A marker value: if a rejected frame were partly encoded before the check, this identifier
  // would change.
  raw.can_id = 0x123;
  CanFrame too_long = makeFrame(0x10, {});
  too_long.len = 9;
  EXPECT_FALSE(encodeSocketCanFrame(too_long, &raw));
  EXPECT_FALSE(encodeSocketCanFrame(makeFrame(0x20000000, {}), &raw));
  EXPECT_EQ(raw.can_id, 0x123u);  // untouched
  EXPECT_FALSE(encodeSocketCanFrame(makeFrame(0x10, {}), nullptr));
}

TEST(SocketCanFrame, DecodeSplitsFlagsAndDropsRemoteAndErrorFrames) {
  const timeval stamp{12, 345};
  struct Case {
    canid_t can_id;
    uint8_t dlc;
    bool accepted;
    uint32_t id;
  };
  // The rows are a standard frame, an extended one whose flag must be gone from the decoded id, a
  // remote frame, an error frame, and a length of 9, one above the classic CAN limit.
  const Case cases[] = {
      {0x581, 8, true, 0x581},
      {0x18FF0102u | CAN_EFF_FLAG, 3, true, 0x18FF0102u},
      {0x123 | CAN_RTR_FLAG, 0, false, 0},
      {CAN_ERR_FLAG | 0x40u, 8, false, 0},
      {0x181, 9, false, 0},
  };
  for (const auto& c : cases) {
    can_frame raw{};
    raw.can_id = c.can_id;
    raw.can_dlc = c.dlc;
    for (int i = 0; i < 8; ++i) {
      // Each byte differs, so a shifted copy would show. With length 3 the last used byte is
      // data[2] = 0xA2, with length 8 it is data[7] = 0xA7.
      raw.data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    CanFrame frame = makeFrame(0x42, {});
    EXPECT_EQ(decodeSocketCanFrame(raw, stamp, &frame), c.accepted) << std::hex << c.can_id;
    if (c.accepted) {
      EXPECT_EQ(frame.id, c.id);
      EXPECT_EQ(frame.len, c.dlc);
      // This index needs a length of at least 1; an accepted row with length 0 would read before
      // the array.
      EXPECT_EQ(frame.data[c.dlc - 1], 0xA0 + c.dlc - 1);
      EXPECT_EQ(frame.timestamp.tv_sec, 12);
      EXPECT_EQ(frame.timestamp.tv_usec, 345);
    } else {
      EXPECT_EQ(frame.id, 0x42u);  // untouched
    }
  }
}

TEST(SocketCanClientRaw, OpenFailuresReportOpenDeviceFailed) {
  // This machine has no SocketCAN: every real interface fails to open.
  LogCapture log;
  // Besides absent interfaces, the list covers an empty name, no attribute at all, a name too long
  // for the kernel's interface name field, and the virtual prefix with no bus name after it.
  for (const std::string attrs :
       {"interface=\"can0\"", "interface=\"zuvo_no_such_can\"", "interface=\"\"", "",
        "interface=\"a_name_longer_than_ifnamsiz\"", "interface=\"virtual:\""}) {
    SocketCanClientRaw client(XmlNode::loadString("<WaistCan enable=\"true\" " + attrs + "/>"));
    client.init();
    EXPECT_EQ(client.status(), zuvo::msgs::CAN_CLIENT_ERROR_OPEN_DEVICE_FAILED) << attrs;
    // start() after a failed init() must leave the client stopped, so the send and receive below
    // report "not started" rather than the open failure.
    client.start();
    EXPECT_FALSE(client.isStarted()) << attrs;
    EXPECT_EQ(client.sendSingleFrame({makeFrame(1, {})}), zuvo::msgs::CAN_CLIENT_ERROR_NOT_STARTED);
    std::vector<CanFrame> frames;
    // Starts at 1 so that the later check proves receive() resets the count even when it fails.
    int32_t count = 1;
    EXPECT_EQ(client.receive(&frames, &count), zuvo::msgs::CAN_CLIENT_ERROR_NOT_STARTED);
    EXPECT_EQ(count, 0);
  }
  // One error line per entry of the list above; adding or removing an entry changes this number.
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Failed to open CAN interface"), 6u);
}

TEST(SocketCanClientRaw, ReadsItsSettingsWithDefaultsAndLimits) {
  struct Case {
    std::string attrs;
    int timeout_ms;
    size_t queue;
  };
  // In order: the defaults, values taken as given, values below the range and values above it. The
  // timeout is held to 0..1000 ms and the queue to 1..65536 frames, so -3 becomes 0 and 9999999
  // becomes 65536.
  const Case cases[] = {
      {"interface=\"virtual:a\"", 5, 1024},
      {"interface=\"virtual:a\" receiveTimeoutMs=\"20\" rxQueueSize=\"8\"", 20, 8},
      {"interface=\"virtual:a\" receiveTimeoutMs=\"-3\" rxQueueSize=\"0\"", 0, 1},
      {"interface=\"virtual:a\" receiveTimeoutMs=\"99999\" rxQueueSize=\"9999999\"", 1000, 65536},
  };
  for (const auto& c : cases) {
    // The client is never opened here: the settings must already be available after construction.
    SocketCanClientRaw client(XmlNode::loadString("<G " + c.attrs + "/>"));
    EXPECT_EQ(client.receiveTimeout().count(), c.timeout_ms) << c.attrs;
    EXPECT_EQ(client.rxQueueSize(), c.queue) << c.attrs;
    EXPECT_EQ(client.interfaceName(), "virtual:a");
  }
}

class VirtualClientPair : public ::testing::Test {
 protected:
  // Both clients name the same bus, which is what connects them. The 2 ms timeout keeps receives
  // on an idle bus short.
  VirtualClientPair()
      : a_(XmlNode::loadString("<G interface=\"virtual:client_pair\" receiveTimeoutMs=\"2\"/>")),
        b_(XmlNode::loadString("<G interface=\"virtual:client_pair\" receiveTimeoutMs=\"2\"/>")) {
    a_.init();
    b_.init();
    a_.start();
    b_.start();
  }
  SocketCanClientRaw a_;
  SocketCanClientRaw b_;
};

TEST_F(VirtualClientPair, FramesCrossTheBusWithTimestamps) {
  EXPECT_EQ(a_.status(), zuvo::msgs::OK);
  ASSERT_EQ(a_.sendSingleFrame({makeFrame(0x601, {0x2B, 0x40})}), zuvo::msgs::OK);
  std::vector<CanFrame> frames{makeFrame(0x1, {})};  // received frames are appended
  // On input the count is the most frames wanted, on output the number received. It has to be set
  // again before each receive, as the call overwrites it.
  int32_t count = 1;
  ASSERT_EQ(b_.receive(&frames, &count), zuvo::msgs::OK);
  ASSERT_EQ(count, 1);
  // One frame was there before the call, so the received one lands at index 1.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].CanFrameString(), "id:0x00000601,len:2,data:2B40,");
  EXPECT_GT(frames[1].timestamp.tv_sec, 0);
  // Nothing comes back to the sender; an idle bus answers OK with no frames.
  frames.clear();
  count = 1;
  EXPECT_EQ(a_.receive(&frames, &count), zuvo::msgs::OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(frames.empty());
}

TEST_F(VirtualClientPair, SendChecksFrameCountAndValidity) {
  EXPECT_EQ(a_.sendSingleFrame({}), zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM);
  EXPECT_EQ(a_.sendSingleFrame({makeFrame(1, {}), makeFrame(2, {})}),
            zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM);
  CanFrame bad = makeFrame(1, {});
  bad.len = 9;
  EXPECT_EQ(a_.sendSingleFrame({bad}), zuvo::msgs::CAN_CLIENT_ERROR_INVALID_FRAME);

  // The third frame is the invalid one. Sending stops there, so the count comes back as 2 and the
  // valid fourth frame is not sent either.
  int32_t count = 3;
  EXPECT_EQ(a_.send({makeFrame(1, {}), makeFrame(2, {}), bad, makeFrame(4, {})}, &count),
            zuvo::msgs::CAN_CLIENT_ERROR_INVALID_FRAME);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(a_.send({}, nullptr), zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM);

  std::vector<CanFrame> frames;
  count = 8;  // several frames per call
  ASSERT_EQ(b_.receive(&frames, &count), zuvo::msgs::OK);
  // Up to 8 frames were allowed, so getting exactly 2 also confirms that nothing after the invalid
  // frame reached the bus.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(frames[0].id, 1u);
  EXPECT_EQ(frames[1].id, 2u);
  EXPECT_EQ(b_.receive(nullptr, &count), zuvo::msgs::CAN_CLIENT_ERROR_FRAME_NUM);
}

TEST_F(VirtualClientPair, StopEndsTrafficAndIsSafeWhileReceiving) {
  std::thread receiver([this] {
    // Fifty receives of up to 2 ms each last about 100 ms on an idle bus, so the stop after 3 ms
    // normally falls among them. Their results are ignored, since both an idle answer and "not
    // started" can occur.
    for (int i = 0; i < 50; ++i) {
      std::vector<CanFrame> frames;
      int32_t count = 1;
      b_.receive(&frames, &count);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  b_.stop();
  receiver.join();
  EXPECT_FALSE(b_.isStarted());
  // Sending still succeeds with the other client gone. This frame, 0x10, must not turn up later.
  EXPECT_EQ(a_.sendSingleFrame({makeFrame(0x10, {})}), zuvo::msgs::OK);
  std::vector<CanFrame> frames;
  int32_t count = 1;
  EXPECT_EQ(b_.receive(&frames, &count), zuvo::msgs::CAN_CLIENT_ERROR_NOT_STARTED);
  // A stopped client can be opened again.
  b_.init();
  b_.start();
  EXPECT_EQ(a_.sendSingleFrame({makeFrame(0x11, {})}), zuvo::msgs::OK);
  count = 1;
  ASSERT_EQ(b_.receive(&frames, &count), zuvo::msgs::OK);
  ASSERT_EQ(count, 1);
  // The first frame after reopening is 0x11, so what was sent while the client was stopped was not
  // kept for it.
  EXPECT_EQ(frames[0].id, 0x11u);
}

TEST(SocketCanClientRaw, ErrorStringsNameTheFailure) {
  SocketCanClientRaw client(XmlNode::loadString("<G interface=\"virtual:x\"/>"));
  EXPECT_EQ(client.getErrorString(zuvo::msgs::OK), "OK");
  EXPECT_EQ(client.getErrorString(zuvo::msgs::CAN_CLIENT_ERROR_OPEN_DEVICE_FAILED),
            "cannot open the CAN interface");
  // A code without a text of its own is reported with its number, so the log still identifies it.
  EXPECT_EQ(client.getErrorString(12345), "unknown error 12345");
}

}  // namespace
}  // namespace device
}  // namespace zuvo
