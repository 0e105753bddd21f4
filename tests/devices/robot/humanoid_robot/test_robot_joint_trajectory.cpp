// The robot device's joint trajectory following on fake motors: timing and
// period, admission, feed-forward, skipped joints and mode switches, a
// failing motor, jumps, and the run against other commands, a stop, an
// interrupt and a host that edits its vector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/error_of.h"
#include "tests/support/joining_thread.h"
#include "tests/support/joint_moves.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using std::chrono::milliseconds;
using zuvo::test::errorOf;
using zuvo::test::waitFor;
using Trajectory = std::vector<std::vector<JointPoint>>;
using zuvo::test::defaultStartAngle;
using zuvo::test::jointAngles;
using zuvo::test::jointPoints;
using zuvo::test::LeftArmJointNames;

// Both of these endings return to the caller without an error, so the tests tell them apart only
// by which of the two lines was logged.
constexpr const char* kCompleted = "followJointTrajectory: trajectory completed";
constexpr const char* kInterrupted = "followJointTrajectory: interrupted by external command";

// `count` waypoints of the elbow and the wrist pitch, stepping `step` rad per
// waypoint from the start pose, with velocity `vel`.
Trajectory elbowAndWrist(size_t count, double step = 0.01, double vel = 0.2) {
  // The elbow is entry 0 and the wrist entry 1 of each waypoint, and tests index them that way.
  // Counting starts at 1, so the first waypoint is already one step from the start pose: with 0.01
  // the elbow goes to +0.01, +0.02, +0.03 while the wrist goes to -0.01, -0.02, -0.03. `vel` is
  // not derived from `step`, so a test can tell a velocity passed on from one worked out of the
  // angles.
  Trajectory traj;
  for (size_t i = 1; i <= count; ++i) {
    const double by = step * static_cast<double>(i);
    traj.push_back({{"L_ELBOW_R", defaultStartAngle("L_ELBOW_R") + by, vel},
                    {"L_WRIST_P", defaultStartAngle("L_WRIST_P") - by, -vel}});
  }
  return traj;
}

// The stamp of the last call before the first set-point: the run's timer
// starts after it.
Clock::time_point beforeFirstSetPoint(const FakeProtocol& protocol) {
  // With no call before the first "set", this stays the clock's epoch and a lower bound built on
  // it always holds. Without any "set" it ends as the stamp of the last call.
  Clock::time_point t;
  for (const auto& c : protocol.calls()) {
    if (c.op == "set") break;
    t = c.t;
  }
  return t;
}

// Adds the run and its failure text to the fake robot. Names from the base need `this->`, because
// the base depends on DOF.
template <int DOF>
struct TrajectoryRobot : FakeRobot<DOF> {
  using Robot = HumanoidRobot<DOF>;
  using Peer = HumanoidRobotTestPeer<DOF>;
  // A run compares its first waypoint with the present angles, so the motors must stand at the
  // pose from which elbowAndWrist counts its steps; otherwise it could be refused as a jump.
  TrajectoryRobot() { this->motors.placeAtStartPose(); }
  unsigned state() const { return Peer::state(*this->robot); }
  // Counts attempts, including those that the protocol was told to fail.
  size_t sets(const std::string& joint) const { return this->motors.count(joint, "set"); }
  // Runs the trajectory and gives the text it failed with ("" for none).
  std::string follow(Trajectory traj, double dt) {
    // `traj` is this method's own copy, so a test that changes the vector during a run has to call
    // the robot directly.
    return errorOf([&] { this->robot->followJointTrajectory(traj, dt); });
  }
};

// Carries no state; the type parameter supplies the number of joints through its `value`.
// GoogleTest registers the typed instances as JointTrajectory/0 and so on, apart from the plain
// TEST cases of the same name, so a filter on "JointTrajectory.*" does not select them.
template <typename T>
class JointTrajectory : public ::testing::Test {};
TYPED_TEST_SUITE(JointTrajectory, RobotSizes);

