/*
 * Drives a CAN sender against scripted clients and checks which frames go out, when, and with
 * which bytes, log lines and return codes. Most timing rules are tested without a thread:
 * SendCycle runs one cycle on the caller's thread, takes the cycle's planned length in
 * microseconds and returns the length planned for the next. The threaded tests call Init,
 * AddMessage and Start in that order, then poll the client's record of frames until enough have
 * arrived. Small client subclasses bend one behaviour of the send call, such as sleeping, throwing
 * or stopping the sender, to reach overruns, stalls and self-stops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/canbus/can_comm/can_sender.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using test::Detail;
using test::LogCapture;
using test::ScriptedCanClient;
using test::TestCodec;
using Sender = CanSender<Detail>;

struct MessageEntry {
  uint32_t id;
  uint32_t period;
  bool send_once;
};

// One table row for the countdown test. The sent and next_delta lists must have the same length,
// because the test loops over sent and uses the same index in next_delta.
struct CycleCase {
  std::string name;
  std::vector<MessageEntry> messages;
  // Per cycle: ids sent (ascending) and the length planned for the next cycle.
  std::vector<std::vector<uint32_t>> sent;
  std::vector<int32_t> next_delta;
};

class SenderCycleTest : public ::testing::TestWithParam<CycleCase> {};

// Replays a row cycle by cycle. Each returned length is fed into the next call, as the messages'
// countdowns drop by the length of the cycle, so a wrong plan in one cycle also shifts the sends
// of later ones.
TEST_P(SenderCycleTest, FollowsTheCountdownRules) {
  const CycleCase& c = GetParam();
  ScriptedCanClient client;
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  // Codecs live behind unique_ptr so that their addresses stay the same when the vector grows; the
  // sender is handed raw pointers to them.
  std::vector<std::unique_ptr<TestCodec>> codecs;
  for (const auto& m : c.messages) {
    codecs.push_back(std::make_unique<TestCodec>(m.period));
    sender.AddMessage(m.id, codecs.back().get(), m.send_once);
  }
  int32_t delta = Sender::INIT_PERIOD;
  for (size_t cycle = 0; cycle < c.sent.size(); ++cycle) {
    // Cleared before the cycle so that the ids compared below belong to this cycle alone.
    client.clearSent();
    delta = sender.SendCycle(delta);
    std::vector<uint32_t> ids;
    for (const auto& f : client.sent()) {
      ids.push_back(f.id);
    }
    EXPECT_EQ(ids, c.sent[cycle]) << "cycle " << cycle + 1;
    EXPECT_EQ(delta, c.next_delta[cycle]) << "cycle " << cycle + 1;
  }
}

const std::vector<uint32_t> kNone;

// The planned length is the shortest remaining countdown of the periodic messages, capped at 1000
// us. With a period of 1500, cycle 1 leaves 500 and plans 500; cycle 2 reaches 0, sends and
// reloads 1500, and the plan is capped at 1000; cycle 3 leaves 500 again. With 3000 beside 1000,
// the slower message counts 2000, 1000, 0 and goes out in cycles 3 and 6.
INSTANTIATE_TEST_SUITE_P(
    Cycles, SenderCycleTest,
    ::testing::Values(
        CycleCase{"Empty", {}, {kNone, kNone, kNone}, {1000, 1000, 1000}},
        CycleCase{"Period2000",
                  {{0x10, 2000, false}},
                  {kNone, {0x10}, kNone, {0x10}},
                  {1000, 1000, 1000, 1000}},
        CycleCase{"Period500", {{0x10, 500, false}}, {{0x10}, {0x10}, {0x10}}, {500, 500, 500}},
        CycleCase{"Periods1000And3000",
                  {{0x10, 1000, false}, {0x20, 3000, false}},
                  {{0x10}, {0x10}, {0x10, 0x20}, {0x10}, {0x10}, {0x10, 0x20}},
                  {1000, 1000, 1000, 1000, 1000, 1000}},
        CycleCase{"Period1500AlternatesCycleLengths",
                  {{0x10, 1500, false}},
                  {kNone, {0x10}, kNone, {0x10}},
                  {500, 1000, 500, 1000}},
        // A send-once message goes out once and does not shorten the cycles.
        CycleCase{"SendOnce",
                  {{0x10, 1000, false}, {0x30, 0, true}},
                  {{0x10, 0x30}, {0x10}, {0x10}},
                  {1000, 1000, 1000}},
        CycleCase{"SendOnceWithShortPeriod", {{0x30, 200, true}}, {{0x30}, kNone}, {1000, 1000}},
        // A period of 0 gets the default of 1000 us, a tiny one the minimum.
        CycleCase{"ZeroPeriod", {{0x10, 0, false}}, {{0x10}, {0x10}}, {1000, 1000}},
        CycleCase{"TinyPeriodIsRaisedToTheMinimum",
                  {{0x10, 1, false}},
                  {{0x10}, {0x10}, {0x10}},
                  {100, 100, 100}},
        CycleCase{"NegativeAsSignedPeriod",
                  {{0x10, 0xFFFFFFFFu, false}},
                  {{0x10}, {0x10}},
                  {1000, 1000}}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return info.param.name; });

// A send-once message is used up by the attempt, not by its success: three cycles make a single
// call to the client, and the failure shows up only as one ERROR line.
TEST(CanSender, SendOnceMessageThatFailsIsNotSentAgainAndFailureIsLogged) {
  LogCapture log;
  ScriptedCanClient client;
  client.setSendResult(zuvo::msgs::CAN_CLIENT_ERROR_SEND_FAILED);
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  TestCodec codec(1000);
  // The codec fills its two bytes with this value, which gives the "2B2B," in the expected log
  // line.
  codec.fill = 0x2B;
  sender.AddMessage(0x601, &codec, true);
  int32_t delta = Sender::INIT_PERIOD;
  for (int i = 0; i < 3; ++i) {
    delta = sender.SendCycle(delta);
  }
  EXPECT_EQ(client.sendCalls(), 1);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Send msg failed:id:0x00000601,len:2,data:2B2B,"), 1u);
}

// Adding an id that is already registered replaces its content and clears its sent mark, so the
// message goes out once more. The entry is not duplicated: the count stays at 1.
TEST(CanSender, ReAddingASendOnceMessageSendsItsNewContentOnce) {
  ScriptedCanClient client;
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  TestCodec codec(1000);
  codec.fill = 1;
  sender.AddMessage(0x601, &codec, true);
  EXPECT_FALSE(sender.HasSent(0x601));
  int32_t delta = sender.SendCycle(Sender::INIT_PERIOD);
  EXPECT_TRUE(sender.HasSent(0x601));
  delta = sender.SendCycle(delta);
  codec.fill = 2;
  sender.AddMessage(0x601, &codec, true);
  EXPECT_FALSE(sender.HasSent(0x601));
  delta = sender.SendCycle(delta);
  // One cycle more than needed, to show that the second content is not repeated either.
  sender.SendCycle(delta);
  const auto sent = client.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data[0], 1);
  EXPECT_EQ(sent[1].data[0], 2);
  EXPECT_EQ(sender.MessageCount(), 1u);
}

// A standby message is registered but silent until Resend arms it for one cycle. Resend encodes
// the frame at that moment, so codec changes made afterwards have to wait for the next Resend.
TEST(CanSender, StandbyMessageGoesOutOnceForEveryResendWithItsCodecsBytes) {
  ScriptedCanClient client;
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  TestCodec periodic(1000);
  TestCodec standby(1000, 4);
  periodic.fill = 0x80;
  standby.fill = 1;
  sender.AddMessage(0x080, &periodic);
  sender.AddStandbyMessage(0x301, &standby);
  EXPECT_TRUE(sender.HasMessage(0x301));
  EXPECT_FALSE(sender.HasSent(0x301));  // waiting is not having gone out
  // Passing the full initial period each time makes the 1000 us periodic message due in every
  // cycle. It comes first in the result, since ids go out in ascending order, and the standby
  // frame, if armed, is at index 1.
  const auto cycle = [&] {
    client.clearSent();
    sender.SendCycle(Sender::INIT_PERIOD);
    return client.sent();
  };
  EXPECT_EQ(cycle().size(), 1u);  // the periodic message only
  // Two resends before a cycle: the frame of the latest goes out, once.
  standby.fill = 2;
  EXPECT_TRUE(sender.Resend(0x301));
  standby.fill = 3;
  EXPECT_TRUE(sender.Resend(0x301));
  standby.fill = 4;  // after the resend: not in this frame
  // Arming the message clears its sent mark until the next cycle has put it on the bus.
  EXPECT_FALSE(sender.HasSent(0x301));
  auto sent = cycle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].id, 0x301u);
  EXPECT_EQ(sent[1].len, 4);
  // The value is 3, from the second Resend: the first frame (2) was overwritten before a cycle
  // ran, and 4 was set too late.
  EXPECT_EQ(sent[1].data[0], 3);
  EXPECT_EQ(sent[1].data[3], 3);
  EXPECT_TRUE(sender.HasSent(0x301));
  EXPECT_EQ(cycle().size(), 1u);
  EXPECT_TRUE(sender.Resend(0x301));
  sent = cycle();
  ASSERT_EQ(sent.size(), 2u);
  // The 4 set before the previous cycle appears now, because this Resend encoded the codec again.
  EXPECT_EQ(sent[1].data[0], 4);
  // Only a registered send-once message can be resent.
  EXPECT_FALSE(sender.Resend(0x080));
  EXPECT_FALSE(sender.Resend(0x302));
  EXPECT_EQ(cycle().size(), 1u);
  EXPECT_EQ(sender.MessageCount(), 2u);
}

// The sender transmits a stored frame and does not ask the codec in each cycle. Changing the
// codec's data has no effect on the bus until Update rebuilds that frame: the first cycle still
// carries 0x11, the second 0x22.
TEST(CanSender, UpdatePublishesNewFrameContent) {
  ScriptedCanClient client;
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  TestCodec codec(1000, 8);
  codec.fill = 0x11;
  sender.AddMessage(0x201, &codec);
  codec.fill = 0x22;
  sender.SendCycle(Sender::INIT_PERIOD);  // frame built at AddMessage
  sender.Update(0x201);
  sender.SendCycle(Sender::INIT_PERIOD);
  const auto sent = client.sent();
  ASSERT_EQ(sent.size(), 2u);
  // Index 7 is the last byte of the 8-byte frame, so a frame filled only in part would be noticed.
  EXPECT_EQ(sent[0].data[7], 0x11);
  EXPECT_EQ(sent[1].data[7], 0x22);
  EXPECT_EQ(sent[1].len, 8);
  EXPECT_EQ(sent[1].id, 0x201u);
}

// Covers the two sends that bypass the cycle. Init is given true here to switch on frame logging,
// which the INFO line for the sync frame depends on.
TEST(CanSender, SendImmediatelyAndSync) {
  LogCapture log;
  ScriptedCanClient client;
  Sender sender;
  ASSERT_EQ(sender.Init(&client, true), zuvo::msgs::OK);
  TestCodec codec(1000, 1);
  codec.fill = 0x05;
  sender.AddMessage(0x605, &codec, true);
  EXPECT_EQ(sender.SendImmediately(0x605), zuvo::msgs::OK);
  EXPECT_EQ(sender.SendSync(), zuvo::msgs::OK);
  // An unregistered id yields an error and a warning with the id as eight hex digits, and nothing
  // reaches the client.
  EXPECT_EQ(sender.SendImmediately(0x999), zuvo::msgs::CANBUS_ERROR);
  // Adds no third frame, since SendImmediately has already marked the send-once message as sent.
  sender.SendCycle(Sender::INIT_PERIOD);  // the send-once message already went out
  const auto sent = client.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 0x605u);
  EXPECT_EQ(sent[1].id, 0x080u);
  EXPECT_EQ(sent[1].len, 0);
  EXPECT_EQ(log.count(google::GLOG_INFO, "send_can_frame#id:0x00000080,len:0,data:,"), 1u);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "invalid message_id:00000999"), 1u);
}

// Walks through the lifecycle rules in order: Start needs a successful Init, a refused Init with a
// null client leaves the sender open for a proper one, and a second Init or Start is refused
// without disturbing the first.
TEST(CanSender, MisuseIsRefusedWithErrorCodes) {
  LogCapture log;
  ScriptedCanClient client;
  Sender sender;
  EXPECT_EQ(sender.Start(), zuvo::msgs::CANBUS_ERROR);
  EXPECT_FALSE(sender.IsRunning());
  EXPECT_EQ(sender.Init(nullptr, false), zuvo::msgs::CANBUS_ERROR);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Invalid can client."), 1u);
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  EXPECT_EQ(sender.Init(&client, true), zuvo::msgs::CANBUS_ERROR);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Duplicated Init request."), 1u);
  // The refused second Init asked for logging; the setting of the first one must survive.
  EXPECT_FALSE(sender.enable_log());
  sender.AddMessage(0x10, nullptr);
  EXPECT_EQ(sender.MessageCount(), 0u);
  ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
  EXPECT_EQ(sender.Start(), zuvo::msgs::CANBUS_ERROR);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Cansender has already started."), 1u);
  sender.Stop();
  EXPECT_FALSE(sender.IsRunning());
  sender.Stop();  // harmless when stopped
}

// With periods of 1000 and 4000 us the thread should send about four fast frames for one slow
// frame, so 200 frames are roughly 160 and 40. The check uses this ratio rather than wall-clock
// times, which keeps it independent of scheduling jitter.
TEST(CanSender, ThreadSendsOnScheduleAndStopsPromptly) {
  LogCapture log;
  ScriptedCanClient client;
  TestCodec fast(1000);
  TestCodec slow(4000);
  {
    // The sender has its own scope inside that of the client and the codecs, so they outlive the
    // thread that uses them.
    Sender sender;
    ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
    sender.AddMessage(0x10, &fast);
    sender.AddMessage(0x20, &slow);
    ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
    ASSERT_TRUE(test::waitFor([&] { return client.sent().size() >= 200; }));
    const auto stop_begin = std::chrono::steady_clock::now();
    sender.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_begin, std::chrono::milliseconds(500));
    EXPECT_FALSE(sender.IsRunning());
  }
  const auto sent = client.sent();
  std::map<uint32_t, int> per_id;
  for (const auto& f : sent) {
    ++per_id[f.id];
  }
  // Every fourth cycle carries the slow message as well.
  EXPECT_NEAR(static_cast<double>(per_id[0x10]) / per_id[0x20], 4.0, 0.5);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client sender thread starts."), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client sender thread stopped!"), 1u);
  // The count must stay the same over a wait of several cycles, otherwise a thread is still
  // sending after Stop.
  const size_t after_stop = client.sent().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(client.sent().size(), after_stop);
}

// Takes longer than a whole cycle for every frame.
class SlowClient : public ScriptedCanClient {
 public:
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override {
    // Sleeps before the frame is recorded, so a recorded frame proves that its cycle has already
    // run past the planned 1000 us.
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
    return ScriptedCanClient::sendSingleFrame(frames);
  }
};

TEST(CanSender, OverrunCycleWarnsWithElapsedAndPlannedTimes) {
  LogCapture log;
  SlowClient client;
  TestCodec codec(1000);
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  sender.AddMessage(0x10, &codec);
  ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
  // Messages go out one at a time, so a third recorded frame means that at least two overrunning
  // cycles are complete.
  ASSERT_TRUE(test::waitFor([&] { return client.sent().size() >= 3; }));
  sender.Stop();
  const std::string head = "Too much time for calculation: ";
  const std::string tail = "us is more than minimum period: 1000us";
  const auto lines = log.lines(google::GLOG_WARNING, head);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // head, the elapsed microseconds, tail, and nothing else
    ASSERT_GT(line.size(), head.size() + tail.size()) << line;
    EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
    EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
    // The size check above keeps this length from wrapping below zero. What remains between head
    // and tail must be digits only and at least 1500, as sleep_for does not return early.
    const std::string elapsed = line.substr(head.size(), line.size() - head.size() - tail.size());
    EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_GE(std::stol(elapsed), 1500) << line;
  }
}

// Stands still once, in its third send, for longer than the stall slack.
class PausingClient : public ScriptedCanClient {
 public:
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override {
    // The count rises before the frame is recorded, so the pause falls within the third cycle and
    // makes the fourth start late.
    if (++sends_ == 3) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return ScriptedCanClient::sendSingleFrame(frames);
  }

 private:
  std::atomic<int> sends_{0};
};

TEST(CanSender, ACycleThatStartsLateBeyondTheSlackCountsAsAStall) {
  PausingClient client;
  TestCodec codec(1000);
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  sender.AddMessage(0x10, &codec);
  // A due time of 0 means that no cycle is scheduled, both before Start and after Stop.
  EXPECT_EQ(sender.GetPace().due_us, 0);
  ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
  // Five frames guarantee that the late fourth cycle has run and that its delay is included in the
  // pace read next.
  ASSERT_TRUE(test::waitFor([&] { return client.sent().size() >= 5; }));
  const Sender::Pace pace = sender.GetPace();
  EXPECT_GT(pace.due_us, 0);
  // The cycle after the pause started about 59 ms late.
  EXPECT_GE(pace.stalled_us, 50000);
  sender.Stop();
  EXPECT_EQ(sender.GetPace().due_us, 0);
  // Stop clears the due time but keeps the accumulated stall time, so a reader comparing two
  // totals does not see it fall.
  EXPECT_EQ(sender.GetPace().stalled_us, pace.stalled_us);
}

// Nobody calls Stop here. Leaving the block must end and join the thread, because the client and
// codec it uses are destroyed soon after.
TEST(CanSender, DestructorStopsARunningThread) {
  ScriptedCanClient client;
  TestCodec codec(1000);
  {
    Sender sender;
    ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
    sender.AddMessage(0x10, &codec);
    ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
    ASSERT_TRUE(test::waitFor([&] { return !client.sent().empty(); }));
  }
  const size_t count = client.sent().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(client.sent().size(), count);
}

// A client that fails by throwing, as a broken driver might.
class ThrowingClient : public ScriptedCanClient {
 public:
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>&) override {
    throw std::runtime_error("bus gone");
  }
};

// An exception from the client is caught per message: it is logged, treated like an error code,
// and the next message is still tried. That explains two "threw" lines and one failure line for
// each id.
TEST(CanSender, ClientThatThrowsCountsAsAFailedSend) {
  LogCapture log;
  ThrowingClient client;
  Sender sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  TestCodec periodic(1000);
  TestCodec once(1000);
  sender.AddMessage(0x10, &periodic);
  sender.AddMessage(0x20, &once, true);
  int32_t delta = 0;
  EXPECT_NO_THROW(delta = sender.SendCycle(Sender::INIT_PERIOD));
  EXPECT_EQ(delta, 1000);
  // As with a returned error, the failed attempt uses up the send-once message.
  EXPECT_TRUE(sender.HasSent(0x20));
  EXPECT_EQ(log.count(google::GLOG_ERROR, "CAN client send threw: bus gone"), 2u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Send msg failed:id:0x00000010,"), 1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Send msg failed:id:0x00000020,"), 1u);
}

// Stops the sender from inside its own loop once, and tries to restart it
// from there.
class StoppingClient : public ScriptedCanClient {
 public:
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override {
    // The exchange lets this branch run once only; without it, frames sent after the restart would
    // stop the sender again. Stop runs on the sending thread here, which cannot join itself, so it
    // can only ask the loop to end.
    if (stop_now.exchange(false)) {
      sender->Stop();
      start_from_loop = sender->Start();
    }
    return ScriptedCanClient::sendSingleFrame(frames);
  }
  Sender* sender = nullptr;
  std::atomic<bool> stop_now{false};
  // OK doubles as "not tried yet". The test waits for another value, which works because a Start
  // from inside the loop is refused.
  std::atomic<zuvo::msgs::ErrorCode> start_from_loop{zuvo::msgs::OK};
};

TEST(CanSender, StopFromTheSendingThreadEndsTheLoopAndALaterStartRunsOneThread) {
  LogCapture log;
  StoppingClient client;
  TestCodec codec(1000);
  Sender sender;
  client.sender = &sender;
  ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
  sender.AddMessage(0x10, &codec);
  // Set before Start, so the very first send triggers the stop.
  client.stop_now = true;
  ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
  // The client has stopped the loop and tried to restart it from there.
  ASSERT_TRUE(test::waitFor([&] { return client.start_from_loop.load() != zuvo::msgs::OK; }));
  EXPECT_FALSE(sender.IsRunning());
  EXPECT_EQ(client.start_from_loop.load(), zuvo::msgs::CANBUS_ERROR);
  // The old loop is still winding down or joinable: a new start waits for it
  // instead of replacing a live thread.
  const size_t before = client.sent().size();
  ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
  ASSERT_TRUE(test::waitFor([&] { return client.sent().size() >= before + 5; }));
  sender.Stop();
  EXPECT_FALSE(sender.IsRunning());
  // Two starts and two stops: the refused Start from inside the loop launched no thread of its
  // own.
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client sender thread starts."), 2u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client sender thread stopped!"), 2u);
}

// The countdown goes 2500 to 1500 to 0, and 0 reloads the full period. Subtracting 3000 would give
// -500, which also reloads to 2500: the overshoot is not carried into the next period.
TEST(SenderMessage, CountdownReloadsAtZeroOrLess) {
  TestCodec codec(2500);
  SenderMessage<Detail> msg(0x10, &codec);
  EXPECT_EQ(msg.curr_period(), 2500);
  msg.UpdateCurrPeriod(1000);
  EXPECT_EQ(msg.curr_period(), 1500);
  msg.UpdateCurrPeriod(1500);
  EXPECT_EQ(msg.curr_period(), 2500);
  msg.UpdateCurrPeriod(3000);
  EXPECT_EQ(msg.curr_period(), 2500);
  EXPECT_FALSE(msg.send_once());
  EXPECT_EQ(msg.message_id(), 0x10u);
  const SenderMessage<Detail> copy(msg);
  EXPECT_EQ(copy.curr_period(), 2500);
}

}  // namespace
}  // namespace device
}  // namespace zuvo
