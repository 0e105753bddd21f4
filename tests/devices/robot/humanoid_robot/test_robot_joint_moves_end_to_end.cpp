// The robot device's joint moves and joint trajectories on simulated drives:
// moveJ of both arms at once (the frames on the bus follow the plan), an
// emergency stop during a move, a ten-second jog in profile velocity, and a
// planned move played as a trajectory of waypoints with their velocities.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devices/robot/humanoid_robot/src/device_support.h"
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"
#include "tests/support/joining_thread.h"
#include "tests/support/joint_moves.h"
#include "tests/support/log_capture.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/streamed_points.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using Host = RobotTestHost<14>;
using Protocol = zuvo::device::Ti5MotorCanopenProtocol;
using zuvo::device::JointPoint;

constexpr double kVel = 0.5;
constexpr double kAcc = 2.0;
constexpr double kGoalTolerance = 0.005;  // rad

// The demo's goal of the left arm.
const std::vector<double> kLeftGoal = {-0.3, 0.3, 0.2, -0.8, 0.2, -0.1, 0.1};

// A set-point in the drive's units.
struct Counts {
  int32_t q;
  int32_t qd;
};

// How many of `frames` are not cyclic-synchronous set-points found, in
// order, among `expected`; frames may skip entries (a set-point replaced
// before its sender's cycle never goes out).
size_t framesOutOfOrder(const std::vector<SetPoint>& frames, const std::vector<Counts>& expected) {
  size_t k = 0, unmatched = 0;
  for (const auto& f : frames) {
    const size_t from = k;
    while (k < expected.size() && !(f.kind == SetPoint::kCsp && f.q_counts == expected[k].q &&
                                    f.qd_counts == expected[k].qd)) {
      ++k;
    }
    if (k == expected.size()) {
      ++unmatched;
      k = from;
    }
  }
  return unmatched;
}

// Waits until every joint's drive is within kGoalTolerance of its goal.
void expectSettled(Host& host, const std::vector<std::string>& joints,
                   const std::vector<double>& goal) {
  for (size_t i = 0; i < joints.size(); ++i) {
    EXPECT_TRUE(
        waitFor([&] { return std::abs(host.driveAngle(joints[i]) - goal[i]) < kGoalTolerance; },
                std::chrono::seconds(1)))
        << joints[i] << " at " << host.driveAngle(joints[i]) << ", goal " << goal[i];
  }
}

TEST(JointMovesEndToEnd, BothArmsReachTheirGoalsAndTheFramesFollowThePlan) {
  Host host;
  const auto left = LeftArmJointNames();
  const auto right = RightArmJointNames();
  const auto left_start = jointAngles(host.robot(), left);
  const auto expected = plannedMove(left_start, kLeftGoal, kVel, kAcc);
  ASSERT_GT(expected.size(), 500u);
  // Inside the right arm's mirrored limits.
  std::vector<double> right_goal = jointAngles(host.robot(), right);
  right_goal[1] = -0.3;  // R_SHOULDER_R
  right_goal[3] = 0.8;   // R_ELBOW_R
  host.settle();
  host.clearSetPoints();

  LogCapture log;
  zuvo::test::JoiningThread right_move([&] {
    auto cmd = jointPoints(right, right_goal);
    host.robot().moveJ(cmd, kVel, kAcc);
  });
  auto cmd = jointPoints(left, kLeftGoal);
  host.robot().moveJ(cmd, kVel, kAcc);
  right_move.join();
  EXPECT_EQ(log.countNotFrom(google::GLOG_ERROR, zuvo::test::kReceiveLoopFile), 0u);
  expectSettled(host, left, kLeftGoal);
  expectSettled(host, right, right_goal);

  // Every frame of a left joint is a streamed sample, in the order of the
  // plan, with the sample's velocity as offset; the last one is the goal,
  // held. Some samples may be missing: one replaced before its sender's
  // cycle never goes out (many, when a loaded machine holds the sender up).
  host.settle();
  for (size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(left[i]);
    const auto e = static_cast<Eigen::Index>(i);
    const auto frames = host.setPoints(left[i]);
    ASSERT_GT(frames.size(), 10u);
    std::vector<Counts> streamed;
    for (size_t k = 1; k < expected.size(); ++k) {
      const double qd = k + 1 == expected.size() ? 0.0 : expected[k].qd[e];
      streamed.push_back({toCounts(expected[k].q[e]), toCounts(qd)});
    }
    EXPECT_EQ(framesOutOfOrder(frames, streamed), 0u);
    EXPECT_EQ(frames.back().q_counts, streamed.back().q);
    EXPECT_EQ(frames.back().qd_counts, 0);
  }
}