TYPED_TEST(JointTrajectory, EachWaypointGoesOutOnePeriodAfterTheLastAndTheNextTickCompletes) {
  constexpr int DOF = TypeParam::value;
  using Robot = HumanoidRobot<DOF>;
  TrajectoryRobot<DOF> fake;
  auto& protocol = *fake.motors.protocol;
  // Atomic because the hook may run on another thread than the test's. Zero means not sampled yet,
  // so the state is taken at a set-point during the run, not after it.
  std::atomic<unsigned> running_state{0};
  protocol.setHook([&](const MotorCall& c) {
    if (c.op == "set" && running_state == 0) running_state = fake.state();
  });
  const Trajectory traj = elbowAndWrist(3);
  LogCapture log;
  EXPECT_EQ(fake.follow(traj, 0.01), "");
  // Taken straight after the return, as the baseline for the check at the end that no late tick
  // still sends.
  const size_t calls_at_return = protocol.calls().size();

  EXPECT_EQ(running_state.load(), Robot::ROBOT_RUNNING);
  EXPECT_EQ(fake.state(), Robot::ROBOT_ESTOP);
  EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
  const auto start = beforeFirstSetPoint(protocol);
  for (const auto& joint : {"L_ELBOW_R", "L_WRIST_P"}) {
    SCOPED_TRACE(joint);
    // Exactly three set-points for three waypoints: a completed run adds no holding set-point,
    // unlike one that fails or is interrupted.
    const auto sets = protocol.calls(fake.motors.node(joint), "set");
    ASSERT_EQ(sets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const JointPoint& p = traj[i][std::string(joint) == "L_ELBOW_R" ? 0 : 1];
      // Compared exactly, not within a tolerance: angle and velocity must reach the protocol as
      // the same doubles.
      EXPECT_EQ(sets[i].a, p.rad);
      EXPECT_EQ(sets[i].b, p.vel);
      // Only a lower bound, since a loaded machine may tick late but must not tick early. At 10 ms
      // the waypoints are due no sooner than 10, 20 and 30 ms after the start.
      EXPECT_GE(sets[i].t, start + milliseconds(10 * (i + 1)));
    }
  }
  std::ostringstream line;
  line << "Joint L_WRIST_P -> pos=" << traj[1][1].rad << " rad, vel=-0.2 rad/s";
  EXPECT_EQ(log.count(google::GLOG_INFO, line.str()), 1u);
  // Three waypoints of two joints give six lines, one for each set-point.
  EXPECT_EQ(log.count(google::GLOG_INFO, "Joint L_"), 6u);
  // Nothing reaches a motor once the call has returned.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(protocol.calls().size(), calls_at_return);
}

