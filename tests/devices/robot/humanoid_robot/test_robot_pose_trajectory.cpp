// The robot device's pose trajectory following on fake motors: the ramp's
// bound for drives that never report arrival, the emergency stop during the
// ramp and during the timer phase, the velocity of ticks under 1 ms, a jump
// between waypoints, a busy group, the run's claim against another move,
// and a host that edits its vector during the run.
#include <gtest/gtest.h>

#include <Eigen/Core>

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
#include "tests/support/pose_checks.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using std::chrono::milliseconds;
using zuvo::test::errorOf;
using zuvo::test::FixtureJointNames;
using zuvo::test::LeftArmJointNames;
using zuvo::test::poseTarget;
using zuvo::test::poseTransform;
using zuvo::test::waitFor;
using Waypoints = std::vector<std::vector<zuvo::ctrl::PoseTarget>>;

constexpr const char* kInterrupted =
    "followPoseTrajectory: trajectory interrupted by external command";
constexpr const char* kRampInterrupted =
    "followPoseTrajectory error: followPoseTrajectory: transition to first waypoint interrupted";

struct PoseRobot : FakeRobot<14> {
  using Robot = HumanoidRobot<14>;
  using Peer = HumanoidRobotTestPeer<14>;
  PoseRobot() { motors.placeAtStartPose(); }
  unsigned state() const { return Peer::state(*robot); }
  std::vector<MotorCall> sets(const std::string& joint) const {
    return motors.protocol->calls(motors.node(joint), "set");
  }
  // `count` waypoints of R_TOOL from its present pose moved by `first`, `step`
  // further along z each.
  Waypoints line(const Eigen::Vector3d& first, double step, size_t count) {
    const Eigen::Matrix4d T0 = poseTransform<14>(robot->fk("PELVIS_S", "R_TOOL"));
    Waypoints waypoints;
    for (size_t k = 0; k < count; ++k) {
      Eigen::Matrix4d T = T0;
      T.block<3, 1>(0, 3) += first + Eigen::Vector3d(0.0, 0.0, step * static_cast<double>(k));
      waypoints.push_back({poseTarget("R_TOOL", T)});
    }
    return waypoints;
  }
  // Runs the trajectory and gives the text it failed with ("" for none).
  std::string follow(Waypoints waypoints, double dt) {
    std::string base = "PELVIS_S";
    return errorOf([&] { robot->followPoseTrajectory(base, waypoints, dt); });
  }
};

TEST(PoseTrajectory, ARampWhoseDrivesNeverReportArrivalTimesOut) {
  PoseRobot fake;
  for (const auto& entry : fake.motors.nodes) fake.motors.protocol->neverArrives(entry.second);
  const Waypoints waypoints = fake.line(Eigen::Vector3d(0.0, 0.0, 0.01), 0.001, 3);
  const std::string text = "followPoseTrajectory: transition to first waypoint timed out";
  LogCapture log;
  const auto t0 = Clock::now();
  EXPECT_EQ(fake.follow(waypoints, 0.01), "followPoseTrajectory error: " + text);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(log.count(google::GLOG_ERROR, "followPoseTrajectory failed: " + text), 1u);
  EXPECT_EQ(fake.state(), PoseRobot::Robot::ROBOT_ESTOP);
  EXPECT_GE(elapsed, 5.0);
  EXPECT_LT(elapsed, 60.0);
  // The first waypoint's solution went out once, held, and was then only
  // asked after (and held once more at the end); the ramp before it moved
  // with velocity.
  const auto elbow = fake.sets("R_ELBOW_R");
  ASSERT_GE(elbow.size(), 4u);
  const MotorCall& final_set = elbow[elbow.size() - 2];
  EXPECT_EQ(final_set.b, 0.0);
  EXPECT_EQ(elbow.back().a, final_set.a);
  EXPECT_EQ(elbow.back().b, 0.0);
  for (size_t k = 0; k + 2 < elbow.size(); ++k) EXPECT_NE(elbow[k].b, 0.0) << k;
  // (The first motor in the configured order is asked on every pass.)
  size_t asked_after = 0;
  for (const auto& c :
       fake.motors.protocol->calls(fake.motors.node("L_SHOULDER_P"), "reachedTargetQ")) {
    asked_after += c.t > final_set.t ? 1 : 0;
  }
  EXPECT_GT(asked_after, 100u);
}

TEST(PoseTrajectory, AnEmergencyStopEndsTheRampWithAnErrorAndTheTimerPhaseNormally) {
  for (const bool in_ramp : {true, false}) {
    SCOPED_TRACE(in_ramp ? "ramp" : "timer phase");
    PoseRobot fake;
    const Waypoints waypoints =
        fake.line(Eigen::Vector3d(0.0, 0.0, in_ramp ? 0.1 : 0.0), 0.001, 100);
    LogCapture log;
    zuvo::test::JoiningThread stopper([&] {
      waitFor([&] {
        return in_ramp ? fake.sets("R_ELBOW_R").size() >= 3
                       : log.count(google::GLOG_INFO, "followPoseTrajectory: waypoint 5,") > 0;
      });
      fake.robot->eStop();
    });
    const std::string failure = fake.follow(waypoints, 0.01);
    stopper.join();
    EXPECT_EQ(failure, in_ramp ? kRampInterrupted : "");
    EXPECT_EQ(log.count(google::GLOG_INFO, kInterrupted), in_ramp ? 0u : 1u);
    EXPECT_EQ(fake.state(), PoseRobot::Robot::ROBOT_ESTOP);
    // eStop's brake, then the run's own; nothing after it.
    for (const auto& joint : FixtureJointNames<14>()) {
      SCOPED_TRACE(joint);
      EXPECT_EQ(fake.motors.count(joint, "brake"), 2u);
      EXPECT_EQ(fake.motors.protocol->setsAfterLastBrake(fake.motors.node(joint)), 0u);
    }
  }
}

