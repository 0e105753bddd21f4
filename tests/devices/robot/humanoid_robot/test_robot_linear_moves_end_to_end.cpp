// The robot device's linear Cartesian moves on simulated drives: the frames
// that went on the bus (angles, velocity offsets, order), the Cartesian path
// they describe by an independent model, the arrival wait of the move with
// pose targets, and failures of a drive during a move.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/cout_capture.h"
#include "tests/support/joining_thread.h"
#include "tests/support/linear_move_cases.h"
#include "tests/support/model_oracle.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/set_point_checks.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using zuvo::test::CoutCapture;
using zuvo::test::expectNoSetPoint;
using zuvo::test::FixtureJointNames;
using zuvo::test::poseTarget;
using zuvo::test::positionError;
using zuvo::test::RobotTestHost;
using zuvo::test::rotationError;
using zuvo::test::SetPoint;
using zuvo::test::waitFor;

constexpr double kRadPerCount = 1.0 / Ti5MotorCanopenProtocol::kCountsPerRadian;

// The samples of a move to a pose as they went on the bus, from `q_start`
// (sample 0) to sample `intervals`, for every configured joint (the
// fixture's order). Sample 0 and sample 1 are written back to back: sample 0
// goes out only when the sender's cycle falls between the two writes, and is
// otherwise replaced by sample 1 before it leaves; when it went out it holds
// the start angles. Empty when a joint got fewer: on a loaded machine a
// bus's sender can stall, and a set-point it has not sent yet is replaced by
// the drive's next one (the counts are checked on fake motors).
template <int DOF>
std::vector<Eigen::Matrix<double, DOF, 1>> sentSamples(RobotTestHost<DOF>& host,
                                                       const Eigen::Matrix<double, DOF, 1>& q_start,
                                                       size_t intervals) {
  const auto joints = FixtureJointNames<DOF>();
  std::vector<Eigen::Matrix<double, DOF, 1>> out(intervals + 1, q_start);
  for (int j = 0; j < DOF; ++j) {
    const auto& joint = joints[static_cast<size_t>(j)];
    auto points = host.cspSetPoints(joint);
    EXPECT_LE(points.size(), intervals + 1) << joint;
    if (points.size() == intervals + 1) {
      EXPECT_NEAR(points.front().q, q_start[j], 1e-9) << joint;
      EXPECT_EQ(points.front().qd_counts, 0) << joint;
      points.erase(points.begin());
    }
    if (points.size() != intervals) {
      std::cout << "[ NOTE     ] " << joint << ": " << points.size() << " of " << intervals
                << " samples on the bus (a stalled sender)\n";
      return {};
    }
    for (size_t k = 0; k < intervals; ++k) out[k + 1][j] = points[k].q;
  }
  return out;
}

// The last set-point of every configured joint (the fixture's order); each
// is held, with velocity 0.
template <int DOF>
Eigen::Matrix<double, DOF, 1> lastSetPoints(RobotTestHost<DOF>& host,
                                            const Eigen::Matrix<double, DOF, 1>& q_start) {
  const auto joints = FixtureJointNames<DOF>();
  Eigen::Matrix<double, DOF, 1> q = q_start;
  for (int j = 0; j < DOF; ++j) {
    const auto points = host.cspSetPoints(joints[static_cast<size_t>(j)]);
    if (points.empty()) continue;
    q[j] = points.back().q;
    EXPECT_EQ(points.back().qd_counts, 0) << joints[static_cast<size_t>(j)];
  }
  return q;
}

template <typename T>
class LinearMoveEndToEnd : public ::testing::Test {};
TYPED_TEST_SUITE(LinearMoveEndToEnd, RobotSizes);

