// The robot device's pose trajectory following on simulated drives: a run
// along a line checked on the decoded set-points (the ramp to the first
// waypoint, one set-point per tick with its signed velocity), the state
// reads that wait for it, the refusals (nothing on the bus), the periods at
// the bounds, a waypoint that does not solve, a drive that faults, and
// interrupts during the ramp, during the timer phase and before the call.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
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
#include "tests/support/streamed_points.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using std::chrono::milliseconds;
using zuvo::test::errorOf;
using zuvo::test::FixtureJointNames;
using zuvo::test::ModelOracle;
using zuvo::test::poseTarget;
using zuvo::test::poseTransform;
using zuvo::test::positionError;
using zuvo::test::RobotTestHost;
using zuvo::test::rotationError;
using zuvo::test::SetPoint;
using zuvo::test::toCounts;
using zuvo::test::toolOf;
using zuvo::test::waitFor;
using Waypoints = std::vector<std::vector<zuvo::ctrl::PoseTarget>>;

constexpr const char* kBase = "PELVIS_S";
constexpr const char* kCompleted = "followPoseTrajectory: trajectory executed completely";
constexpr const char* kInterrupted =
    "followPoseTrajectory: trajectory interrupted by external command";
constexpr const char* kReached =
    "followPoseTrajectory: reached first waypoint, start trajectory execution";
// A waypoint solved to the tick's tolerance (5e-4 on the weighted error) and
// rounded to counts.
constexpr double kWaypointPosition = 1.5e-3;  // m
constexpr double kWaypointRotation = 3e-3;    // rad

// `count` waypoints of `tool` along a line from `first` (its present pose
// moved by `first`) by `length` along `axis`, orientation kept.
template <int DOF>
Waypoints line(HumanoidRobot<DOF>& robot, const std::string& tool, const Eigen::Vector3d& first,
               const Eigen::Vector3d& axis, double length, size_t count) {
  const Eigen::Matrix4d T0 = poseTransform<DOF>(robot.fk(kBase, tool));
  Waypoints waypoints;
  for (size_t k = 0; k < count; ++k) {
    Eigen::Matrix4d T = T0;
    const double s = count > 1 ? static_cast<double>(k) / static_cast<double>(count - 1) : 0.0;
    T.block<3, 1>(0, 3) += first + s * length * axis;
    waypoints.push_back({poseTarget(tool, T)});
  }
  return waypoints;
}

// Runs the trajectory and gives the text it failed with ("" for none).
template <int DOF>
std::string follow(HumanoidRobot<DOF>& robot, Waypoints waypoints, double dt,
                   std::string base = kBase) {
  return errorOf([&] { robot.followPoseTrajectory(base, waypoints, dt); });
}

template <typename T>
class PoseTrajectoryEndToEnd : public ::testing::Test {};
TYPED_TEST_SUITE(PoseTrajectoryEndToEnd, RobotSizes);

