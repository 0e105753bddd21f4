// The robot device's joint groups and claims, its streaming step, and its
// joint reads, torque, emergency stop and zero calibration, on fake motors.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devices/robot/humanoid_robot/src/device_support.h"
#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/joining_thread.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

// A marker counts only at the very start of the name and only in its exact case: XL_ELBOW holds L_
// from its second letter on and l_elbow_r has it in lower case, so both give None, as does L,
// which is shorter than the marker.
TEST(JointGroups, AGroupIsTheMarkerANameBeginsWith) {
  const std::vector<std::pair<std::string, JointGroup>> cases = {
      {"L_SHOULDER_P", JointGroup::LeftArm},
      {"L_SHOULDER_R", JointGroup::LeftArm},
      {"L_SHOULDER_Y", JointGroup::LeftArm},
      {"L_GRIPPER", JointGroup::LeftArm},
      {"R_SHOULDER_P", JointGroup::RightArm},
      {"HEAD_Y", JointGroup::Head},
      {"WAIST_P", JointGroup::Waist},
      {"XL_ELBOW", JointGroup::None},
      {"NECK_Y", JointGroup::None},
      {"l_elbow_r", JointGroup::None},
      {"", JointGroup::None},
      {"L", JointGroup::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jointGroupOf(c.first), c.second) << c.first;
  }
  // The markers are the same prefixes that appear in the "motor group R_ is busy" messages, so a
  // change here changes error texts that callers see.
  EXPECT_STREQ(jointGroupMarker(JointGroup::LeftArm), "L_");
  EXPECT_STREQ(jointGroupMarker(JointGroup::RightArm), "R_");
  EXPECT_STREQ(jointGroupMarker(JointGroup::Head), "HEAD_");
  EXPECT_STREQ(jointGroupMarker(JointGroup::Waist), "WAIST_");
  EXPECT_STREQ(jointGroupMarker(JointGroup::None), "");
}

// Stands in for the flags and mutexes a robot owns. The locks handed out point into this object,
// so it must outlive every claim made from it; the tests get this by declaring it before their
// claims.
struct GroupLocks {
  std::array<std::atomic<bool>, kJointGroupCount> busy{};
  std::array<std::mutex, kJointGroupCount> mutexes;
  std::array<GroupLock, kJointGroupCount> locks() {
    std::array<GroupLock, kJointGroupCount> out;
    // The position in the array is the group's number, and the wanted flags of a claim use the
    // same numbering: 0 is the left arm and 1 the right arm.
    for (int g = 0; g < kJointGroupCount; ++g) out[g] = {&busy[g], &mutexes[g]};
    return out;
  }
  // Reads the flags one after the other, so the answer is exact only while no other thread is
  // claiming or releasing. The threaded tests therefore join their threads before they ask.
  bool anyBusy() const {
    for (const auto& b : busy) {
      if (b) return true;
    }
    return false;
  }
};

TEST(GroupClaims, ABusyGroupRefusesTheWholeClaimAndGivesBackWhatWasTaken) {
  GroupLocks groups;
  {
    // This claim stays held by the test's own thread. A second claim of the right arm must thus
    // return a refusal; if it waited instead, nobody could ever free the group.
    GroupClaim right = GroupClaim::take(groups.locks(), {false, true, false, false});
    ASSERT_TRUE(right.held());
    // Left is free and taken first, then right refuses: left is given back.
    GroupClaim both = GroupClaim::take(groups.locks(), {true, true, true, false});
    EXPECT_FALSE(both.held());
    // Names the group that refused, which is what the robot's "is busy" texts need.
    EXPECT_EQ(both.refused(), JointGroup::RightArm);
    // Flag 0 was set and taken back, flag 2 comes after the refusing group, and flag 1 still
    // belongs to the first claim, which a failed claim must not clear.
    EXPECT_FALSE(groups.busy[0]);
    EXPECT_FALSE(groups.busy[2]);
    EXPECT_TRUE(groups.busy[1]);
    // A claim moves; the moved-from one gives nothing back.
    GroupClaim moved = std::move(right);
    // Ownership went to the other object, so this release must do nothing. If it cleared flag 1,
    // another command could take the right arm while the new owner still relies on it.
    right.release();
    EXPECT_TRUE(groups.busy[1]);
  }
  // Both the moved-to claim and the emptied one were destroyed at the brace above, and only the
  // former had a group to give back.
  EXPECT_FALSE(groups.anyBusy());
  // Nothing wanted: held, and nothing taken.
  EXPECT_TRUE(GroupClaim::take(groups.locks(), {}).held());
}