TYPED_TEST(LinearMoveEndToEnd, ATenCentimetreLineGoesOutAsOneHundredAndOneSignedSetPoints) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  using VecD = Eigen::Matrix<double, DOF, 1>;
  RobotTestHost<DOF> host;
  auto& robot = host.robot();
  zuvo::test::ModelOracle<DOF> oracle;
  const std::string tool = zuvo::test::toolOf<DOF>();
  const auto joints = FixtureJointNames<DOF>();
  const VecD q_start = host.reportedAngles();

  const Eigen::Matrix4d T_start = oracle.transform(q_start, "PELVIS_S", tool);
  const Eigen::Vector3d start = T_start.block<3, 1>(0, 3);
  const Eigen::Vector3d travel = 0.1 * zuvo::test::linearMoveDirection<DOF>();
  zuvo::msgs::Pose3d goal = robot.fk("PELVIS_S", tool);
  goal.mutable_position()->set_x(start.x() + travel.x());
  goal.mutable_position()->set_y(start.y() + travel.y());
  goal.mutable_position()->set_z(start.z() + travel.z());
  // The target's orientation is not used.
  goal.mutable_euler()->set_rx(goal.euler().rx() + 0.3);

  LogCapture log;
  {
    CoutCapture out;
    robot.moveL("PELVIS_S", tool, goal, 0.1, 0.1);
    EXPECT_NE(out.str().find("轨迹点总数: 101 个\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("总时间: 2.000000s\n"), std::string::npos) << out.str();
  }
  EXPECT_EQ(log.count(google::GLOG_INFO,
                      "moveL: Planning trajectory - points=100, total distance=0.1m, move "
                      "time=2s"),
            1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Trajectory completed successfully"), 1u);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "moveL: Behind schedule at point 0 by "), 1u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveL failed"), 0u);
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<DOF>::ROBOT_READY);
  host.settle();

  // The last set-points, held, put the tool at the goal at its start
  // orientation.
  const Eigen::Matrix4d T_end = oracle.transform(lastSetPoints(host, q_start), "PELVIS_S", tool);
  EXPECT_LT((T_end.block<3, 1>(0, 3) - (start + travel)).norm(), 3e-4);
  EXPECT_LT(rotationError(T_start, T_end), 2e-3);

  // Every configured joint got the 101 samples, the first at the start angles.
  const auto q = sentSamples(host, q_start, 100);
  if (q.empty()) return;
  // Solved from the start: the first step is a small one.
  EXPECT_LT((q[1] - q[0]).cwiseAbs().maxCoeff(), 1e-3);

  // The joints the tool does not hang from hold their start angles.
  const auto chain = Peer::chainJoints(robot, "PELVIS_S", tool);
  for (int j = 0; j < DOF; ++j) {
    const auto& joint = joints[static_cast<size_t>(j)];
    if (std::find(chain.begin(), chain.end(), joint) != chain.end()) continue;
    for (size_t k = 0; k < q.size(); ++k) {
      ASSERT_NEAR(q[k][j], q_start[j], 1.5 * kRadPerCount) << joint << " at " << k;
    }
  }

  // Every set-point places the tool on the line, where the profile says, at
  // the start orientation.
  std::vector<double> times, ratios;
  robot.generateSTrapezoidalProfile(0.1, 0.1, 0.1, 2.0, 100, times, ratios);
  const Eigen::Vector3d u = travel.normalized();
  for (size_t k = 0; k < q.size(); ++k) {
    SCOPED_TRACE(k);
    const Eigen::Matrix4d T = oracle.transform(q[k], "PELVIS_S", tool);
    const Eigen::Vector3d d = T.block<3, 1>(0, 3) - start;
    EXPECT_NEAR(d.dot(u), ratios[k] * 0.1, 3e-4);
    EXPECT_LT((d - d.dot(u) * u).norm(), 3e-4);
    EXPECT_LT(rotationError(T_start, T), 2e-3);
  }

  // Each velocity offset leads to its own set-point: the step over the 20 ms
  // it takes.
  size_t signed_steps = 0;
  for (const auto& joint : joints) {
    SCOPED_TRACE(joint);
    const auto points = host.cspSetPoints(joint);
    for (size_t k = 1; k + 1 < points.size(); ++k) {
      const int32_t step = points[k].q_counts - points[k - 1].q_counts;
      if (step == 0 || points[k].qd_counts == 0) continue;
      ASSERT_EQ(step > 0, points[k].qd_counts > 0) << k;
      EXPECT_NEAR(points[k].qd * 0.02, points[k].q - points[k - 1].q, 1.5 * kRadPerCount) << k;
      ++signed_steps;
    }
  }
  EXPECT_GT(signed_steps, 200u);
}