TEST(JointTrajectory, APeriodUnderOneMillisecondIsOneMillisecond) {
  // Pairs the period asked for with the shortest spacing expected. Zero and negative periods are
  // raised to 1 ms like 0.0005, not refused; 0.005 shows that a longer one is kept.
  const std::vector<std::pair<double, milliseconds>> cases = {{0.0005, milliseconds(1)},
                                                              {0.0, milliseconds(1)},
                                                              {-1.0, milliseconds(1)},
                                                              {0.005, milliseconds(5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TrajectoryRobot<14> fake;
    // The step is 0.001 rad because the default 0.01 rad in 1 ms would be 10 rad/s, and the run
    // would be refused as a jump.
    ASSERT_EQ(fake.follow(elbowAndWrist(3, 0.001), c.first), "");
    const auto start = beforeFirstSetPoint(*fake.motors.protocol);
    const auto sets = fake.motors.protocol->calls(fake.motors.node("L_ELBOW_R"), "set");
    ASSERT_EQ(sets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // For the 5 ms case the bounds are 5, 10 and 15 ms.
      EXPECT_GE(sets[i].t, start + c.second * static_cast<int>(i + 1));
    }
  }
}

TEST(JointTrajectory, AnInvalidTrajectoryIsRefusedBeforeAnythingIsTouched) {
  using Robot = HumanoidRobot<14>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Trajectory one = elbowAndWrist(1);
  struct Case {
    std::string name;
    Trajectory traj;
    double dt;
  };
  // The length is the number of waypoints times the period after its rise to 1 ms, so 601
  // waypoints at 1 s make 601 s, and 600001 at -1 make 600.001 s. An empty trajectory still counts
  // as one period, here 700 s. The step of 0.0 in the 601 s case leaves the length as the only
  // thing wrong.
  const std::vector<Case> cases = {
      {"NaN period", one, nan},
      {"infinite period", one, inf},
      {"a period beyond any run", one, 1e10},
      {"a single period beyond any run", {}, 700.0},
      {"a run longer than 600 s", elbowAndWrist(601, 0.0), 1.0},
      {"a run of 600 001 ms", Trajectory(600001), -1.0},
      {"NaN angle", {{{"L_ELBOW_R", nan}}}, 0.01},
      {"infinite angle", {{{"HEAD_Y", inf}}}, 0.01},
      {"an angle beyond the range", {{{"L_ELBOW_R", 1.5}}}, 0.01},
      {"a joint named twice", {{{"L_ELBOW_R", -1.0}, {"L_ELBOW_R", -1.0}}}, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrajectoryRobot<14> fake;
    LogCapture log;
    // The text of the exception has an outer "error:" prefix around the inner message, while the
    // log line carries the same inner message after "failed:".
    EXPECT_EQ(fake.follow(c.traj, c.dt),
              "followJointTrajectory error: followJointTrajectory: invalid trajectory");
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "followJointTrajectory failed: followJointTrajectory: invalid trajectory"),
              1u);
    EXPECT_EQ(fake.state(), Robot::ROBOT_ESTOP);
    // Not even a read is allowed: admission needs nothing from the motors, unlike the jump check,
    // which needs the present angles.
    EXPECT_TRUE(fake.motors.protocol->calls().empty());
  }
  // At the bounds.
  TrajectoryRobot<14> fake;
  // Asks the admission check alone, so that trajectories of 600 s need not be played.
  const auto admitted = [&](const Trajectory& traj, double dt) {
    return HumanoidRobotTestPeer<14>::checkTrajectory(*fake.robot, traj, dt);
  };
  // 600000 waypoints at 1 ms are exactly 600 s, which is still admitted; one more is refused
  // above. A period of 0.0 gives the same length.
  EXPECT_TRUE(admitted(Trajectory(600000), 0.001));
  EXPECT_TRUE(admitted(Trajectory(600000), 0.0));
  EXPECT_TRUE(admitted({}, 600.0));
  // A huge negative period is finite, so it becomes 1 ms; only NaN and infinity are refused for
  // not being finite.
  EXPECT_TRUE(admitted(one, -1e300));
  EXPECT_TRUE(admitted({{{"L_ELBOW_R", -2.36}, {"L_WRIST_P", 1.4}}}, 0.01));
  // No limits outside the configured joints; the velocity is not checked.
  EXPECT_TRUE(admitted({{{"HEAD_Y", 5.0, nan}}}, 0.01));
  // The same joint in two waypoints.
  EXPECT_TRUE(admitted({{{"L_ELBOW_R", -1.0}}, {{"L_ELBOW_R", -1.0}}}, 0.01));
}

TEST(JointTrajectory, AnEmptyTrajectoryCompletesAtTheFirstTickAndTouchesNoMotor) {
  TrajectoryRobot<14> fake;
  LogCapture log;
  // Completion is reported on the tick after the last waypoint, which with no waypoints is the
  // first one.
  EXPECT_EQ(fake.follow({}, 0.01), "");
  EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 1u);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_ESTOP);
  EXPECT_TRUE(fake.motors.protocol->calls().empty());
}