TYPED_TEST(PoseTrajectoryEndToEnd, TheJointsRampToTheFirstWaypointThenEachTickSendsOne) {
  constexpr int DOF = TypeParam::value;
  using Robot = HumanoidRobot<DOF>;
  using Peer = HumanoidRobotTestPeer<DOF>;
  RobotTestHost<DOF> host;
  auto& robot = host.robot();
  const std::string tool = toolOf<DOF>();
  constexpr size_t kCount = 20;
  const Waypoints waypoints =
      line(robot, tool, Eigen::Vector3d(0.0, 0.0, 0.03), Eigen::Vector3d::UnitX(), 0.04, kCount);
  host.settle();
  host.clearSetPoints();

  LogCapture log;
  // A state read waits for the run.
  std::atomic<bool> completed_at_read{false};
  zuvo::test::JoiningThread reader([&] {
    if (!waitFor([&] { return log.count(google::GLOG_INFO, kReached) > 0; })) return;
    std::vector<JointState> states;
    robot.getJointsState(states);
    completed_at_read = log.count(google::GLOG_INFO, kCompleted) > 0;
  });
  const std::string failure = follow(robot, waypoints, 0.01);
  reader.join();
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(completed_at_read.load());
  EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 1u);
  EXPECT_EQ(log.countNotFrom(google::GLOG_ERROR, zuvo::test::kReceiveLoopFile), 0u);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "followPoseTrajectory"), 0u);
  EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ESTOP);

  const auto joints = FixtureJointNames<DOF>();
  // Every configured joint is switched to cyclic synchronous position once.
  EXPECT_EQ(log.count(google::GLOG_INFO, "switched to CSP mode"), static_cast<size_t>(DOF));
  EXPECT_EQ(log.count(google::GLOG_INFO,
                      "followPoseTrajectory: motor " + joints[0] + " switched to CSP mode"),
            1u);
  host.settle();
  // The last kCount set-points of each joint are the ticks, the ones before
  // them the ramp.
  std::vector<SetPoint> first_ramp(DOF), last_ramp(DOF);
  std::vector<std::vector<SetPoint>> ticks(DOF);
  for (int j = 0; j < DOF; ++j) {
    SCOPED_TRACE(joints[j]);
    const auto frames = host.cspSetPoints(joints[j]);
    ASSERT_GE(frames.size(), kCount + 2);
    const size_t ramp = frames.size() - kCount;
    ticks[j].assign(frames.begin() + static_cast<long>(ramp), frames.end());
    first_ramp[j] = frames.front();
    last_ramp[j] = frames[ramp - 1];
    // The ramp: towards the first waypoint's solution at the joint's
    // constant share of the speed, then that solution once, held.
    const int32_t start = toCounts(host.startAngle(joints[j]));
    const double towards = last_ramp[j].q_counts - start;
    for (size_t k = 0; k + 1 < ramp; ++k) {
      EXPECT_EQ(frames[k].qd_counts, frames[0].qd_counts) << k;
      EXPECT_GE((frames[k].q_counts - start) * towards, 0.0) << k;
      if (k > 0) {
        EXPECT_GE((frames[k].q_counts - frames[k - 1].q_counts) * towards, 0.0) << k;
      }
      if (std::abs(towards) > 20) {
        EXPECT_GT(frames[k].qd_counts * towards, 0.0) << k;
      }
    }
    EXPECT_EQ(last_ramp[j].qd_counts, 0);
  }
  // 0.5 rad/s along the joint-space line.
  Eigen::Matrix<double, DOF, 1> ramp_speed;
  for (int j = 0; j < DOF; ++j) ramp_speed[j] = first_ramp[j].qd;
  EXPECT_NEAR(ramp_speed.norm(), 0.5, 1e-3);

  // Each tick: the waypoint's pose, with the signed velocity since the last
  // set-point; the last one held.
  ModelOracle<DOF> oracle;
  for (size_t k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    Eigen::Matrix<double, DOF, 1> q;
    for (int j = 0; j < DOF; ++j) q[j] = ticks[j][k].q;
    const Eigen::Matrix4d T = oracle.transform(q, kBase, tool);
    EXPECT_LT(positionError(T, waypoints[k][0].T_target), kWaypointPosition);
    EXPECT_LT(rotationError(T, waypoints[k][0].T_target), kWaypointRotation);
    for (int j = 0; j < DOF; ++j) {
      const int32_t before = k == 0 ? last_ramp[j].q_counts : ticks[j][k - 1].q_counts;
      const double step = ticks[j][k].q_counts - before;
      if (k + 1 == kCount) {
        EXPECT_EQ(ticks[j][k].qd_counts, 0) << joints[j];
      } else {
        // Both ends of a step are rounded to whole counts.
        EXPECT_NEAR(ticks[j][k].qd_counts, step / 0.01, 150.0) << joints[j];
      }
    }
  }
  // The kinematic state is the last waypoint's solution.
  Eigen::Matrix<double, DOF, 1> last;
  for (int j = 0; j < DOF; ++j) last[j] = ticks[j].back().q;
  EXPECT_LT((Peer::stateQ(robot) - last).cwiseAbs().maxCoeff(), 1e-4);
}

