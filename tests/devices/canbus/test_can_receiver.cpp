/*
 * Checks how received CAN frames are decoded into sensor data, first in the message manager alone
 * and then through the receiver loop that feeds it. The manager tests call Parse or ParseAt
 * directly, which makes payloads and arrival times exact. The loop tests queue replies in a
 * scripted client, start a receiver on it and wait for the script to end or for a codec's counter
 * to move. The fixture's manager owns the codecs and outlives the receivers, which are local to
 * their tests. Init has to come before Start, and exact counts are compared once the loop has
 * stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "devices/canbus/can_comm/can_receiver.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using std::chrono::milliseconds;
using test::Detail;
using test::LogCapture;
using test::makeFrame;
using test::ScriptedCanClient;
using test::TestCodec;
using Manager = MessageManager<Detail>;
using Receiver = CanReceiver<Detail>;
using Reply = ScriptedCanClient::Reply;

// A manager with codecs for the idle frames of the scripted client and for
// the ids 0x181 (node 1) and 0x182 (node 2).
class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() {
    // With no script left the client keeps returning frames with this id. They need a codec of
    // their own, or each would be handled as an unknown message. Node 99 keeps them apart from the
    // nodes under test.
    idle_ = static_cast<TestCodec*>(manager_.AddRecvProtocolData(
        ScriptedCanClient::kIdleId, std::make_unique<TestCodec>(0, 0, 99)));
    node1_ = static_cast<TestCodec*>(
        manager_.AddRecvProtocolData(0x181, std::make_unique<TestCodec>(0, 2, 1)));
    node2_ = static_cast<TestCodec*>(
        manager_.AddRecvProtocolData(0x182, std::make_unique<TestCodec>(0, 2, 2)));
  }

  // Copies the current sensor data and looks the node up. -1 stands for a node without an entry,
  // which differs from a node whose position is 0.
  int32_t position(uint32_t node) {
    Detail detail;
    EXPECT_EQ(manager_.GetSensorData(&detail), zuvo::msgs::OK);
    auto it = detail.nodes().find(node);
    return it == detail.nodes().end() ? -1 : it->second.position_actual();
  }

  Manager manager_;
  TestCodec* idle_;
  TestCodec* node1_;
  TestCodec* node2_;
};

TEST_F(ManagerFixture, ParsesRegisteredIdsIntoTheSensorData) {
  const uint8_t data[] = {7, 0};
  manager_.Parse(0x181, data, 2);
  EXPECT_EQ(node1_->parsed, 1);
  EXPECT_EQ(position(1), 7);
  EXPECT_TRUE(manager_.HasReceived(0x181));
  // Being registered is not enough: 0x182 has a codec but counts as received only after a frame
  // was parsed.
  EXPECT_FALSE(manager_.HasReceived(0x182));
  // Clearing removes the node entry itself instead of setting it to zero, hence -1. The codecs
  // stay registered, as the lookup of 0x182 below shows.
  manager_.ClearSensorData();
  EXPECT_EQ(position(1), -1);
  EXPECT_EQ(manager_.GetSensorData(nullptr), zuvo::msgs::CANBUS_ERROR);
  EXPECT_EQ(manager_.GetMutableProtocolDataById(0x182), node2_);
}

TEST_F(ManagerFixture, UnknownIdsAndMissingDataAreLoggedAndChangeNothing) {
  LogCapture log;
  const uint8_t data[] = {7, 0};
  manager_.Parse(0x1AB, data, 2);
  EXPECT_EQ(log.count(google::GLOG_WARNING,
                      "Unable to get protocol data because of invalid message_id:000001AB"),
            1u);
  EXPECT_TRUE(manager_.ReceivedIds().empty());
  EXPECT_EQ(position(1), -1);
  // Looking up or parsing an unknown id does not create an entry for it.
  EXPECT_EQ(manager_.GetMutableProtocolDataById(0x1AB), nullptr);
  manager_.Parse(0x181, nullptr, 2);  // no bytes for a length of 2: dropped
  EXPECT_EQ(node1_->parsed, 0);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "no data for a length of 2"), 1u);
}

TEST_F(ManagerFixture, ThrowingCodecIsLoggedAndItsFrameDropped) {
  LogCapture log;
  node1_->throw_on_parse = true;
  const uint8_t data[] = {7, 0};
  manager_.AddCheckId(0x181, 1000);
  // The arrival time is recorded only after the codec has returned. With the throw, last_time
  // stays 0 in spite of the 1000000 passed here, and the id does not count as received.
  manager_.ParseAt(0x181, data, 2, 1000000);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "codec threw: bad frame"), 1u);
  EXPECT_FALSE(manager_.HasReceived(0x181));
  CheckIdArg arg;
  ASSERT_TRUE(manager_.GetCheckIdArg(0x181, &arg));
  EXPECT_EQ(arg.last_time, 0);
  // One bad frame does not disable the codec: the next good one is parsed as usual.
  node1_->throw_on_parse = false;
  manager_.Parse(0x181, data, 2);
  EXPECT_EQ(position(1), 7);
}

// An arrival is late when its gap exceeds 1.5 periods. For a period of 1000 us a gap of 1500 is on
// time and 1600 is late. The count covers late arrivals in a row, so one on time sets it back to
// 0.
TEST_F(ManagerFixture, PeriodWatchCountsLateArrivalsButNotTheFirst) {
  manager_.AddCheckId(0x181, 1000);
  const uint8_t data[] = {1, 0};
  // An arrival time in microseconds and the state of the watch expected right after it.
  struct Step {
    int64_t time;
    int32_t error_count;
    int64_t real_period;
  };
  const Step steps[] = {
      {5000000, 0, 0},     // first arrival, however long after start
      {5001600, 1, 1600},  // 1.6 periods: late
      {5003200, 2, 1600},  // late again
      {5004700, 0, 1500},  // 1.5 periods: on time, resets the count
      {5006300, 1, 1600},
  };
  for (const auto& s : steps) {
    manager_.ParseAt(0x181, data, 2, s.time);
    CheckIdArg arg;
    // Read after every step, because the gap is always taken from the previous arrival: 5003200 -
    // 5001600 = 1600, then 5004700 - 5003200 = 1500.
    ASSERT_TRUE(manager_.GetCheckIdArg(0x181, &arg));
    EXPECT_EQ(arg.error_count, s.error_count) << s.time;
    EXPECT_EQ(arg.real_period, s.real_period) << s.time;
    EXPECT_EQ(arg.last_time, s.time);
  }
  CheckIdArg arg;
  // 0x182 has a codec but no watch, so there is nothing to report.
  EXPECT_FALSE(manager_.GetCheckIdArg(0x182, &arg));
}

TEST_F(ManagerFixture, InitAndStartMisuse) {
  LogCapture log;
  ScriptedCanClient client;
  Receiver receiver;
  EXPECT_EQ(receiver.Start(), zuvo::msgs::CANBUS_ERROR);
  EXPECT_FALSE(receiver.IsRunning());
  EXPECT_EQ(log.total(), 0u);  // refused without a word

  // Both pointers are null, yet only the client is reported: the client is checked first and the
  // call ends there. The count of manager errors below would otherwise be 2.
  EXPECT_EQ(receiver.Init(nullptr, nullptr, false), zuvo::msgs::CANBUS_ERROR);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Invalid can client."), 1u);
  EXPECT_EQ(receiver.Init(&client, nullptr, false), zuvo::msgs::CANBUS_ERROR);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Invalid protocol manager."), 1u);
  EXPECT_EQ(receiver.Start(), zuvo::msgs::CANBUS_ERROR);  // nothing was stored

  ASSERT_EQ(receiver.Init(&client, &manager_, false), zuvo::msgs::OK);
  ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
  EXPECT_TRUE(receiver.IsRunning());
  EXPECT_EQ(receiver.Start(), zuvo::msgs::CANBUS_ERROR);
  // Init is refused while the loop runs, so the client and manager in use cannot be swapped under
  // it.
  EXPECT_EQ(receiver.Init(&client, &manager_, true), zuvo::msgs::CANBUS_ERROR);
  receiver.Stop();
  EXPECT_FALSE(receiver.IsRunning());
  // Start was called four times, but only the accepted call produced a thread and its log line.
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client receiver thread starts."), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client receiver thread stopped."), 1u);
}

TEST_F(ManagerFixture, LoopParsesEveryReturnedFrameAndSurvivesThrowingCodecs) {
  LogCapture log;
  ScriptedCanClient client;
  // The throwing frame is the last of its batch. The second reply can be parsed only if the
  // exception did not end the loop.
  node2_->throw_on_parse = true;
  client.script({
      Reply{zuvo::msgs::OK, {makeFrame(0x181, {3, 0}), makeFrame(0x182, {4, 0})}, -1},
      // More frames than reported: all of them are parsed.
      Reply{zuvo::msgs::OK,
            {makeFrame(0x181, {5, 0}), makeFrame(0x181, {6, 0}), makeFrame(0x181, {8, 0})},
            2},
  });
  Receiver receiver;
  // The last argument turns on the log line for each received frame, which is checked at the end.
  ASSERT_EQ(receiver.Init(&client, &manager_, true), zuvo::msgs::OK);
  ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
  ASSERT_TRUE(client.waitScriptDone());
  receiver.Stop();
  // One frame from the first reply and three from the second make 4. The last of them, with value
  // 8, is what the sensor data keeps.
  EXPECT_EQ(node1_->parsed, 4);
  EXPECT_EQ(position(1), 8);
  // (The codec's ERROR line is throttled process-wide; the first one is
  // checked in ThrowingCodecIsLoggedAndItsFrameDropped.)
  EXPECT_EQ(log.count(google::GLOG_INFO, "recv_can_frame#id:0x00000181,len:2,data:0300,"), 1u);
}

// Reply 0 is empty, reply 1 fails and replies 2 to 51 carry one frame each, so times[i] is the
// moment reply i was asked for and the pause after it shows in times[i + 1] - times[i].
TEST_F(ManagerFixture, PausesTenMillisecondsAfterEmptyOrFailedReceivesOnly) {
  ScriptedCanClient client;
  std::vector<Reply> replies;
  replies.push_back(Reply{zuvo::msgs::OK, {}, 0});
  replies.push_back(Reply{zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED, {}, 0});
  constexpr int kFrameReplies = 50;
  for (int i = 0; i < kFrameReplies; ++i) {
    replies.push_back(Reply{zuvo::msgs::OK, {makeFrame(0x181, {1, 0})}, -1});
  }
  client.script(replies);
  Receiver receiver;
  ASSERT_EQ(receiver.Init(&client, &manager_, false), zuvo::msgs::OK);
  ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
  ASSERT_TRUE(client.waitScriptDone());
  receiver.Stop();
  const auto times = client.receiveTimes();
  ASSERT_GE(times.size(), 2u + kFrameReplies);
  EXPECT_GE(times[1] - times[0], milliseconds(10));  // after the empty receive
  EXPECT_GE(times[2] - times[1], milliseconds(10));  // after the failed one
  // Receives with frames follow each other without pauses: with a pause
  // after each, no gap could be shorter than 10 ms. (The shortest gap is
  // taken so a loaded machine does not make the check fail.)
  auto shortest = std::chrono::steady_clock::duration::max();
  for (int i = 2; i < 2 + kFrameReplies; ++i) {
    shortest =
        std::min(shortest, times[static_cast<size_t>(i) + 1] - times[static_cast<size_t>(i)]);
  }
  EXPECT_LT(shortest, milliseconds(10));
  EXPECT_EQ(node1_->parsed, kFrameReplies);
}

TEST_F(ManagerFixture, StopIsPromptEvenDuringAPauseAndTheReceiverRestarts) {
  ScriptedCanClient client;
  Receiver receiver;
  ASSERT_EQ(receiver.Init(&client, &manager_, false), zuvo::msgs::OK);
  // Stop right after a failed receive, while the loop pauses 10 ms; the best
  // of a few tries keeps scheduling hiccups out of the result.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Taken while the receiver is stopped, so the wait below ends with a receive of this attempt
    // and not with one from an earlier attempt.
    const size_t calls = client.receiveTimes().size();
    client.script({Reply{zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED, {}, 0}});
    ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
    ASSERT_TRUE(test::waitFor([&] { return client.receiveTimes().size() > calls; }));
    const auto begin = std::chrono::steady_clock::now();
    receiver.Stop();
    fastest = std::min(fastest, std::chrono::steady_clock::now() - begin);
    EXPECT_FALSE(receiver.IsRunning());
  }
  EXPECT_LT(fastest, milliseconds(9));
  ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
  // Scripted while the loop is already running on idle frames. The test ends without Stop, so the
  // receiver's destructor ends the loop before the client is destroyed.
  client.script({Reply{zuvo::msgs::OK, {makeFrame(0x182, {9, 0})}, -1}});
  ASSERT_TRUE(test::waitFor([&] { return node2_->parsed == 1; }));
}

TEST_F(ManagerFixture, DestructorStopsARunningLoop) {
  ScriptedCanClient client;
  {
    // The inner scope destroys the receiver while the client and the manager are still alive.
    Receiver receiver;
    ASSERT_EQ(receiver.Init(&client, &manager_, false), zuvo::msgs::OK);
    ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
    ASSERT_TRUE(test::waitFor([&] { return idle_->parsed.load() > 0; }));
  }
  // A loop that still ran would keep parsing idle frames and raise this count during the sleep.
  const int parsed = idle_->parsed.load();
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(idle_->parsed.load(), parsed);
}

// A codec that stops the receiver from inside the loop on its first frame.
class StoppingCodec : public TestCodec {
 public:
  // Uses node 3, which none of the fixture's codecs writes.
  StoppingCodec() : TestCodec(0, 2, 3) {}
  // Runs on the loop's own thread. The base class parses first, so the frame is counted before the
  // loop is told to stop. The exchange lets only the first frame do this; the frame after the
  // restart is parsed normally.
  void Parse(const uint8_t* bytes, int32_t length, Detail* sensor_data) override {
    TestCodec::Parse(bytes, length, sensor_data);
    if (stop_now.exchange(false)) {
      // A thread cannot join itself, so this Stop can only request the end and return. The Start
      // after it is refused, since its caller is still inside the old loop.
      receiver->Stop();
      start_from_loop = receiver->Start();
    }
  }
  Receiver* receiver = nullptr;
  std::atomic<bool> stop_now{true};
  // OK doubles as "not tried yet": the refused Start replaces it with an error, and the test waits
  // for that change.
  std::atomic<zuvo::msgs::ErrorCode> start_from_loop{zuvo::msgs::OK};
};

TEST_F(ManagerFixture, StopFromTheLoopEndsItAndALaterStartRunsOneLoop) {
  LogCapture log;
  ScriptedCanClient client;
  Receiver receiver;
  auto* stopping = static_cast<StoppingCodec*>(
      manager_.AddRecvProtocolData(0x183, std::make_unique<StoppingCodec>()));
  // Has to be set before Start, because the loop thread uses the pointer with the first frame.
  stopping->receiver = &receiver;
  ASSERT_EQ(receiver.Init(&client, &manager_, false), zuvo::msgs::OK);
  client.script({Reply{zuvo::msgs::OK, {makeFrame(0x183, {1, 0})}, -1}});
  ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
  // The codec has stopped the loop and tried to restart it from there.
  ASSERT_TRUE(test::waitFor([&] { return stopping->start_from_loop.load() != zuvo::msgs::OK; }));
  EXPECT_FALSE(receiver.IsRunning());
  EXPECT_EQ(stopping->start_from_loop.load(), zuvo::msgs::CANBUS_ERROR);
  // The new start waits for the old loop to end rather than raising the flag
  // under it, so exactly one loop runs and Stop ends it.
  ASSERT_EQ(receiver.Start(), zuvo::msgs::OK);
  client.script({Reply{zuvo::msgs::OK, {makeFrame(0x183, {2, 0})}, -1}});
  // Parsing the second frame shows that the restarted loop is alive, because the first run had
  // ended after one such frame.
  ASSERT_TRUE(test::waitFor([&] { return stopping->parsed.load() == 2; }));
  receiver.Stop();
  EXPECT_FALSE(receiver.IsRunning());
  // Two accepted starts give two lines; the attempt from inside the loop adds none.
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client receiver thread starts."), 2u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client receiver thread stopped."), 2u);
}

TEST_F(ManagerFixture, BlockingStartRunsOnTheCallingThreadUntilStop) {
  ScriptedCanClient client;
  Receiver receiver;
  ASSERT_EQ(receiver.Init(&client, &manager_, false), zuvo::msgs::OK);
  std::thread stopper([&] {
    // The result is ignored on purpose: even if the wait times out, Stop is called and the
    // blocking Start can return.
    test::waitFor([&] { return idle_->parsed.load() > 3; });
    receiver.Stop();
  });
  // With true the loop runs inside this call, so it returns OK only once the other thread has
  // called Stop.
  EXPECT_EQ(receiver.Start(true), zuvo::msgs::OK);
  stopper.join();
  EXPECT_FALSE(receiver.IsRunning());
}

}  // namespace
}  // namespace device
}  // namespace zuvo
