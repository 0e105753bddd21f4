#pragma once

// A test host for the robot device: simulated drives on fresh virtual buses
// (one drive per configured joint, each at its own start angle), the motor
// inventory brought up on them, a set-point tap on every bus, and the device
// built on a URDF fixture with init() called. The device is destroyed before
// the inventory shuts down, and the drives stop last.

#include <Eigen/Core>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_center/include/motors_info.h"
#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "sim/include/sim_drive.h"
#include "tests/data_center/motors_info_test_support.h"
#include "tests/support/bus_tap.h"
#include "tests/support/robot_config.h"
#include "tests/support/start_pose.h"

namespace zuvo {
namespace test {

template <int DOF>
class RobotTestHost {
 public:
  using Robot = zuvo::device::HumanoidRobot<DOF>;

  struct Options {
    // False: no bus group is enabled and the registry stays empty (for the
    // kinematics checks).
    bool motors = true;
    // Start angles that differ from defaultStartAngle.
    std::map<std::string, double> start;
    // Attributes of the Robot element that differ from robotXml's.
    std::map<std::string, std::string> robot;
    // Whether to call the device's init().
    bool init = true;
  };

  RobotTestHost() : RobotTestHost(Options()) {}
  explicit RobotTestHost(const Options& options) {
    const auto joints = FixtureJointNames<DOF>();
    std::vector<GroupSetup> groups = {{"LeftArmCan", "false", uniqueBusName("robot_left"), {}},
                                      {"RightArmCan", "false", uniqueBusName("robot_right"), {}},
                                      {"HeadCan", "false", uniqueBusName("robot_head"), {}},
                                      {"WaistCan", "false", uniqueBusName("robot_waist"), {}}};
    if (options.motors) {
      for (const auto& joint : joints) {
        const auto group = static_cast<int>(zuvo::device::jointGroupOf(joint));
        auto& setup = groups.at(static_cast<size_t>(group));
        setup.enable = "true";
        const int node = static_cast<int>(setup.motors.size()) + 1;
        setup.motors.emplace_back(node, joint);
        joints_[joint] = {setup.bus, static_cast<uint8_t>(node)};
      }
    }
    for (const auto& g : groups) {
      if (g.enable != "true") continue;
      taps_[g.bus] = std::make_unique<SetPointTap>(g.bus);
      for (const auto& m : g.motors) {
        zuvo::sim::SimDriveOptions drive_options;
        const auto it = options.start.find(m.second);
        drive_options.initial_position_rad =
            it != options.start.end() ? it->second : defaultStartAngle(m.second);
        start_[m.second] = drive_options.initial_position_rad;
        drives_[m.second] = std::make_unique<zuvo::sim::SimDrive>(
            g.bus, static_cast<uint8_t>(m.first), drive_options);
      }
    }
    inventory_ = std::make_unique<InventoryGuard>();
    MotorsInfo::getInstance()->init(config(groups));
    robot_ = std::make_unique<Robot>(robotNode<DOF>(options.robot));
    if (options.init) robot_->init();
  }

  ~RobotTestHost() {
    robot_.reset();
    inventory_.reset();
    drives_.clear();
    taps_.clear();
  }

  RobotTestHost(const RobotTestHost&) = delete;
  RobotTestHost& operator=(const RobotTestHost&) = delete;

  Robot& robot() { return *robot_; }
  // Destroys the device (before the inventory shuts down).
  void destroyRobot() { robot_.reset(); }

  zuvo::sim::SimDrive& drive(const std::string& joint) { return *drives_.at(joint); }
  uint8_t node(const std::string& joint) const { return joints_.at(joint).node; }
  double startAngle(const std::string& joint) const { return start_.at(joint); }
  // The drive's present position, rad.
  double driveAngle(const std::string& joint) {
    return zuvo::device::Ti5MotorCanopenProtocol::countsToRad(
        drive(joint).status().position_counts);
  }

  // The set-points sent to the joint's drive so far, in bus order.
  std::vector<SetPoint> setPoints(const std::string& joint) const {
    const auto& where = joints_.at(joint);
    return taps_.at(where.bus)->setPoints(where.node);
  }
  // The cyclic-synchronous-position set-points sent to the joint's drive so
  // far, in bus order.
  std::vector<SetPoint> cspSetPoints(const std::string& joint) const {
    std::vector<SetPoint> out;
    for (const auto& p : setPoints(joint)) {
      if (p.kind == SetPoint::kCsp) out.push_back(p);
    }
    return out;
  }
  // The angles the device reads now (the motors' feedback, whole counts), in
  // the fixture's joint order.
  Eigen::Matrix<double, DOF, 1> reportedAngles() const {
    const auto registry = MotorsInfo::getInstance()->getMotorManager();
    const auto joints = FixtureJointNames<DOF>();
    Eigen::Matrix<double, DOF, 1> q;
    for (int j = 0; j < DOF; ++j) q[j] = registry->getMotor(joints[static_cast<size_t>(j)])->getQ();
    return q;
  }
  // Waits until every tap holds what was sent so far.
  void settle() const {
    for (const auto& tap : taps_) tap.second->settle();
  }
  void clearSetPoints() {
    for (auto& tap : taps_) tap.second->clear();
  }

 private:
  struct Place {
    std::string bus;
    uint8_t node = 0;
  };

  std::map<std::string, Place> joints_;
  std::map<std::string, double> start_;
  std::map<std::string, std::unique_ptr<SetPointTap>> taps_;
  std::map<std::string, std::unique_ptr<zuvo::sim::SimDrive>> drives_;
  std::unique_ptr<InventoryGuard> inventory_;
  std::unique_ptr<Robot> robot_;
};

}  // namespace test
}  // namespace zuvo
