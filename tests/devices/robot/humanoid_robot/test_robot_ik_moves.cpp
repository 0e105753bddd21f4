// The robot device's inverse-kinematics joint moves and Cartesian servo on
// fake motors: the motor operations each command makes, the claims that keep
// them from fighting a running move, the emergency stop during their writes
// and waits, motor failures, and servoL's joints on 7, 14 and 20 joints.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/joining_thread.h"
#include "tests/support/joint_moves.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using zuvo::test::FixtureJointNames;
using zuvo::test::LeftArmJointNames;
using zuvo::test::poseTarget;
using zuvo::test::RightArmJointNames;

constexpr double kVel = 0.5;
constexpr double kAcc = 1.0;
constexpr const char* kBase = "PELVIS_S";
constexpr const char* kTool = "R_TOOL";

// Shifts the pose by dz along z alone; the tests use steps of 1 or 2 cm at most, close to the
// start pose.
zuvo::msgs::Pose3d moved(const zuvo::msgs::Pose3d& pose, double dz) {
  return zuvo::test::movedPose(pose, 0.0, 0.0, dz);
}

// A device on fake motors placed in the test host's bent start.
template <int DOF>
struct BentRobot {
  using Robot = HumanoidRobot<DOF>;
  using Peer = HumanoidRobotTestPeer<DOF>;

  BentRobot() : BentRobot(FixtureJointNames<DOF>()) {}
  explicit BentRobot(const std::vector<std::string>& joints) : fake(joints) {
    fake.motors.placeAtStartPose();
  }
  Robot& robot() { return *fake.robot; }
  FakeProtocol& protocol() { return *fake.motors.protocol; }
  uint8_t node(const std::string& joint) const { return fake.motors.node(joint); }
  // The operations on one joint's motor other than reads, in order.
  std::vector<std::string> commands(const std::string& joint) const {
    std::vector<std::string> out;
    for (const auto& c : fake.motors.protocol->calls()) {
      // Position reads and arrival polls are left out because their number depends on timing.
      // getMode stays in, since the tests check where it falls in the sequence.
      if (c.node == node(joint) && c.op != "getQ" && c.op != "reachedTargetQ") {
        out.push_back(c.op);
      }
    }
    return out;
  }
  // Runs eStop() on a thread of its own once `op` is called on `joint`'s
  // motor, and returns from that call once the stop has been raised (the
  // motor may hold its lock, which the stop's brakes wait for).
  void stopOn(const std::string& joint, const std::string& op) {
    const uint8_t n = node(joint);
    protocol().setHook([this, n, op](const MotorCall& call) {
      // Acts on the first matching call only: once the thread has been started, later calls pass
      // straight through, so there is one stop per robot.
      if (call.node != n || call.op != op || stopper.joinable()) return;
      // Read before the thread starts. Taken afterwards, it could already hold the raised value,
      // and the loop below would wait for a change that never comes.
      const uint64_t before = Peer::stopEpoch(robot());
      stopper = std::thread([this] { robot().eStop(); });
      while (Peer::stopEpoch(robot()) == before) std::this_thread::yield();
    });
  }
  ~BentRobot() {
    // Destroying a thread that is still joinable ends the program, and eStop() uses the robot, so
    // it has to finish before the members go.
    if (stopper.joinable()) stopper.join();
  }

  FakeRobot<DOF> fake;
  std::thread stopper;
};

// ---- The motor operations ----