TEST(JointTrajectory, EachPointCarriesItsOwnSignedVelocityAndANonFiniteOneIsZero) {
  TrajectoryRobot<14> fake;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `sent` is kept apart from `vel` because a NaN goes out as 0, and a NaN would never compare
  // equal. `shown` is the velocity as a stream prints it, so 0.0 reads "0".
  struct Case {
    std::string joint;
    double vel;
    double sent;
    std::string shown;
  };
  const std::vector<Case> cases = {{"L_ELBOW_R", 0.2, 0.2, "0.2"},
                                   {"L_WRIST_P", 0.0, 0.0, "0"},
                                   {"L_WRIST_Y", -0.3, -0.3, "-0.3"},
                                   {"L_WRIST_R", nan, 0.0, "0"}};
  std::vector<JointPoint> waypoint;
  // All four joints are told to stay at their start angles, so the jump check cannot interfere
  // with the velocities under test.
  for (const auto& c : cases) waypoint.emplace_back(c.joint, defaultStartAngle(c.joint), c.vel);
  LogCapture log;
  ASSERT_EQ(fake.follow({waypoint}, 0.01), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joint);
    const auto sets = fake.motors.protocol->calls(fake.motors.node(c.joint), "set");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].b, c.sent);
    std::ostringstream line;
    line << "Joint " << c.joint << " -> pos=" << defaultStartAngle(c.joint)
         << " rad, vel=" << c.shown << " rad/s";
    EXPECT_EQ(log.count(google::GLOG_INFO, line.str()), 1u);
  }
}

TEST(JointTrajectory, OnlyTheNamedMotorsAreSwitchedAndAJointWithoutAMotorIsSkipped) {
  TrajectoryRobot<14> fake;
  auto& protocol = *fake.motors.protocol;
  // Every motor starts in a mode that needs switching, except the elbow, which is already in
  // cyclic synchronous position. Any switch of a motor that is not named would therefore show.
  protocol.setDefaultMode(zuvo::msgs::RUN_MODE_PROFILE_POSITION);
  protocol.setMode(fake.motors.node("L_ELBOW_R"), zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  protocol.clearCalls();
  Trajectory traj = elbowAndWrist(2);
  // The gripper stands first in the waypoint, so if skipping it ended the waypoint early, the
  // elbow and the wrist would each miss a set-point.
  traj[0].insert(traj[0].begin(), JointPoint("L_GRIPPER", 0.5));
  LogCapture log;
  ASSERT_EQ(fake.follow(traj, 0.01), "");
  EXPECT_EQ(fake.sets("L_ELBOW_R"), 2u);
  EXPECT_EQ(fake.sets("L_WRIST_P"), 2u);
  // One switch in total and one for the wrist together mean that no other motor was switched.
  EXPECT_EQ(log.count(google::GLOG_INFO, "switched to CSP mode"), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Motor L_WRIST_P switched to CSP mode"), 1u);
  EXPECT_EQ(protocol.count(fake.motors.node("L_ELBOW_R"), "setMode"), 0u);
  for (const auto& joint : zuvo::test::FixtureJointNames<14>()) {
    if (joint == "L_ELBOW_R" || joint == "L_WRIST_P") continue;
    // The other motors are not even asked for their mode.
    EXPECT_EQ(protocol.count(fake.motors.node(joint), "getMode"), 0u) << joint;
  }
  EXPECT_EQ(log.count(google::GLOG_INFO, "Joint L_GRIPPER"), 0u);
}

TEST(JointTrajectory, AWaypointWhoseMotorFailsThreeTicksInARowFailsTheRun) {
  TrajectoryRobot<14> fake;
  // Fails each "set" of the wrist, so the waypoint is tried again on the next tick until the third
  // failure ends the run. Waypoints 1 and 2 are never reached.
  fake.motors.protocol->failOn(fake.motors.node("L_WRIST_P"), "set", "drive in fault");
  const std::string text = "waypoint 0 failed 3 times: drive in fault";
  LogCapture log;
  EXPECT_EQ(fake.follow(elbowAndWrist(3), 0.01), "followJointTrajectory error: " + text);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "followJointTrajectory failed: " + text), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 0u);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_ESTOP);
  EXPECT_EQ(fake.sets("L_WRIST_P"), 3u);
  // Each try sent the elbow first; then its target is held without velocity.
  const auto elbow = fake.motors.protocol->calls(fake.motors.node("L_ELBOW_R"), "set");
  // Three tries and one hold. The wrist has only its three failed tries.
  ASSERT_EQ(elbow.size(), 4u);
  EXPECT_EQ(elbow[3].a, elbow[2].a);
  EXPECT_EQ(elbow[3].b, 0.0);
  // The execution lock and the claims were given back.
  std::vector<JointState> states;
  // This call waits while a run holds the execution lock, so it would not return here if the
  // failure had kept the lock.
  fake.robot->getJointsState(states);
  EXPECT_TRUE(HumanoidRobotTestPeer<14>::claim(*fake.robot, {"L_ELBOW_R"}).held());
}

