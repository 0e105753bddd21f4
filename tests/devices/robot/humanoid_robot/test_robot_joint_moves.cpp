// The robot device's joint moves on fake motors and the real shared planner:
// moveJ's stream, refusals, stop and failures (also from several threads),
// servoJ and speedJ.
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
#include "tests/support/joining_thread.h"
#include "tests/support/joint_moves.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using std::chrono::milliseconds;
using zuvo::test::jointPoints;
using zuvo::test::LeftArmJointNames;
using zuvo::test::RightArmJointNames;
using zuvo::test::waitFor;

// The stream test looks for the logged text "vel : 1acc : 4", so a change to either value has to
// be made there too.
constexpr double kVel = 1.0;
constexpr double kAcc = 4.0;

// Gives a number as a stream prints it by default, so 1.0 becomes "1" and 0.08 stays "0.08". The
// expected log lines are built with it; std::to_string would give "1.000000" and match none of
// them.
template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Reads the angles from the fake protocol rather than through the robot. The result follows the
// order of `joints`, so it can serve as the start or goal of a move that names its points in that
// order.
std::vector<double> positions(FakeMotors& motors, const std::vector<std::string>& joints) {
  std::vector<double> q;
  for (const auto& j : joints) q.push_back(motors.protocol->getQ(motors.node(j)));
  return q;
}

// Every motor at the start pose, and a move of every left-arm joint by `by`.
std::vector<JointPoint> leftArmMoveBy(FakeMotors& motors, double by) {
  const auto joints = LeftArmJointNames();
  // The pose has to be placed before positions() reads it, because the goals are those angles plus
  // `by`.
  motors.placeAtStartPose();
  return jointPoints(joints, zuvo::test::shifted(positions(motors, joints), by));
}

// A trajectory of a given length whose samples a stub planner gives.
struct StubTrajectory : ITrajectory {
  // In the initializers the outer name is the member and the inner one the parameter.
  StubTrajectory(double duration, Eigen::Index joints) : duration(duration), joints(joints) {}
  // toppra's Bound holds the start and end time, so the length a caller works out is end minus
  // start, here `duration` itself.
  toppra::Bound timeInterval() const override {
    toppra::Bound b;
    b << 0.0, duration;
    return b;
  }
  // The three evaluations ignore the time and give zeros, one for each joint.
  Eigen::VectorXd q(double) const override { return Eigen::VectorXd::Zero(joints); }
  Eigen::VectorXd qd(double) const override { return Eigen::VectorXd::Zero(joints); }
  Eigen::VectorXd qdd(double) const override { return Eigen::VectorXd::Zero(joints); }
  double duration;
  Eigen::Index joints;
};

// Plans every move as a StubTrajectory of `duration` and samples none.
class StubPlanner : public JointSpacePlanner {
 public:
  explicit StubPlanner(double duration)
      : JointSpacePlanner(PathType::Quintic), duration_(duration) {}
  using JointSpacePlanner::plan;
  // Overriding this one overload would hide the base class's others, hence the using-declaration
  // above. It ignores the goal and reports success; the size of `start` gives the number of
  // joints.
  bool plan(const std::vector<double>& start, const std::vector<double>&, TrajPtr& traj) override {
    traj = std::make_shared<StubTrajectory>(duration_, static_cast<Eigen::Index>(start.size()));
    return true;
  }
  // The empty result is what leads moveJ to its "trajectory too short" refusal. The counter shows
  // whether moveJ got as far as sampling at all.
  std::vector<TrajSample> sampleTrajectory(const TrajPtr&, double) override {
    ++sampled;
    return {};
  }
  std::atomic<int> sampled{0};

 private:
  double duration_;
};

// ---- moveJ ----

template <typename T>
class JointMoves : public ::testing::Test {};
// Typed instances register under names such as JointMoves/0, so the plain TEST(JointMoves, ...)
// cases further down form a suite of their own and run once, with 14 joints.
TYPED_TEST_SUITE(JointMoves, RobotSizes);

