// The robot device's Cartesian jogging on simulated drives: a rotation jog
// about the base z axis checked on the decoded set-points, the direction
// table with an interrupt, a translation jog to the edge of the workspace,
// the refusals (nothing on the bus), and a drive that faults mid-jog.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/error_of.h"
#include "tests/support/joining_thread.h"
#include "tests/support/model_oracle.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/set_point_checks.h"
#include "tests/support/streamed_points.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using std::chrono::milliseconds;
using zuvo::test::driveAngles;
using zuvo::test::errorOf;
using zuvo::test::expectNoSetPoint;
using zuvo::test::FixtureJointNames;
using zuvo::test::ModelOracle;
using zuvo::test::positionError;
using zuvo::test::RobotTestHost;
using zuvo::test::rotationError;
using zuvo::test::streamedPoints;
using zuvo::test::toCounts;
using zuvo::test::toolOf;
using zuvo::test::waitFor;

constexpr const char* kBase = "PELVIS_S";
// Where a streamed point puts the tool against where it was asked to be:
// the rounding of each joint's set-point to counts.
constexpr double kStreamedPosition = 3e-4;  // m
constexpr double kStreamedRotation = 3e-3;  // rad

// Runs the jog and gives the text it failed with ("" for none).
template <int DOF>
std::string jog(HumanoidRobot<DOF>& robot, RobotCartesian cart, RobotJointIndexDirection dir,
                double vel, double acc) {
  return errorOf([&] { robot.speedL(cart, dir, vel, acc); });
}

// The number of profile intervals the jog logged.
size_t plannedIntervals(const LogCapture& log) {
  const std::string prefix = "speedL: Planning trajectory - points=";
  const auto lines = log.lines(google::GLOG_INFO, prefix);
  if (lines.size() != 1) return 0;
  return std::stoul(lines[0].substr(lines[0].find(prefix) + prefix.size()));
}

// The turn of `R` against `R0` about the base z axis, and how far the turn
// is from one about z.
double turnAboutZ(const Eigen::Matrix3d& R, const Eigen::Matrix3d& R0, double* off_axis) {
  const Eigen::Matrix3d turn = R * R0.transpose();
  const double angle = std::atan2(turn(1, 0), turn(0, 0));
  const Eigen::Matrix3d about_z = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).matrix();
  *off_axis = (turn - about_z).norm();
  return angle;
}

// After an early end every joint's last set-point holds `q` (the last
// point streamed) without velocity offset.
template <int DOF>
void expectHeldAt(RobotTestHost<DOF>& host, const Eigen::Matrix<double, DOF, 1>& q) {
  host.settle();
  const auto joints = FixtureJointNames<DOF>();
  for (int j = 0; j < DOF; ++j) {
    SCOPED_TRACE(joints[j]);
    const auto frames = host.cspSetPoints(joints[j]);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().q_counts, toCounts(q[j]));
    EXPECT_EQ(frames.back().qd_counts, 0);
  }
}

template <typename T>
class SpeedLEndToEnd : public ::testing::Test {};
TYPED_TEST_SUITE(SpeedLEndToEnd, RobotSizes);