TEST(IkMoves, PoseMovesWriteEachRightJointInProfilePositionThenWaitForIt) {
  BentRobot<14> bent;
  auto& robot = bent.robot();
  const zuvo::msgs::Pose3d goal = moved(robot.fk(kBase, kTool), 0.02);
  // Solved from the same start pose that moveJ will use, so it gives the angles to expect. In the
  // 14-joint solution the right arm fills entries 7 to 13, hence q[7 + k] below.
  const std::vector<double> q = robot.ik(kBase, kTool, goal);
  const auto right = RightArmJointNames();

  robot.moveJ(kBase, kTool, goal, kVel, kAcc);
  for (size_t k = 0; k < right.size(); ++k) {
    SCOPED_TRACE(right[k]);
    // The velocity goes out before the angle, since setQ is what starts the motion and it must not
    // run at an older speed.
    EXPECT_EQ(bent.commands(right[k]),
              (std::vector<std::string>{"getMode", "setMode", "setQd", "setQ"}));
    const uint8_t n = bent.node(right[k]);
    EXPECT_EQ(bent.protocol().calls(n, "setMode")[0].a,
              static_cast<double>(zuvo::msgs::RUN_MODE_PROFILE_POSITION));
    EXPECT_EQ(bent.protocol().calls(n, "setQd")[0].a, kVel);
    EXPECT_NEAR(bent.protocol().calls(n, "setQ")[0].a, q[7 + k], 1e-9);
    // The wait polls, so the number of reads is open; one is the least that shows the joint was
    // waited for.
    EXPECT_GE(bent.protocol().count(n, "reachedTargetQ"), 1u);
  }
  for (const auto& joint : LeftArmJointNames()) EXPECT_TRUE(bent.commands(joint).empty());

  // Motors already in profile position are not switched again; moveJ_IK
  // logs the angles it starts from.
  bent.protocol().clearCalls();
  LogCapture log;
  // The same goal in matrix form. The new velocity of 0.8 tells this move's writes from those of
  // the first one.
  robot.moveJ_IK(kBase, {poseTarget(kTool, zuvo::test::poseTransform<14>(goal))}, 0.8, kAcc);
  for (const auto& joint : right) {
    EXPECT_EQ(bent.commands(joint), (std::vector<std::string>{"getMode", "setQd", "setQ"}));
    EXPECT_EQ(bent.protocol().calls(bent.node(joint), "setQd")[0].a, 0.8);
  }
  EXPECT_EQ(log.count(google::GLOG_INFO, "q_init: "), 1u);
}

TEST(IkMoves, ARightJointWithoutAMotorIsSkippedAndCountsAsArrived) {
  auto joints = FixtureJointNames<14>();
  joints.erase(std::find(joints.begin(), joints.end(), "R_ELBOW_R"));
  BentRobot<14> bent(joints);
  auto& robot = bent.robot();
  const zuvo::msgs::Pose3d goal = moved(robot.fk(kBase, kTool), 0.02);
  // Returning at all is the check on the wait: a joint without a motor can never report arrival,
  // so waiting for it would not end in success.
  robot.moveJ(kBase, kTool, goal, kVel, kAcc);
  for (const auto& joint : RightArmJointNames()) {
    if (joint == "R_ELBOW_R") continue;
    EXPECT_EQ(bent.protocol().count(bent.node(joint), "setQ"), 1u) << joint;
  }
}

TEST(IkMoves, ServoJToAPoseSendsHeldSetPointsWithoutWaitingWhateverItsVel) {
  BentRobot<14> bent;
  auto& robot = bent.robot();
  using Peer = HumanoidRobotTestPeer<14>;
  // Set by hand so that the last line can show that this servoJ neither refuses in this state nor
  // changes it.
  Peer::setState(robot, HumanoidRobot<14>::ROBOT_ESTOP);
  const zuvo::msgs::Pose3d goal = moved(robot.fk(kBase, kTool), 0.02);
  const std::vector<double> q = robot.ik(kBase, kTool, goal);
  LogCapture log;
  // A NaN velocity would spoil any calculation it entered, so the normal result shows that the
  // value is not used.
  robot.servoJ(kBase, kTool, goal, std::numeric_limits<double>::quiet_NaN(), kAcc);
  const auto right = RightArmJointNames();
  for (size_t k = 0; k < right.size(); ++k) {
    SCOPED_TRACE(right[k]);
    const uint8_t n = bent.node(right[k]);
    const auto sets = bent.protocol().calls(n, "set");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NEAR(sets[0].a, q[7 + k], 1e-9);
    // Velocity 0 makes it a held set-point: the motor is told to be at the angle, with no speed to
    // carry on at.
    EXPECT_EQ(sets[0].b, 0.0);
    EXPECT_EQ(bent.protocol().count(n, "reachedTargetQ"), 0u);
  }
  for (const auto& joint : LeftArmJointNames()) EXPECT_TRUE(bent.commands(joint).empty());
  EXPECT_EQ(log.count(google::GLOG_INFO, "q_init: "), 1u);
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<14>::ROBOT_ESTOP);
}

// ---- Refusals before any motor is addressed ----