// Plans the same move separately with plannedMove and compares it with the set-points the fake
// motors recorded, joint by joint and sample by sample.
TYPED_TEST(JointMoves, MoveJStreamsEverySampleButTheStartWithItsOwnVelocity) {
  constexpr int DOF = TypeParam::value;
  FakeRobot<DOF> fake;
  auto& protocol = *fake.motors.protocol;
  // An order of the points other than the configured one.
  const std::vector<std::string> joints = {"L_WRIST_R", "L_SHOULDER_P", "L_ELBOW_R", "L_SHOULDER_R",
                                           "L_WRIST_Y", "L_SHOULDER_Y", "L_WRIST_P"};
  fake.motors.placeAtStartPose();
  protocol.setDefaultMode(zuvo::msgs::RUN_MODE_PROFILE_POSITION);
  // One joint already has the mode that streaming needs. It must get no setMode, while each of the
  // other six gets exactly one.
  protocol.setMode(fake.motors.node("L_ELBOW_R"), zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  const std::vector<double> start = positions(fake.motors, joints);
  std::vector<double> goal = start;
  // Neighbours in the command move in opposite directions by different amounts: index 0 by +0.08,
  // index 1 by -0.1. A stream that mixed up the order of the joints would therefore fail the
  // comparison.
  for (size_t i = 0; i < goal.size(); ++i) goal[i] += (i % 2 ? -0.1 : 0.08);
  const auto expected = zuvo::test::plannedMove(start, goal, kVel, kAcc);
  ASSERT_GT(expected.size(), 10u);
  // Drops what the setup recorded, so that the counts and the search for the last call before the
  // stream see moveJ's own calls only.
  protocol.clearCalls();

  auto cmd = jointPoints(joints, goal);
  LogCapture log;
  fake.robot->moveJ(cmd, kVel, kAcc);

  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "vel : 1acc : 4"), 1u);
  for (const auto& p : cmd) {
    EXPECT_EQ(log.count(google::GLOG_INFO, p.joint_name + " , " + text(p.rad)), 1u);
  }
  // The stream starts once the modes are switched (the last call before it).
  const auto calls = protocol.calls();
  // Stays at the clock's epoch if the first recorded call is already a set, which would let the
  // timing check below pass trivially. The setMode counts rule that out, since six joints must be
  // switched.
  Clock::time_point before_stream;
  for (const auto& c : calls) {
    if (c.op == "set") break;
    before_stream = c.t;
  }
  const size_t count = expected.size();
  for (size_t i = 0; i < joints.size(); ++i) {
    SCOPED_TRACE(joints[i]);
    const uint8_t node = fake.motors.node(joints[i]);
    EXPECT_EQ(protocol.count(node, "setMode"), joints[i] == "L_ELBOW_R" ? 0u : 1u);
    const auto sets = protocol.calls(node, "set");
    // The first sample is the start pose and is not sent, so 11 samples would give 10 set-points.
    // The assertion also keeps sets[k - 1] in range below.
    ASSERT_EQ(sets.size(), count - 1);
    size_t wrong = 0, early = 0;
    for (size_t k = 1; k < count; ++k) {
      const auto& s = sets[k - 1];
      // The last set-point must carry zero velocity, whatever the plan says there, so that the
      // joint holds the goal. With 11 samples that is k = 10, compared with sets[9].
      const double qd = k + 1 == count ? 0.0 : expected[k].qd[static_cast<Eigen::Index>(i)];
      // Exact comparison of doubles works because both sides come from the same planning input; a
      // tolerance would hide a changed start, goal or limit. Misses are counted so that a bad
      // stream gives one failure per joint, not one per sample.
      wrong += s.a == expected[k].q[static_cast<Eigen::Index>(i)] && s.b == qd ? 0 : 1;
      // Sample k may not leave sooner than k ms after the last call before the stream, so sample 5
      // has to wait at least 5 ms. There is no upper bound, so a busy machine does not fail the
      // test.
      if (k >= 2 && s.t < before_stream + milliseconds(k)) ++early;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(early, 0u);
  }
  // The end report, in the order of the command.
  const auto report = log.lines(google::GLOG_INFO, " pos err = ");
  ASSERT_EQ(report.size(), joints.size());
  for (size_t i = 0; i < joints.size(); ++i) {
    const auto e = static_cast<Eigen::Index>(i);
    // The reported error is the distance from the last planned sample to the goal, not a measured
    // angle.
    EXPECT_EQ(report[i],
              joints[i] + " pos err = " + text(std::abs(expected.back().q[e] - goal[i])));
  }
  // The claim can only be held if moveJ gave the group back on return.
  EXPECT_TRUE(HumanoidRobotTestPeer<DOF>::claim(*fake.robot, {"L_ELBOW_R"}).held());
}

// A move of zero length still has to send something. Each set-point must equal the start angle
// exactly, with zero velocity; the ASSERTs end the test at the first wrong one instead of
// reporting each sample.
TEST(JointMoves, MoveJToThePresentAnglesHoldsTheArm) {
  FakeRobot<14> fake;
  const auto joints = LeftArmJointNames();
  fake.motors.placeAtStartPose();
  const auto start = positions(fake.motors, joints);
  auto cmd = jointPoints(joints, start);
  LogCapture log;
  fake.robot->moveJ(cmd, kVel, kAcc);
  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
  for (size_t i = 0; i < joints.size(); ++i) {
    const auto sets = fake.motors.protocol->calls(fake.motors.node(joints[i]), "set");
    ASSERT_FALSE(sets.empty());
    for (const auto& s : sets) {
      ASSERT_EQ(s.a, start[i]) << joints[i];
      ASSERT_EQ(s.b, 0.0) << joints[i];
    }
  }
}