TEST(JointTrajectory, ATrajectoryThatWouldJumpIsRefusedBeforeAnythingIsSent) {
  const double elbow = defaultStartAngle("L_ELBOW_R");
  struct Case {
    std::string name;
    Trajectory traj;
    std::string error;  // "" when accepted
  };
  // The speed is the step over the time since the joint's previous waypoint. In "a gap" the last
  // step is 0.09 rad in 10 ms, 9 rad/s, and refused. In "a joint left out of a waypoint" it is
  // 0.05 rad in 20 ms, 2.5 rad/s, and accepted; measured over one period it would look like 5
  // rad/s.
  const std::vector<Case> cases = {
      // 0.5 rad in one period of 10 ms from the present angle.
      {"away from the arm",
       {{{"L_ELBOW_R", elbow + 0.5}}},
       "followJointTrajectory: joint L_ELBOW_R would exceed its velocity limit at waypoint 0"},
      {"a gap",
       {{{"L_ELBOW_R", elbow}}, {{"L_ELBOW_R", elbow + 0.01}}, {{"L_ELBOW_R", elbow + 0.1}}},
       "followJointTrajectory: joint L_ELBOW_R would exceed its velocity limit at waypoint 2"},
      // 0.05 rad over the two periods since the joint's last waypoint.
      {"a joint left out of a waypoint",
       {{{"L_ELBOW_R", elbow + 0.02}}, {{"L_WRIST_P", 0.2}}, {{"L_ELBOW_R", elbow + 0.07}}},
       ""},
      {"a joint without a motor", {{{"L_GRIPPER", 1.0}}}, ""},
      {"a joint outside the configured ones", {{{"HEAD_Y", 1.0}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrajectoryRobot<14> fake;
    // HEAD_Y gets a motor here, so its case is accepted because the joint has no configured limit
    // and not because it is skipped like the gripper.
    fake.motors.add("HEAD_Y");
    LogCapture log;
    const std::string failure = fake.follow(c.traj, 0.01);
    if (c.error.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure, "followJointTrajectory error: " + c.error);
      EXPECT_EQ(log.count(google::GLOG_ERROR, "followJointTrajectory failed: " + c.error), 1u);
      // Counts commands and not all calls, because the check has to read the present angles first.
      EXPECT_EQ(fake.motors.protocol->commandCount(), 0u);
      EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_ESTOP);
    }
  }
}

TEST(JointTrajectory, ARunThatDoesNotEndInTimeFails) {
  TrajectoryRobot<14> fake;
  // A tick that outlasts the whole run's bound of 2 ms + 1 s.
  std::atomic<bool> held{false};
  // The exchange lets only the first set-point sleep. Its 1.5 s exceed the bound of 1.002 s, which
  // is one period for the waypoint, one for the completing tick and a second of margin.
  fake.motors.protocol->setHook([&](const MotorCall& c) {
    if (c.op == "set" && !held.exchange(true)) std::this_thread::sleep_for(milliseconds(1500));
  });
  const std::string text = "followJointTrajectory: the run did not finish within 1.002 s";
  LogCapture log;
  EXPECT_EQ(fake.follow(elbowAndWrist(1, 0.001), 0.001), "followJointTrajectory error: " + text);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "followJointTrajectory failed: " + text), 1u);
  // The joints hold their last targets.
  const auto wrist = fake.motors.protocol->calls(fake.motors.node("L_WRIST_P"), "set");
  // The delayed tick still sends the wrist's waypoint, and the hold without velocity must come
  // after it, as the last word to the motor.
  ASSERT_EQ(wrist.size(), 2u);
  EXPECT_EQ(wrist[1].b, 0.0);
}

// ---- The run against other threads ----