TEST(PoseTrajectory, EachTickCarriesTheVelocitySinceTheLastSetPointOverItsPeriod) {
  // Under 1 ms the timer ticks every 1 ms.
  for (const double dt : {0.01, 0.0005}) {
    SCOPED_TRACE(dt);
    PoseRobot fake;
    constexpr size_t kCount = 10;
    // 0.1 m/s at 1 ms.
    const Waypoints waypoints = fake.line(Eigen::Vector3d::Zero(), 0.0001, kCount);
    ASSERT_EQ(fake.follow(waypoints, dt), "");
    const double period = std::max(dt, 0.001);
    for (const auto& joint : zuvo::test::RightArmJointNames()) {
      SCOPED_TRACE(joint);
      const auto sets = fake.sets(joint);
      ASSERT_GT(sets.size(), kCount);
      const size_t first = sets.size() - kCount;
      for (size_t k = first; k + 1 < sets.size(); ++k) {
        EXPECT_NEAR(sets[k].b, (sets[k].a - sets[k - 1].a) / period, 1e-9) << k;
      }
      EXPECT_EQ(sets.back().b, 0.0);
    }
  }
}

TEST(PoseTrajectory, AJumpBetweenWaypointsFasterThanAJointEndsTheRunBeforeItIsSent) {
  PoseRobot fake;
  // 5 cm in one period of 10 ms.
  const Waypoints waypoints = fake.line(Eigen::Vector3d::Zero(), 0.05, 3);
  LogCapture log;
  const std::string failure = fake.follow(waypoints, 0.01);
  const std::string prefix = "followPoseTrajectory error: followPoseTrajectory: joint R_";
  const std::string suffix = " would exceed its velocity limit at waypoint 1";
  ASSERT_EQ(failure.rfind(prefix, 0), 0u) << failure;
  EXPECT_EQ(failure.substr(failure.size() - suffix.size()), suffix);
  EXPECT_EQ(log.count(google::GLOG_INFO, "followPoseTrajectory: waypoint 1,"), 0u);
  // Waypoint 0 is held without velocity.
  const auto elbow = fake.sets("R_ELBOW_R");
  ASSERT_GE(elbow.size(), 2u);
  EXPECT_EQ(elbow.back().a, elbow[elbow.size() - 2].a);
  EXPECT_EQ(elbow.back().b, 0.0);
}

TEST(PoseTrajectory, ARunClaimsItsJointsGroupsAndIsRefusedWhenOneIsBusy) {
  PoseRobot fake;
  const Waypoints waypoints = fake.line(Eigen::Vector3d::Zero(), 0.0005, 100);
  // A busy group: nothing is sent. (Held on a thread of its own, which takes
  // no other lock: the run takes the execution lock before its claims.)
  {
    std::atomic<bool> held{false}, done{false};
    zuvo::test::JoiningThread holder([&] {
      GroupClaim left_arm = PoseRobot::Peer::claim(*fake.robot, {"L_ELBOW_R"});
      held = true;
      waitFor([&] { return done.load(); });
    });
    waitFor([&] { return held.load(); });
    const std::string text = "followPoseTrajectory: motor group L_ is busy";
    LogCapture log;
    EXPECT_EQ(fake.follow(waypoints, 0.01), "followPoseTrajectory error: " + text);
    done = true;
    holder.join();
    EXPECT_EQ(log.count(google::GLOG_ERROR, "followPoseTrajectory failed: " + text), 1u);
    EXPECT_EQ(fake.motors.protocol->commandCount(), 0u);
  }
  // While it runs, a move of one of its groups is refused.
  LogCapture log;
  zuvo::test::JoiningThread other([&] {
    waitFor([&] { return log.count(google::GLOG_INFO, "followPoseTrajectory: waypoint 3,") > 0; });
    auto cmd = zuvo::test::jointPoints(
        LeftArmJointNames(),
        zuvo::test::shifted(zuvo::test::jointAngles(*fake.robot, LeftArmJointNames()), 0.01));
    fake.robot->moveJ(cmd, 1.0, 4.0);
    fake.robot->interrupt();
  });
  EXPECT_EQ(fake.follow(waypoints, 0.01), "");
  other.join();
  EXPECT_EQ(log.count(google::GLOG_ERROR,
                      "  Another thread is already controlling this motor group :L_, skipping "
                      "command."),
            1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, kInterrupted), 1u);
  EXPECT_TRUE(PoseRobot::Peer::claim(*fake.robot, {"L_ELBOW_R", "R_ELBOW_R"}).held());
}

TEST(PoseTrajectory, TheHostMayRewriteItsVectorDuringTheRun) {
  PoseRobot fake;
  Waypoints waypoints = fake.line(Eigen::Vector3d::Zero(), 0.0005, 40);
  LogCapture log;
  std::atomic<bool> done{false};
  std::string failure = "not run";
  zuvo::test::JoiningThread run([&] {
    std::string base = "PELVIS_S";
    try {
      fake.robot->followPoseTrajectory(base, waypoints, 0.005);
      failure.clear();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    done = true;
  });
  // The host's own vector, moved out of reach while the run plays it (once
  // the run has started: the call reads it before its first waypoint).
  zuvo::test::JoiningThread host([&] {
    waitFor([&] { return log.count(google::GLOG_INFO, "followPoseTrajectory: waypoint 0,") > 0; });
    while (!done) {
      for (auto& waypoint : waypoints) {
        for (auto& target : waypoint) target.T_target(0, 3) += 1.0;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  run.join();
  host.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(log.count(google::GLOG_INFO, "followPoseTrajectory: trajectory executed completely"),
            1u);
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
