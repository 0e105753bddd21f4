// The receiver's throttled ERROR lines count across the whole process; this
// binary runs each scenario once, in order, from a fresh process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "devices/canbus/can_comm/can_receiver.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using test::Detail;
using test::LogCapture;
using test::makeFrame;
using test::ScriptedCanClient;
using test::TestCodec;
using Reply = ScriptedCanClient::Reply;

class ThrottleFixture : public ::testing::Test {
 protected:
  ThrottleFixture() {
    manager_.AddRecvProtocolData(ScriptedCanClient::kIdleId, std::make_unique<TestCodec>(0, 0));
    frames_ = static_cast<TestCodec*>(
        manager_.AddRecvProtocolData(0x181, std::make_unique<TestCodec>(0, 2)));
  }

  // Runs the receiver over `replies` and returns the ERROR lines it wrote.
  std::vector<std::string> run(std::vector<Reply> replies) {
    LogCapture log;
    ScriptedCanClient client;
    client.script(std::move(replies));
    CanReceiver<Detail> receiver;
    EXPECT_EQ(receiver.Init(&client, &manager_, false), zuvo::msgs::OK);
    EXPECT_EQ(receiver.Start(), zuvo::msgs::OK);
    EXPECT_TRUE(client.waitScriptDone());
    receiver.Stop();
    receive_times_ = client.receiveTimes();
    return log.lines(google::GLOG_ERROR);
  }

  static std::vector<Reply> repeat(const Reply& reply, int n) {
    return std::vector<Reply>(static_cast<size_t>(n), reply);
  }

  MessageManager<Detail> manager_;
  TestCodec* frames_;
  std::vector<std::chrono::steady_clock::time_point> receive_times_;
};

TEST_F(ThrottleFixture, FailedReceivesLogFromTheTwelfthThenEveryTenth) {
  const Reply failed{zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED, {}, 0};
  const auto lines = run(repeat(failed, 15));
  EXPECT_EQ(lines, (std::vector<std::string>{"Received 12 error messages."}));
  ASSERT_GE(receive_times_.size(), 16u);
  // The loop pauses 10 ms after each failure.
  EXPECT_GE(receive_times_[15] - receive_times_[0], std::chrono::milliseconds(150));

  // The counter is not reset: the next qualifying failures continue its
  // cycle of ten (qualifying failures 5 to 14 here), so one more line.
  const auto more = run(repeat(failed, 21));
  EXPECT_EQ(more, (std::vector<std::string>{"Received 18 error messages."}));
}

TEST_F(ThrottleFixture, EmptyReceivesLogFromTheTwelfthThenEveryTenth) {
  const Reply empty{zuvo::msgs::OK, {}, 0};
  const auto lines = run(repeat(empty, 25));
  EXPECT_EQ(lines, (std::vector<std::string>{"Received 12 empty messages.",
                                             "Received 22 empty messages."}));
}

TEST_F(ThrottleFixture, SizeMismatchLogsFirstThenEveryHundredthAndParsesAllFrames) {
  const Reply mismatch{
      zuvo::msgs::OK,
      {makeFrame(0x181, {1, 0}), makeFrame(0x181, {2, 0}), makeFrame(0x181, {3, 0})},
      2};
  const auto lines = run(repeat(mismatch, 101));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Receiver buf size [3] does not match can_client returned length[2].",
                       "Receiver buf size [3] does not match can_client returned length[2]."}));
  EXPECT_EQ(frames_->parsed, 303);
}

}  // namespace
}  // namespace device
}  // namespace zuvo
