// The robot device's linear Cartesian moves on fake motors: their refusals
// and failure paths, the planning table, the claims they take, and how an
// interrupt, an emergency stop or a failing motor ends them.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/cout_capture.h"
#include "tests/support/joining_thread.h"
#include "tests/support/model_oracle.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using zuvo::test::CoutCapture;
using zuvo::test::FixtureJointNames;
using zuvo::test::poseTarget;
using zuvo::test::waitFor;
using Angles = std::map<std::string, double>;

// NaN makes any ordered comparison false, so a test such as vel <= 0 would let it through; the
// cases that use it show that it is refused all the same.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Calls `action` on the logging thread when a line containing `text` is
// logged: a way to act at a given step of a command.
class OnLogLine : public google::LogSink {
 public:
  OnLogLine(std::string text, std::function<void()> action)
      : text_(std::move(text)), action_(std::move(action)) {
    // The initialisers have run by now, so text and action are in place before the first line can
    // arrive. glog keeps only the pointer, which is why the destructor has to remove the sink.
    google::AddLogSink(this);
  }
  ~OnLogLine() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t message_len) override {
    // The action runs inside the logging call, so the command stands still at that step until it
    // returns. It runs again for each further line that matches.
    if (std::string(message, message_len).find(text_) != std::string::npos) action_();
  }

 private:
  std::string text_;
  std::function<void()> action_;
};

// A device on fake motors whose joints start bent, as on the test host
// (`angles` changes some of them).
template <int DOF>
struct BentRobot : FakeRobot<DOF> {
  using Robot = HumanoidRobot<DOF>;
  using Peer = HumanoidRobotTestPeer<DOF>;

  BentRobot() { bend(); }
  explicit BentRobot(const std::vector<std::string>& joints) : FakeRobot<DOF>(joints) { bend(); }

  // Puts every motor at its start angle again.
  void bend(const Angles& angles = {}) {
    // Walks the joints that have a motor and takes the angle from `angles` if it names the joint,
    // otherwise the default, so bend() with no argument undoes an earlier pose. The positions are
    // set directly and not as commands, so commandCount() stays 0.
    for (const auto& entry : this->motors.nodes) {
      const auto it = angles.find(entry.first);
      this->motors.protocol->setPosition(
          entry.second,
          it != angles.end() ? it->second : zuvo::test::defaultStartAngle(entry.first));
    }
  }
  Robot& device() { return *this->robot; }
  FakeProtocol& protocol() { return *this->motors.protocol; }
  // The set-points a joint's motor received.
  std::vector<MotorCall> sets(const std::string& joint) const {
    // Calls come back in the order received; `a` is the angle and `b` the velocity offset sent
    // with it.
    return this->motors.protocol->calls(this->motors.node(joint), "set");
  }
  unsigned state() const { return Peer::state(*this->robot); }
  // Makes the robot state ROBOT_ERROR: a move to an unreachable target.
  void failAMove() {
    // The exception is expected and swallowed; the assertion on the state shows that the move did
    // fail. Tests use this to start from a state that a refusal under test would not write, so
    // that "unchanged" can be told from "written".
    try {
      this->robot->moveL("PELVIS_S", "R_TOOL", poseMovedBy("R_TOOL", {1.0, 0.0, 0.0}), 0.1, 0.1);
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(state(), Robot::ROBOT_ERROR);
  }
  // The pose of `link` now, moved by `offset`.
  zuvo::msgs::Pose3d poseMovedBy(const std::string& link, const Eigen::Vector3d& offset) {
    // fk reads the motors at the time of the call, so call this after bend(). The orientation is
    // kept, and the offset is along the axes of PELVIS_S.
    return zuvo::test::movedPose(this->robot->fk("PELVIS_S", link), offset.x(), offset.y(),
                                 offset.z());
  }
};

zuvo::msgs::Pose3d delta(double x, double y, double z) {
  // The offset is added to an otherwise zero pose, which gives the relative motion that moveDeltaL
  // takes.
  return zuvo::test::movedPose(zuvo::msgs::Pose3d(), x, y, z);
}

// The left arm nearly straight: a line towards the shoulder cannot be solved
// in 20 ms steps from there, and a line out to just short of the stretched
// arm asks the elbow for more than it can do at its end.
const Angles kNearlyStraight = {{"L_SHOULDER_P", 0.0}, {"L_SHOULDER_R", 0.3}, {"L_SHOULDER_Y", 0.0},
                                {"L_ELBOW_R", -0.03},  {"L_WRIST_P", 0.0},    {"L_WRIST_Y", 0.0},
                                {"L_WRIST_R", 0.0}};
// The elbow at -0.6 rad leaves room to travel outwards, whereas kNearlyStraight, at -0.03, starts
// almost fully stretched.
const Angles kBentOut = {{"L_SHOULDER_P", -0.3}, {"L_SHOULDER_R", 0.3}, {"L_SHOULDER_Y", 0.0},
                         {"L_ELBOW_R", -0.6},    {"L_WRIST_P", 0.0},    {"L_WRIST_Y", 0.0},
                         {"L_WRIST_R", 0.0}};

Eigen::Vector3d positionOf(const zuvo::msgs::Pose3d& pose) {
  return Eigen::Vector3d(pose.position().x(), pose.position().y(), pose.position().z());
}

// ---- moveL to a pose ----

TEST(LinearMove, RefusalsAndFailuresSendNothing) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  using Robot = HumanoidRobot<14>;
  const std::string refused = "moveL: vel and acc must be positive";
  // Called inside the cases, so it reads the tool's pose after the loop has put the joints back.
  const auto goal = [&](const Eigen::Vector3d& offset) {
    return fake.poseMovedBy("R_TOOL", offset);
  };
  const Eigen::Vector3d step(0.0, 0.02, 0.0);