TEST(JointTrajectoryConcurrency, StateReadsWaitForTheRun) {
  TrajectoryRobot<14> fake;
  LogCapture log;
  zuvo::test::JoiningThread run([&] { EXPECT_EQ(fake.follow(elbowAndWrist(20), 0.01), ""); });
  // The read below must start while the run is under way, or it would have nothing to wait for.
  ASSERT_TRUE(waitFor([&] { return fake.sets("L_WRIST_P") >= 1; }));
  std::vector<JointState> states;
  fake.robot->getJointsState(states);
  // If the read had not waited, it would have returned about 200 ms too early, before this line
  // was logged and with fewer than 20 set-points sent.
  EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 1u);
  EXPECT_EQ(fake.sets("L_WRIST_P"), 20u);
  run.join();
}

TEST(JointTrajectoryConcurrency, ARunAndAMoveOfTheSameGroupExcludeEachOther) {
  TrajectoryRobot<14> fake;
  // A move of the left arm while a run holds it: refused.
  {
    std::atomic<bool> refused{false};
    // Keeps the run inside a set-point until the move has been refused, so the two overlap
    // whatever the machine's speed.
    fake.motors.protocol->setHook([&](const MotorCall& c) {
      if (c.op == "set") waitFor([&] { return refused.load(); });
    });
    zuvo::test::JoiningThread run([&] { EXPECT_EQ(fake.follow(elbowAndWrist(3), 0.01), ""); });
    ASSERT_TRUE(waitFor([&] { return fake.sets("L_ELBOW_R") >= 1; }));
    LogCapture log;
    auto cmd =
        jointPoints(LeftArmJointNames(),
                    zuvo::test::shifted(jointAngles(*fake.robot, LeftArmJointNames()), 0.01));
    // A refused moveJ returns normally and only logs, whereas a refused run throws; hence the
    // different checks in the two halves.
    fake.robot->moveJ(cmd, 1.0, 4.0);
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "  Another thread is already controlling this motor group :L_, skipping "
                        "command."),
              1u);
    // Must come before the join, because the run is waiting in the hook for this flag.
    refused = true;
    run.join();
    // The hook refers to `refused`, which ends with this block, so it is removed while the flag
    // still exists and no run is left to call it.
    fake.motors.protocol->setHook(nullptr);
  }
  // A run while a move holds the left arm: fails.
  std::atomic<bool> failed{false};
  fake.motors.protocol->setHook([&](const MotorCall& c) {
    if (c.op == "set") waitFor([&] { return failed.load(); });
  });
  zuvo::test::JoiningThread move([&] {
    auto cmd =
        jointPoints(LeftArmJointNames(),
                    zuvo::test::shifted(jointAngles(*fake.robot, LeftArmJointNames()), 0.01));
    fake.robot->moveJ(cmd, 1.0, 4.0);
  });
  ASSERT_TRUE(waitFor([&] { return fake.sets("L_SHOULDER_P") >= 1; }));
  LogCapture log;
  const std::string text = "followJointTrajectory: motor group L_ is busy";
  // The claim covers the whole group: the run is refused as a whole for L_, although it names only
  // two of the arm's joints.
  EXPECT_EQ(fake.follow(elbowAndWrist(3), 0.01), "followJointTrajectory error: " + text);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "followJointTrajectory failed: " + text), 1u);
  failed = true;
  move.join();
}