TYPED_TEST(SpeedLEndToEnd, ARotationJogTurnsTheToolOneRadianAboutTheBaseZAxisInPlace) {
  constexpr int DOF = TypeParam::value;
  using Robot = HumanoidRobot<DOF>;
  using Peer = HumanoidRobotTestPeer<DOF>;
  RobotTestHost<DOF> host;
  auto& robot = host.robot();
  const std::string tool = toolOf<DOF>();
  robot.setToolFrame(tool);
  ModelOracle<DOF> oracle;
  const Eigen::Matrix4d T0 = oracle.transform(driveAngles(host), kBase, tool);
  host.settle();
  host.clearSetPoints();

  LogCapture log;
  ASSERT_EQ(jog(robot, X, ROTATE_Z, 1.0, 2.0), "");
  EXPECT_EQ(Peer::state(robot), Robot::ROBOT_READY);
  EXPECT_EQ(log.count(google::GLOG_INFO, "speedL轨迹执行成功完成"), 1u);
  EXPECT_EQ(log.countNotFrom(google::GLOG_ERROR, zuvo::test::kReceiveLoopFile), 0u);

  const size_t num_points = plannedIntervals(log);
  ASSERT_GT(num_points, 100u);
  const std::string count = std::to_string(num_points + 1);
  EXPECT_EQ(log.count(google::GLOG_INFO, "轨迹规划完成，共规划 " + count + " 个轨迹点"), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "控制执行线程完成，共执行 " + count + " 个轨迹点"), 1u);
  // The planner never runs more than the queue's 10 points ahead.
  const auto queued = log.lines(google::GLOG_INFO, "已加入队列，当前队列大小: ");
  EXPECT_EQ(queued.size(), num_points);
  for (const auto& line : queued) {
    const int size = std::stoi(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(size, 1);
    EXPECT_LE(size, 10) << line;
  }

  const auto points = streamedPoints(host);
  ASSERT_EQ(points.size(), num_points + 1);
  // The first point holds the drives where they were.
  const auto joints = FixtureJointNames<DOF>();
  for (int j = 0; j < DOF; ++j) {
    EXPECT_EQ(points[0].q_counts[j], toCounts(host.startAngle(joints[j]))) << joints[j];
    EXPECT_EQ(points[0].qd_counts[j], 0) << joints[j];
  }
  // Every point keeps the tool where it was and turns it further about z.
  double previous = 0.0;
  for (size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE(k);
    const Eigen::Matrix4d T = oracle.transform(points[k].q, kBase, tool);
    EXPECT_LT(positionError(T, T0), kStreamedPosition);
    double off_axis = 0.0;
    const double angle = turnAboutZ(T.topLeftCorner<3, 3>(), T0.topLeftCorner<3, 3>(), &off_axis);
    EXPECT_LT(off_axis, kStreamedRotation);
    EXPECT_GT(angle, previous - kStreamedRotation);
    previous = angle;
  }
  EXPECT_NEAR(previous, 1.0, kStreamedRotation);
  // Each offset is the velocity of its step, signed; the last point is held.
  const double step_seconds = 1.5 / static_cast<double>(num_points);
  for (size_t k = 1; k < points.size(); ++k) {
    for (int j = 0; j < DOF; ++j) {
      const double step = points[k].q_counts[j] - points[k - 1].q_counts[j];
      const double offset = points[k].qd_counts[j];
      if (k + 1 == points.size()) {
        EXPECT_EQ(offset, 0.0) << joints[j];
        continue;
      }
      // Both ends of a step are rounded to whole counts.
      EXPECT_NEAR(offset, step / step_seconds, 1.5 / step_seconds) << joints[j] << " at " << k;
    }
  }
  // The kinematic state is the last point streamed.
  EXPECT_LT((Peer::stateQ(robot) - points.back().q).cwiseAbs().maxCoeff(), 1e-4);
}