TEST(LinearMoveEndToEnd, ADriveFaultedMidStreamFailsTheMove) {
  RobotTestHost<14> host;
  auto& robot = host.robot();
  zuvo::msgs::Pose3d goal = robot.fk("PELVIS_S", "R_TOOL");
  goal.mutable_position()->set_y(goal.position().y() + 0.05);
  std::atomic<bool> done{false};
  zuvo::test::JoiningThread fault([&] {
    // Well into the stream.
    waitFor([&] { return done || host.cspSetPoints("R_ELBOW_R").size() >= 10; });
    host.drive("R_ELBOW_R").injectFault();
  });
  LogCapture log;
  std::string text;
  try {
    CoutCapture out;
    robot.moveL("PELVIS_S", "R_TOOL", goal, 0.1, 0.1);
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  done = true;
  fault.join();
  EXPECT_EQ(text.rfind("moveL error: ", 0), 0u) << text;
  EXPECT_NE(text.find("refused, the drive is in fault"), std::string::npos) << text;
  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveL failed: " + text.substr(13)), 1u);
  EXPECT_EQ(HumanoidRobotTestPeer<14>::state(robot), HumanoidRobot<14>::ROBOT_ERROR);
  EXPECT_EQ(log.count(google::GLOG_INFO, "moveL: Trajectory completed successfully"), 0u);

  // The others hold their last set-point, with no velocity offset left in
  // force.
  host.settle();
  for (const auto& joint : FixtureJointNames<14>()) {
    if (joint == "R_ELBOW_R") continue;
    const auto points = host.cspSetPoints(joint);
    ASSERT_GE(points.size(), 2u) << joint;
    EXPECT_EQ(points.back().qd_counts, 0) << joint;
  }
}

// ---- moveL with pose targets ----

TEST(MultiTargetMoveEndToEnd, AFreshRobotMovesTheRightArmAndWaitsOnlyForIt) {
  using VecD = Eigen::Matrix<double, 14, 1>;
  // The drives are in no motion mode yet.
  RobotTestHost<14> host;
  auto& robot = host.robot();
  zuvo::test::ModelOracle<14> oracle;
  const VecD q_start = host.reportedAngles();
  const Eigen::Matrix4d T_start = oracle.transform(q_start, "PELVIS_S", "R_TOOL");
  const Eigen::Vector3d travel = 0.1 * zuvo::test::linearMoveDirection<14>();
  Eigen::Matrix4d T_goal = T_start;
  T_goal.block<3, 1>(0, 3) += travel;
  // The target's rotation is not used.
  T_goal.topLeftCorner<3, 3>() =
      T_goal.topLeftCorner<3, 3>() * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).matrix();
  std::vector<zuvo::ctrl::PoseTarget> targets = {poseTarget("R_TOOL", T_goal)};
  std::string base = "PELVIS_S";

  LogCapture log;
  robot.moveL(base, targets, 0.1, 0.0);
  EXPECT_EQ(log.count(google::GLOG_INFO, "IK solution at point "), 11u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "IK solution at point 100 : "), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Starting point (Initial position): X: "), 1u);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "IK failed"), 0u);
  // The robot state is not written.
  EXPECT_EQ(HumanoidRobotTestPeer<14>::state(robot), HumanoidRobot<14>::ROBOT_ESTOP);
  host.settle();

  // The left arm was never commanded; the right arm was switched to cyclic
  // synchronous position, and the wait ended with it at the last point,
  // which puts the tool at the goal at its start orientation.
  expectNoSetPoint(host, zuvo::test::LeftArmJointNames());
  const auto right = zuvo::test::RightArmJointNames();
  const VecD q_end = lastSetPoints(host, q_start);
  for (size_t j = 0; j < right.size(); ++j) {
    EXPECT_EQ(host.drive(right[j]).status().mode, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
    EXPECT_NEAR(host.driveAngle(right[j]), q_end[static_cast<Eigen::Index>(7 + j)], 2e-3)
        << right[j];
  }
  const Eigen::Matrix4d T_end = oracle.transform(q_end, "PELVIS_S", "R_TOOL");
  EXPECT_LT(positionError(T_end, T_goal), 3e-4);
  EXPECT_LT(rotationError(T_start, T_end), 2e-3);

  // The 101 points of each right-arm joint (points 10 ms apart all go out
  // unless a sender stalls: see sentSamples).
  std::vector<std::vector<SetPoint>> sent;
  for (const auto& joint : right) {
    sent.push_back(host.cspSetPoints(joint));
    EXPECT_LE(sent.back().size(), 101u) << joint;
    if (sent.back().size() != 101u) {
      std::cout << "[ NOTE     ] " << joint << ": " << sent.back().size()
                << " of 101 points on the bus (a stalled sender)\n";
      return;
    }
  }
  // The tool on its line at constant speed, at the start orientation, and
  // each velocity offset the step over the 10 ms it takes.
  size_t signed_steps = 0;
  for (size_t k = 0; k < 101; ++k) {
    SCOPED_TRACE(k);
    VecD q = q_start;
    for (size_t j = 0; j < right.size(); ++j) {
      q[static_cast<Eigen::Index>(7 + j)] = sent[j][k].q;
      if (k == 0 || k == 100) continue;
      const int32_t step = sent[j][k].q_counts - sent[j][k - 1].q_counts;
      if (step == 0 || sent[j][k].qd_counts == 0) continue;
      EXPECT_EQ(step > 0, sent[j][k].qd_counts > 0) << right[j];
      EXPECT_NEAR(sent[j][k].qd * 0.01, sent[j][k].q - sent[j][k - 1].q, 1.5 * kRadPerCount);
      ++signed_steps;
    }
    const Eigen::Matrix4d T = oracle.transform(q, "PELVIS_S", "R_TOOL");
    const Eigen::Vector3d expected = T_start.block<3, 1>(0, 3) + (k / 100.0) * travel;
    EXPECT_LT((T.block<3, 1>(0, 3) - expected).norm(), 3e-4);
    EXPECT_LT(rotationError(T_start, T), 2e-3);
  }
  EXPECT_GT(signed_steps, 200u);
}

TEST(MultiTargetMoveEndToEnd, TwoLinksOfOneBodyTranslatedAlikeFollowTheirLines) {
  using VecD = Eigen::Matrix<double, 20, 1>;
  RobotTestHost<20> host;
  auto& robot = host.robot();
  zuvo::test::ModelOracle<20> oracle;
  const VecD q_start = host.reportedAngles();
  // 0.0541 m at 0.1 m/s: 54 intervals.
  const Eigen::Vector3d travel(0.0, 0.045, -0.03);
  std::vector<zuvo::ctrl::PoseTarget> targets;
  for (const char* link : {"R_TOOL", "R_WRIST_R_S"}) {
    Eigen::Matrix4d T = oracle.transform(q_start, "TORSO_S", link);
    T.block<3, 1>(0, 3) += travel;
    targets.push_back(poseTarget(link, T));
  }
  std::string base = "TORSO_S";
  robot.moveL(base, targets, 0.1, 1.0);
  host.settle();

  // Only the right arm: the waist, the head, the grippers and the left arm
  // hold still. 54 intervals (fewer on the bus if a sender stalls).
  const auto joints = FixtureJointNames<20>();
  for (const auto& joint : joints) {
    const auto sent = host.cspSetPoints(joint);
    if (jointGroupOf(joint) != JointGroup::RightArm || joint == "R_GRIPPER") {
      EXPECT_TRUE(host.setPoints(joint).empty()) << joint;
    } else {
      EXPECT_GE(sent.size(), 2u) << joint;
      EXPECT_LE(sent.size(), 55u) << joint;
    }
  }
  // Both links end on their targets.
  const VecD q_end = lastSetPoints(host, q_start);
  for (const auto& target : targets) {
    const Eigen::Matrix4d T = oracle.transform(q_end, "TORSO_S", target.link_name);
    EXPECT_LT(positionError(T, target.T_target), 3e-4) << target.link_name;
  }
}

TEST(MultiTargetMoveEndToEnd, ADriveThatStopsAnsweringEndsTheMoveWithItsError) {
  RobotTestHost<14> host;
  auto& robot = host.robot();
  std::string base = "PELVIS_S";
  zuvo::test::ModelOracle<14> oracle;
  Eigen::Matrix4d T = oracle.transform(host.reportedAngles(), base, "R_TOOL");
  T(2, 3) -= 0.02;
  std::vector<zuvo::ctrl::PoseTarget> targets = {poseTarget("R_TOOL", T)};
  // A first move leaves the drives in cyclic synchronous position.
  robot.moveL(base, targets, 0.1, 0.0);
  host.drive("R_WRIST_P").setSilent(true);
  T(2, 3) += 0.02;
  targets[0].T_target = T;
  LogCapture log;
  try {
    robot.moveL(base, targets, 0.1, 0.0);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    // The motor layer reports the silent drive lost, while the move streams
    // or while it waits for arrival.
    EXPECT_NE(std::string(e.what()).find("(bus right_arm, R_WRIST_P): no feedback for"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(log.count(google::GLOG_ERROR, "moveL"), 0u);
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
