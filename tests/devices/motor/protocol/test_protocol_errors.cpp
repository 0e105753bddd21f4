// Failing and misused requests of the CANopen protocol: timeouts, aborts,
// refused transitions, bad node ids and set-points, stale feedback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/devices/motor/protocol/protocol_rig.h"

namespace zuvo {
namespace test {
namespace {

namespace co = zuvo::device::canopen;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// These digits recur in the expected texts ("CANopen node 9"), so a change here has to be made in
// those strings too.
constexpr uint8_t kNode = 9;

// Counts what the tap holds at the time of the call; the tests call settle() first so that frames
// still under way are included.
size_t countFrames(const BusTap& tap, uint32_t id) {
  return tap.frames([id](const CanFrame& f) { return f.id == id; }).size();
}

// Sends a raw controlword by SDO, without the checks that setQ() and brake() make first. The tests
// pass 6 (shutdown), 15 (switch on and enable operation) and 0x80 (fault reset).
void writeControlword(Ti5MotorCanopenProtocol& p, uint8_t node, uint32_t value, uint32_t tries) {
  p.seedSdoRequest(node, zuvo::msgs::CS_WRITE_TWO_BYTES, zuvo::msgs::CONTROL_WORD_6040,
                   zuvo::msgs::SUB_INDEX_0, value, tries);
}

TEST(ProtocolTimeouts, MissingDriveFailsAfterTheTriesWithNodeAndObject) {
  ProtocolRig rig;  // no drive on the bus
  const auto start = Clock::now();
  const std::string error = errorOf([&] { writeControlword(*rig.protocol, kNode, 6, 3); });
  const auto elapsed = Clock::now() - start;
  EXPECT_THAT(error, HasSubstr("CANopen node 9"));
  EXPECT_THAT(error, HasSubstr("0x6040:00"));
  EXPECT_THAT(error, HasSubstr("3 tries"));
  EXPECT_GE(elapsed, 3 * Ti5MotorCanopenProtocol::kTryTimeout);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  rig.tap.settle();
  EXPECT_EQ(countFrames(rig.tap, co::kSdoRxBase + kNode), 3u);

  // A reset is sent once per try and confirmed by a boot-up, a start by a heartbeat.
  rig.tap.clear();
  EXPECT_THAT(
      errorOf([&] { rig.protocol->seedNmtRequest(kNode, zuvo::msgs::NMT_RESET_COMMUNICATION, 2); }),
      HasSubstr("CANopen node 9: no boot-up after NMT reset communication"));
  EXPECT_THAT(
      errorOf([&] { rig.protocol->seedNmtRequest(kNode, zuvo::msgs::NMT_START_REMOTE_NODE, 2); }),
      HasSubstr("CANopen node 9: NMT start remote node not confirmed"));
  rig.tap.settle();
  EXPECT_EQ(countFrames(rig.tap, co::kNmtId), 2u + 2u);
}

TEST(ProtocolTimeouts, SilentDriveAndDriveThatStopsAnswering) {
  ProtocolRig rig;
  zuvo::sim::SimDriveOptions options;
  options.silent = true;
  zuvo::sim::SimDriveGroup silent(rig.bus, {kNode}, options);
  EXPECT_THAT(errorOf([&] {
                rig.protocol->seedNmtRequest(kNode, zuvo::msgs::NMT_RESET_COMMUNICATION, 10);
              }),
              HasSubstr("no boot-up"));

  zuvo::sim::SimDriveGroup drives(rig.bus, {3});
  rig.startUp(3);
  ASSERT_TRUE(ProtocolRig::eventually([&] { return rig.protocol->nodeStatus(3).has_feedback; }));
  const double q = rig.protocol->getQ(3);
  drives.drive(3).setSilent(true);
  EXPECT_THAT(errorOf([&] { rig.protocol->setMode(3, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION); }),
              HasSubstr("CANopen node 3: no SDO reply to the write of object 0x6060:00"));
  // Silent for longer than the supervision allows, the drive is lost: its last
  // feedback is no longer given out as if it were current.
  EXPECT_THAT(errorOf([&] { rig.protocol->getQ(3); }),
              HasSubstr("CANopen node 3: no feedback for "));
  // Heard again, it reads again.
  drives.drive(3).setSilent(false);
  ASSERT_TRUE(
      ProtocolRig::eventually([&] { return errorOf([&] { rig.protocol->getQ(3); }).empty(); }));
  EXPECT_EQ(rig.protocol->getQ(3), q);
}

// One drive goes through three kinds of trouble in turn: lost frames, replies later than one try,
// and replies later than all tries. The steps build on each other, as each starts from the power
// state the last one left.
TEST(ProtocolTimeouts, DroppedAndSlowRepliesAreRetried) {
  ProtocolRig rig;
  zuvo::sim::SimDriveGroup drives(rig.bus, {kNode});
  auto& drive = drives.drive(kNode);
  // Comes before any frame is dropped, so the boot-up this request waits for isn't among the lost
  // ones.
  rig.protocol->seedNmtRequest(kNode, zuvo::msgs::NMT_RESET_COMMUNICATION, 10);

  rig.tap.clear();
  drive.dropNextFrames(2);
  writeControlword(*rig.protocol, kNode, 6, 10);
  rig.tap.settle();
  // A lower bound, because a loaded machine may add further tries.
  EXPECT_GE(countFrames(rig.tap, co::kSdoRxBase + kNode), 3u);  // two lost, one answered
  EXPECT_EQ(drive.status().power_state, zuvo::sim::PowerState::ReadyToSwitchOn);

  // A reply later than one try is still taken (it answers the same object).
  drive.setReplyDelay(Ti5MotorCanopenProtocol::kTryTimeout + std::chrono::milliseconds(15));
  // Controlword 15 carries the drive from ready to switch on right through to operation enabled.
  // The reply to the first try arrives 15 ms into the second one and has to count, or every try
  // would miss its answer.
  EXPECT_EQ(errorOf([&] { writeControlword(*rig.protocol, kNode, 15, 10); }), "");
  EXPECT_EQ(drive.status().power_state, zuvo::sim::PowerState::OperationEnabled);

  // The late answer to the second try of that write must not confirm the
  // next write of the same object.
  drive.setReplyDelay(std::chrono::milliseconds(1000));
  // Same object and same value as the write before, so a leftover reply would look just like a
  // valid one. The two tries have to run out before the 1000 ms delay does.
  EXPECT_THAT(errorOf([&] { writeControlword(*rig.protocol, kNode, 15, 2); }),
              HasSubstr("no SDO reply"));
}

// Start-up when frames are lost: NMT requests are retried like SDO requests.

TEST(ProtocolNmtRetries, ADriveThatMissesFramesStartsWithTheNextTry) {
  ProtocolRig rig("drops");
  zuvo::sim::SimDriveGroup drives(rig.bus, {9});
  auto& drive = drives.drive(9);
  ASSERT_TRUE(rig.awaitPowerOn(9));
  // The first three resets of communication are lost; the fourth one is answered.
  drive.dropNextFrames(3);
  ASSERT_EQ(errorOf([&] { rig.startUp(9); }), "");
  EXPECT_EQ(drive.status().frames_dropped, 3u);
  EXPECT_EQ(drive.status().nmt_state, co::kNmtStateOperational);
  EXPECT_EQ(drive.status().power_state, zuvo::sim::PowerState::OperationEnabled);
  rig.tap.settle();
  const auto resets = rig.tap.frames([](const CanFrame& f) {
    return f.id == co::kNmtId && f.len == 2 && f.data[0] == co::kNmtResetCommunication;
  });
  EXPECT_GE(resets.size(), 4u);

  // A drive that misses every try fails after all of them, with the time waited.
  rig.tap.clear();
  drive.dropNextFrames(10);
  EXPECT_EQ(
      errorOf([&] { rig.protocol->seedNmtRequest(9, zuvo::msgs::NMT_RESET_COMMUNICATION, 10); }),
      "CANopen node 9: no boot-up after NMT reset communication (waited 500 ms)");
  rig.tap.settle();
  EXPECT_EQ(rig.tap
                .frames([](const CanFrame& f) {
                  return f.id == co::kNmtId && f.data[0] == co::kNmtResetCommunication;
                })
                .size(),
            10u);
  // Missed start and pre-operational requests are sent again as well.
  drive.dropNextFrames(2);
  EXPECT_EQ(errorOf([&] {
              rig.protocol->seedNmtRequest(9, zuvo::msgs::NMT_ENTER_PRE_OPERATIONAL, 10);
              rig.protocol->seedNmtRequest(9, zuvo::msgs::NMT_START_REMOTE_NODE, 10);
            }),
            "");
  EXPECT_EQ(drive.status().nmt_state, co::kNmtStateOperational);
}

TEST(ProtocolNmtRetries, ARepeatedResetWaitsForTheBootUpsOfItsLaterTries) {
  ProtocolRig rig("late_boot");
  zuvo::sim::SimDriveGroup drives(rig.bus, {6});
  auto& drive = drives.drive(6);
  ASSERT_TRUE(rig.awaitPowerOn(6));
  // Boot-ups come later than one try: the reset is sent again, and the drive, booted by
  // then, resets once more. The host must not go on before that second boot-up, or the
  // second reset would undo what it writes next.
  drive.setReplyDelay(Ti5MotorCanopenProtocol::kTryTimeout + std::chrono::milliseconds(10));
  rig.tap.clear();
  rig.protocol->seedNmtRequest(6, zuvo::msgs::NMT_RESET_COMMUNICATION, 10);
  rig.protocol->sdoWrite(6, 0x6081, 0, 1234, 4, 10);
  rig.tap.settle();
  std::vector<std::string> order;
  for (const auto& f : rig.tap.frames()) {
    if (f.id == co::kNmtId && f.len == 2 && f.data[1] == 6) order.push_back("reset");
    if (f.id == co::kHeartbeatBase + 6 && f.len == 1 && f.data[0] == 0) order.push_back("boot-up");
    if (f.id == co::kSdoRxBase + 6 && (order.empty() || order.back() != "sdo")) {
      order.push_back("sdo");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reset", "reset", "boot-up", "boot-up", "sdo"}));
  EXPECT_EQ(drive.readObject(0x6081, 0), 1234u);
}

TEST(ProtocolNmtRetries, StartUpSucceedsOnABusThatLosesFrames) {
  struct Case {
    double rate;
    unsigned seed;
  };
  const std::vector<Case> cases = {{0.01, 1}, {0.01, 2}, {0.01, 3}, {0.01, 4},
                                   {0.01, 5}, {0.02, 6}, {0.02, 7}, {0.02, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + ", seed " + std::to_string(c.seed));
    ProtocolRig rig("lossy");
    zuvo::sim::SimDriveGroup drives(rig.bus, {1, 2, 3});
    std::mutex rng_mtx;
    std::mt19937 rng(c.seed);
    std::bernoulli_distribution lose(c.rate);
    uint64_t lost = 0;
    zuvo::device::VirtualCanBus::get(rig.bus)->setFaultHook([&](CanFrame&) {
      std::lock_guard<std::mutex> lock(rng_mtx);
      zuvo::device::VirtualCanBus::FaultAction action;
      action.drop = lose(rng);
      lost += action.drop ? 1 : 0;
      return action;
    });
    for (uint8_t node : {1, 2, 3}) {
      EXPECT_EQ(errorOf([&] { rig.startUp(node); }), "") << int(node);
    }
    zuvo::device::VirtualCanBus::get(rig.bus)->clearFaultHook();
    for (uint8_t node : {1, 2, 3}) {
      const auto status = drives.drive(node).status();
      EXPECT_EQ(status.nmt_state, co::kNmtStateOperational) << int(node);
      EXPECT_EQ(status.power_state, zuvo::sim::PowerState::OperationEnabled) << int(node);
    }
    std::lock_guard<std::mutex> lock(rng_mtx);
    EXPECT_GT(lost, 0u);
  }
}

// An abort is a definite answer, so repeating the request would not help. The test compares one
// message in full, then checks one abort code per kind of mistake.
TEST(ProtocolAborts, AbortCodesAreErrorsAndNotRetried) {
  ProtocolRig rig;
  zuvo::sim::SimDriveGroup drives(rig.bus, {kNode});
  rig.protocol->seedNmtRequest(kNode, zuvo::msgs::NMT_RESET_COMMUNICATION, 10);
  rig.tap.clear();
  // Enable operation straight from "switch on disabled" is refused.
  EXPECT_EQ(errorOf([&] { writeControlword(*rig.protocol, kNode, 15, 10); }),
            "CANopen node 9: SDO write of object 0x6040:00 aborted with 0x08000022 (data cannot be "
            "transferred or stored because of the present device state)");
  rig.tap.settle();
  // One request, answered by the abort; another only when the machine is so
  // loaded that the abort came later than one try, none after it.
  EXPECT_LE(countFrames(rig.tap, co::kSdoRxBase + kNode), 2u);
  // The refused write must leave the drive where the reset put it.
  EXPECT_EQ(drives.drive(kNode).status().power_state, zuvo::sim::PowerState::SwitchOnDisabled);

  // An empty text marks a case that has to succeed; otherwise the text must be part of the error.
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* text;
  };
  auto& p = *rig.protocol;
  // The numbers after the node are index, sub-index, value, size in bytes and tries. "wrong size",
  // for example, sends the value 6 to the two-byte object 0x6040 as four bytes. The last case
  // depends on RPDO1 still being off, as this test has only reset the drive and not configured its
  // PDOs.
  const std::vector<Case> cases = {
      {"no object", [&] { p.sdoWrite(kNode, 0x2000, 0, 1, 4, 10); }, "aborted with 0x06020000"},
      {"no sub-index", [&] { p.sdoWrite(kNode, 0x6040, 1, 1, 2, 10); }, "aborted with 0x06090011"},
      {"read only", [&] { p.sdoWrite(kNode, 0x6041, 0, 1, 2, 10); }, "aborted with 0x06010002"},
      {"wrong size", [&] { p.sdoWrite(kNode, 0x6040, 0, 6, 4, 10); }, "aborted with 0x06070010"},
      {"bad mode", [&] { p.sdoWrite(kNode, 0x6060, 0, 4, 1, 10); }, "aborted with 0x06090030"},
      {"upload of nothing", [&] { p.sdoRead(kNode, 0x2001, 0, 10); },
       "SDO upload of object 0x2001:00 aborted with 0x06020000"},
      {"mapping a valid PDO", [&] { p.sdoWrite(kNode, 0x1600, 0, 0, 1, 10); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = errorOf(c.run);
    if (c.text[0] == '\0') {
      EXPECT_EQ(error, "");  // switched-off PDO: its mapping may change
    } else {
      EXPECT_THAT(error, HasSubstr(c.text));
      EXPECT_THAT(error, HasSubstr("CANopen node 9"));
    }
  }
  // Writing the id without the invalid bit makes the PDO valid: 0x200 + 9 = 0x209. The mapping
  // write that passed in the loop above must now be refused, so this has to stay after the loop.
  p.sdoWrite(kNode, 0x1400, 1, co::kRpdo1Base + kNode, 4, 10);  // switch RPDO1 on
  EXPECT_THAT(errorOf([&] { p.sdoWrite(kNode, 0x1600, 0, 0, 1, 10); }),
              HasSubstr("aborted with 0x08000022"));
}

// A started drive in cyclic synchronous position.
class StreamingDrive : public ::testing::Test {
 protected:
  StreamingDrive() : drives(rig.bus, {kNode}), p(*rig.protocol) { rig.startStreaming(kNode); }
  ProtocolRig rig;
  zuvo::sim::SimDriveGroup drives;
  Ti5MotorCanopenProtocol& p;
};

using ProtocolRefusals = StreamingDrive;

TEST_F(ProtocolRefusals, BadNodeIdsAndNonFiniteSetPointsPutNothingOnTheBus) {
  rig.tap.settle();
  rig.tap.clear();
  for (int bad : {0, 128, 255}) {
    SCOPED_TRACE(bad);
    const auto node = static_cast<uint8_t>(bad);
    EXPECT_FALSE(p.initNode(node));
    const std::vector<std::function<void()>> calls = {
        [&] { p.setQ(node, 0.1); },
        [&] { p.getQ(node); },
        [&] { p.setMode(node, zuvo::msgs::RUN_MODE_PROFILE_POSITION); },
        [&] { p.seedNmtRequest(node, zuvo::msgs::NMT_RESET_COMMUNICATION, 10); },
        [&] { writeControlword(p, node, 6, 10); },
        [&] { p.configPdo(node); },
        [&] { p.brake(node); },
    };
    for (const auto& call : calls) {
      EXPECT_THAT(errorOf(call), HasSubstr("Invalid CANopen node id " + std::to_string(bad)));
    }
    // A command that is no expedited write is refused first, with a text
    // that names the node as it was given.
    EXPECT_EQ(errorOf([&] {
                p.seedSdoRequest(node, zuvo::msgs::CS_READ_REQUEST, zuvo::msgs::CONTROL_WORD_6040,
                                 zuvo::msgs::SUB_INDEX_0, 0, 10);
              }),
              "CANopen node " + std::to_string(bad) +
                  ": SDO command 0x40 for object 0x6040:00 is not an expedited write");
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<const char*, std::function<void()>>> set_points = {
      {"setQ NaN", [&] { p.setQ(kNode, nan); }},
      {"setQ inf", [&] { p.setQ(kNode, -inf); }},
      {"setQ beyond the drive's range", [&] { p.setQ(kNode, 1e6); }},
      {"setQd NaN", [&] { p.setQd(kNode, nan); }},
      {"set NaN velocity", [&] { p.set(kNode, 0.1, nan); }},
      {"set NaN position", [&] { p.set(kNode, nan, 0.1); }},
      {"setLimitQ NaN", [&] { p.setLimitQ(kNode, nan, -1.0); }},
      {"setLimitQ crossed", [&] { p.setLimitQ(kNode, -1.0, 1.0); }},
      {"setLimitQd inf", [&] { p.setLimitQd(kNode, inf); }},
      {"setLimitQdd NaN", [&] { p.setLimitQdd(kNode, 1.0, nan); }},
      {"setQdd inf", [&] { p.setQdd(kNode, inf); }},
  };
  for (const auto& c : set_points) {
    SCOPED_TRACE(c.first);
    EXPECT_THAT(errorOf(c.second), HasSubstr("CANopen node 9: refused"));
  }
  rig.tap.settle();
  const auto host = rig.tap.frames([](const CanFrame& f) {
    const uint32_t base = f.id & 0x780;
    return f.id == co::kNmtId || base == co::kRpdo1Base || base == co::kRpdo2Base ||
           base == co::kRpdo3Base || base == co::kSdoRxBase;
  });
  EXPECT_TRUE(host.empty()) << host.size() << " frames, first " << host.front().CanFrameString();
}

TEST(ProtocolFeedback, NothingBeforeFirstFeedbackAndReachedIsNeverStale) {
  ProtocolRig rig;
  zuvo::sim::SimDriveOptions options;
  options.initial_position_rad = 0.5;
  zuvo::sim::SimDriveGroup drives(rig.bus, {kNode}, options);
  auto& p = *rig.protocol;
  // initNode() alone brings no feedback. The getters must throw rather than invent a 0.0, whereas
  // getMode() and reachedTargetQ() have neutral answers to give.
  p.initNode(kNode);
  EXPECT_THAT(errorOf([&] { p.getQ(kNode); }), HasSubstr("no position feedback"));
  EXPECT_THAT(errorOf([&] { p.getQd(kNode); }), HasSubstr("no velocity feedback"));
  EXPECT_THAT(errorOf([&] { p.brake(kNode); }), HasSubstr("first feedback"));
  EXPECT_EQ(p.getMode(kNode), zuvo::msgs::RUN_MODE_UNSPECIFIED);
  EXPECT_FALSE(p.reachedTargetQ(kNode));

  rig.startUp(kNode);
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.nodeStatus(kNode).has_feedback; }));
  EXPECT_NEAR(p.getQ(kNode), 0.5, 1e-4);
  EXPECT_FALSE(p.reachedTargetQ(kNode));  // no set-point yet

  // The high acceleration and speed keep the short moves, 0.05 and 0.1 rad, well within the
  // waiting time.
  p.setQdd(kNode, 20.0);
  p.setMode(kNode, zuvo::msgs::RUN_MODE_PROFILE_POSITION);
  p.setQd(kNode, 3.0);
  p.setQ(kNode, 0.55);
  EXPECT_FALSE(p.reachedTargetQ(kNode));
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.reachedTargetQ(kNode); }));
  p.setQ(kNode, 0.45);
  // The previous target had been reached; that answer must not carry over to the new set-point.
  EXPECT_FALSE(p.reachedTargetQ(kNode));
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.reachedTargetQ(kNode); }));
  EXPECT_NEAR(p.getQ(kNode), 0.45, Ti5MotorCanopenProtocol::kTargetWindowRad);

  p.setMode(kNode, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  EXPECT_FALSE(p.reachedTargetQ(kNode));  // a mode change forgets the set-point
  // A set-point where the joint already is: still not "reached" until
  // feedback newer than it says so. Feedback that lands between the set-point
  // and the question may rightly say "reached", so the question counts only
  // when no feedback came in between.
  bool asked_before_feedback = false;
  for (int attempt = 0; attempt < 50 && !asked_before_feedback; ++attempt) {
    const uint64_t before = p.nodeStatus(kNode).feedback_count;
    p.setQ(kNode, 0.451);
    const bool reached = p.reachedTargetQ(kNode);
    // The count is read before the set-point and again after the question. Equal counts mean no
    // feedback arrived in between, so only then is the answer required to be false.
    if (p.nodeStatus(kNode).feedback_count == before) {
      asked_before_feedback = true;
      EXPECT_FALSE(reached);
    }
  }
  // Without this the test would pass even if feedback had slipped in on all 50 attempts and
  // nothing had been checked.
  EXPECT_TRUE(asked_before_feedback);
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.reachedTargetQ(kNode); }));

  p.setMode(kNode, zuvo::msgs::RUN_MODE_PROFILE_VELOCITY);
  EXPECT_THAT(errorOf([&] { p.setQ(kNode, 0.1); }),
              HasSubstr("position set-point refused in profile velocity"));
  EXPECT_THAT(errorOf([&] { p.setMode(kNode, zuvo::msgs::RUN_MODE_TORQUE); }),
              HasSubstr("unsupported run mode 4"));
  EXPECT_THAT(errorOf([&] {
                // seedSdoRequest() accepts expedited writes only; reads go through sdoRead().
                p.seedSdoRequest(kNode, zuvo::msgs::CS_READ_REQUEST, zuvo::msgs::CONTROL_WORD_6040,
                                 zuvo::msgs::SUB_INDEX_0, 0, 10);
              }),
              HasSubstr("not an expedited write"));
}