TEST(PoseTrajectoryEndToEnd, RefusedTrajectoriesPutNothingOnTheBus) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  const Waypoints here =
      line(robot, "R_TOOL", Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 0.01, 3);
  Waypoints unreachable = here;
  unreachable[0][0].T_target(0, 3) += 2.0;
  Waypoints unknown_link = here;
  unknown_link[2][0].link_name = "NO_SUCH_LINK";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string dt_text = " (must be 0 < dt ≤ 0.1)";
  struct Case {
    std::string name;
    Waypoints waypoints;
    double dt;
    std::string base;
    std::string text;
    bool locks;  // takes the execution lock before it refuses
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0.01, kBase, "followPoseTrajectory: pose trajectory is empty", false},
      {"dt 0.2", here, 0.2, kBase, "followPoseTrajectory: invalid dt=0.200000" + dt_text, false},
      {"dt 0", here, 0.0, kBase, "followPoseTrajectory: invalid dt=0.000000" + dt_text, false},
      {"dt < 0", here, -0.01, kBase, "followPoseTrajectory: invalid dt=-0.010000" + dt_text, false},
      {"dt NaN", here, nan, kBase, "followPoseTrajectory: invalid dt=nan" + dt_text, false},
      {"dt infinite", here, inf, kBase, "followPoseTrajectory: invalid dt=inf" + dt_text, false},
      {"unknown base", here, 0.01, "NO_SUCH_LINK", "Link name not found: NO_SUCH_LINK", false},
      {"unknown link in a later waypoint", unknown_link, 0.01, kBase,
       "Link name not found: NO_SUCH_LINK", false},
      {"unreachable first waypoint", unreachable, 0.01, kBase,
       "followPoseTrajectory: IK failed for the FIRST waypoint (unreachable target)", true},
  };
  host.settle();
  host.clearSetPoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer::setState(robot, Robot::ROBOT_READY);
    // The execution lock is held elsewhere meanwhile: a refusal before the
    // lock comes at once, one after it once the lock is free.
    std::atomic<bool> locked{false}, release{false}, unlocked{false};
    zuvo::test::JoiningThread holder([&] {
      {
        std::lock_guard<std::mutex> lock(Peer::executionLock(robot));
        locked = true;
        waitFor([&] { return release.load(); }, milliseconds(c.locks ? 50 : 10000));
      }
      unlocked = true;
    });
    waitFor([&] { return locked.load(); });
    LogCapture log;
    const std::string failure = follow(robot, c.waypoints, c.dt, c.base);
    const bool held_at_return = !unlocked.load();
    release = true;
    holder.join();
    EXPECT_EQ(failure, "followPoseTrajectory error: " + c.text);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "followPoseTrajectory failed: " + c.text), 1u);
    EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ESTOP);
    if (!c.locks) {
      EXPECT_TRUE(held_at_return);
    }
  }
  host.settle();
  for (const auto& joint : FixtureJointNames<14>()) {
    EXPECT_TRUE(host.setPoints(joint).empty()) << joint;
    EXPECT_NE(host.drive(joint).status().mode, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION) << joint;
  }
}

