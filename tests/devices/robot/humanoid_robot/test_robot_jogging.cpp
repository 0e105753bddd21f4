// The robot device's Cartesian jogging on fake motors: the emergency stop,
// a jog too fast for a joint, an interrupt raised before the jog, an
// executor that throws something other than a std::exception, and the jog's
// claim against another move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/error_of.h"
#include "tests/support/joining_thread.h"
#include "tests/support/joint_moves.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using zuvo::test::errorOf;
using zuvo::test::FixtureJointNames;
using zuvo::test::LeftArmJointNames;
using zuvo::test::waitFor;

struct JogRobot : FakeRobot<14> {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  JogRobot() {
    motors.placeAtStartPose();
    robot->setToolFrame("R_TOOL");
  }
  unsigned state() const { return Peer::state(*robot); }
  size_t sets(const std::string& joint) const { return motors.count(joint, "set"); }
  // Runs the jog and gives the text it failed with ("" for none).
  std::string jog(RobotJointIndexDirection dir, double vel, double acc) {
    return errorOf([&] { robot->speedL(X, dir, vel, acc); });
  }
};

TEST(SpeedL, AnEmergencyStopEndsTheJogThroughItsFailurePath) {
  JogRobot fake;
  zuvo::test::JoiningThread stopper([&] {
    waitFor([&] { return fake.sets("R_ELBOW_R") >= 10; });
    fake.robot->eStop();
  });
  LogCapture log;
  const std::string failure = fake.jog(ROTATE_Z, 0.5, 1.0);
  stopper.join();
  EXPECT_EQ(failure, "speedL error: speedL: stopped by eStop");
  EXPECT_EQ(log.count(google::GLOG_ERROR, "speedL失败: speedL: stopped by eStop"), 1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "speedL执行失败"), 0u);
  EXPECT_EQ(fake.state(), JogRobot::Robot::ROBOT_ERROR);
  // eStop's brake, then the jog's own; nothing after it.
  for (const auto& joint : FixtureJointNames<14>()) {
    SCOPED_TRACE(joint);
    // (The stop may fall between two joints of the tenth point.)
    EXPECT_GE(fake.sets(joint), 9u);
    EXPECT_EQ(fake.motors.count(joint, "brake"), 2u);
    EXPECT_EQ(fake.motors.protocol->setsAfterLastBrake(fake.motors.node(joint)), 0u);
  }
}

TEST(SpeedL, AJogTooFastForAJointStopsBeforeThatPointIsSent) {
  JogRobot fake;
  LogCapture log;
  // A whole radian in about 60 ms.
  EXPECT_EQ(fake.jog(ROTATE_Z, 100.0, 1000.0), "speedL error: speedL execution failed");
  const auto warnings =
      log.lines(google::GLOG_WARNING, " would exceed its velocity limit at point ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("speedL: joint R_"), std::string::npos) << warnings[0];
  EXPECT_EQ(log.count(google::GLOG_ERROR, "speedL执行失败"), 1u);
  EXPECT_EQ(fake.state(), JogRobot::Robot::ROBOT_ERROR);
  // The fixture's fastest joint runs at 4 rad/s; the points sent before the
  // refused one stay within that, and the last one is held.
  for (const auto& joint : FixtureJointNames<14>()) {
    SCOPED_TRACE(joint);
    const auto sets = fake.motors.protocol->calls(fake.motors.node(joint), "set");
    ASSERT_FALSE(sets.empty());
    for (const auto& c : sets) EXPECT_LE(std::abs(c.b), 4.0);
    EXPECT_EQ(sets.back().b, 0.0);
  }
}

TEST(SpeedL, ARequestRaisedBeforeTheJogDoesNotEndIt) {
  JogRobot fake;
  fake.robot->interrupt();
  LogCapture log;
  EXPECT_EQ(fake.jog(ROTATE_Z, 2.0, 8.0), "");
  EXPECT_EQ(log.count(google::GLOG_INFO, "speedL轨迹执行成功完成"), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "speedL: Interrupted by external command"), 0u);
  EXPECT_EQ(fake.state(), JogRobot::Robot::ROBOT_READY);
}

TEST(SpeedL, AnExecutorThatThrowsSomethingElseIsJoinedAndTheJogFails) {
  JogRobot fake;
  const uint8_t elbow = fake.motors.node("R_ELBOW_R");
  std::atomic<int> sets{0};
  fake.motors.protocol->setHook([&](const MotorCall& c) {
    if (c.node == elbow && c.op == "set" && ++sets == 20) throw 42;
  });
  LogCapture log;
  EXPECT_EQ(fake.jog(ROTATE_Z, 0.5, 1.0), "speedL error: speedL execution failed");
  EXPECT_EQ(log.count(google::GLOG_ERROR, "控制线程错误: unknown exception"), 1u);
  EXPECT_EQ(fake.state(), JogRobot::Robot::ROBOT_ERROR);
  // The other joints hold their last targets without velocity.
  const auto shoulder = fake.motors.protocol->calls(fake.motors.node("R_SHOULDER_P"), "set");
  ASSERT_EQ(shoulder.size(), 21u);
  EXPECT_EQ(shoulder[20].a, shoulder[19].a);
  EXPECT_EQ(shoulder[20].b, 0.0);
}

TEST(SpeedL, AJogClaimsItsJointsGroupsUntilItEnds) {
  JogRobot fake;
  LogCapture log;
  zuvo::test::JoiningThread other([&] {
    waitFor([&] { return fake.sets("L_ELBOW_R") >= 5; });
    auto cmd = zuvo::test::jointPoints(
        LeftArmJointNames(),
        zuvo::test::shifted(zuvo::test::jointAngles(*fake.robot, LeftArmJointNames()), 0.01));
    fake.robot->moveJ(cmd, 1.0, 4.0);
    fake.robot->interrupt();
  });
  EXPECT_EQ(fake.jog(ROTATE_Z, 0.5, 1.0), "");
  other.join();
  EXPECT_EQ(log.count(google::GLOG_ERROR,
                      "  Another thread is already controlling this motor group :L_, skipping "
                      "command."),
            1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "speedL: Interrupted by external command"), 1u);
  // Given back at the end.
  EXPECT_TRUE(JogRobot::Peer::claim(*fake.robot, {"L_ELBOW_R", "R_ELBOW_R"}).held());
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