  // Short of the stretched arm and towards the shoulder, from the start the
  // case names.
  auto along = [&](const Angles& start, const char* from, const char* to, double gap) {
    // Bending has to come first, because the fk calls below read the new angles.
    fake.bend(start);
    const Eigen::Vector3d a = positionOf(robot.fk("PELVIS_S", from));
    const Eigen::Vector3d b = positionOf(robot.fk("PELVIS_S", to));
    // gap < 0: that far towards `to`; else out along from -> to until the
    // wrist is `gap` short of the stretched arm (0.5 m from the shoulder).
    const Eigen::Vector3d u = (b - a).normalized();
    // With gap -0.02 the tool moves 2 cm from `from` towards `to`. With gap 1e-4 and the two links
    // d apart it moves 0.5 - 0.0001 - d outwards: for d = 0.45 that is 0.0499 m, which ends 0.1 mm
    // short of the 0.5 m reach.
    const double distance = gap < 0 ? -gap : 0.5 - gap - (b - a).norm();
    return zuvo::test::movedPose(robot.fk("PELVIS_S", "L_TOOL"), distance * u.x(), distance * u.y(),
                                 distance * u.z());
  };

  // `text` is the start of the exception's message, and `errors` lists the ERROR lines, none
  // besides them being allowed.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
    std::vector<std::string> errors;  // ERROR lines
    bool sets_error;                  // the robot state becomes ROBOT_ERROR
  };
  // A refused vel or acc throws its bare text, logs nothing and leaves the state alone. Later
  // failures get the prefix "moveL error: ", one ERROR line and ROBOT_ERROR. moveDeltaL adds its
  // own prefix and line but does not touch the state. The unreachable target has to stay first,
  // because the checks in the loop rely on the ROBOT_ERROR it leaves. The speed 1e-320 is positive
  // and so passes the first check, but 0.02 / 1e-320 overflows to infinity.
  const std::vector<Case> cases = {
      {"unreachable target",
       [&] {
         robot.moveL("PELVIS_S", "R_TOOL", goal({1.0, 0.0, 0.0}), 0.1, 0.1);
       },
       "moveL error: moveL: Target pose is unreachable with constant orientation",
       {"moveL failed: moveL: Target pose is unreachable with constant orientation"},
       true},
      {"vel 0",
       [&] { robot.moveL("PELVIS_S", "R_TOOL", goal(step), 0.0, 0.1); },
       refused,
       {},
       false},
      {"acc -1",
       [&] { robot.moveL("PELVIS_S", "R_TOOL", goal(step), 0.1, -1.0); },
       refused,
       {},
       false},
      {"vel NaN",
       [&] { robot.moveL("PELVIS_S", "R_TOOL", goal(step), kNaN, 0.1); },
       refused,
       {},
       false},
      {"acc infinite",
       [&] { robot.moveL("PELVIS_S", "R_TOOL", goal(step), 0.1, kInf); },
       refused,
       {},
       false},
      {"through moveDeltaL",
       [&] { robot.moveDeltaL("PELVIS_S", "R_TOOL", delta(0.0, 0.02, 0.0), 0.0, 0.1); },
       "moveDeltaL error: " + refused,
       {"moveDeltaL failed: " + refused},
       false},
      {"target not finite",
       [&] {
         // The NaN is not caught as an argument; it surfaces as a target that cannot be solved,
         // with the same text as one out of reach.
         robot.moveL("PELVIS_S", "R_TOOL", goal({kNaN, 0.0, 0.0}), 0.1, 0.1);
       },
       "moveL error: moveL: Target pose is unreachable with constant orientation",
       {"moveL failed: moveL: Target pose is unreachable with constant orientation"},
       true},
      {"a sample that does not solve",
       [&] {
         // `along` bends the arm while the arguments are evaluated, so the new pose is in place
         // before moveL reads the motors.
         robot.moveL("PELVIS_S", "L_TOOL",
                     along(kNearlyStraight, "L_TOOL", "L_SHOULDER_R_S", -0.02), 0.1, 1.0);
       },
       "moveL error: Pre-computation IK failed",
       {"moveL failed: Pre-computation IK failed"},
       true},
      {"a line into the stretched arm",
       [&] {
         // The expected text stops before the point's number, which this test leaves open.
         robot.moveL("PELVIS_S", "L_TOOL", along(kBentOut, "L_SHOULDER_R_S", "L_WRIST_P_S", 1e-4),
                     0.25, 5.0);
       },
       "moveL error: moveL: joint L_ELBOW_R would exceed its velocity limit at point ",
       {"moveL failed: moveL: joint L_ELBOW_R would exceed its velocity limit at point "},
       true},
      {"over 10^6 intervals",
       [&] { robot.moveL("PELVIS_S", "R_TOOL", goal(step), 1e-6, 0.1); },
       "moveL error: moveL: move too long",
       {"moveL failed: moveL: move too long"},
       true},
      {"an infinite duration",
       [&] { robot.moveL("PELVIS_S", "R_TOOL", goal(step), 1e-320, 0.1); },
       "moveL error: moveL: move too long",
       {"moveL failed: moveL: move too long"},
       true},
      {"unknown link",
       [&] { robot.moveL("PELVIS_S", "NO_SUCH_LINK", goal(step), 0.1, 0.1); },
       "moveL error: FK计算失败: Link name not found: NO_SUCH_LINK",
       {"moveL failed: FK计算失败: Link name not found: NO_SUCH_LINK"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two of the cases bend the left arm, so each case starts by putting every joint back.
    fake.bend();
    // Unwritten is told from written by a state that no case writes.
    const unsigned before = fake.state();
    LogCapture log;
    CoutCapture out;
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 finds the text only at the very start of the message, so it checks
      // the prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    // The total is checked as well as each line, so an additional ERROR line fails the case.
    EXPECT_EQ(log.count(google::GLOG_ERROR), c.errors.size());
    for (const auto& line : c.errors) EXPECT_EQ(log.count(google::GLOG_ERROR, line), 1u) << line;
    EXPECT_EQ(fake.state(), c.sets_error ? Robot::ROBOT_ERROR : before);
    // The first case leaves ROBOT_ERROR: from then on "unchanged" is not
    // READY.
    EXPECT_EQ(fake.state(), Robot::ROBOT_ERROR);
    // The planning table is printed only for a move that was planned completely; a failure on the
    // way there leaves stdout empty.
    EXPECT_EQ(out.str(), "");
    // The calls are never cleared in this test, so the count covers all cases up to this one.
    EXPECT_EQ(fake.protocol().commandCount(), 0u);
  }
}

TEST(LinearMove, ATargetAtTheStartPositionMovesNothing) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  // moveL keeps the starting orientation, so a goal that differs only by 0.5 rad in rz has no
  // distance to travel.
  zuvo::msgs::Pose3d turned = robot.fk("PELVIS_S", "R_TOOL");
  turned.mutable_euler()->set_rz(turned.euler().rz() + 0.5);
  // The same through moveDeltaL: a rotation of 0.3 rad with a zero offset.
  zuvo::msgs::Pose3d turn_only;
  turn_only.mutable_euler()->set_rx(0.3);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"orientation only", [&] { robot.moveL("PELVIS_S", "R_TOOL", turned, 0.1, 0.1); }},
      {"zero delta", [&] { robot.moveDeltaL("PELVIS_S", "R_TOOL", turn_only, 0.1, 0.1); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    LogCapture log;
    CoutCapture out;
    call.second();
    // The command returns before planning: no planning line, no table, no set-point.
    EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Target is already reached"), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Planning trajectory"), 0u);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(fake.protocol().commandCount(), 0u);
    EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);
  }
}