using ProtocolFault = StreamingDrive;

TEST_F(ProtocolFault, DriveInFaultRefusesSetPointsUntilReset) {
  drives.drive(kNode).injectFault(0x2310);
  // The host learns of the fault from the status word in the feedback, so the refusals below can
  // be expected only once that has arrived.
  ASSERT_TRUE(ProtocolRig::eventually(
      [&] { return co::powerStateOf(p.nodeStatus(kNode).status_word) == co::PowerState::Fault; }));
  EXPECT_EQ(p.nodeStatus(kNode).error_code, 0x2310);
  EXPECT_EQ(errorOf([&] { p.setQ(kNode, 0.1); }),
            "CANopen node 9: position set-point refused, the drive is in fault (error code "
            "0x2310)");
  EXPECT_THAT(errorOf([&] { p.brake(kNode); }), HasSubstr("the drive is in fault"));
  EXPECT_THAT(errorOf([&] { p.set(kNode, 0.1, 0.0); }), HasSubstr("the drive is in fault"));
  // The raw write is not stopped by the host as setQ() is; here the drive itself answers with an
  // abort.
  EXPECT_THAT(errorOf([&] { writeControlword(p, kNode, 15, 10); }),
              HasSubstr("aborted with 0x08000022"));
  p.torqueOff(kNode);                    // nothing to do: no torque in fault
  // Bit 7 of the controlword resets the fault and leaves the drive without torque, so brake() has
  // to enable it again before set-points are accepted.
  writeControlword(p, kNode, 0x80, 10);  // fault reset
  p.brake(kNode);
  EXPECT_EQ(drives.drive(kNode).status().power_state, zuvo::sim::PowerState::OperationEnabled);
  EXPECT_EQ(errorOf([&] { p.setQ(kNode, 0.01); }), "");

  // Without torque a set-point would be dropped by the drive: refused, once
  // feedback shows the drive switched off.
  p.torqueOff(kNode);
  // Feedback decoded after torqueOff returned is newer than its controlword.
  const uint64_t off_at = p.nodeStatus(kNode).feedback_count;
  // The state alone would not do: a stored "switch on disabled" could date from the moment between
  // the fault reset and brake(). Requiring a higher count rules that out.
  ASSERT_TRUE(ProtocolRig::eventually([&] {
    const auto status = p.nodeStatus(kNode);
    return status.feedback_count > off_at &&
           co::powerStateOf(status.status_word) == co::PowerState::SwitchOnDisabled;
  }));
  EXPECT_EQ(errorOf([&] { p.setQ(kNode, 0.02); }),
            "CANopen node 9: position set-point refused, the drive is in switch on disabled (no "
            "torque; brake() enables it)");
  // Accepted without torque because it puts no set-point on the bus by itself; the value goes out
  // with a later setQ().
  p.setQd(kNode, 0.3);  // only stored in cyclic synchronous position
  p.brake(kNode);
  EXPECT_EQ(errorOf([&] { p.setQ(kNode, 0.02); }), "");
}

}  // namespace
}  // namespace test
}  // namespace zuvo