TEST(JointMoves, MoveJRefusesBadCommandsWithoutTouchingAMotor) {
  using Peer = HumanoidRobotTestPeer<14>;
  FakeRobot<14> fake;
  const auto joints = LeftArmJointNames();
  fake.motors.placeAtStartPose();
  // Kept at hand because the rows with a stub replace the robot's planner, and the rows and moves
  // after them need the real one back.
  const auto real_planner = JointSpacePlannerCreator::create(TOPPRA_BSPLINE);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<JointPoint> cmd;
    double vel;
    std::string error;  // "" for nothing logged at all
    std::shared_ptr<JointSpacePlanner> planner;
    // Judged by the getQ calls of L_ELBOW_R alone, so a row that expects true must have that joint
    // in its command.
    bool reads = true;  // whether the start angles are read
  };
  // The short stub gets past the length check and fails on its missing samples. The long one is a
  // second over the 600 s limit and must be refused before it is sampled.
  const auto stub_short = std::make_shared<StubPlanner>(1.0);
  const auto stub_long = std::make_shared<StubPlanner>(601.0);
  // Several names test that the group is taken from the start of the name. "XL_ELBOW" contains
  // "L_" but does not begin with it, and "L_SHOULDER_R" contains "R_", so a plain search would put
  // it in the right arm's group. The NaN goal tests the form of the range check: NaN is neither
  // below the minimum nor above the maximum, so only a test for lying inside the limits refuses
  // it.
  const std::vector<Case> cases = {
      {"empty", {}, kVel, "", nullptr, false},
      {"no group", {{"XL_ELBOW", 0.1}}, kVel, "Unknown joint group for XL_ELBOW", nullptr, false},
      {"two groups",
       {{"L_SHOULDER_P", -0.3}, {"R_ELBOW_R", 0.5}},
       kVel,
       "Mixed motor groups detected, skipping command.",
       nullptr,
       false},
      {"a marker inside a name",
       {{"R_SHOULDER_P", -0.3}, {"L_SHOULDER_R", 0.3}},
       kVel,
       "Mixed motor groups detected, skipping command.",
       nullptr,
       false},
      {"named twice",
       {{"L_ELBOW_R", -0.3}, {"L_WRIST_P", 0.1}, {"L_ELBOW_R", -0.2}},
       kVel,
       "moveJ: joint L_ELBOW_R named twice, skipping command.",
       nullptr,
       false},
      {"goal beyond the range",
       {{"L_SHOULDER_P", -0.3}, {"L_ELBOW_R", 1.5}},
       kVel,
       "moveJ: goal 1.5 of L_ELBOW_R outside its limits [-2.36, 0.1], skipping command.",
       nullptr,
       false},
      {"NaN goal",
       {{"L_ELBOW_R", nan}},
       kVel,
       "moveJ: goal nan of L_ELBOW_R outside its limits [-2.36, 0.1], skipping command.",
       nullptr,
       false},
      {"faster than a joint may move",
       {{"L_WRIST_P", 0.1}, {"L_SHOULDER_P", -0.2}},
       10.0,
       "moveJ: vel 10 exceeds the velocity limit 3 of L_SHOULDER_P, skipping command.",
       nullptr,
       false},
      {"zero velocity", {{"L_ELBOW_R", -0.5}}, 0.0, "planner plan() failed", nullptr, true},
      {"NaN velocity", {{"L_ELBOW_R", -0.5}}, nan, "planner plan() failed", nullptr, true},
      {"a joint without a motor",
       {{"L_SHOULDER_P", -0.3}, {"L_GRIPPER", 0.1}},
       kVel,
       "getMotor failed for L_GRIPPER",
       nullptr,
       false},
      {"no samples", {{"L_ELBOW_R", -0.5}}, kVel, "trajectory too short", stub_short, true},
      {"a plan too long to hold",
       {{"L_ELBOW_R", -0.5}},
       kVel,
       "moveJ: trajectory of 601 s is longer than 600 s, skipping command.",
       stub_long,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound anew for each row, so that a stub from one row does not plan the next.
    Peer::bind(*fake.robot, fake.motors.registry, c.planner ? c.planner : real_planner);
    fake.motors.protocol->clearCalls();
    // The rows are const, so moveJ is given a copy of the points.
    auto cmd = c.cmd;
    LogCapture log;
    fake.robot->moveJ(cmd, c.vel, kAcc);
    if (c.error.empty()) {
      EXPECT_EQ(log.total(), 0u);
    } else {
      // The first count covers errors of any text. Together the two checks demand the expected
      // message and no second one beside it.
      EXPECT_EQ(log.count(google::GLOG_ERROR), 1u);
      EXPECT_EQ(log.count(google::GLOG_ERROR, c.error), 1u);
    }
    // commandCount leaves out getQ: the rows that read the start angles must pass this check as
    // well.
    EXPECT_EQ(fake.motors.protocol->commandCount(), 0u);
    EXPECT_EQ(fake.motors.protocol->count(fake.motors.node("L_ELBOW_R"), "getQ") > 0, c.reads);
    EXPECT_EQ(log.count(google::GLOG_INFO, " pos err = "), 0u);
  }
  // Zero samples for the 601 s plan shows that its length was checked first, before memory was
  // spent on its points.
  EXPECT_EQ(stub_long->sampled.load(), 0);
  EXPECT_EQ(stub_short->sampled.load(), 1);

  // A negative limit makes the planner throw; nothing was sent.
  Peer::bind(*fake.robot, fake.motors.registry, real_planner);
  std::vector<JointPoint> cmd = {{"L_ELBOW_R", -0.5}};
  // Zero and NaN velocities end in a logged refusal, but a negative one leaves moveJ as an
  // exception, so callers have to expect both.
  EXPECT_THROW(fake.robot->moveJ(cmd, -1.0, kAcc), std::invalid_argument);
  EXPECT_EQ(fake.motors.protocol->commandCount(), 0u);

  // A busy group.
  {
    // Claims through a different joint than the one moved: a claim covers the whole L_ group. The
    // inner scope releases it before the last move of the test.
    const GroupClaim moving = Peer::claim(*fake.robot, {"L_WRIST_P"});
    LogCapture log;
    fake.robot->moveJ(cmd, kVel, kAcc);
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "  Another thread is already controlling this motor group :L_, skipping "
                        "command."),
              1u);
    EXPECT_EQ(fake.motors.protocol->commandCount(), 0u);
  }

  // No refusal kept the group: the next move runs.
  LogCapture log;
  // Also shows that the exception path above released its claim, since this command needs the same
  // group.
  fake.robot->moveJ(cmd, kVel, kAcc);
  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
  EXPECT_GT(fake.motors.count("L_ELBOW_R", "set"), 0u);
}