TEST(IkMoves, ABusyRightArmOrAnEndlessStepRefusesWithoutAddressingAMotor) {
  BentRobot<14> bent;
  auto& robot = bent.robot();
  using Peer = HumanoidRobotTestPeer<14>;
  const zuvo::msgs::Pose3d here = robot.fk(kBase, kTool);
  const zuvo::msgs::Pose3d goal = moved(here, 0.02);
  std::string base = kBase;
  std::vector<zuvo::ctrl::PoseTarget> targets = {
      poseTarget(kTool, zuvo::test::poseTransform<14>(goal))};
  // An otherwise default pose shifted by 0.02, which the delta commands take as a step from the
  // present pose and not as a place to go to.
  const zuvo::msgs::Pose3d down = moved(zuvo::msgs::Pose3d(), 0.02);
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string text;
  };
  // The two delta commands report as moveJ and servoJ, because they work out a goal and hand it on
  // to those.
  const std::vector<Case> busy = {
      {"moveJ", [&] { robot.moveJ(kBase, kTool, goal, kVel, kAcc); },
       "moveJ: motor group R_ is busy"},
      {"moveJ_IK", [&] { robot.moveJ_IK(kBase, targets, kVel, kAcc); },
       "moveJ_IK: motor group R_ is busy"},
      {"moveDeltaJ", [&] { robot.moveDeltaJ(kBase, kTool, down, kVel, kAcc); },
       "moveJ: motor group R_ is busy"},
      {"servoJ", [&] { robot.servoJ(kBase, kTool, goal, kVel, kAcc); },
       "servoJ: motor group R_ is busy"},
      {"servoDeltaJ", [&] { robot.servoDeltaJ(kBase, kTool, down, kVel, kAcc); },
       "servoJ: motor group R_ is busy"},
      {"servoL", [&] { robot.servoL(base, targets, 0.01); }, "servoL: motor group R_ is busy"},
  };
  auto expectRefused = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  };
  {
    // Naming the wrist claims the whole R_ group, which every command in the list needs.
    const GroupClaim moving = Peer::claim(robot, {"R_WRIST_P"});
    for (const auto& c : busy) expectRefused(c);
  }
  // 2 * step / vel beyond what any move may take: the bound would not be a
  // time.
  try {
    // Even a step of 0.01 rad would give 2 * 0.01 / 1e-300 = 2e298 s, far over the 600 s limit. It
    // has to be refused before it is turned into a duration, which could not hold it.
    robot.moveJ(kBase, kTool, goal, 1e-300, kAcc);
    ADD_FAILURE() << "a tiny vel was not refused";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // Only the start and the end of the text are compared, since the size of the step depends on
    // the solution.
    EXPECT_EQ(text.rfind("moveJ: a step of ", 0), 0u) << text;
    EXPECT_NE(text.find(" rad at vel 1e-300 would take longer than 600 s"), std::string::npos)
        << text;
  }
  // Covers the busy refusals and the tiny velocity together: none of them may have sent a motor
  // command.
  EXPECT_EQ(bent.protocol().commandCount(), 0u);

  // Another group's claim refuses none of them.
  const GroupClaim left = Peer::claim(robot, {"L_ELBOW_R"});
  for (const auto& c : busy) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// A pose move held in its arrival wait keeps every other command off the