TEST(PoseTrajectoryEndToEnd, PeriodsAtTheBoundsAreAccepted) {
  RobotTestHost<14> host;
  auto& robot = host.robot();
  // 0.1 m/s at either period.
  struct Case {
    double dt;
    double length;
  };
  for (const Case& c : {Case{0.1, 0.19}, Case{0.0005, 0.0019}}) {
    SCOPED_TRACE(c.dt);
    constexpr size_t kCount = 20;
    const Waypoints waypoints =
        line(robot, "R_TOOL", Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), c.length, kCount);
    host.settle();
    host.clearSetPoints();
    LogCapture log;
    ASSERT_EQ(follow(robot, waypoints, c.dt), "");
    EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, ", joint R_ELBOW_R -> pos="), kCount);
    if (c.dt < 0.001) continue;  // set-points 1 ms apart may share a frame
    // The ticks' velocities: their sum over the ticks between the first and
    // the last is the way covered, over one period.
    host.settle();
    for (const auto& joint : zuvo::test::RightArmJointNames()) {
      SCOPED_TRACE(joint);
      const auto frames = host.cspSetPoints(joint);
      ASSERT_GE(frames.size(), kCount + 1);
      const size_t first = frames.size() - kCount;
      double offsets = 0.0;
      for (size_t k = first + 1; k + 1 < frames.size(); ++k) offsets += frames[k].qd_counts;
      const double covered = frames[frames.size() - 2].q_counts - frames[first].q_counts;
      EXPECT_NEAR(offsets * c.dt, covered, 1.0 + 0.5 * kCount * c.dt);
      EXPECT_EQ(frames.back().qd_counts, 0);
    }
  }
}

TEST(PoseTrajectoryEndToEnd, AWaypointThatDoesNotSolveEndsTheRunWhereItWas) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  Waypoints waypoints =
      line(robot, "R_TOOL", Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), 0.01, 8);
  waypoints[3][0].T_target(0, 3) += 2.0;
  host.settle();
  host.clearSetPoints();
  LogCapture log;
  const std::string text = "followPoseTrajectory: IK failed at waypoint 3";
  EXPECT_EQ(follow(robot, waypoints, 0.01), "followPoseTrajectory error: " + text);
  EXPECT_EQ(log.count(google::GLOG_WARNING,
                      "followPoseTrajectory: IK failed at waypoint 3, use last valid config "
                      "(q_last_valid="),
            1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "followPoseTrajectory failed: " + text), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "followPoseTrajectory: waypoint 3,"), 0u);
  EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ESTOP);
  // After waypoint 2 only its angles again, without velocity.
  host.settle();
  for (const auto& joint : FixtureJointNames<14>()) {
    SCOPED_TRACE(joint);
    const auto frames = host.cspSetPoints(joint);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames.back().q_counts, frames[frames.size() - 2].q_counts);
    EXPECT_EQ(frames.back().qd_counts, 0);
  }
}

TEST(PoseTrajectoryEndToEnd, ADriveThatFaultsEndsTheRunAfterThreeFailedTicks) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  const Waypoints waypoints =
      line(robot, "R_TOOL", Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), 0.02, 100);
  LogCapture log;
  zuvo::test::JoiningThread injector([&] {
    if (waitFor([&] {
          return log.count(google::GLOG_INFO, "followPoseTrajectory: waypoint 5,") > 0;
        })) {
      host.drive("R_WRIST_Y").injectFault();
    }
  });
  const std::string failure = follow(robot, waypoints, 0.01);
  injector.join();
  const std::string prefix = "followPoseTrajectory error: ";
  ASSERT_EQ(failure.rfind(prefix, 0), 0u) << failure;
  EXPECT_NE(failure.find("R_WRIST_Y"), std::string::npos) << failure;
  EXPECT_NE(failure.find("fault"), std::string::npos) << failure;
  EXPECT_EQ(log.count(google::GLOG_ERROR,
                      "followPoseTrajectory failed: " + failure.substr(prefix.size())),
            1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 0u);
  EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ESTOP);
  // The waypoint of the fault was tried three times (the elbow, before the
  // wrist yaw, took it each time), every waypoint before it once and none
  // after it.
  std::map<int, int> tries;
  for (const auto& line : log.lines(google::GLOG_INFO, ", joint R_ELBOW_R -> pos=")) {
    const size_t at = line.find("waypoint ") + std::string("waypoint ").size();
    ++tries[std::stoi(line.substr(at))];
  }
  ASSERT_GE(tries.size(), 6u);
  EXPECT_LT(tries.size(), 60u);
  EXPECT_EQ(tries.rbegin()->second, 3) << "waypoint " << tries.rbegin()->first;
  for (auto it = tries.begin(); it != std::prev(tries.end()); ++it) {
    EXPECT_EQ(it->second, 1) << "waypoint " << it->first;
  }
  EXPECT_EQ(tries.rbegin()->first, static_cast<int>(tries.size()) - 1);
}