TEST(JointMovesEndToEnd, AnEmergencyStopEndsTheStreamAndTheDrivesHold) {
  Host host;
  const auto left = LeftArmJointNames();
  host.settle();
  host.clearSetPoints();
  LogCapture log;
  // A quarter of the elbow's way.
  const double elbow_start = host.startAngle("L_ELBOW_R");
  zuvo::test::JoiningThread stopper([&] {
    waitFor([&] {
      const auto target = host.drive("L_ELBOW_R").status().target_position;
      return std::abs(Protocol::countsToRad(target) - elbow_start) > 0.05;
    });
    host.robot().eStop();
  });
  auto cmd = jointPoints(left, kLeftGoal);
  host.robot().moveJ(cmd, kVel, kAcc);
  stopper.join();
  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveJ stopped by eStop, group L_"), 1u);

  host.settle();
  std::vector<size_t> frames;
  std::vector<int32_t> targets;
  for (size_t i = 0; i < left.size(); ++i) {
    const std::string& joint = left[i];
    SCOPED_TRACE(joint);
    const auto sent = host.setPoints(joint);
    ASSERT_FALSE(sent.empty());
    frames.push_back(sent.size());
    // The last frame holds where the drive is: a brake, not a sample.
    EXPECT_EQ(sent.back().qd_counts, 0);
    EXPECT_NEAR(sent.back().q, host.driveAngle(joint), 0.05);
    if (std::abs(kLeftGoal[i] - host.startAngle(joint)) > 0.1) {
      EXPECT_GT(std::abs(sent.back().q - kLeftGoal[i]), kGoalTolerance);
    }
    targets.push_back(host.drive(joint).status().target_position);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host.settle();
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(host.setPoints(left[i]).size(), frames[i]) << left[i];
    EXPECT_EQ(host.drive(left[i]).status().target_position, targets[i]) << left[i];
  }
}

TEST(JointMovesEndToEnd, ATenSecondJogInProfileVelocity) {
  Host host;
  std::string joint = "L_WRIST_Y";
  const double start = host.driveAngle(joint);
  const double vel = 0.05;
  host.settle();
  host.clearSetPoints();
  zuvo::sim::SimDriveStatus running;
  zuvo::test::JoiningThread watcher([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    running = host.drive(joint).status();
  });
  const auto t0 = Clock::now();
  try {
    host.robot().speedJ(joint, zuvo::device::RobotJointIndexDirection::BACKWARD, vel, 1.0);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  const auto elapsed = Clock::now() - t0;
  watcher.join();
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(running.mode, zuvo::msgs::RUN_MODE_PROFILE_VELOCITY);
  EXPECT_EQ(running.target_velocity, toCounts(vel));
  EXPECT_GT(running.velocity_counts, 0.5 * toCounts(vel));

  host.settle();
  const auto sent = host.setPoints(joint);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, SetPoint::kVelocity);
  EXPECT_EQ(sent[0].qd_counts, toCounts(vel));
  EXPECT_EQ(sent[1].kind, SetPoint::kVelocity);
  EXPECT_EQ(sent[1].qd_counts, 0);
  EXPECT_TRUE(waitFor([&] { return host.drive(joint).status().velocity_counts == 0.0; }));
  // Ten seconds at 0.05 rad/s, and not beyond (a simulated drive on a
  // loaded machine may lose time, never gain it).
  const double travel = host.driveAngle(joint) - start;
  EXPECT_GT(travel, 0.5 * 10 * vel);
  EXPECT_LT(travel, 10 * vel + 0.05);
}

TEST(JointTrajectoryEndToEnd, APlannedMovePlayedAsWaypointsWithTheirVelocities) {
  Host host;
  const auto left = LeftArmJointNames();
  constexpr double kPeriod = 0.005;
  std::vector<zuvo::TrajSample> samples;
  {
    auto planner = zuvo::JointSpacePlannerCreator::create(zuvo::TOPPRA_BSPLINE);
    std::lock_guard<std::mutex> lock(zuvo::device::sharedPlannerMutex());
    planner->setPathType(zuvo::PathType::Quintic);
    planner->setSymmetricLimits(std::vector<double>(7, 0.22), std::vector<double>(7, kAcc));
    zuvo::TrajPtr plan;
    ASSERT_TRUE(planner->plan(jointAngles(host.robot(), left), kLeftGoal, plan));
    samples = planner->sampleTrajectory(plan, kPeriod);
  }
  ASSERT_GE(samples.size(), 380u);
  std::vector<std::vector<JointPoint>> traj;
  for (const auto& s : samples) {
    std::vector<JointPoint> waypoint;
    for (size_t i = 0; i < left.size(); ++i) {
      const auto e = static_cast<Eigen::Index>(i);
      waypoint.emplace_back(left[i], s.q[e], s.qd[e]);
    }
    traj.push_back(waypoint);
  }
  host.settle();
  host.clearSetPoints();
  LogCapture log;
  host.robot().followJointTrajectory(traj, kPeriod);
  EXPECT_EQ(log.count(google::GLOG_INFO, "followJointTrajectory: trajectory completed"), 1u);
  std::vector<double> last;
  for (const auto& p : traj.back()) last.push_back(p.rad);
  expectSettled(host, left, last);

  // The waypoints in order, each with its velocity as offset (some may be
  // missing, as above).
  host.settle();
  for (size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(left[i]);
    std::vector<Counts> waypoints;
    for (const auto& w : traj) waypoints.push_back({toCounts(w[i].rad), toCounts(w[i].vel)});
    const auto frames = host.setPoints(left[i]);
    EXPECT_GT(frames.size(), 10u);
    EXPECT_EQ(framesOutOfOrder(frames, waypoints), 0u);
  }
}

}  // namespace
}  // namespace test
}  // namespace zuvo