// right arm, and no other one.
TEST(IkMovesConcurrency, APoseMoveInItsWaitKeepsTheOtherCommandsOffTheRightArm) {
  BentRobot<14> bent;
  auto& robot = bent.robot();
  const zuvo::msgs::Pose3d goal = moved(robot.fk(kBase, kTool), 0.02);
  const Eigen::Matrix4d left_pose = zuvo::test::poseTransform<14>(robot.fk(kBase, "L_TOOL"));
  std::mutex mtx;
  std::condition_variable cv;
  bool waiting = false, release = false;
  // Stops the move inside its first arrival poll, when all set-points are out and its claim is
  // still held. The 20 s limit keeps a failed test from hanging.
  bent.protocol().setHook([&](const MotorCall& call) {
    if (call.op != "reachedTargetQ") return;
    std::unique_lock<std::mutex> lock(mtx);
    waiting = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  });
  zuvo::test::JoiningThread mover([&] { robot.moveJ(kBase, kTool, goal, kVel, kAcc); });
  {
    std::unique_lock<std::mutex> lock(mtx);
    // Without this wait the commands below could run before the move has its claim and take the
    // arm themselves.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; }));
  }
  // The move is already inside the old hook, so only calls from now on are let through unhindered.
  bent.protocol().setHook(nullptr);
  // Removes the move's own writes, so that the command count further down speaks only for the
  // commands that were refused.
  bent.protocol().clearCalls();

  std::string base = kBase;
  std::vector<zuvo::ctrl::PoseTarget> right_targets = {
      poseTarget(kTool, zuvo::test::poseTransform<14>(goal))};
  EXPECT_THROW(robot.servoL(base, right_targets, 0.01), std::runtime_error);
  EXPECT_THROW(robot.servoJ(kBase, kTool, goal, kVel, kAcc), std::runtime_error);
  EXPECT_THROW(robot.moveJ_IK(kBase, right_targets, kVel, kAcc), std::runtime_error);
  {
    LogCapture log;
    auto cmd = zuvo::test::jointPoints({"R_ELBOW_R"}, {1.1});
    // The joint-point commands answer a busy group with an error line and return normally, whereas
    // the pose commands above throw.
    robot.moveJ(cmd, kVel, kAcc);
    robot.servoJ(cmd, 0.01);
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "  Another thread is already controlling this motor group :R_, skipping "
                        "command."),
              1u);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "servoJ: motor group R_ is busy, skipping command."),
              1u);
  }
  EXPECT_EQ(bent.protocol().commandCount(), 0u);
  // The left arm servos beside it.
  std::vector<zuvo::ctrl::PoseTarget> left_targets = {poseTarget("L_TOOL", left_pose)};
  // The claim covers groups and not the whole robot, so this runs to its end while the move still
  // waits.
  robot.servoL(base, left_targets, 0.01);
  for (const auto& joint : LeftArmJointNames()) {
    EXPECT_EQ(bent.protocol().count(bent.node(joint), "set"), 1u) << joint;
  }
  {
    std::lock_guard<std::mutex> lock(mtx);
    // Set under the mutex that the hook's wait uses, so the change cannot fall between its check
    // and its sleep and be missed.
    release = true;
  }
  cv.notify_all();
  mover.join();
}

// ---- Emergency stop and motor failures ----