TEST(LinearMove, AVeryShortMoveHasThreeSamplesAndPrintsItsPlanningTable) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  const zuvo::msgs::Pose3d start = robot.fk("PELVIS_S", "R_TOOL");
  // 1e-5 m at 0.1 m/s² is too short to reach 0.1 m/s: the tool speeds up for half the way and
  // slows down for the other half. That takes 2 * sqrt(1e-5 / 0.1) = 0.02 s with a peak of 0.001
  // m/s, hence the total time in the table.
  const zuvo::msgs::Pose3d goal = fake.poseMovedBy("R_TOOL", {0.0, 1e-5, 0.0});
  LogCapture log;
  std::string table;
  {
    // The capture ends with this block, so the stream's own format is checked inside it and the
    // saved text is compared outside.
    CoutCapture out;
    robot.moveL("PELVIS_S", "R_TOOL", goal, 0.1, 0.1);
    table = out.str();
    // Left in fixed notation with six decimals.
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 6);
  }
  std::ostringstream expected;
  expected << std::fixed << std::setprecision(6) << "\n"
           << std::string(37, '=') << " 轨迹规划信息 " << std::string(37, '=') << "\n"
           << "轨迹点总数: 3 个\n"
           << "总路径长度: 0.000010m\n"
           << "最大速度: 0.100000m/s\n"
           << "加速度: 0.100000m/s²\n"
           << "总时间: 0.020000s\n"
           << "起点位置: (x=" << start.position().x() << ", y=" << start.position().y()
           << ", z=" << start.position().z() << ")\n"
           << "终点位置: (x=" << goal.position().x() << ", y=" << goal.position().y()
           << ", z=" << goal.position().z() << ")\n"
           << "保持姿态不变\n"
           << std::string(89, '-') << "\n";
  EXPECT_EQ(table, expected.str());
  // The log counts intervals and the table counts samples: 2 intervals have 3 samples. The log
  // line uses the short number format, so the distance reads 1e-05 here and 0.000010 in the table.
  EXPECT_EQ(log.count(google::GLOG_INFO,
                      "moveL: Planning trajectory - points=2, total "
                      "distance=1e-05m, move time=0.02s"),
            1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Current joint configuration: "), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Trajectory completed successfully"), 1u);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);
  for (const auto& joint : FixtureJointNames<14>()) {
    SCOPED_TRACE(joint);
    const auto sets = fake.sets(joint);
    ASSERT_EQ(sets.size(), 3u);
    // The first sample is the start angle itself with no velocity, so the stream begins without a
    // jump. Each velocity offset is the angle change since the sample before, divided by the time
    // between them.
    EXPECT_EQ(sets[0].a, zuvo::test::defaultStartAngle(joint));
    EXPECT_EQ(sets[0].b, 0.0);
    // 10 ms between the samples of a 20 ms move.
    EXPECT_NEAR(sets[1].b, (sets[1].a - sets[0].a) / 0.01, 1e-9);
    // The last sample carries no velocity, so the motor is left holding its angle.
    EXPECT_EQ(sets[2].b, 0.0);
  }
}