TEST(GroupClaims, OnlyOneOfManyThreadsClaimsAGroup) {
  GroupLocks groups;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> held{0};
    // Holds the threads back until all eight exist, so that their attempts fall close together
    // instead of one after another as each thread starts.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        GroupClaim claim = GroupClaim::take(groups.locks(), {true, false, false, false});
        // A refused claim converts to false and its thread simply ends; there is no retry.
        if (claim) {
          ++held;
          // Keeps the group taken long enough for the other threads to meet a busy flag rather
          // than a free one.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // A thread scheduled more than 2 ms late finds the group free again and may rightly claim it,
    // so the count can exceed 1. Zero would mean that the contenders had refused each other and
    // nobody got the group.
    EXPECT_GE(held.load(), 1);
    // Each claim is local to its thread's function, so after the joins all have been destroyed and
    // no flag may remain set.
    EXPECT_FALSE(groups.anyBusy());
  }
}

// One thread takes right and then left while the other wants left and then right, the classic
// pattern for a deadlock. It cannot arise as long as a busy group refuses at once. Whether a claim
// succeeds is not checked, since that depends on timing; a fault would show as a join that never
// returns.
TEST(GroupClaims, ClaimsHeldAcrossThreadsInEitherOrderNeverBlock) {
  GroupLocks groups;
  for (int round = 0; round < 20; ++round) {
    zuvo::test::JoiningThread first([&] {
      GroupClaim right = GroupClaim::take(groups.locks(), {false, true, false, false});
      GroupClaim left = GroupClaim::take(groups.locks(), {true, false, false, false});
    });
    zuvo::test::JoiningThread second([&] {
      GroupClaim both = GroupClaim::take(groups.locks(), {true, true, false, false});
    });
    first.join();
    second.join();
    EXPECT_FALSE(groups.anyBusy());
  }
}

// ---- The streaming step ----

struct StreamFixture : public ::testing::Test {
  FakeMotors motors{{"L_SHOULDER_P", "L_ELBOW_R", "L_WRIST_R"}};
  // Plays the robot's stop counter. A stream made while it is 7 goes on writing until the counter
  // changes, so a test raises a stop with a plain increment to 8.
  std::atomic<uint64_t> epoch{7};
  // The order here gives the motor numbers used by writeOne and lastTarget: 0 shoulder, 1 elbow, 2
  // wrist.
  std::vector<std::shared_ptr<AbstractMotor>> list() {
    return {motors.registry->getMotor("L_SHOULDER_P"), motors.registry->getMotor("L_ELBOW_R"),
            motors.registry->getMotor("L_WRIST_R")};
  }
};