// ---- moveJ from several threads ----

TEST(JointMovesConcurrency, OnlyOneOfEightMovesOfAGroupRuns) {
  FakeRobot<14> fake;
  const auto joints = LeftArmJointNames();
  fake.motors.placeAtStartPose();
  const auto start = positions(fake.motors, joints);
  std::atomic<int> returned{0};
  std::atomic<bool> waited{false};
  // The move that runs waits at its first set-point until the seven others
  // have returned, so that none of them can find the group free again.
  fake.motors.protocol->setHook([&](const MotorCall& c) {
    // exchange() lets just the first set-point of a round wait. The hook runs while the moving
    // thread holds the claim, so the seven others must meet a busy group. The winner adds to
    // `returned` only after its stream, so a count of seven means the losers.
    if (c.op == "set" && !waited.exchange(true)) waitFor([&] { return returned.load() >= 7; });
  });
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::vector<double> goal = start;
    // Only the joint at index 3 moves, and by little: even rounds ask for start + 0.01, odd rounds
    // for the start angle. That keeps the 50 rounds short.
    goal[3] += round % 2 ? 0.0 : 0.01;
    // Both must be reset before the threads exist; a leftover `waited` would let the winner finish
    // at once and a late thread find the group free.
    returned = 0;
    waited = false;
    LogCapture log;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Built before the gate opens, so that the threads reach moveJ as close together as
        // possible.
        auto cmd = jointPoints(joints, goal);
        while (!go) std::this_thread::yield();
        fake.robot->moveJ(cmd, kVel, kAcc);
        ++returned;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "  Another thread is already controlling this motor group :L_, skipping "
                        "command."),
              7u);
    // One report line per joint means that exactly one move ran to its end.
    EXPECT_EQ(log.count(google::GLOG_INFO, " pos err = "), joints.size());
  }
}

// Uses the number of set-points as a fingerprint of the limits a move was planned with. Each arm
// is run alone first, then both at once; if one arm's limits leaked into the other's plan, its
// count would differ from the run alone.
TEST(JointMovesConcurrency, TwoArmsPlanWithTheirOwnLimitsAtOnce) {
  FakeRobot<14> fake;
  const auto left = LeftArmJointNames();
  const auto right = RightArmJointNames();
  auto run = [&](bool with_left, bool with_right) {
    // Every run starts from the same pose with an empty record, otherwise the counts could not be
    // compared.
    fake.motors.placeAtStartPose();
    fake.motors.protocol->clearCalls();
    const auto left_goal = zuvo::test::shifted(positions(fake.motors, left), 0.05);
    const auto right_goal = zuvo::test::shifted(positions(fake.motors, right), -0.05);
    std::atomic<bool> go{false};
    // Both threads start in each run, and the flags only decide whether they move, so the runs
    // differ in nothing else.
    zuvo::test::JoiningThread l([&] {
      auto cmd = jointPoints(left, left_goal);
      while (!go) std::this_thread::yield();
      if (with_left) fake.robot->moveJ(cmd, 0.5, 2.0);
    });
    zuvo::test::JoiningThread r([&] {
      auto cmd = jointPoints(right, right_goal);
      while (!go) std::this_thread::yield();
      if (with_right) fake.robot->moveJ(cmd, 1.5, 6.0);
    });
    go = true;
    l.join();
    r.join();
    return std::make_pair(fake.motors.count("L_ELBOW_R", "set"),
                          fake.motors.count("R_ELBOW_R", "set"));
  };
  const size_t left_alone = run(true, false).first;
  const size_t right_alone = run(false, true).second;
  // If both arms gave the same count alone, swapped limits would go unnoticed below.
  ASSERT_NE(left_alone, right_alone);
  for (int round = 0; round < 10; ++round) {
    const auto both = run(true, true);
    EXPECT_EQ(both.first, left_alone);
    EXPECT_EQ(both.second, right_alone);
  }
}