TEST(SpeedLEndToEnd, EachDirectionJogsAlongItsBaseAxisUntilInterrupted) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  robot.setToolFrame("R_TOOL");
  ModelOracle<14> oracle;
  struct Case {
    std::string name;
    RobotCartesian cart;
    RobotJointIndexDirection dir;
    Eigen::Vector3d axis;
  };
  const std::vector<Case> cases = {
      {"FORWARD Y", Y, FORWARD, Eigen::Vector3d::UnitY()},
      {"BACKWARD Z", Z, BACKWARD, -Eigen::Vector3d::UnitZ()},
      {"X_NEGATIVE whatever cart says", RZ, X_NEGATIVE, -Eigen::Vector3d::UnitX()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix4d T0 = oracle.transform(driveAngles(host), kBase, "R_TOOL");
    host.settle();
    host.clearSetPoints();
    LogCapture log;
    zuvo::test::JoiningThread interrupter([&] {
      waitFor([&] { return host.setPoints("R_ELBOW_R").size() >= 20; });
      robot.interrupt();
    });
    const std::string failure = jog(robot, c.cart, c.dir, 0.1, 0.5);
    interrupter.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(log.count(google::GLOG_INFO, "speedL: Interrupted by external command"), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "speedL轨迹执行成功完成"), 0u);
    EXPECT_EQ(Peer::state(robot), Robot::ROBOT_READY);
    EXPECT_FALSE(Peer::interruptRequested(robot));

    const auto points = streamedPoints(host);
    ASSERT_GE(points.size(), 21u);
    EXPECT_LT(points.size(), plannedIntervals(log) + 1);
    double along = 0.0;
    for (size_t k = 0; k < 20; ++k) {
      SCOPED_TRACE(k);
      const Eigen::Matrix4d T = oracle.transform(points[k].q, kBase, "R_TOOL");
      const Eigen::Vector3d moved = T.block<3, 1>(0, 3) - T0.block<3, 1>(0, 3);
      const double now = moved.dot(c.axis);
      EXPECT_LT((moved - now * c.axis).norm(), kStreamedPosition);
      EXPECT_GT(now, along - kStreamedPosition);
      EXPECT_LT(rotationError(T, T0), kStreamedRotation);
      along = std::max(along, now);
    }
    EXPECT_GT(along, 0.002);
    // Then the joints hold the last point streamed, without velocity; the
    // next case starts once the drives are there.
    expectHeldAt(host, Peer::stateQ(robot));
    EXPECT_TRUE(waitFor(
        [&] { return (driveAngles(host) - Peer::stateQ(robot)).cwiseAbs().maxCoeff() < 3e-4; }));
  }
}

TEST(SpeedLEndToEnd, ATranslationJogEndsAtTheEdgeOfTheWorkspaceWhereItStopped) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  robot.setToolFrame("R_TOOL");
  host.settle();
  host.clearSetPoints();
  LogCapture log;
  EXPECT_EQ(jog(robot, X, Y_NEGATIVE, 0.5, 2.0), "speedL error: speedL execution failed");
  EXPECT_EQ(log.count(google::GLOG_ERROR, "speedL执行失败"), 1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "speedL失败: speedL execution failed"), 1u);
  EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ERROR);

  // The last point streamed is held without velocity, and the drives stay
  // there.
  const Eigen::Matrix<double, 14, 1> last = Peer::stateQ(robot);
  expectHeldAt(host, last);
  EXPECT_TRUE(waitFor([&] { return (driveAngles(host) - last).cwiseAbs().maxCoeff() < 2e-3; }));
  // Far from the start: the jog ran until the solver gave up.
  const auto points = streamedPoints(host);
  ASSERT_GE(points.size(), 3u);
  ModelOracle<14> oracle;
  const double travelled = positionError(oracle.transform(points.front().q, kBase, "R_TOOL"),
                                         oracle.transform(last, kBase, "R_TOOL"));
  EXPECT_GT(travelled, 0.1);
  EXPECT_LT(travelled, 1.0);
}