TEST(LinearMove, AJointWithoutAMotorIsSkippedAndTheOthersMove) {
  auto joints = FixtureJointNames<14>();
  // Thirteen motors remain for a device that is still configured with 14 joints.
  joints.erase(std::find(joints.begin(), joints.end(), "L_WRIST_Y"));
  BentRobot<14> fake(joints);
  auto& robot = fake.device();
  const zuvo::msgs::Pose3d goal = fake.poseMovedBy("R_TOOL", {-0.01, 0.01, 0.0});
  robot.moveL("PELVIS_S", "R_TOOL", goal, 0.1, 1.0);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);
  size_t count = 0;
  for (const auto& joint : joints) {
    const auto sets = fake.sets(joint);
    // The first joint sets the count that the others have to match: each point goes to all the
    // motors present. The check for at least 3 after the loop excludes the case where none
    // received anything.
    if (count == 0) count = sets.size();
    EXPECT_EQ(sets.size(), count) << joint;
  }
  EXPECT_GE(count, 3u);
  // The fake motors are where they were sent: the tool is at the goal.
  const zuvo::msgs::Pose3d reached = robot.fk("PELVIS_S", "R_TOOL");
  // The joint without a motor belongs to the left arm, so it has no influence on the right tool's
  // pose.
  EXPECT_LT((positionOf(reached) - positionOf(goal)).norm(), 1e-5);
}

TEST(LinearMove, ClaimsTheGroupsOfEveryJointItSendsTo) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  using Peer = HumanoidRobotTestPeer<14>;
  const zuvo::msgs::Pose3d goal = fake.poseMovedBy("R_TOOL", {0.0, 0.01, 0.0});
  {
    // The left arm is held at its angles while the right one moves: it is
    // sent to as well.
    const GroupClaim other = Peer::claim(robot, {"L_ELBOW_R"});
    // Without the claim actually held, the refusal below would have no cause.
    ASSERT_TRUE(other.held());
    LogCapture log;
    try {
      robot.moveL("PELVIS_S", "R_TOOL", goal, 0.1, 1.0);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      // Claiming one elbow blocks the whole L_ group. Unlike a refused vel or acc, a busy group
      // takes the full failure path: prefix, ERROR line and ROBOT_ERROR.
      EXPECT_STREQ(e.what(), "moveL error: moveL: motor group L_ is busy");
    }
    EXPECT_EQ(log.count(google::GLOG_ERROR, "moveL failed: moveL: motor group L_ is busy"), 1u);
    EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_ERROR);
    EXPECT_EQ(fake.protocol().commandCount(), 0u);
  }
  // Given back on every way out.
  EXPECT_TRUE(Peer::claim(robot, {"L_ELBOW_R", "R_ELBOW_R"}).held());
  // moveDeltaL takes no claim of its own.
  robot.moveDeltaL("PELVIS_S", "R_TOOL", delta(0.0, 0.01, 0.0), 0.1, 1.0);
  // A completed move also replaces the ROBOT_ERROR left by the refusal above.
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);
  // The claim is a temporary that is given back at the end of the statement, so the check keeps
  // nothing.
  EXPECT_TRUE(Peer::claim(robot, {"L_ELBOW_R", "R_ELBOW_R"}).held());
}

TEST(LinearMove, AnInterruptEndsTheStreamAfterThePointBeingWrittenWhichIsHeld) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  using Peer = HumanoidRobotTestPeer<14>;
  // A request raised before the command does not end it.
  Peer::setInterrupt(robot, true);
  // The command drops an old request when it starts; otherwise this move would end early.
  robot.moveL("PELVIS_S", "R_TOOL", fake.poseMovedBy("R_TOOL", {0.0, 0.005, 0.0}), 0.1, 1.0);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);

  // Raised while point 0 waits for its time: point 1 is written, then the
  // stream ends.
  fake.protocol().clearCalls();
  LogCapture log;
  {
    // The sink calls interrupt() from within the line logged for point 0, which ties the request
    // to an exact step without a second thread or a sleep.
    OnLogLine raise("moveL: Behind schedule at point 0", [&] { robot.interrupt(); });
    CoutCapture out;
    robot.moveL("PELVIS_S", "R_TOOL", fake.poseMovedBy("R_TOOL", {0.0, -0.02, 0.0}), 0.1, 0.1);
  }
  EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Interrupted by external command"), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Trajectory completed successfully"), 0u);
  // The command consumes the request, so it cannot end the next one. The interrupted move returns
  // normally and leaves the robot READY.
  EXPECT_FALSE(Peer::interruptRequested(robot));
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);
  for (const auto& joint : FixtureJointNames<14>()) {
    SCOPED_TRACE(joint);
    const auto sets = fake.sets(joint);
    // Three set-points: point 0, point 1 and then point 1 again as the hold. Without the hold the
    // motor would keep the velocity offset sent with point 1.
    ASSERT_EQ(sets.size(), 3u);
    // Point 1 stays, with no velocity offset left in force.
    EXPECT_EQ(sets[2].a, sets[1].a);
    EXPECT_EQ(sets[2].b, 0.0);
  }
  // The state holds the interrupted point.
  EXPECT_EQ(Peer::stateQ(robot)[10], fake.sets("R_ELBOW_R")[1].a);
}