TEST(JointMovesConcurrency, AnEmergencyStopEndsAMoveAndBrakesItsMotorsOnceMore) {
  FakeRobot<14> fake;
  const auto joints = LeftArmJointNames();
  // At 0.5 rad/s a move of 0.6 rad takes at least 1.2 s, which leaves room for the stop to land in
  // mid-stream.
  auto cmd = leftArmMoveBy(fake.motors, 0.6);
  std::vector<double> goal;
  for (const auto& p : cmd) goal.push_back(p.rad);
  // Worked out before the move starts, while the motors are still at the start pose. One is taken
  // off because the start sample is not sent.
  const size_t whole_move =
      zuvo::test::plannedMove(positions(fake.motors, joints), goal, 0.5, 2.0).size() - 1;
  LogCapture log;
  zuvo::test::JoiningThread stopper([&] {
    waitFor([&] { return fake.motors.count("L_WRIST_R", "set") >= 50; });
    fake.robot->eStop();
  });
  fake.robot->moveJ(cmd, 0.5, 2.0);
  stopper.join();

  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveJ stopped by eStop, group L_"), 1u);
  // A stopped move still writes its end report, one line per joint.
  EXPECT_EQ(log.count(google::GLOG_INFO, " pos err = "), joints.size());
  for (const auto& joint : joints) {
    SCOPED_TRACE(joint);
    // eStop's brake, then the move's own.
    EXPECT_EQ(fake.motors.count(joint, "brake"), 2u);
    // The stop comes from another thread, so a set-point may slip in after eStop's brake. The
    // move's own brake, sent after its last set-point, is what makes this hold.
    EXPECT_EQ(fake.motors.protocol->setsAfterLastBrake(fake.motors.node(joint)), 0u);
    EXPECT_LT(fake.motors.count(joint, "set"), whole_move);
  }
  // eStop brakes the idle right arm too, but no move is running there to brake it again.
  EXPECT_EQ(fake.motors.count("R_ELBOW_R", "brake"), 1u);
  EXPECT_TRUE(HumanoidRobotTestPeer<14>::claim(*fake.robot, {"L_ELBOW_R"}).held());
}

TEST(JointMovesConcurrency, AMotorFailingMidStreamPassesItsExceptionAndTheOthersHold) {
  FakeRobot<14> fake;
  const auto joints = LeftArmJointNames();
  auto cmd = leftArmMoveBy(fake.motors, 0.2);
  // The last argument lets four calls pass, so the fifth set-point throws. It is still recorded,
  // which gives the count of 5 below.
  fake.motors.protocol->failOn(fake.motors.node("L_ELBOW_R"), "set", "drive in fault", 4);
  try {
    fake.robot->moveJ(cmd, kVel, kAcc);
    ADD_FAILURE() << "the failure did not pass";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "drive in fault");
  }
  EXPECT_EQ(fake.motors.count("L_ELBOW_R", "set"), 5u);
  for (const auto& joint : joints) {
    if (joint == "L_ELBOW_R") continue;
    SCOPED_TRACE(joint);
    const auto sets = fake.motors.protocol->calls(fake.motors.node(joint), "set");
    // Joints served before the elbow got five points and then the hold, 6 in all; those served
    // after it got four and the hold, 5 in all.
    ASSERT_GE(sets.size(), 5u);
    ASSERT_LE(sets.size(), 6u);
    // The last target again, without velocity.
    EXPECT_EQ(sets.back().a, sets[sets.size() - 2].a);
    // Makes sure that the joint was still moving, so the zero that follows comes from the hold and
    // not from the end of the plan.
    EXPECT_NE(sets[sets.size() - 2].b, 0.0);
    EXPECT_EQ(sets.back().b, 0.0);
  }
  EXPECT_TRUE(HumanoidRobotTestPeer<14>::claim(*fake.robot, {"L_ELBOW_R"}).held());
}

// ---- servoJ ----