TEST(JointTrajectoryConcurrency, AnEmergencyStopOrAnInterruptEndsTheRun) {
  const std::vector<std::string> enders = {"eStop", "interrupt"};
  for (const auto& ender : enders) {
    SCOPED_TRACE(ender);
    TrajectoryRobot<14> fake;
    LogCapture log;
    zuvo::test::JoiningThread t([&] {
      // Stops the run after at least three waypoints, well before the 200 that would take 2 s.
      waitFor([&] { return fake.sets("L_WRIST_P") >= 3; });
      if (ender == "eStop") {
        fake.robot->eStop();
      } else {
        HumanoidRobotTestPeer<14>::setInterrupt(*fake.robot, true);
      }
    });
    // Being stopped is not an error to the caller; only the log line tells it from completion.
    EXPECT_EQ(fake.follow(elbowAndWrist(200, 0.001), 0.01), "");
    t.join();
    EXPECT_EQ(log.count(google::GLOG_INFO, kInterrupted), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 0u);
    EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_ESTOP);
    // The run takes back the request that ended it, so that it does not linger after the return.
    EXPECT_FALSE(HumanoidRobotTestPeer<14>::interruptRequested(*fake.robot));
    for (const auto& joint : {"L_ELBOW_R", "L_WRIST_P"}) {
      SCOPED_TRACE(joint);
      const auto sets = fake.motors.protocol->calls(fake.motors.node(joint), "set");
      // Also guards the index `size() - 2` below.
      ASSERT_GE(sets.size(), 3u);
      EXPECT_LT(sets.size(), 200u);
      if (ender == "eStop") {
        // eStop's brake, then the run's own; nothing after it.
        EXPECT_EQ(fake.motors.count(joint, "brake"), 2u);
        EXPECT_EQ(fake.motors.protocol->setsAfterLastBrake(fake.motors.node(joint)), 0u);
      } else {
        // The last target again, without velocity.
        EXPECT_EQ(sets.back().a, sets[sets.size() - 2].a);
        EXPECT_EQ(sets.back().b, 0.0);
        EXPECT_EQ(fake.motors.count(joint, "brake"), 0u);
      }
    }
  }
  // With a period of 5 s the caller sees the stop itself: the call returns
  // before the first tick would have sent anything.
  for (const auto& ender : enders) {
    SCOPED_TRACE(ender + " with a long period");
    TrajectoryRobot<14> fake;
    LogCapture log;
    zuvo::test::JoiningThread t([&] {
      // The mode is read before the first tick, so this shows that the run has begun; a request
      // raised earlier would be ignored. The further 20 ms give the call time to reach its wait.
      waitFor([&] { return fake.motors.count("L_WRIST_P", "getMode") >= 1; });
      std::this_thread::sleep_for(milliseconds(20));
      if (ender == "eStop") {
        fake.robot->eStop();
      } else {
        fake.robot->interrupt();
      }
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(fake.follow(elbowAndWrist(2, 0.0), 5.0), "");
    t.join();
    // The first tick is due only after 5 s, so returning within 4 s proves that the wait itself
    // was cut short.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(log.count(google::GLOG_INFO, kInterrupted), 1u);
    EXPECT_EQ(fake.sets("L_ELBOW_R"), 0u);
    // An emergency stop brakes twice even when no set-point went out. An interrupt sends nothing
    // here, as there is no target to hold.
    EXPECT_EQ(fake.motors.count("L_ELBOW_R", "brake"), ender == "eStop" ? 2u : 0u);
    EXPECT_FALSE(HumanoidRobotTestPeer<14>::interruptRequested(*fake.robot));
  }
  // A request raised before the run is not meant for it.
  TrajectoryRobot<14> fake;
  // Raised while nothing runs; the next run must drop it and play to the end.
  fake.robot->interrupt();
  LogCapture log;
  EXPECT_EQ(fake.follow(elbowAndWrist(3), 0.01), "");
  EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 1u);
}

TEST(JointTrajectoryConcurrency, TheHostMayRewriteItsVectorDuringTheRun) {
  TrajectoryRobot<14> fake;
  Trajectory traj = elbowAndWrist(30);
  // The reference for the last check, since `traj` itself will have been changed by then.
  const Trajectory original = traj;
  std::atomic<bool> done{false};
  zuvo::test::JoiningThread run([&] {
    // Called without follow(), whose by-value parameter would hide whether the robot keeps a copy
    // of its own.
    fake.robot->followJointTrajectory(traj, 0.005);
    done = true;
  });
  // The host's own vector, changed while the run plays it (once the run
  // has started: the call reads it before its first waypoint).
  zuvo::test::JoiningThread host([&] {
    waitFor([&] { return fake.sets("L_ELBOW_R") >= 1; });
    while (!done) {
      for (auto& waypoint : traj) {
        // A shift of 1 rad on each pass makes any waypoint read from the live vector plainly
        // differ from the original.
        for (auto& p : waypoint) p.rad += 1.0;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  run.join();
  host.join();
  const auto sets = fake.motors.protocol->calls(fake.motors.node("L_ELBOW_R"), "set");
  ASSERT_EQ(sets.size(), original.size());
  // Exact equality over all 30 waypoints shows that the run played the values it was given at the
  // call.
  for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i].a, original[i][0].rad);
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
