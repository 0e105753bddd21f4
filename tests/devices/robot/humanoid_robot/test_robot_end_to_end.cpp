// The robot device on simulated drives: joint reads, torque off and on of one
// joint, the emergency stop with a drive in fault, and zero calibration.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace test {
namespace {

using zuvo::sim::PowerState;
using Host = RobotTestHost<14>;

// Waits, at most 5 s, until `joint`'s drive is in `state`.
bool reachesPowerState(Host& host, const std::string& joint, PowerState state) {
  // Polls the simulated drive itself rather than the robot, so the answer does not depend on what
  // the robot believes.
  return waitFor([&] { return host.drive(joint).status().power_state == state; },
                 std::chrono::seconds(5));
}

TEST(RobotEndToEnd, JointReadsGiveTheDrivesAngles) {
  Host host;
  const auto q = host.robot().getJointQ();
  ASSERT_EQ(q.size(), 14u);
  for (const auto& joint : FixtureJointNames<14>()) {
    // Each joint is compared with its own start angle, so angles swapped between joints would
    // show.
    EXPECT_NEAR(q.at(joint), host.startAngle(joint), 2e-4) << joint;
  }
  std::vector<zuvo::device::JointState> states;
  host.robot().getJointsState(states);
  ASSERT_EQ(states.size(), 14u);
  for (const auto& s : states) {
    EXPECT_NEAR(s.position, host.startAngle(s.name), 2e-4) << s.name;
    EXPECT_NEAR(s.velocity, 0.0, 1e-3) << s.name;
  }
}

TEST(RobotEndToEnd, TorqueOffAndOnOfOneJoint) {
  Host host;
  host.robot().torqueOff("L_ELBOW_R");
  EXPECT_TRUE(reachesPowerState(host, "L_ELBOW_R", PowerState::SwitchOnDisabled));
  // The neighbour in the same arm stays enabled: the command acts on the joint and not on its
  // group.
  EXPECT_EQ(host.drive("L_WRIST_P").status().power_state, PowerState::OperationEnabled);

  host.robot().torqueOn("L_ELBOW_R");
  EXPECT_TRUE(reachesPowerState(host, "L_ELBOW_R", PowerState::OperationEnabled));
  // Leaves the enabled drive time to move, so the check below would catch a jump to some other
  // target and not just the first moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NEAR(host.driveAngle("L_ELBOW_R"), host.startAngle("L_ELBOW_R"), 2e-3);
}

TEST(RobotEndToEnd, EStopWithADriveInFaultBrakesEveryOtherDrive) {
  Host host;
  // Every drive is disabled first, so one found enabled at the end can only have got there through
  // eStop().
  host.robot().torqueOff();
  for (const auto& joint : FixtureJointNames<14>()) {
    ASSERT_TRUE(reachesPowerState(host, joint, PowerState::SwitchOnDisabled)) << joint;
  }
  host.drive("R_WRIST_P").injectFault();
  ASSERT_TRUE(reachesPowerState(host, "R_WRIST_P", PowerState::Fault));
  // The wait above looks at the drive; this pause leaves the robot's side time to receive the
  // fault as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  LogCapture log;
  try {
    host.robot().eStop();
    ADD_FAILURE() << "the faulted drive was not reported";
  } catch (const std::runtime_error& e) {
    // The log line must end in the very text of the exception, which ties the two reports to one
    // failure.
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        std::string("eStop: brake failed for R_WRIST_P: ") + e.what()),
              1u)
        << e.what();
  }
  EXPECT_EQ(log.count(google::GLOG_ERROR, "eStop: brake failed for"), 1u);
  for (const auto& joint : FixtureJointNames<14>()) {
    if (joint == "R_WRIST_P") continue;
    EXPECT_TRUE(reachesPowerState(host, joint, PowerState::OperationEnabled)) << joint;
  }
  EXPECT_EQ(host.drive("R_WRIST_P").status().power_state, PowerState::Fault);
}

TEST(RobotEndToEnd, CalibrationMakesThePresentAngleZero) {
  Host host;
  // A start angle near zero would satisfy the check below even without a calibration.
  ASSERT_GT(std::abs(host.startAngle("L_ELBOW_R")), 0.5);
  host.robot().calibrateZeroQ("L_ELBOW_R");
  // Each start value is away from the result expected for it, so an entry that was not filled in
  // would show.
  std::unordered_map<std::string, double> q{{"L_ELBOW_R", 1.0}, {"L_WRIST_P", 0.0}};
  host.robot().getJointQ(q);
  EXPECT_NEAR(q.at("L_ELBOW_R"), 0.0, 2e-3);
  EXPECT_NEAR(q.at("L_WRIST_P"), host.startAngle("L_WRIST_P"), 2e-4);
}

}  // namespace
}  // namespace test
}  // namespace zuvo