struct ServoFixture : public ::testing::Test {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  ServoFixture() {
    fake.motors.protocol->setDefaultMode(zuvo::msgs::RUN_MODE_PROFILE_POSITION);
    // A state that servoJ does not set itself, so the tests can tell "became ready" from "left
    // alone".
    Peer::setState(*fake.robot, Robot::ROBOT_ESTOP);
  }
  unsigned state() const { return Peer::state(*fake.robot); }
  FakeRobot<14> fake;
  // The points span both arms, which moveJ would refuse as mixed groups but servoJ accepts.
  std::vector<JointPoint> joints = {
      {"L_ELBOW_R", -0.5, 0.3}, {"R_ELBOW_R", 0.5, -0.2}, {"L_WRIST_P", 0.1, 0.0}};
};

TEST_F(ServoFixture, ServoJSendsEachPointWithItsOwnVelocityThenTheRobotIsReady) {
  fake.robot->servoJ(joints, 0.01);
  EXPECT_EQ(state(), Robot::ROBOT_READY);
  for (const auto& p : joints) {
    SCOPED_TRACE(p.joint_name);
    const auto calls = fake.motors.protocol->calls();
    std::vector<std::string> ops;
    for (const auto& c : calls) {
      if (c.node == fake.motors.node(p.joint_name)) ops.push_back(c.op);
    }
    // Comparing the whole list fixes the order, with the mode switched before the set-point goes
    // out, and shows that servoJ does not read the angle.
    EXPECT_EQ(ops, (std::vector<std::string>{"getMode", "setMode", "set"}));
    const auto set = fake.motors.protocol->calls(fake.motors.node(p.joint_name), "set");
    EXPECT_EQ(set[0].a, p.rad);
    EXPECT_EQ(set[0].b, p.vel);
  }
  // The form with one velocity holds every set-point and leaves the state.
  Peer::setState(*fake.robot, Robot::ROBOT_ESTOP);
  fake.motors.protocol->clearCalls();
  // The 0.7 must not reach the motors: this form sends each set-point with zero velocity.
  fake.robot->servoJ(joints, 0.7, 0.01);
  EXPECT_EQ(state(), Robot::ROBOT_ESTOP);
  for (const auto& p : joints) {
    const auto set = fake.motors.protocol->calls(fake.motors.node(p.joint_name), "set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].a, p.rad);
    EXPECT_EQ(set[0].b, 0.0);
  }
  // Nothing to send: the robot is ready all the same.
  std::vector<JointPoint> none;
  fake.motors.protocol->clearCalls();
  fake.robot->servoJ(none, 0.01);
  EXPECT_EQ(state(), Robot::ROBOT_READY);
  EXPECT_TRUE(fake.motors.protocol->calls().empty());
}

TEST_F(ServoFixture, ServoJSkipsAJointWithoutAMotorAndWarnsOncePerJoint) {
  std::vector<JointPoint> with_unknown = {{"L_GRIPPER", 0.1}, {"L_ELBOW_R", -0.5}, {"XX", 0.0}};
  LogCapture log;
  fake.robot->servoJ(with_unknown, 0.01);
  // The second call goes through the other form, yet adds no warning: the robot remembers the
  // joints it has warned about across both forms.
  fake.robot->servoJ(with_unknown, 0.2, 0.01);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "servoJ: no motor for joint L_GRIPPER, skipped"), 1u);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "servoJ: no motor for joint XX, skipped"), 1u);
  EXPECT_EQ(log.count(google::GLOG_WARNING), 2u);
  EXPECT_EQ(fake.motors.count("L_ELBOW_R", "set"), 2u);
  EXPECT_EQ(state(), Robot::ROBOT_READY);
}

TEST_F(ServoFixture, ServoJRefusesABusyGroupAndAGoalOutsideTheRangeWithoutSending) {
  using Call = std::function<void()>;
  // The lambdas read `joints` when they are called, so the changed goal below reaches them without
  // building the forms again.
  const std::vector<std::pair<std::string, Call>> forms = {
      {"servoJ(joints, dt)", [&] { fake.robot->servoJ(joints, 0.01); }},
      {"servoJ(joints, vel, dt)", [&] { fake.robot->servoJ(joints, 0.2, 0.01); }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.first);
    {
      const GroupClaim moving = Peer::claim(*fake.robot, {"L_WRIST_P"});
      LogCapture log;
      form.second();
      EXPECT_EQ(log.count(google::GLOG_ERROR, "servoJ: motor group L_ is busy, skipping command."),
                1u);
    }
    // Beyond the upper limit of 2.36 for R_ELBOW_R. The two other points stay valid, so the check
    // that nothing was sent shows that one bad goal refuses the whole command.
    joints[1].rad = 2.5;
    {
      LogCapture log;
      form.second();
      EXPECT_EQ(log.count(google::GLOG_ERROR,
                          "servoJ: goal 2.5 of R_ELBOW_R outside its limits [-0.1, 2.36], "
                          "skipping command."),
                1u);
    }
    // Put back so that the second form starts from valid points.
    joints[1].rad = 0.5;
    EXPECT_EQ(fake.motors.protocol->commandCount(), 0u);
    EXPECT_EQ(state(), Robot::ROBOT_ESTOP);
  }
  // A joint of no group needs no claim.
  fake.motors.add("NECK_Y");
  // With all four groups taken, a set-point for NECK_Y can only go out if servoJ asks for no claim
  // on it.
  const GroupClaim all = Peer::claim(*fake.robot, {"L_", "R_", "HEAD_", "WAIST_"});
  std::vector<JointPoint> neck = {{"NECK_Y", 0.2}};
  fake.robot->servoJ(neck, 0.01);
  EXPECT_EQ(fake.motors.count("NECK_Y", "set"), 1u);
}

