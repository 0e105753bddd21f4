// The robot device's joint moves on simulated drives: moveJ of both arms at
// once (the frames on the bus follow the plan), an emergency stop during a
// move, and a ten-second jog in profile velocity.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/support/joint_moves.h"
#include "tests/support/log_capture.h"
#include "tests/support/robot_test_host.h"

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

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int32_t counts(double rad) {
  return static_cast<int32_t>(std::round(rad * Protocol::kCountsPerRadian));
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
  std::thread right_move([&] {
    auto cmd = jointPoints(right, right_goal);
    host.robot().moveJ(cmd, kVel, kAcc);
  });
  auto cmd = jointPoints(left, kLeftGoal);
  host.robot().moveJ(cmd, kVel, kAcc);
  right_move.join();
  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
  expectSettled(host, left, kLeftGoal);
  expectSettled(host, right, right_goal);

  // Every frame of a left joint is a streamed sample (some may have been
  // replaced before the sender's cycle), in the order of the plan, with the
  // sample's velocity as offset; the last one is the goal, held.
  host.settle();
  for (size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(left[i]);
    const auto e = static_cast<Eigen::Index>(i);
    const auto frames = host.setPoints(left[i]);
    ASSERT_GT(frames.size(), expected.size() / 2);
    size_t k = 1;
    size_t unmatched = 0;
    for (const auto& f : frames) {
      ASSERT_EQ(f.kind, SetPoint::kCsp);
      auto matches = [&](size_t j) {
        const double qd = j + 1 == expected.size() ? 0.0 : expected[j].qd[e];
        return f.q_counts == counts(expected[j].q[e]) && f.qd_counts == counts(qd);
      };
      while (k < expected.size() && !matches(k)) ++k;
      if (k == expected.size()) {
        ++unmatched;
        k = 1;
      }
    }
    EXPECT_EQ(unmatched, 0u);
    EXPECT_EQ(frames.back().q_counts, counts(expected.back().q[e]));
    EXPECT_EQ(frames.back().qd_counts, 0);
  }
}

TEST(JointMovesEndToEnd, AnEmergencyStopEndsTheStreamAndTheDrivesHold) {
  Host host;
  const auto left = LeftArmJointNames();
  host.settle();
  host.clearSetPoints();
  LogCapture log;
  std::thread stopper([&] {
    waitFor([&] { return host.setPoints("L_ELBOW_R").size() >= 300; });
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
  std::thread watcher([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    running = host.drive(joint).status();
  });
  const auto t0 = Clock::now();
  host.robot().speedJ(joint, zuvo::device::RobotJointIndexDirection::BACKWARD, vel, 1.0);
  const auto elapsed = Clock::now() - t0;
  watcher.join();
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(running.mode, zuvo::msgs::RUN_MODE_PROFILE_VELOCITY);
  EXPECT_EQ(running.target_velocity, counts(vel));
  EXPECT_GT(running.velocity_counts, 0.5 * counts(vel));

  host.settle();
  const auto sent = host.setPoints(joint);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, SetPoint::kVelocity);
  EXPECT_EQ(sent[0].qd_counts, counts(vel));
  EXPECT_EQ(sent[1].kind, SetPoint::kVelocity);
  EXPECT_EQ(sent[1].qd_counts, 0);
  EXPECT_TRUE(waitFor([&] { return host.drive(joint).status().velocity_counts == 0.0; }));
  // Ten seconds at 0.05 rad/s, less the ramps.
  EXPECT_NEAR(host.driveAngle(joint) - start, 10 * vel, 0.05);
}

}  // namespace
}  // namespace test
}  // namespace zuvo