// Runs `command` while another thread calls `action` once `joint`'s motor has
// taken `after` set-points; returns the command's error text ("" if none).
template <int DOF>
std::string whileStreaming(BentRobot<DOF>& fake, const std::string& joint, size_t after,
                           const std::function<void()>& action,
                           const std::function<void()>& command) {
  // Tells the helper thread that the command is over. It is declared before the thread, so it
  // outlives it.
  std::atomic<bool> done{false};
  zuvo::test::JoiningThread other([&] {
    // Waits for the set-points or for the end of the command, whichever comes first; the 20 s only
    // keep a stuck test from hanging.
    waitFor([&] { return done || fake.sets(joint).size() >= after; }, std::chrono::seconds(20));
    // If the command ended before the joint got its set-points there is nothing left to disturb,
    // and the action is skipped.
    if (!done) action();
  });
  std::string text;
  try {
    // Keeps the planning table that moveL prints out of the test's output.
    CoutCapture out;
    command();
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  // Has to be set before join(): a command that failed early would otherwise leave the helper
  // waiting out its 20 s.
  done = true;
  other.join();
  return text;
}

// Every motor's last command was a brake: nothing was sent after the stop.
template <int DOF>
void expectBrakedLast(BentRobot<DOF>& fake) {
  for (const auto& entry : fake.motors.nodes) {
    SCOPED_TRACE(entry.first);
    std::string last;
    for (const auto& call : fake.protocol().calls()) {
      // Other calls, such as the query whether a target is reached, do not move the motor and are
      // passed over. A motor that got neither command leaves `last` empty and fails the check.
      if (call.node == entry.second && (call.op == "set" || call.op == "brake")) last = call.op;
    }
    EXPECT_EQ(last, "brake");
  }
}

TEST(LinearMove, AnEmergencyStopEndsTheMoveAndBrakesItsJointsOnceMore) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  LogCapture log;
  // 5 cm at 0.1 m/s and 1 m/s² takes 0.05 / 0.1 + 0.1 / 1 = 0.6 s, so a stop after the fifth
  // set-point falls well inside the move.
  const std::string text = whileStreaming(
      fake, "R_ELBOW_R", 5, [&] { robot.eStop(); },
      [&] {
        robot.moveL("PELVIS_S", "R_TOOL", fake.poseMovedBy("R_TOOL", {0.0, 0.05, 0.0}), 0.1, 1.0);
      });
  EXPECT_EQ(text, "moveL error: moveL: stopped by eStop");
  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveL failed: moveL: stopped by eStop"), 1u);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_ERROR);
  expectBrakedLast(fake);
  for (const auto& joint : FixtureJointNames<14>()) {
    // One brake comes from eStop and one from the move as it ends. The second covers a set-point
    // that was already on its way when eStop braked and would otherwise be the motor's last
    // command.
    EXPECT_EQ(fake.motors.count(joint, "brake"), 2u) << joint;
  }
}

TEST(LinearMove, AFailingMotorEndsTheMoveAndTheOthersHoldTheirLastSetPoint) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  // The motor takes four set-points and throws on the fifth, so the failure comes while the stream
  // is running.
  fake.protocol().failOn(fake.motors.node("R_ELBOW_R"), "set", "drive lost", 4);
  LogCapture log;
  try {
    CoutCapture out;
    robot.moveL("PELVIS_S", "R_TOOL", fake.poseMovedBy("R_TOOL", {0.0, 0.02, 0.0}), 0.1, 1.0);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "moveL error: drive lost");
  }
  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveL failed: drive lost"), 1u);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_ERROR);
  EXPECT_EQ(fake.sets("R_ELBOW_R").size(), 5u);  // the fifth threw
  for (const auto& joint : FixtureJointNames<14>()) {
    // The failed motor cannot be asked to hold, so only the others are checked.
    if (joint == "R_ELBOW_R") continue;
    SCOPED_TRACE(joint);
    const auto sets = fake.sets(joint);
    // Four complete points and the hold make 5; a joint that was also sent the fifth point has one
    // more.
    ASSERT_GE(sets.size(), 5u);
    // The hold repeats the joint's last angle with no velocity, so the arm does not drift on after
    // the failure.
    EXPECT_EQ(sets.back().a, sets[sets.size() - 2].a);
    EXPECT_EQ(sets.back().b, 0.0);
  }
}

// ---- moveL with pose targets ----

// The transform of `link` now, moved by `offset`.
template <int DOF>
Eigen::Matrix4d linkPose(HumanoidRobot<DOF>& robot, const std::string& base,
                         const std::string& link, const Eigen::Vector3d& offset = {0, 0, 0}) {
  Eigen::Matrix4d T = zuvo::test::poseTransform<DOF>(robot.fk(base, link));
  // The offset is added to the translation column of the transform, so it is along the axes of
  // `base` and not of the link.
  T.block<3, 1>(0, 3) += offset;
  return T;
}