// Points go out in the order of the command. L_ELBOW_R has its set-point when R_ELBOW_R throws,
// and L_WRIST_P gets none; what was already sent is not taken back.
TEST_F(ServoFixture, AMotorFailurePassesUnchangedAndLeavesTheState) {
  fake.motors.protocol->failOn(fake.motors.node("R_ELBOW_R"), "set", "no torque");
  try {
    fake.robot->servoJ(joints, 0.01);
    ADD_FAILURE() << "the failure did not pass";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no torque");
  }
  EXPECT_EQ(state(), Robot::ROBOT_ESTOP);
  EXPECT_EQ(fake.motors.count("L_ELBOW_R", "set"), 1u);
  EXPECT_EQ(fake.motors.count("L_WRIST_P", "set"), 0u);
  // The claims were given back.
  EXPECT_TRUE(Peer::claim(*fake.robot, {"L_ELBOW_R", "R_ELBOW_R"}).held());
}

// ---- speedJ ----

struct JogFixture : public ::testing::Test {
  using Peer = HumanoidRobotTestPeer<14>;
  JogFixture() {
    fake.motors.protocol->setDefaultMode(zuvo::msgs::RUN_MODE_PROFILE_POSITION);
    // Short enough for jogs that run their full time; tests that end a jog early set a longer one.
    Peer::setJogDuration(*fake.robot, milliseconds(30));
  }
  // The joint's operations other than reads, in order.
  std::vector<std::pair<std::string, double>> commands(const std::string& joint) const {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& c : fake.motors.protocol->calls()) {
      if (c.node == fake.motors.node(joint) && c.op != "getQ" && c.op != "getMode") {
        out.emplace_back(c.op, c.a);
      }
    }
    return out;
  }
  FakeRobot<14> fake;
  std::string joint = "L_WRIST_Y";
};

TEST_F(JogFixture, SpeedJRunsTheJointInProfileVelocityThenStopsIt) {
  // Both rows expect setQd 0.5, so the sign of the velocity, not the direction argument, decides
  // which way the joint runs. An acceleration of 0 is accepted.
  const std::vector<std::pair<RobotJointIndexDirection, double>> cases = {
      {RobotJointIndexDirection::FORWARD, 2.0}, {RobotJointIndexDirection::BACKWARD, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fake.motors.protocol->clearCalls();
    LogCapture log;
    const auto t0 = Clock::now();
    fake.robot->speedJ(joint, c.first, 0.5, c.second);
    EXPECT_GE(Clock::now() - t0, milliseconds(30));
    const std::vector<std::pair<std::string, double>> expected = {
        {"setMode", zuvo::msgs::RUN_MODE_PROFILE_VELOCITY}, {"setQd", 0.5}, {"setQd", 0.0}};
    // The mode is switched once: it stays in profile velocity.
    if (c.first == RobotJointIndexDirection::FORWARD) {
      EXPECT_EQ(commands(joint), expected);
    } else {
      EXPECT_EQ(commands(joint),
                (std::vector<std::pair<std::string, double>>{expected[1], expected[2]}));
    }
    EXPECT_EQ(log.count(google::GLOG_INFO,
                        "开始在关节 L_WRIST_Y 上进行速度控制，速度：0.5 rad/s，加速度：" +
                            text(c.second) + " rad/s²"),
              1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "速度控制完成，电机已停止。"), 1u);
    EXPECT_EQ(log.count(google::GLOG_WARNING), 0u);
  }
}