TEST(PoseTrajectoryEndToEnd, InterruptsEndTheRampWithAnErrorAndTheTimerPhaseNormally) {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();

  // During the ramp to a first waypoint 10 cm away.
  {
    const Waypoints waypoints =
        line(robot, "R_TOOL", Eigen::Vector3d(0.0, 0.0, 0.1), Eigen::Vector3d::UnitX(), 0.01, 5);
    host.settle();
    host.clearSetPoints();
    zuvo::test::JoiningThread interrupter([&] {
      waitFor([&] { return host.cspSetPoints("R_ELBOW_R").size() >= 3; });
      robot.interrupt();
    });
    LogCapture log;
    const std::string failure = follow(robot, waypoints, 0.01);
    interrupter.join();
    EXPECT_EQ(failure,
              "followPoseTrajectory error: followPoseTrajectory: transition to first waypoint "
              "interrupted");
    EXPECT_EQ(log.count(google::GLOG_INFO, kReached), 0u);
    EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ESTOP);
    EXPECT_FALSE(Peer::interruptRequested(robot));
    host.settle();
    for (const auto& joint : FixtureJointNames<14>()) {
      SCOPED_TRACE(joint);
      EXPECT_EQ(host.drive(joint).status().mode, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
      const auto frames = host.cspSetPoints(joint);
      ASSERT_GE(frames.size(), 3u);
      EXPECT_EQ(frames.back().qd_counts, 0);
    }
  }

  // During the timer phase: a normal return, and nothing new after it.
  {
    const Waypoints waypoints =
        line(robot, "R_TOOL", Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), 0.05, 200);
    host.settle();
    host.clearSetPoints();
    LogCapture log;
    zuvo::test::JoiningThread interrupter([&] {
      waitFor([&] { return log.count(google::GLOG_INFO, "followPoseTrajectory: waypoint 10,"); });
      robot.interrupt();
    });
    const std::string failure = follow(robot, waypoints, 0.01);
    interrupter.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(log.count(google::GLOG_INFO, kInterrupted), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 0u);
    EXPECT_EQ(Peer::state(robot), Robot::ROBOT_ESTOP);
    EXPECT_FALSE(Peer::interruptRequested(robot));
    host.settle();
    const Eigen::Matrix<double, 14, 1> held = Peer::stateQ(robot);
    const auto joints = FixtureJointNames<14>();
    std::vector<size_t> sent;
    for (int j = 0; j < 14; ++j) {
      SCOPED_TRACE(joints[j]);
      const auto frames = host.cspSetPoints(joints[j]);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().q_counts, toCounts(held[j]));
      EXPECT_EQ(frames.back().qd_counts, 0);
      EXPECT_LT(frames.size(), 150u);
      sent.push_back(frames.size());
    }
    std::this_thread::sleep_for(milliseconds(50));
    host.settle();
    for (int j = 0; j < 14; ++j) {
      EXPECT_EQ(host.cspSetPoints(joints[j]).size(), sent[static_cast<size_t>(j)]) << joints[j];
    }
  }

  // Raised before the call: cleared at its start, the run completes.
  {
    const Waypoints waypoints =
        line(robot, "R_TOOL", Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), 0.004, 5);
    robot.interrupt();
    LogCapture log;
    EXPECT_EQ(follow(robot, waypoints, 0.01), "");
    EXPECT_EQ(log.count(google::GLOG_INFO, kCompleted), 1u);
    EXPECT_FALSE(Peer::interruptRequested(robot));
  }
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