TEST(SpeedLEndToEnd, RefusedJogsPutNothingOnTheBus) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  robot.setToolFrame("R_TOOL");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string positive = "speedL: vel and acc must be positive";
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string text;
    bool logged;  // through the command's failure path
  };
  const auto jogWith = [&](RobotCartesian cart, unsigned dir, double vel, double acc) {
    return [&robot, cart, dir, vel, acc] {
      return jog(robot, cart, static_cast<RobotJointIndexDirection>(dir), vel, acc);
    };
  };
  const auto jogWithTool = [&](const std::string& tool) {
    return [&robot, tool] {
      robot.setToolFrame(tool);
      const std::string text = jog(robot, X, ROTATE_Z, 0.5, 1.0);
      robot.setToolFrame("R_TOOL");
      return text;
    };
  };
  GroupClaim left_arm;
  const std::vector<Case> cases = {
      {"vel 0", jogWith(X, ROTATE_Z, 0.0, 1.0), positive, false},
      {"acc < 0", jogWith(X, ROTATE_Z, 0.5, -1.0), positive, false},
      {"vel NaN", jogWith(X, ROTATE_Z, nan, 1.0), positive, false},
      {"acc NaN", jogWith(X, ROTATE_Z, 0.5, nan), positive, false},
      {"vel infinite", jogWith(X, ROTATE_Z, inf, 1.0), positive, false},
      {"dir 11", jogWith(X, 11, 0.5, 1.0), "speedL error: speedL: unknown direction", true},
      {"FORWARD with RX", jogWith(RX, FORWARD, 0.5, 1.0), "speedL error: speedL: unknown direction",
       true},
      {"BACKWARD with RZ", jogWith(RZ, BACKWARD, 0.5, 1.0),
       "speedL error: speedL: unknown direction", true},
      {"a jog of more than a million points", jogWith(X, X_POSITIVE, 1e-9, 1.0),
       "speedL error: speedL: jog too long", true},
      {"empty tool frame", jogWithTool(""),
       "speedL error: FK计算失败: Link name not found: ", true},
      {"unknown tool frame", jogWithTool("NO_SUCH_LINK"),
       "speedL error: FK计算失败: Link name not found: NO_SUCH_LINK", true},
      // The first group in the claim order, so this thread orders no group
      // mutexes against the command's.
      {"a busy group",
       [&] {
         left_arm = Peer::claim(robot, {"L_ELBOW_R"});
         const std::string text = jog(robot, X, ROTATE_Z, 0.5, 1.0);
         left_arm.release();
         return text;
       },
       "speedL error: speedL: motor group L_ is busy", true},
  };
  host.settle();
  host.clearSetPoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer::setState(robot, Robot::ROBOT_ESTOP);
    LogCapture log;
    EXPECT_EQ(c.run(), c.text);
    if (c.logged) {
      const std::string cause = c.text.substr(std::string("speedL error: ").size());
      EXPECT_EQ(log.count(google::GLOG_ERROR, "speedL失败: " + cause), 1u);
      EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ERROR);
    } else {
      EXPECT_EQ(log.countNotFrom(google::GLOG_ERROR, zuvo::test::kReceiveLoopFile), 0u);
      EXPECT_EQ(log.count(google::GLOG_INFO, "speedL"), 0u);
      EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ESTOP);
    }
  }
  expectNoSetPoint(host, FixtureJointNames<14>());
}

TEST(SpeedLEndToEnd, ADriveThatFaultsMidJogFailsItAndTheOtherJointsHold) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  robot.setToolFrame("R_TOOL");
  host.settle();
  host.clearSetPoints();
  zuvo::test::JoiningThread injector([&] {
    if (waitFor([&] { return host.setPoints("R_WRIST_Y").size() >= 10; })) {
      host.drive("R_WRIST_Y").injectFault();
    }
  });
  LogCapture log;
  const std::string failure = jog(robot, X, ROTATE_Z, 0.5, 1.0);
  injector.join();
  EXPECT_EQ(failure, "speedL error: speedL execution failed");
  EXPECT_EQ(log.count(google::GLOG_ERROR, "控制线程错误: "), 1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "speedL执行失败"), 1u);
  EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ERROR);
  // The other joints hold their last targets without velocity.
  host.settle();
  for (const auto& joint : FixtureJointNames<14>()) {
    if (joint == "R_WRIST_Y") continue;
    SCOPED_TRACE(joint);
    const auto frames = host.cspSetPoints(joint);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(frames.back().qd_counts, 0);
  }
  // Nothing more goes out.
  const size_t sent = host.setPoints("R_SHOULDER_P").size();
  std::this_thread::sleep_for(milliseconds(50));
  host.settle();
  EXPECT_EQ(host.setPoints("R_SHOULDER_P").size(), sent);
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