TEST_F(StreamFixture, PrepareSwitchesOnlyTheMotorsInAnotherMode) {
  // All motors start in profile position, then the elbow alone is put into cyclic synchronous
  // position, so that it is the one prepare() has to leave as it is.
  motors.protocol->setDefaultMode(zuvo::msgs::RUN_MODE_PROFILE_POSITION);
  motors.protocol->setMode(motors.node("L_ELBOW_R"), zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  // Drops whatever the setup recorded, so the counts below are the stream's own operations.
  motors.protocol->clearCalls();
  LogCapture log;
  CspStream stream("test", list(), epoch, epoch);
  stream.prepare(true);
  EXPECT_EQ(motors.count("L_SHOULDER_P", "setMode"), 1u);
  EXPECT_EQ(motors.count("L_ELBOW_R", "setMode"), 0u);
  EXPECT_EQ(motors.count("L_WRIST_R", "setMode"), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Motor L_SHOULDER_P switched to CSP mode"), 1u);
  // Two lines, for shoulder and wrist: the elbow needed no switch and so gets no line either.
  EXPECT_EQ(log.count(google::GLOG_INFO, "switched to CSP mode"), 2u);
  // Once in CSP, a second stream switches nothing.
  CspStream again("test", list(), epoch, epoch);
  again.prepare();
  // The calls were not cleared in between, so a count of 1 is the first stream's switch and the
  // second stream added none.
  EXPECT_EQ(motors.protocol->count(motors.node("L_SHOULDER_P"), "setMode"), 1u);
}

TEST_F(StreamFixture, WriteSendsEachMotorItsEntryWithItsSignedVelocity) {
  // The index list says which vector entry each motor takes. Motor 0, the shoulder, takes entry 2
  // (0.3 at 2.0), motor 1, the elbow, entry 0 (0.1 at -1.0), and motor 2, the wrist, entry 1 (0.2
  // at 0.5).
  CspStream stream("test", list(), {2, 0, 1}, epoch, epoch);
  Eigen::VectorXd q(3), qd(3);
  q << 0.1, 0.2, 0.3;
  qd << -1.0, 0.5, 2.0;
  ASSERT_TRUE(stream.write(q, qd));
  // Sends the same angles through the same index list but with velocity 0, which gives the
  // shoulder its second call.
  ASSERT_TRUE(stream.writeHeld(q));
  const auto shoulder = motors.protocol->calls(motors.node("L_SHOULDER_P"), "set");
  ASSERT_EQ(shoulder.size(), 2u);
  EXPECT_DOUBLE_EQ(shoulder[0].a, 0.3);
  EXPECT_DOUBLE_EQ(shoulder[0].b, 2.0);
  EXPECT_DOUBLE_EQ(shoulder[1].b, 0.0);
  const auto elbow = motors.protocol->calls(motors.node("L_ELBOW_R"), "set");
  EXPECT_DOUBLE_EQ(elbow[0].a, 0.1);
  EXPECT_DOUBLE_EQ(elbow[0].b, -1.0);
  // The argument is the motor's number and not the vector entry: motor 2 last received entry 1,
  // which is 0.2.
  EXPECT_DOUBLE_EQ(stream.lastTarget(2), 0.2);
}

TEST_F(StreamFixture, AStopEndsTheStreamAndBrakesEveryMotorOnceMore) {
  CspStream stream("test", list(), epoch, epoch);
  Eigen::VectorXd q = Eigen::VectorXd::Constant(3, 0.4);
  ASSERT_TRUE(stream.write(q, q));
  // From here on the counter differs from the value the stream began with, which is all that
  // stopped() needs to turn true.
  ++epoch;
  EXPECT_TRUE(stream.stopped());
  EXPECT_FALSE(stream.write(q, q));
  // Still the one call of the first write: a stopped stream returns false before it sends
  // anything.
  EXPECT_EQ(motors.count("L_SHOULDER_P", "set"), 1u);
  // The failing motor sits in the middle of the list, so the wrist's brake below shows that the
  // round goes on after a failure. brake() itself does not throw; it reports the failure as an
  // error line.
  motors.protocol->failOn(motors.node("L_ELBOW_R"), "brake", "drive in fault");
  LogCapture log;
  stream.brake();
  for (const auto& joint : {"L_SHOULDER_P", "L_ELBOW_R", "L_WRIST_R"}) {
    EXPECT_EQ(motors.count(joint, "brake"), 1u) << joint;
  }
  EXPECT_EQ(log.count(google::GLOG_ERROR, "test: brake failed for L_ELBOW_R: drive in fault"), 1u);
}

TEST_F(StreamFixture, HoldResendsTheLastTargetsWithZeroVelocityButNotToTheFailedMotor) {
  CspStream stream("test", list(), epoch, epoch);
  Eigen::VectorXd q(3), qd(3);
  q << 0.1, 0.2, 0.3;
  qd << 1.0, 1.0, 1.0;
  ASSERT_TRUE(stream.write(q, qd));
  motors.protocol->failOn(motors.node("L_ELBOW_R"), "set", "lost");
  // The targets are now 0.2, 0.4 and 0.6. The shoulder takes 0.2, the elbow throws and the wrist
  // is not reached, so the motors are left with set-points from two different writes.
  EXPECT_THROW(stream.write(2 * q, qd), std::runtime_error);
  // The elbow would accept a set-point again from here, so its silence in hold() comes from the
  // stream remembering the failure and not from a second one.
  motors.protocol->clearFailures();
  motors.protocol->clearCalls();
  stream.hold();
  const auto shoulder = motors.protocol->calls(motors.node("L_SHOULDER_P"), "set");
  ASSERT_EQ(shoulder.size(), 1u);
  // The stream keeps a target per motor and updates it as that motor accepts it, hence 0.2 from
  // the second write here and 0.3 from the first one for the wrist.
  EXPECT_DOUBLE_EQ(shoulder[0].a, 0.2);
  EXPECT_DOUBLE_EQ(shoulder[0].b, 0.0);
  EXPECT_EQ(motors.count("L_ELBOW_R", "set"), 0u);
  // The wrist was never reached by the failed write: it holds its first target.
  const auto wrist = motors.protocol->calls(motors.node("L_WRIST_R"), "set");
  ASSERT_EQ(wrist.size(), 1u);
  EXPECT_DOUBLE_EQ(wrist[0].a, 0.3);
}

TEST_F(StreamFixture, WriteOneSendsToOneMotorAndStopsWithTheOthers) {
  CspStream stream("test", list(), epoch, epoch);
  // The arguments are the motor's number, its angle and its velocity; the other motors get
  // nothing, not even a repeat of an old target.
  ASSERT_TRUE(stream.writeOne(1, 0.25, -0.5));
  EXPECT_EQ(motors.count("L_SHOULDER_P", "set"), 0u);
  const auto elbow = motors.protocol->calls(motors.node("L_ELBOW_R"), "set");
  ASSERT_EQ(elbow.size(), 1u);
  EXPECT_DOUBLE_EQ(elbow[0].a, 0.25);
  EXPECT_DOUBLE_EQ(elbow[0].b, -0.5);
  // A motor that failed once and then took a set-point is held again.
  motors.protocol->failOn(motors.node("L_WRIST_R"), "set", "lost");
  EXPECT_THROW(stream.writeOne(2, 0.3, 1.0), std::runtime_error);
  motors.protocol->clearFailures();
  // The accepted set-point replaces the failure mark, so hold() includes the wrist again, with
  // 0.35 and not the refused 0.3.
  ASSERT_TRUE(stream.writeOne(2, 0.35, 1.0));
  motors.protocol->clearCalls();
  stream.hold();
  // The shoulder never got a target from this stream, so there is no angle to resend; inventing
  // one could move the motor.
  EXPECT_EQ(motors.count("L_SHOULDER_P", "set"), 0u);
  EXPECT_EQ(motors.count("L_ELBOW_R", "set"), 1u);
  const auto wrist = motors.protocol->calls(motors.node("L_WRIST_R"), "set");
  ASSERT_EQ(wrist.size(), 1u);
  EXPECT_DOUBLE_EQ(wrist[0].a, 0.35);
  EXPECT_DOUBLE_EQ(wrist[0].b, 0.0);
  ++epoch;
  EXPECT_FALSE(stream.writeOne(1, 0.5, 0.0));
  // The one call is the resend by hold(), so the write after the stop sent nothing.
  EXPECT_EQ(motors.count("L_ELBOW_R", "set"), 1u);
}

TEST(WaypointPeriod, IsTheTruncatedPeriodAndAtLeastOneMillisecond) {
  using std::chrono::nanoseconds;
  // Anything below 1 ms is raised to it, negative values and NaN included. Above that, fractions
  // of a nanosecond are cut: 0.0123456789 s is 12345678.9 ns and gives 12345678. Huge values are
  // capped at 9.2e18 ns, just under the largest 64-bit count, because converting a larger double
  // to an integer is undefined.
  const std::vector<std::pair<double, nanoseconds>> cases = {
      {0.0005, std::chrono::milliseconds(1)},
      {0.0, std::chrono::milliseconds(1)},
      {-1.0, std::chrono::milliseconds(1)},
      {-1e300, std::chrono::milliseconds(1)},
      {std::numeric_limits<double>::quiet_NaN(), std::chrono::milliseconds(1)},
      {0.001, std::chrono::milliseconds(1)},
      {0.005, std::chrono::milliseconds(5)},
      {0.0015, std::chrono::microseconds(1500)},
      {0.0123456789, nanoseconds(12345678)},
      {600.0, std::chrono::seconds(600)},
      {1e300, nanoseconds(static_cast<nanoseconds::rep>(9.2e18))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waypointPeriod(c.first).count(), c.second.count()) << c.first;
  }
}

TEST(RunOnEachMotor, VisitsEveryMotorAndReturnsEachFailureInOrder) {
  FakeMotors motors{{"L_SHOULDER_P", "L_ELBOW_R", "L_WRIST_R", "R_ELBOW_R"}};
  // One failure lies in the middle and one at the end, so the test sees both that the round
  // continues and that later failures are kept as well.
  motors.protocol->failOn(motors.node("L_ELBOW_R"), "brake", "first");
  motors.protocol->failOn(motors.node("R_ELBOW_R"), "brake", "second");
  std::vector<std::shared_ptr<AbstractMotor>> list;
  for (const auto& joint : {"L_SHOULDER_P", "L_ELBOW_R", "L_WRIST_R", "R_ELBOW_R"}) {
    list.push_back(motors.registry->getMotor(joint));
  }
  const auto errors = runOnEachMotor(list, [](AbstractMotor& m) { m.brake(); });
  // The result has one entry per motor, empty where the call succeeded, so an index in it is also
  // the index of the motor in the list.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_FALSE(errors[0]);
  EXPECT_EQ(exceptionText(errors[1]), "first");
  EXPECT_FALSE(errors[2]);
  EXPECT_EQ(exceptionText(errors[3]), "second");
  for (const auto& m : list) EXPECT_EQ(motors.protocol->count(m->nodeId(), "brake"), 1u);
}

// ---- Reads, torque, emergency stop, calibration ----

template <typename T>
class RobotCommands : public ::testing::Test {};
TYPED_TEST_SUITE(RobotCommands, RobotSizes);

TYPED_TEST(RobotCommands, JointReadsGiveEveryMotorAndFillOnlyNamedEntries) {
  constexpr int DOF = TypeParam::value;
  // The joint list is given outright and does not depend on DOF. XL_EXTRA belongs to no group and
  // is not among the fixture's usual names, yet its motor must be read too.
  FakeRobot<DOF> fake({"L_SHOULDER_P", "L_ELBOW_R", "XL_EXTRA"});
  fake.motors.protocol->setPosition(fake.motors.node("L_SHOULDER_P"), 0.5);
  fake.motors.protocol->setPosition(fake.motors.node("L_ELBOW_R"), -1.25);
  const auto all = fake.robot->getJointQ();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_DOUBLE_EQ(all.at("L_SHOULDER_P"), 0.5);
  EXPECT_DOUBLE_EQ(all.at("L_ELBOW_R"), -1.25);
  EXPECT_DOUBLE_EQ(all.at("XL_EXTRA"), 0.0);

  // In this form the keys are the request. Both values start at 9.0 so that an entry left alone
  // would show: the known joint gets its angle, the unknown one 0.0, and no key is added or
  // removed.
  std::unordered_map<std::string, double> some{{"L_ELBOW_R", 9.0}, {"NO_SUCH_JOINT", 9.0}};
  fake.robot->getJointQ(some);
  EXPECT_EQ(some.size(), 2u);
  EXPECT_DOUBLE_EQ(some.at("L_ELBOW_R"), -1.25);
  EXPECT_DOUBLE_EQ(some.at("NO_SUCH_JOINT"), 0.0);
  std::unordered_map<std::string, double> none;
  fake.robot->getJointQ(none);
  EXPECT_TRUE(none.empty());

  FakeRobot<DOF> empty(std::vector<std::string>{});
  EXPECT_TRUE(empty.robot->getJointQ().empty());
  // Two leftover records go in, so the empty result shows that the vector is cut down even when
  // there is no motor to report.
  std::vector<JointState> states(2);
  empty.robot->getJointsState(states);
  EXPECT_TRUE(states.empty());
}

TYPED_TEST(RobotCommands, AMotorWithoutProtocolFailsTheReadsWithItsOwnText) {
  constexpr int DOF = TypeParam::value;
  FakeRobot<DOF> fake(std::vector<std::string>{});
  // The false creates the motor without a protocol behind it, so any read of it throws the text
  // compared below.
  fake.motors.add("L_ELBOW_R", false);
  std::unordered_map<std::string, double> q{{"L_ELBOW_R", 0.0}};
  try {
    fake.robot->getJointQ(q);
    ADD_FAILURE() << "read succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), AbstractMotor::kNoProtocol);
  }
}

TYPED_TEST(RobotCommands, JointsStateReplacesTheRecordsAndPassesAFailureOn) {
  constexpr int DOF = TypeParam::value;
  FakeRobot<DOF> fake({"L_SHOULDER_P", "L_ELBOW_R"});
  fake.motors.protocol->setPosition(fake.motors.node("L_ELBOW_R"), -1.0);
  fake.motors.protocol->setVelocity(fake.motors.node("L_ELBOW_R"), 0.25);
  // Five old records against two motors: the call has to shrink the vector, not just overwrite its
  // front.
  std::vector<JointState> states(5);
  states[0].name = "old";
  fake.robot->getJointsState(states);
  ASSERT_EQ(states.size(), 2u);
  for (const auto& s : states) {
    // The order of the records is not assumed, so the elbow is looked up by name.
    if (s.name != "L_ELBOW_R") continue;
    EXPECT_DOUBLE_EQ(s.position, -1.0);
    EXPECT_DOUBLE_EQ(s.velocity, 0.25);
    EXPECT_DOUBLE_EQ(s.current, 0.0);
    EXPECT_FALSE(s.is_ready);
  }

  fake.motors.protocol->failOn(fake.motors.node("L_ELBOW_R"), "getQd", "no feedback");
  // The inner handler checks the text and rethrows, so the outer macro still sees the exception
  // and fails the test if none came.
  EXPECT_THROW(
      {
        try {
          fake.robot->getJointsState(states);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no feedback");
          throw;
        }
      },
      std::runtime_error);
  // The execution lock was given back.
  fake.motors.protocol->clearFailures();
  // A lock kept by the failed read would block this call, so returning at all is part of the
  // check.
  fake.robot->getJointsState(states);
  EXPECT_EQ(states.size(), 2u);
  RobotState state;
  fake.robot->getState(state);
}

TYPED_TEST(RobotCommands, TorqueOnIsAnEmergencyStop) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  FakeRobot<DOF> fake;
  // Each buffer gets one waiting point, so that the empty checks after the stop have something to
  // prove. A point left behind would be motion asked for before the stop.
  Peer::cspBuffer(*fake.robot).push(JointPoint("L_ELBOW_R", 0.1));
  Peer::csvBuffer(*fake.robot).push({"L_ELBOW_R", 0.1});
  Peer::cscBuffer(*fake.robot).push({"L_ELBOW_R", 0.1});
  const uint64_t epoch = Peer::stopEpoch(*fake.robot);
  fake.robot->torqueOn();
  // Raised by exactly one. Streams compare the counter with the value they started from, so any
  // change ends them.
  EXPECT_EQ(Peer::stopEpoch(*fake.robot), epoch + 1);
  EXPECT_TRUE(Peer::cspBuffer(*fake.robot).empty());
  EXPECT_TRUE(Peer::csvBuffer(*fake.robot).empty());
  EXPECT_TRUE(Peer::cscBuffer(*fake.robot).empty());
  EXPECT_EQ(Peer::cspBuffer(*fake.robot).getHead(), 0u);
  for (const auto& joint : zuvo::test::FixtureJointNames<DOF>()) {
    EXPECT_EQ(fake.motors.count(joint, "brake"), 1u) << joint;
  }
  // Together with the loop above, this means one brake per motor and no other command.
  EXPECT_EQ(fake.motors.protocol->commandCount(), static_cast<size_t>(DOF));
}

TEST(RobotTorque, TorqueOffKeepsOnlyTheTwoWaistJoints) {
  // The names near WAIST_Y and WAIST_P differ by a suffix, by case or by a prefix. All of them
  // lose torque, so the exception rests on the exact name and not on the waist group or its
  // marker.
  FakeRobot<14> fake(
      {"WAIST_Y", "WAIST_P", "WAIST_Y2", "waist_y", "L_WAIST_Y", "L_ELBOW_R", "R_SHOULDER_P"});
  fake.robot->torqueOff();
  for (const auto& joint : {"WAIST_Y", "WAIST_P"}) {
    EXPECT_EQ(fake.motors.count(joint, "torqueOff"), 0u) << joint;
  }
  for (const auto& joint : {"WAIST_Y2", "waist_y", "L_WAIST_Y", "L_ELBOW_R", "R_SHOULDER_P"}) {
    EXPECT_EQ(fake.motors.count(joint, "torqueOff"), 1u) << joint;
  }

  FakeRobot<14> waist_only({"WAIST_Y", "WAIST_P"});
  // With every motor exempt, or with none at all as below, the call must return normally without a
  // command.
  waist_only.robot->torqueOff();
  FakeRobot<14> empty(std::vector<std::string>{});
  empty.robot->torqueOff();
  empty.robot->eStop();
  EXPECT_EQ(waist_only.motors.protocol->commandCount(), 0u);
}

TEST(RobotTorque, OneFailingMotorDoesNotSpareTheOthers) {
  const auto joints = zuvo::test::FixtureJointNames<14>();
  // The string serves both as the fake's operation to fail and as the choice of the robot call, so
  // the two commands go through the same checks.
  for (const std::string op : {"brake", "torqueOff"}) {
    SCOPED_TRACE(op);
    FakeRobot<14> fake;
    fake.motors.protocol->failOn(fake.motors.node("L_ELBOW_R"), op, "drive in fault");
    LogCapture log;
    try {
      if (op == "brake") {
        fake.robot->eStop();
      } else {
        fake.robot->torqueOff();
      }
      ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& e) {
      // The motor's own exception comes out, but only after the whole round, as the counts below
      // confirm.
      EXPECT_STREQ(e.what(), "drive in fault");
    }
    for (const auto& joint : joints) EXPECT_EQ(fake.motors.count(joint, op), 1u) << joint;
    const std::string line = op == "brake" ? "eStop: brake failed for L_ELBOW_R: drive in fault"
                                           : "torqueOff: failed for L_ELBOW_R: drive in fault";
    EXPECT_EQ(log.count(google::GLOG_ERROR, line), 1u);
    // With no filter this counts every error line, so the healthy motors must not have logged one.
    EXPECT_EQ(log.count(google::GLOG_ERROR), 1u);
  }
}

TEST(RobotTorque, EStopRethrowsTheFirstFailureOfTheRegistryUnchanged) {
  struct DriveError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  FakeRobot<14> fake;
  // The failures come from the motors; which comes first is the registry's order.
  fake.motors.protocol->failOn(fake.motors.node("L_ELBOW_R"), "brake", "elbow");
  fake.motors.protocol->failOn(fake.motors.node("R_WRIST_P"), "brake", "wrist");
  std::string first;
  // Walks the same map that the robot brakes from, because its order is not the order in which the
  // joints were listed. The first of the two failing joints met here gives the text to expect.
  for (const auto& entry : fake.motors.registry->motorsMap()) {
    const auto& name = entry.second->jointName();
    if (first.empty() && (name == "L_ELBOW_R" || name == "R_WRIST_P")) {
      first = name == "L_ELBOW_R" ? "elbow" : "wrist";
    }
  }
  try {
    fake.robot->eStop();
    ADD_FAILURE() << "no failure reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), first);
  }
}

TEST(RobotTorque, SingleJointOperationsNeedAMotor) {
  FakeRobot<14> fake;
  const std::vector<std::function<void()>> calls = {
      [&] { fake.robot->torqueOn("NO_SUCH_JOINT"); },
      [&] { fake.robot->torqueOff("NO_SUCH_JOINT"); },
      [&] { fake.robot->calibrateZeroQ("NO_SUCH_JOINT"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Motor not found for joint: NO_SUCH_JOINT");
    }
  }
  // Counts reads as well as commands: the name is looked up before any motor is touched.
  EXPECT_EQ(fake.motors.protocol->calls().size(), 0u);

  fake.robot->torqueOn("L_ELBOW_R");
  fake.robot->torqueOff("R_ELBOW_R");
  EXPECT_EQ(fake.motors.count("L_ELBOW_R", "brake"), 1u);
  EXPECT_EQ(fake.motors.count("R_ELBOW_R", "torqueOff"), 1u);
  EXPECT_EQ(fake.motors.protocol->commandCount(), 2u);
}

TEST(RobotTorque, CalibrationIgnoresTheResultAndWaitsForNoBusyGroup) {
  FakeRobot<14> fake;
  // The drive now answers that the calibration did not succeed; the call below still has to return
  // without throwing.
  fake.motors.protocol->setCalibrateResult(false);
  fake.robot->calibrateZeroQ("L_ELBOW_R");
  EXPECT_EQ(fake.motors.count("L_ELBOW_R", "calibrateZeroQ"), 1u);

  {
    // A claim made through a joint name takes that joint's whole group. Only the shoulder is
    // named, yet the elbow's calibration is refused because both are in L_.
    const GroupClaim moving = HumanoidRobotTestPeer<14>::claim(*fake.robot, {"L_SHOULDER_P"});
    ASSERT_TRUE(moving.held());
    try {
      fake.robot->calibrateZeroQ("L_ELBOW_R");
      ADD_FAILURE() << "calibrated while the group moves";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "calibrateZeroQ: motor group L_ is busy");
    }
    // Still the one call from before the claim, so the refusal came before the motor was
    // addressed.
    EXPECT_EQ(fake.motors.count("L_ELBOW_R", "calibrateZeroQ"), 1u);
    // Another group is free.
    fake.robot->calibrateZeroQ("R_ELBOW_R");
  }
  // The calibration gave its own claim back.
  const GroupClaim after = HumanoidRobotTestPeer<14>::claim(*fake.robot, {"L_ELBOW_R"});
  EXPECT_TRUE(after.held());
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