TEST(MultiTargetMove, RefusalsAndFailuresAreThrownWithNothingSentOrLogged) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  using Robot = HumanoidRobot<14>;
  // The poses are read once; `moved` takes its matrix by value, so each case starts from the same
  // ones.
  const Eigen::Matrix4d tool = linkPose(robot, "PELVIS_S", "R_TOOL");
  const Eigen::Matrix4d wrist = linkPose(robot, "PELVIS_S", "R_WRIST_R_S");
  auto moved = [](Eigen::Matrix4d T, const Eigen::Vector3d& offset) {
    T.block<3, 1>(0, 3) += offset;
    return T;
  };
  const Eigen::Vector3d step(0.0, 0.02, 0.0);
  Eigen::Matrix4d not_finite = tool;
  // A single NaN in the translation is enough, and the case puts it in the second target, so
  // checking only the first would not do.
  not_finite(1, 3) = kNaN;
  // A state no refusal writes.
  fake.failAMove();

  struct Case {
    const char* name;
    std::string base;
    std::vector<zuvo::ctrl::PoseTarget> targets;
    double vel;
    std::string text;
  };
  // This overload throws its texts without a prefix, and no case logs a warning or an error or
  // changes the state. In the last case 0.05 m at 5 m/s lasts 0.01 s, a single interval, so the
  // joints would have to make the whole way in one step.
  const std::vector<Case> cases = {
      {"vel 0",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step))},
       0.0,
       "moveL: vel must be positive"},
      {"vel -1",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step))},
       -1.0,
       "moveL: vel must be positive"},
      {"vel NaN",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step))},
       kNaN,
       "moveL: vel must be positive"},
      {"vel infinite",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step))},
       kInf,
       "moveL: vel must be positive"},
      {"no targets", "PELVIS_S", {}, 0.1, "moveL: no targets"},
      {"a target not finite",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step)), poseTarget("R_WRIST_R_S", not_finite)},
       0.1,
       "moveL: target is not finite"},
      {"a left-arm link",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step)), poseTarget("L_TOOL", tool)},
       0.1,
       "moveL: target link L_TOOL is moved by joints outside the right arm"},
      {"unknown link",
       "PELVIS_S",
       {poseTarget("NO_SUCH_LINK", tool)},
       0.1,
       "Link name not found: NO_SUCH_LINK"},
      {"unknown base",
       "NO_SUCH_BASE",
       {poseTarget("R_TOOL", tool)},
       0.1,
       "Link name not found: NO_SUCH_BASE"},
      // 100 * move_time >= 2^31.
      {"past a 32-bit count",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step))},
       1e-9,
       "moveL: move too long"},
      {"an infinite duration",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step))},
       1e-320,
       "moveL: move too long"},
      // 2 * 10^6 intervals: 2 cm in 5.6 h.
      {"over 10^6 intervals",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, step))},
       1e-6,
       "moveL: move too long"},
      // Two links of one body pulled apart: point 1 cannot be solved.
      {"a point that does not solve",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, {0.02, 0.0, 0.0})),
        poseTarget("R_WRIST_R_S", moved(wrist, {-0.02, 0.0, 0.0}))},
       0.1,
       "moveL: IK failed at point 1"},
      // 5 cm in 10 ms.
      {"too fast for the joints",
       "PELVIS_S",
       {poseTarget("R_TOOL", moved(tool, {0.0, 0.05, 0.0}))},
       5.0,
       "moveL: joint R_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = c.base;
    std::vector<zuvo::ctrl::PoseTarget> targets = c.targets;
    LogCapture log;
    try {
      robot.moveL(base, targets, c.vel, 0.1);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      // Checks the start of the message only; which right-arm joint exceeds its limit first is
      // left open, so the rest of that text is looked for separately.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
      if (std::string(c.name) == "too fast for the joints") {
        EXPECT_NE(std::string(e.what()).find(" would exceed its velocity limit at point 1"),
                  std::string::npos)
            << e.what();
      }
    }
    EXPECT_EQ(log.count(google::GLOG_WARNING), 0u);
    EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
    EXPECT_EQ(fake.state(), Robot::ROBOT_ERROR);
    EXPECT_EQ(fake.protocol().commandCount(), 0u);
  }

  // Targets at their links' positions: nothing to do.
  std::string base = "PELVIS_S";
  // An offset of 5e-7 m already counts as reached, so a target need not match the link's position
  // exactly.
  std::vector<zuvo::ctrl::PoseTarget> here = {poseTarget("R_TOOL", moved(tool, {0.0, 0.0, 5e-7}))};
  LogCapture log;
  robot.moveL(base, here, 0.1, 0.1);
  EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Target is already reached"), 1u);
  EXPECT_EQ(fake.protocol().commandCount(), 0u);
  // Returning early does not make the robot READY: the ROBOT_ERROR from before the cases is still
  // there.
  EXPECT_EQ(fake.state(), Robot::ROBOT_ERROR);
}

template <typename T>
class LinearMovesOnEachSize : public ::testing::Test {};
TYPED_TEST_SUITE(LinearMovesOnEachSize, RobotSizes);