TEST(IkMovesConcurrency, AnEmergencyStopEndsThePoseCommandsAndBrakesTheirMotorsOnceMore) {
  const auto right = RightArmJointNames();
  struct Case {
    std::string name;
    std::string joint, op;  // where eStop() comes
    std::string text;
    size_t sent;  // right joints that got their set-point
  };
  // The stop is looked for between motors. Raised inside the elbow's call, it still lets that
  // joint's set-point go out, so the four joints up to and including the elbow are sent and the
  // last three are not. In the arrival wait all seven have been sent already.
  const std::vector<Case> cases = {
      {"moveJ during the writes", "R_ELBOW_R", "setQd", "moveJ: stopped by eStop", 4},
      {"moveJ in the wait", "R_SHOULDER_P", "reachedTargetQ", "moveJ: stopped by eStop", 7},
      {"servoJ", "R_ELBOW_R", "set", "servoJ: stopped by eStop", 4},
      {"servoL", "R_ELBOW_R", "set", "servoL: stopped by eStop", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a robot of its own, because the stop thread can be used once and the counts
    // must start from zero.
    BentRobot<14> bent;
    auto& robot = bent.robot();
    const zuvo::msgs::Pose3d goal = moved(robot.fk(kBase, kTool), 0.02);
    std::string base = kBase;
    std::vector<zuvo::ctrl::PoseTarget> targets = {
        poseTarget(kTool, zuvo::test::poseTransform<14>(goal))};
    bent.stopOn(c.joint, c.op);
    try {
      if (c.name == "servoJ") {
        robot.servoJ(kBase, kTool, goal, kVel, kAcc);
      } else if (c.name == "servoL") {
        robot.servoL(base, targets, 0.01);
      } else {
        robot.moveJ(kBase, kTool, goal, kVel, kAcc);
      }
      ADD_FAILURE() << "not stopped";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // The command may end before eStop() has braked every motor, so the thread is joined before
    // the brakes are counted.
    bent.stopper.join();
    // moveJ sends profile targets through setQ, the servo commands stream theirs through set.
    const std::string set_op = c.name.rfind("moveJ", 0) == 0 ? "setQ" : "set";
    for (size_t k = 0; k < right.size(); ++k) {
      SCOPED_TRACE(right[k]);
      const uint8_t n = bent.node(right[k]);
      // k is the place in the order of writing, so the joints below c.sent got exactly one
      // set-point and the others none.
      EXPECT_EQ(bent.protocol().count(n, set_op), k < c.sent ? 1u : 0u);
      // eStop's brake, and the command's own.
      EXPECT_EQ(bent.protocol().count(n, "brake"), 2u);
    }
    for (const auto& joint : LeftArmJointNames()) {
      // The command never addressed the left arm, so its motors get only the brake of eStop().
      EXPECT_EQ(bent.protocol().count(bent.node(joint), "brake"), 1u) << joint;
    }
  }
}

TEST(IkMovesConcurrency, AStopDuringThePublicServoJIsAnErrorLine) {
  BentRobot<14> bent;
  auto& robot = bent.robot();
  using Peer = HumanoidRobotTestPeer<14>;
  // The joint-point servoJ starts in this state as well, and the stop it meets must leave the
  // state as it was.
  Peer::setState(robot, HumanoidRobot<14>::ROBOT_ESTOP);
  auto joints =
      zuvo::test::jointPoints({"R_SHOULDER_P", "R_ELBOW_R", "R_WRIST_P"}, {-0.4, 1.1, 0.3});
  // The elbow is the second of three joints, so the stop falls while one set-point is still to be
  // sent.
  bent.stopOn("R_ELBOW_R", "set");
  LogCapture log;
  // No exception is expected here, unlike the pose form: the stop is caught inside and becomes the
  // log line checked below.
  robot.servoJ(joints, 0.01);
  bent.stopper.join();
  EXPECT_EQ(log.count(google::GLOG_ERROR, "servoJ: stopped by eStop"), 1u);
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<14>::ROBOT_ESTOP);
  // The wrist follows the elbow in the list and must not be sent after the stop.
  EXPECT_EQ(bent.protocol().count(bent.node("R_WRIST_P"), "set"), 0u);
}

TEST(IkMoves, AMotorFailurePassesUnchangedAndGivesTheArmBack) {
  using Peer = HumanoidRobotTestPeer<14>;
  // One failure comes during the writes and one during the wait, the two phases in which the move
  // holds its claim.
  const std::vector<std::pair<std::string, std::string>> failures = {{"setQ", "no torque"},
                                                                     {"reachedTargetQ", "lost"}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.first);
    BentRobot<14> bent;
    auto& robot = bent.robot();
    const zuvo::msgs::Pose3d goal = moved(robot.fk(kBase, kTool), 0.02);
    // The elbow is fourth in the arm. A failing setQ there leaves the wrist joints unwritten,
    // while a failure in the wait comes after all seven writes.
    bent.protocol().failOn(bent.node("R_ELBOW_R"), f.first, f.second);
    try {
      robot.moveJ(kBase, kTool, goal, kVel, kAcc);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), f.second);
    }
    // The writes before a failing one stay in force; none after it.
    EXPECT_EQ(bent.protocol().count(bent.node("R_WRIST_P"), "setQ"), f.first == "setQ" ? 0u : 1u);
    EXPECT_EQ(bent.protocol().count(bent.node("R_SHOULDER_Y"), "setQ"), 1u);
    // The exception must release the claim on its way out; otherwise the arm would stay busy for
    // every later command.
    EXPECT_TRUE(Peer::claim(robot, {"R_ELBOW_R"}).held());
  }
}

// ---- servoL on every size ----

template <typename T>
class ServoL : public ::testing::Test {};
TYPED_TEST_SUITE(ServoL, RobotSizes);

// The link at the end of every joint's chain.
template <int DOF>
std::vector<std::string> tipLinks() {
  if (DOF == 7) return {"L_TOOL"};
  if (DOF == 14) return {"L_TOOL", "R_TOOL"};
  return {"L_GRIPPER_S", "R_GRIPPER_S", "HEAD_S"};
}