TEST_F(JogFixture, SpeedJEndsEarlyOnAStopAnInterruptAndTheJointsLimit) {
  // Far longer than the 5 s allowed below, so a jog that merely ran out its time cannot pass as
  // one that was ended.
  Peer::setJogDuration(*fake.robot, std::chrono::seconds(10));
  const std::vector<std::pair<std::string, std::function<void()>>> enders = {
      {"speedJ stopped by eStop", [&] { fake.robot->eStop(); }},
      {"speedJ interrupted", [&] { fake.robot->interrupt(); }},
  };
  for (const auto& ender : enders) {
    SCOPED_TRACE(ender.first);
    fake.motors.protocol->clearCalls();
    LogCapture log;
    zuvo::test::JoiningThread t([&] {
      // Waits for the first velocity command, so that the stop meets a jog already running.
      waitFor([&] { return fake.motors.count(joint, "setQd") >= 1; });
      ender.second();
    });
    const auto t0 = Clock::now();
    fake.robot->speedJ(joint, RobotJointIndexDirection::FORWARD, 0.5, 1.0);
    t.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(log.count(google::GLOG_WARNING, ender.first), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "速度控制完成，电机已停止。"), 1u);
    const auto qd = fake.motors.protocol->calls(fake.motors.node(joint), "setQd");
    // The starting velocity and the closing zero: an early end still stops the motor in the normal
    // way.
    ASSERT_EQ(qd.size(), 2u);
    EXPECT_EQ(qd[1].a, 0.0);
  }
  // The jog used up the request that ended it.
  EXPECT_FALSE(Peer::interruptRequested(*fake.robot));

  // L_ELBOW_R ranges over [-2.36, 0.1]: at 0.2 it may only run downwards.
  std::string elbow = "L_ELBOW_R";
  fake.motors.protocol->setPosition(fake.motors.node(elbow), 0.2);
  {
    LogCapture log;
    fake.robot->speedJ(elbow, RobotJointIndexDirection::FORWARD, 0.5, 1.0);
    EXPECT_EQ(log.count(google::GLOG_WARNING, "speedJ: joint L_ELBOW_R reached its limit"), 1u);
    // The velocity goes out first and the limit is noticed while the joint runs, hence one command
    // to start and one zero to stop.
    EXPECT_EQ(fake.motors.count(elbow, "setQd"), 2u);
  }
  // The remaining jogs are not ended early and would otherwise take 10 s each.
  Peer::setJogDuration(*fake.robot, milliseconds(30));
  {
    LogCapture log;
    // The negative velocity leads from 0.2 back towards the range, so being above the upper limit
    // does not stop it.
    fake.robot->speedJ(elbow, RobotJointIndexDirection::FORWARD, -0.5, 1.0);
    EXPECT_EQ(log.count(google::GLOG_WARNING), 0u);
  }
  // A joint outside the configured ones has no limit.
  std::string extra = "L_GRIPPER";
  fake.motors.add(extra);
  fake.motors.protocol->setPosition(fake.motors.node(extra), 100.0);
  LogCapture log;
  fake.robot->speedJ(extra, RobotJointIndexDirection::FORWARD, 0.5, 1.0);
  EXPECT_EQ(log.count(google::GLOG_WARNING), 0u);
}

TEST_F(JogFixture, SpeedJFailuresAreOneTextAndARunningJointIsBraked) {
  struct Case {
    std::string name;
    std::string joint;
    std::function<void()> setup;
    std::string text;
    size_t brakes;
  };
  // Outlives the single rows: the busy row takes the claim and the setup of the next row releases
  // it. The setups build on one another in this way, so the order of the rows matters.
  GroupClaim moving;
  const std::vector<Case> cases = {
      {"unknown joint", "NO_SUCH_JOINT", [] {}, "Motor not found for joint: NO_SUCH_JOINT", 0},
      {"busy group", joint, [&] { moving = Peer::claim(*fake.robot, {"L_SHOULDER_P"}); },
       "motor group L_ is busy", 0},
      {"mode switch fails", joint,
       [&] {
         moving.release();
         fake.motors.protocol->failOn(fake.motors.node(joint), "setMode", "no answer");
       },
       "no answer", 0},
      {"stopping fails", joint,
       [&] {
         fake.motors.protocol->clearFailures();
         // Lets one setQd pass, so the joint is running when the closing zero fails; that is why
         // this row expects a brake. In the row before, the mode switch fails before any velocity
         // is sent, and no brake is due.
         fake.motors.protocol->failOn(fake.motors.node(joint), "setQd", "lost", 1);
       },
       "lost", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Comes after the setup, so the brake counts cover just this row's jog.
    fake.motors.protocol->clearCalls();
    LogCapture log;
    std::string name = c.joint;
    try {
      fake.robot->speedJ(name, RobotJointIndexDirection::FORWARD, 0.5, 1.0);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "speedJ 控制失败: " + c.text);
    }
    EXPECT_EQ(log.count(google::GLOG_ERROR, "speedJ 控制失败: " + c.text), 1u);
    // The unknown joint has no motor whose brakes could be counted.
    if (c.joint == joint) {
      EXPECT_EQ(fake.motors.count(joint, "brake"), c.brakes);
    }
  }
  fake.motors.protocol->clearFailures();
  // Shows that the failing jogs gave back their claims, including the one that had to brake.
  EXPECT_TRUE(Peer::claim(*fake.robot, {joint}).held());
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