TYPED_TEST(LinearMovesOnEachSize, BeforeInitEachMoveRefusesThroughItsFailurePath) {
  constexpr int DOF = TypeParam::value;
  using Robot = HumanoidRobot<DOF>;
  // Neither init() nor an inventory here: each overload meets the same refusal, and the cases
  // differ only in how it comes out.
  Robot robot(zuvo::test::robotNode<DOF>());
  const std::string refusal = "HumanoidRobot is not initialised: call init() first";
  std::string base = "PELVIS_S";
  std::vector<zuvo::ctrl::PoseTarget> targets = {poseTarget("R_TOOL", Eigen::Matrix4d::Identity())};
  struct Case {
    std::function<void()> call;
    std::string text;
    std::string error;
    unsigned state;
  };
  // The order matters because all cases share one device: the first two have to leave READY
  // untouched, and the last one writes ROBOT_ERROR.
  const std::vector<Case> cases = {
      {[&] { robot.moveL(base, targets, 0.1, 0.1); }, refusal, "", Robot::ROBOT_READY},
      {[&] { robot.moveDeltaL(base, "L_TOOL", zuvo::msgs::Pose3d(), 0.1, 0.1); },
       "moveDeltaL error: " + refusal, "moveDeltaL failed: " + refusal, Robot::ROBOT_READY},
      {[&] { robot.moveL(base, "L_TOOL", zuvo::msgs::Pose3d(), 0.1, 0.1); },
       "moveL error: " + refusal, "moveL failed: " + refusal, Robot::ROBOT_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    // An empty `error` stands for a command that logs nothing, and the total shows that the others
    // log one line and no more.
    EXPECT_EQ(log.count(google::GLOG_ERROR), c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(log.count(google::GLOG_ERROR, c.error), 1u);
    }
    EXPECT_EQ(HumanoidRobotTestPeer<DOF>::state(robot), c.state);
  }
}

// A link that joints outside the right arm move (the waist, on 20 joints from
// the pelvis) is refused; an unknown link comes back with its own text.
TYPED_TEST(LinearMovesOnEachSize, MultiTargetMovesAcceptOnlyLinksOfTheRightArm) {
  constexpr int DOF = TypeParam::value;
  BentRobot<DOF> fake;
  fake.bend();
  auto& robot = fake.device();
  struct Case {
    std::string base, link, text;
  };
  const std::string outside = " is moved by joints outside the right arm";
  std::vector<Case> cases = {{"PELVIS_S", "L_TOOL", "moveL: target link L_TOOL" + outside}};
  // The 7-joint model has no right tool, so the name lookup fails before the question which joints
  // move the link can arise.
  if (DOF == 7) cases.push_back({"PELVIS_S", "R_TOOL", "Link name not found: R_TOOL"});
  if (DOF == 20) cases.push_back({"PELVIS_S", "R_TOOL", "moveL: target link R_TOOL" + outside});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.link);
    std::string base = c.base;
    // The pose is taken from L_TOOL in each case, because R_TOOL does not exist in every size. Its
    // value does not matter: the link is refused before the pose is used.
    std::vector<zuvo::ctrl::PoseTarget> targets = {
        poseTarget(c.link, linkPose(robot, "PELVIS_S", "L_TOOL", {0.0, 0.01, 0.0}))};
    LogCapture log;
    try {
      robot.moveL(base, targets, 0.1, 0.0);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    // The command logs this line when it goes on to plan, so its absence shows that the refusal
    // came earlier.
    EXPECT_EQ(log.count(google::GLOG_INFO, "q_init: "), 0u);
    EXPECT_EQ(fake.protocol().commandCount(), 0u);
  }
  // Seven joints are one arm only, so the accepted move below has nothing to run on.
  if (DOF == 7) return;
  // From above the waist the right tool is the right arm's alone.
  std::string base = "TORSO_S";
  std::vector<zuvo::ctrl::PoseTarget> targets = {
      poseTarget("R_TOOL", linkPose(robot, "TORSO_S", "R_TOOL", {0.0, 0.01, 0.0}))};
  // An acc of 0 is accepted here, while moveL to a single pose refuses it.
  robot.moveL(base, targets, 0.1, 0.0);
  // 1 cm at 0.1 m/s: 10 intervals.
  for (const auto& joint : zuvo::test::RightArmJointNames()) {
    EXPECT_EQ(fake.sets(joint).size(), 11u) << joint;
  }
  // 7 joints with 11 points each make 77, so no command went to the left arm or the waist.
  EXPECT_EQ(fake.protocol().commandCount(), 77u);
}

TEST(MultiTargetMove, ThePointCountIsTruncatedAndAccIsNotUsed) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  std::vector<std::vector<MotorCall>> runs;
  // NaN would spoil any calculation that used acc, so equal runs show that the value plays no
  // part.
  for (double acc : {0.1, kNaN}) {
    // Both runs need the same start angles and an empty record; otherwise their calls could not be
    // compared one by one.
    fake.bend();
    fake.protocol().clearCalls();
    std::string base = "PELVIS_S";
    // 0.99999 s at 0.1 m/s: 99 intervals.
    std::vector<zuvo::ctrl::PoseTarget> targets = {
        poseTarget("R_TOOL", linkPose(robot, base, "R_TOOL", {0.0, 0.099999, 0.0}))};
    LogCapture log;
    robot.moveL(base, targets, 0.1, acc);
    EXPECT_EQ(log.count(google::GLOG_INFO, "q_init: "), 1u);
    // Every tenth point is logged: with points 0 to 99 these are 0, 10 and so on up to 90, ten
    // lines in all.
    EXPECT_EQ(log.count(google::GLOG_INFO, "IK solution at point "), 10u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "IK solution at point 90 : X: "), 1u);
    EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);
    runs.push_back(fake.protocol().calls());
  }
  for (const auto& joint : zuvo::test::LeftArmJointNames()) {
    EXPECT_EQ(fake.motors.count(joint, "set"), 0u) << joint;
  }
  for (const auto& joint : zuvo::test::RightArmJointNames()) {
    const auto sets = fake.sets(joint);
    // 0.099999 / 0.1 * 100 = 99.999 is cut down to 99 intervals, which have 100 points; rounding
    // would give 101.
    ASSERT_EQ(sets.size(), 100u) << joint;
    EXPECT_EQ(sets.back().b, 0.0) << joint;
  }
  // The same points for any acc.
  ASSERT_EQ(runs[0].size(), runs[1].size());
  // The values are compared exactly: the same start and the same targets have to give the same
  // points down to the last bit.
  for (size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[0][i].op, runs[1][i].op) << i;
    EXPECT_EQ(runs[0][i].a, runs[1][i].a) << i;
    EXPECT_EQ(runs[0][i].b, runs[1][i].b) << i;
  }
}

