/*
 * Exercises the robot base class through a subclass with just four overrides, and checks the plain
 * records that robots exchange with their callers. The first test runs the remaining operations
 * through a base reference and expects the same exception from each; the second checks what
 * construction stores and that the device-level calls have no effect. The record tests build
 * objects in pre-filled memory, so a member without an initialiser shows up as garbage instead of
 * passing by luck. Compile-time checks pin the enum values before any test runs.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/abstract_device.h"
#include "devices/robot/abstract_robot.h"
#include "devices/state_define.h"

#if defined(ZUVO_DEVICES_TEST_WITH_CONTROLLER) && \
    __has_include("utils/controller/include/cartesian_controller.h")
#include "utils/controller/include/cartesian_controller.h"
// Set only when the build asks for the controller and its header can be found; without it the
// pose-target overloads drop out of the call table and the rest of the test still builds.
#define ZUVO_HAVE_POSE_TARGET 1
#endif

namespace zuvo {
namespace device {
namespace {

// The underlying type is checked as well as the values, because an enum that does not fix its type
// leaves that choice to the compiler.
static_assert(std::is_same_v<std::underlying_type_t<RobotCartesian>, unsigned int>);
static_assert(std::is_same_v<std::underlying_type_t<RobotJointIndexDirection>, unsigned int>);
// Translations take 0 to 2 and rotations 3 to 5, so inserting an axis in between would stop the
// build here.
static_assert(X == 0 && Y == 1 && Z == 2 && RX == 3 && RY == 4 && RZ == 5);
// Directions are pinned one by one, since code that passes them as plain numbers would silently
// change meaning if the order moved.
static_assert(FORWARD == 0 && BACKWARD == 1 && X_POSITIVE == 2 && X_NEGATIVE == 3 &&
              Y_POSITIVE == 4 && Y_NEGATIVE == 5 && Z_POSITIVE == 6 && Z_NEGATIVE == 7 &&
              ROTATE_X == 8 && ROTATE_Y == 9 && ROTATE_Z == 10);

// A robot that provides only what every robot must.
class MinimalRobot : public AbstractRobot {
 public:
  explicit MinimalRobot(const XmlNode& cfg) : AbstractRobot(cfg) {}

  // Using assign replaces old contents, so the caller sees exactly two states whatever the vector
  // held before.
  void getJointsState(std::vector<JointState>& states) override { states.assign(2, {}); }
  void calibrateZeroQ(const std::string& joint_name) override { calibrated_ = joint_name; }
  zuvo::msgs::Pose3d fk(const std::string&, const std::string&) override { return {}; }
  // The single 1.0 is a marker that the test can recognise as coming from this override.
  std::vector<double> ik(const std::string&, const std::string&, zuvo::msgs::Pose3d) override {
    return {1.0};
  }

  // These accessors open inherited members to the tests; the reference results live only as long
  // as the robot, while cfg hands out its node by value.
  int dof() const { return dof_; }
  const RobotState& state() const { return state_; }
  const std::string& toolFrame() const { return toolFrame_; }
  XmlNode cfg() const { return cfg_; }
  const std::string& id() const { return id_; }
  std::string calibrated_;
};

// The parsed root is a temporary that dies at the end of the return statement, so the child node
// has to remain usable without it.
XmlNode robotNode() {
  return XmlNode::loadString(R"(<Config><Robot id="arm" updFreq="250"/></Config>)")
      .getChild("Robot");
}

TEST(AbstractRobotTest, EveryOperationARobotDoesNotProvideThrowsNotImplemented) {
  MinimalRobot minimal(robotNode());
  // Calls go through the base type, so overload lookup starts there and the subclass's overrides
  // cannot hide base overloads of the same name.
  AbstractRobot& robot = minimal;

  std::string name = "L_ELBOW_R";
  std::string base = "PELVIS_S";
  std::string ee = "L_WRIST_Y";
  std::unordered_map<std::string, double> qs;
  RobotState state;
  std::vector<double> joints(7, 0.0);
  std::vector<JointPoint> points{JointPoint("L_ELBOW_R", 0.1)};
  std::vector<std::vector<double>> joint_traj{joints};
  std::vector<std::vector<JointPoint>> point_traj{points};
  // Two pose types from different namespaces are in play: the math one selects the overloads that
  // take a bare pose, the message one those that also name a base and an end effector.
  zuvo::math::Pose3d math_pose{};
  std::vector<zuvo::math::Pose3d> math_traj{math_pose};
  const zuvo::msgs::Pose3d pose;

  using Call = std::function<void()>;
  // Each call is wrapped in a lambda so that it runs inside the try block of the loop below. The
  // captures are references, so every entry works on the same arguments and a change made by one
  // call would still be visible in the checks after the loop.
  std::vector<std::pair<const char*, Call>> calls = {
      {"getDOF", [&] { robot.getDOF(); }},
      {"getJointNames", [&] { robot.getJointNames(); }},
      {"getJointQ()", [&] { robot.getJointQ(); }},
      {"getJointQ(map)", [&] { robot.getJointQ(qs); }},
      {"getLinkNames", [&] { robot.getLinkNames(); }},
      {"getState(RobotState&)", [&] { robot.getState(state); }},
      {"getTransform", [&] { robot.getTransform(base, ee); }},
      {"torqueOn()", [&] { robot.torqueOn(); }},
      {"torqueOn(joint)", [&] { robot.torqueOn(name); }},
      {"torqueOff()", [&] { robot.torqueOff(); }},
      {"torqueOff(joint)", [&] { robot.torqueOff(name); }},
      {"eStop", [&] { robot.eStop(); }},
      {"moveJ(joints)", [&] { robot.moveJ(joints, 1.0, 1.0); }},
      {"moveJ(points)", [&] { robot.moveJ(points, 1.0, 1.0); }},
      {"moveJ(pose)", [&] { robot.moveJ(base, ee, pose, 1.0, 1.0); }},
      {"moveDeltaJ", [&] { robot.moveDeltaJ(base, ee, pose, 1.0, 1.0); }},
      {"moveJ_IK(pose)", [&] { robot.moveJ_IK(math_pose, 1.0, 1.0); }},
      {"moveL(pose)", [&] { robot.moveL(math_pose, 1.0, 1.0); }},
      {"moveL(base, ee, pose)", [&] { robot.moveL(base, ee, pose, 1.0, 1.0); }},
      {"moveDeltaL", [&] { robot.moveDeltaL(base, ee, pose, 1.0, 1.0); }},
      {"speedJ", [&] { robot.speedJ(name, FORWARD, 1.0, 1.0); }},
      {"speedL", [&] { robot.speedL(X, X_POSITIVE, 1.0, 1.0); }},
      {"followJointTrajectory(joints)", [&] { robot.followJointTrajectory(joint_traj, 0.01); }},
      {"followJointTrajectory(points)", [&] { robot.followJointTrajectory(point_traj, 0.01); }},
      {"followPoseTrajectory(poses)", [&] { robot.followPoseTrajectory(math_traj, 0.01); }},
      {"servoJ(joints)", [&] { robot.servoJ(joints, 0.01); }},
      {"servoJ(points)", [&] { robot.servoJ(points, 0.01); }},
      {"servoJ(points, vel)", [&] { robot.servoJ(points, 1.0, 0.01); }},
      {"servoJ(pose)", [&] { robot.servoJ(base, ee, pose, 1.0, 1.0); }},
      {"servoDeltaJ", [&] { robot.servoDeltaJ(base, ee, pose, 1.0, 1.0); }},
      {"servoL(pose)", [&] { robot.servoL(math_pose, 0.01); }},
  };
#ifdef ZUVO_HAVE_POSE_TARGET
  // These live in the function's own scope, not in an inner block, because the lambdas added below
  // refer to them when the loop runs.
  std::vector<zuvo::ctrl::PoseTarget> targets(1);
  std::vector<std::vector<zuvo::ctrl::PoseTarget>> target_traj{targets};
  calls.insert(calls.end(),
               {
                   {"moveJ_IK(targets)", [&] { robot.moveJ_IK(base, targets, 1.0, 1.0); }},
                   {"moveL(targets)", [&] { robot.moveL(base, targets, 1.0, 1.0); }},
                   {"followPoseTrajectory(targets)",
                    [&] { robot.followPoseTrajectory(base, target_traj, 0.01); }},
                   {"servoL(targets)", [&] { robot.servoL(base, targets, 0.01); }},
               });
#endif

  for (const auto& [what, call] : calls) {
    // The label names the overload in a failure message, as several entries share one method name.
    SCOPED_TRACE(what);
    try {
      call();
      // ADD_FAILURE records the failure and carries on, so one operation that fails to throw does
      // not hide the entries after it.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The text is compared in full, which tells this refusal from another runtime_error, such as
      // one raised while checking arguments.
      EXPECT_STREQ(e.what(), "Not implemented");
    }
  }
  // The refusals changed nothing they were handed.
  EXPECT_TRUE(qs.empty());
  // The state was passed by reference to getState, so an empty list shows that the call threw
  // before filling anything in.
  EXPECT_TRUE(state.joint_positions.empty());
  EXPECT_EQ(points.size(), 1u);

  // What the robot provides answers normally.
  std::vector<JointState> states;
  robot.getJointsState(states);
  EXPECT_EQ(states.size(), 2u);
  robot.calibrateZeroQ(name);
  // The name was passed through the base reference and is read back from the subclass, which
  // confirms virtual dispatch.
  EXPECT_EQ(minimal.calibrated_, name);
  EXPECT_EQ(robot.ik(base, ee, pose), std::vector<double>{1.0});
}

TEST(AbstractRobotTest, ConstructionKeepsTheNodeAndStartsEmpty) {
  // The optional allows the robot to be built inside the block below and still be used after the
  // node has been destroyed.
  std::optional<MinimalRobot> robot;
  {
    const XmlNode node = robotNode();
    robot.emplace(node);
  }
  // The node and its document are gone; the robot's copy still reads.
  EXPECT_EQ(robot->cfg().getAttrString("id"), "arm");
  // The fallback 500 differs from the 250 in the element, so this result proves the attribute was
  // read.
  EXPECT_EQ(robot->cfg().getAttrDefault("updFreq", 500), 250);
  EXPECT_EQ(robot->getConfig().getNodeName(), "Robot");
  // The element carries id="arm", yet the member stays empty: construction stores the node but
  // does not copy the attribute.
  EXPECT_EQ(robot->id(), "");
  EXPECT_EQ(robot->dof(), 0);
  EXPECT_TRUE(robot->state().temperature.empty());
  EXPECT_TRUE(robot->state().joint_positions.empty());
  EXPECT_FALSE(robot->state().error);
  EXPECT_EQ(robot->toolFrame(), "");

  robot->setToolFrame("R_WRIST_Y");
  EXPECT_EQ(robot->toolFrame(), "R_WRIST_Y");

  // The base operations do nothing, also the no-argument getState that the
  // robot's own overload would otherwise hide.
  AbstractRobot& r = *robot;
  r.getState();
  r.init();
  r.start();
  r.stop();
  r.update();
  r.updateParams({"updFreq", "100"});
  Json::Value cmd;
  cmd["op"] = "noop";
  Json::Value feedback;
  // Feedback starts with one entry, so clearing it, adding a key or overwriting the value would
  // each be caught: the size must stay 1 and the number 7.
  feedback["kept"] = 7;
  r.customCommand(cmd, feedback);
  EXPECT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback["kept"].asInt(), 7);
}

TEST(DeviceRecordsTest, JointPointConstruction) {
  const JointPoint from_angle("L_SHOULDER_P", 0.25);
  EXPECT_EQ(from_angle.joint_name, "L_SHOULDER_P");
  EXPECT_EQ(from_angle.rad, 0.25);
  EXPECT_EQ(from_angle.vel, 0.0);

  const JointPoint empty;
  EXPECT_EQ(empty.joint_name, "");
  EXPECT_EQ(empty.rad, 0.0);
  EXPECT_EQ(empty.vel, 0.0);

  const JointPoint with_vel("WAIST_Y", -0.5, 1.5);
  // The copy is made first so that the move has a non-const source; moving from a const object
  // would quietly fall back to copying.
  JointPoint copy = with_vel;
  const JointPoint moved = std::move(copy);
  EXPECT_EQ(moved.joint_name, "WAIST_Y");
  EXPECT_EQ(moved.rad, -0.5);
  EXPECT_EQ(moved.vel, 1.5);
}

// Default-constructs T in storage full of garbage bytes, as a record on a
// reused stack or heap slot would be.
template <class T, class Check>
void onDirtyStorage(Check check) {
  // Raw bytes carry no alignment of their own, so alignas is needed before a T may be constructed
  // in them.
  alignas(T) unsigned char storage[sizeof(T)];
  // The fill is non-zero in every byte, so a number or flag that its constructor skips does not
  // read as zero.
  std::memset(storage, 0xA5, sizeof(storage));
  // There are deliberately no parentheses or braces after T: those could zero the memory first and
  // hide a member that lacks an initialiser.
  T* record = new (storage) T;
  check(*record);
  // Placement new has no matching delete, so the destructor is called by hand to release what
  // members such as strings own. The checks passed in use EXPECT, which does not leave early.
  record->~T();
}

TEST(DeviceRecordsTest, DefaultConstructedRecordsHoldZeros) {
  onDirtyStorage<JointState>([](const JointState& s) {
    EXPECT_EQ(s.name, "");
    EXPECT_FALSE(s.is_ready);
    EXPECT_FALSE(s.power_on);
    // The braced list needs its entries to share one type, so flags and other members are compared
    // separately.
    for (double v : {s.position, s.velocity, s.current, s.torque, s.target_position,
                     s.target_velocity, s.target_feedforward_torque, s.temperature, s.voltage}) {
      EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(s.target_feedback_gain, 0);
  });
  // The error flag matters most here, since garbage in it would make a fresh state look like a
  // fault.
  onDirtyStorage<RobotState>([](const RobotState& s) {
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.error_msg, "");
    EXPECT_TRUE(s.voltage.empty());
  });
  onDirtyStorage<JointVelocityCommand>([](const JointVelocityCommand& c) {
    EXPECT_EQ(c.joint_name, "");
    EXPECT_EQ(c.vel, 0.0);
  });
  onDirtyStorage<JointCurrentCommand>(
      [](const JointCurrentCommand& c) { EXPECT_EQ(c.current, 0.0); });
  onDirtyStorage<JointPoint>([](const JointPoint& p) {
    EXPECT_EQ(p.rad, 0.0);
    EXPECT_EQ(p.vel, 0.0);
  });
}

}  // namespace
}  // namespace device
}  // namespace zuvo