TYPED_TEST(ServoL, TargetsOnEveryChainSendEveryJointThatHasAMotor) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  const std::string missing = "L_WRIST_Y";
  auto joints = FixtureJointNames<DOF>();
  // Removes one motor while the kinematics still has the joint, so the solution holds an angle
  // that nobody can take.
  joints.erase(std::find(joints.begin(), joints.end(), missing));
  BentRobot<DOF> bent(joints);
  auto& robot = bent.robot();
  // The first tip 1 mm up, the others where they are.
  std::vector<zuvo::ctrl::PoseTarget> targets;
  for (const auto& link : tipLinks<DOF>()) {
    // The list is empty only on the first pass, so just the first tip moves. The other targets
    // repeat the present pose, yet their joints must still be sent.
    const double dz = targets.empty() ? 0.001 : 0.0;
    targets.push_back(
        poseTarget(link, zuvo::test::poseTransform<DOF>(moved(robot.fk(kBase, link), dz))));
  }
  std::string base = kBase;
  LogCapture log;
  robot.servoL(base, targets, 0.01);
  // The solution, in the configured (fixture) order.
  const auto q = Peer::stateQ(robot);
  const auto configured = FixtureJointNames<DOF>();
  for (size_t i = 0; i < configured.size(); ++i) {
    const std::string& joint = configured[i];
    SCOPED_TRACE(joint);
    // The joint keeps its place in the solution: i goes on counting over it, so the joints after
    // it are still compared with their own entries.
    if (joint == missing) continue;
    const auto sets = bent.protocol().calls(bent.node(joint), "set");
    ASSERT_EQ(sets.size(), 1u);
    // Compared exactly, since the angle stored in the state and the one sent to the motor should
    // be the same number with nothing computed in between.
    EXPECT_EQ(sets[0].a, q[static_cast<Eigen::Index>(i)]);
    EXPECT_EQ(sets[0].b, 0.0);
  }
  EXPECT_EQ(log.count(google::GLOG_WARNING, "servoL: no motor for joint " + missing + ", skipped"),
            1u);
  // Here the state does end as ready, in contrast to the servoJ commands, which leave it alone.
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<DOF>::ROBOT_READY);
}

// Holds a claim of some joints' groups on a thread of its own while alive: a
// claim of a later group that the test's own thread held while a command
// claimed an earlier one would order the groups' mutexes against the fixed
// order of every command.
class ClaimElsewhere {
 public:
  template <int DOF>
  ClaimElsewhere(HumanoidRobot<DOF>& robot, const std::vector<std::string>& joints) {
    thread_ = std::thread([this, &robot, joints] {
      // The claim is a local of the thread, so the group mutexes are locked and unlocked by the
      // same thread, as std::mutex demands.
      const GroupClaim claim = HumanoidRobotTestPeer<DOF>::claim(robot, joints);
      // Declared after the claim and therefore destroyed before it: the lock on mtx_ is gone by
      // the time the groups are given back.
      std::unique_lock<std::mutex> lock(mtx_);
      held_ = claim.held();
      ready_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return release_; });
    });
    std::unique_lock<std::mutex> lock(mtx_);
    // The constructor returns only once the claim has been tried, so held() has its final answer
    // from the start and the groups are taken before the test goes on.
    cv_.wait(lock, [this] { return ready_; });
  }
  // The join after the release makes the end of the object's scope the point at which the groups
  // are free again; a command on the next line cannot meet a leftover claim.
  ~ClaimElsewhere() {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool held() {
    std::lock_guard<std::mutex> lock(mtx_);
    return held_;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  bool ready_ = false, release_ = false, held_ = false;
  // Started in the constructor's body, when the mutex, the condition variable and the flags that
  // it uses already exist.
  std::thread thread_;
};

TEST(ServoLChains, OnlyTheJointsThatMoveATargetLinkAreSentAndClaimed) {
  BentRobot<20> bent;
  auto& robot = bent.robot();
  std::string base = kBase;
  std::vector<zuvo::ctrl::PoseTarget> targets = {
      poseTarget(kTool, zuvo::test::poseTransform<20>(moved(robot.fk(kBase, kTool), 0.001)))};
  {
    // From the pelvis the waist moves the right tool too.
    ClaimElsewhere waist(robot, {"WAIST_Y"});
    // If the claim itself had been refused, the checks below would test nothing.
    ASSERT_TRUE(waist.held());
    try {
      robot.servoL(base, targets, 0.01);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "servoL: motor group WAIST_ is busy");
    }
    // The right arm was free, but the groups are claimed together before any write, so one busy
    // group keeps every motor still.
    EXPECT_EQ(bent.protocol().commandCount(), 0u);
  }
  // Stays in place to the end of the test: servoL must succeed although the left arm and the head
  // are taken, since no joint in them moves the right tool.
  ClaimElsewhere others(robot, {"L_ELBOW_R", "HEAD_Y"});
  ASSERT_TRUE(others.held());
  robot.servoL(base, targets, 0.01);
  for (const auto& joint : FixtureJointNames<20>()) {
    // The joints between pelvis and right tool are the waist and the right arm without its
    // gripper. R_GRIPPER is in the claimed group but does not move the tool link, so it gets no
    // set-point.
    const bool chain = jointGroupOf(joint) == JointGroup::Waist ||
                       (jointGroupOf(joint) == JointGroup::RightArm && joint != "R_GRIPPER");
    EXPECT_EQ(bent.protocol().count(bent.node(joint), "set"), chain ? 1u : 0u) << joint;
  }
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