TEST(MultiTargetMove, AnInterruptWhilePlanningSendsNothingAndMakesTheRobotReady) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  using Peer = HumanoidRobotTestPeer<14>;
  std::string base = "PELVIS_S";
  // 2.05 cm at 0.1 m/s: 20 intervals.
  std::vector<zuvo::ctrl::PoseTarget> targets = {
      poseTarget("R_TOOL", linkPose(robot, base, "R_TOOL", {0.0, 0.0205, 0.0}))};
  // Starting from ROBOT_ERROR shows that the READY checked below is written by the interrupted
  // command.
  fake.failAMove();
  {
    // Raised as planning starts.
    OnLogLine raise("Starting orientation (Euler angles): RX: ", [&] { robot.interrupt(); });
    // An interrupted move returns normally. All points are planned before the first is sent, so an
    // interrupt this early leaves the motors untouched.
    robot.moveL(base, targets, 0.1, 0.0);
  }
  EXPECT_EQ(fake.protocol().commandCount(), 0u);
  EXPECT_EQ(fake.state(), HumanoidRobot<14>::ROBOT_READY);
  EXPECT_FALSE(Peer::interruptRequested(robot));

  // A request raised before the command does not end it.
  Peer::setInterrupt(robot, true);
  robot.moveL(base, targets, 0.1, 0.0);
  // 0.0205 / 0.1 * 100 = 20.5 is cut down to 20 intervals, or 21 points. The half interval keeps
  // the count clear of a whole number, where rounding in the division could decide it.
  EXPECT_EQ(fake.sets("R_ELBOW_R").size(), 21u);
}

TEST(MultiTargetMove, AnInterruptWhileSendingDropsTheRestAndWaitsForWhatWasSent) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  std::string base = "PELVIS_S";
  std::vector<zuvo::ctrl::PoseTarget> targets = {
      poseTarget("R_TOOL", linkPose(robot, base, "R_TOOL", {0.0, 0.05, 0.0}))};
  const std::string text = whileStreaming(
      fake, "R_ELBOW_R", 5, [&] { robot.interrupt(); },
      [&] { robot.moveL(base, targets, 0.1, 0.0); });
  // An interrupt is not a failure, so there is no exception to report.
  EXPECT_EQ(text, "");
  EXPECT_FALSE(HumanoidRobotTestPeer<14>::interruptRequested(robot));
  for (const auto& joint : zuvo::test::RightArmJointNames()) {
    SCOPED_TRACE(joint);
    const auto sets = fake.sets(joint);
    // At least the five points awaited by the helper and the hold after them.
    ASSERT_GE(sets.size(), 6u);
    // The full move is 0.05 / 0.1 * 100 = 50 intervals, or 51 points, so a smaller count shows
    // that the rest was dropped.
    EXPECT_LT(sets.size(), 51u);
    // The last point sent is held, with no velocity offset left in force.
    EXPECT_EQ(sets.back().a, sets[sets.size() - 2].a);
    EXPECT_EQ(sets.back().b, 0.0);
    // The command still asks each joint whether it arrived, so it returns only after waiting for
    // the points already sent.
    EXPECT_GE(fake.motors.count(joint, "reachedTargetQ"), 1u);
  }
}

TEST(MultiTargetMove, AJointThatNeverArrivesRunsTheArrivalWaitOut) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  std::string base = "PELVIS_S";
  std::vector<zuvo::ctrl::PoseTarget> targets = {
      poseTarget("R_TOOL", linkPose(robot, base, "R_TOOL", {0.0, 0.0, -0.02}))};
  // The motor takes its set-points as usual but never reports arrival, so the move fails in the
  // final wait and not while sending.
  fake.protocol().neverArrives(fake.motors.node("R_WRIST_P"));
  LogCapture log;
  const auto t0 = Clock::now();
  try {
    robot.moveL(base, targets, 0.1, 0.0);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "moveL: joints did not reach the target within 2 s");
  }
  // Only a lower bound is checked: planning and sending come on top of the 2 s wait, and a slow
  // machine may take longer.
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveL"), 0u);
  // The joints keep their last set-point, held.
  EXPECT_EQ(fake.sets("R_WRIST_P").back().b, 0.0);
}

TEST(MultiTargetMove, ABusyGroupOrAnEmergencyStopEndsIt) {
  BentRobot<14> fake;
  auto& robot = fake.device();
  using Peer = HumanoidRobotTestPeer<14>;
  std::string base = "PELVIS_S";
  std::vector<zuvo::ctrl::PoseTarget> targets = {
      poseTarget("R_TOOL", linkPose(robot, base, "R_TOOL", {0.0, 0.05, 0.0}))};
  // One capture spans both halves, so the ERROR count further down covers the busy group as well
  // as the emergency stop.
  LogCapture log;
  {
    const GroupClaim other = Peer::claim(robot, {"R_WRIST_P"});
    try {
      robot.moveL(base, targets, 0.1, 0.0);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      // Holding one wrist joint is enough to block the whole R_ group. The text has no "moveL
      // error: " prefix, unlike that of moveL to a single pose.
      EXPECT_STREQ(e.what(), "moveL: motor group R_ is busy");
    }
    EXPECT_EQ(fake.protocol().commandCount(), 0u);
    // The left arm is not the command's.
    const GroupClaim left = Peer::claim(robot, {"L_WRIST_P"});
    // Only the groups of the joints it sends to matter to this command, so the left arm can be
    // claimed by others.
    EXPECT_TRUE(left.held());
  }
  const std::string text = whileStreaming(
      fake, "R_ELBOW_R", 5, [&] { robot.eStop(); }, [&] { robot.moveL(base, targets, 0.1, 0.0); });
  EXPECT_EQ(text, "moveL: stopped by eStop");
  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
  // This includes the left arm, which the move never sent to: eStop brakes every motor.
  expectBrakedLast(fake);
  for (const auto& joint : zuvo::test::RightArmJointNames()) {
    // As with moveL to a single pose, one brake is from eStop and one from the command as it ends.
    EXPECT_EQ(fake.motors.count(joint, "brake"), 2u) << joint;
  }
  // The stop ended the command with an exception, and its claim was given back all the same.
  EXPECT_TRUE(Peer::claim(robot, {"R_WRIST_P"}).held());
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
