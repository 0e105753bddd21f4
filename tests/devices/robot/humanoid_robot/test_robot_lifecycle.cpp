// The robot device's construction from its configuration node, init(), the
// refusal of commands before init() and after the motor inventory shut down,
// destruction while the update timer runs, and the inherited operations that
// stay "Not implemented".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_center/include/motors_info.h"
#include "tests/data_center/motors_info_test_support.h"
#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using zuvo::test::robotNode;
using zuvo::test::robotXml;

template <typename T>
class RobotLifecycle : public ::testing::Test {};
TYPED_TEST_SUITE(RobotLifecycle, RobotSizes);

// The motor inventory with no bus enabled: an empty registry, enough for init().
struct EmptyInventory {
  // The inventory is a process-wide singleton. Tying init and shutdown to a scope takes it down
  // even when an ASSERT leaves the test early, and the test of init() without an inventory asserts
  // that none is up.
  EmptyInventory() { MotorsInfo::getInstance()->init(zuvo::test::config({})); }
  ~EmptyInventory() { MotorsInfo::getInstance()->shutdown(); }
};

template <int DOF>
std::string namesWithout(size_t drop) {
  // Leaves out the last `drop` names; 0 gives the full list. `drop` must not exceed the number of
  // names, because the unsigned subtraction would wrap around to a huge size.
  auto names = zuvo::test::FixtureJointNames<DOF>();
  names.resize(names.size() - drop);
  return zuvo::test::joinNames(names);
}

// The model's own text for a URDF with another number of joints.
template <int DOF>
std::string modelTextFor(const std::string& urdf) {
  // Building the model directly from the URDF yields its own exception text, so the expected
  // message follows the model instead of being copied here. An empty result means that the model
  // accepted the file.
  try {
    zuvo::dyn::Robot<DOF> model(zuvo::dyn::LoadRobotFromURDF(urdf, "PELVIS_S"));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

template <int DOF>
const char* otherFixture() {
  // DOF 7 gets the 14-joint file and any other size the 7-joint file, so the joint count never
  // matches DOF.
  return DOF == 7 ? zuvo::test::FixtureFile<14>() : zuvo::test::FixtureFile<7>();
}

TYPED_TEST(RobotLifecycle, ConstructionFailuresLogTheIdAndThrowTheCause) {
  constexpr int DOF = TypeParam::value;
  const std::string model_text = modelTextFor<DOF>(zuvo::test::FixturePath(otherFixture<DOF>()));
  // Without this check the case would prove nothing if the model accepted the file: searching for
  // an empty text succeeds in any message.
  ASSERT_FALSE(model_text.empty());
  // `changes` alters settings of a node that builds a device when left alone, so each case has one
  // cause; `text` only has to occur somewhere in the exception's message.
  struct Case {
    std::map<std::string, std::string> changes;
    std::string text;
  };
  // The joint-name cases approach the count from both sides: one name fewer, then the full list
  // with a trailing comma, which no longer counts as DOF names. Replacing the last name by
  // NO_SUCH_JOINT keeps the count right, so that case gets past the size check and fails in the
  // model's lookup. The bufferSize values lie one below and one above the accepted range.
  const std::vector<Case> cases = {
      {{{"urdf", "/no/such/file.urdf"}}, "urdf file does not exist"},
      {{{"jointNames", namesWithout<DOF>(1)}}, "joint names size mismatched with dof"},
      {{{"jointNames", namesWithout<DOF>(0) + ","}}, "joint names size mismatched with dof"},
      {{{"jointNames", "<none>"}}, "joint names size mismatched with dof"},
      {{{"jointNames", namesWithout<DOF>(1) + ",NO_SUCH_JOINT"}},
       "Cannot find the joint with name"},
      {{{"linkNames", "<none>"}}, "The link with the given name does not exist"},
      {{{"urdf", zuvo::test::FixturePath(otherFixture<DOF>())}}, model_text},
      {{{"bufferSize", "-1"}}, "bufferSize out of range (0..65536): -1"},
      {{{"bufferSize", "65537"}}, "bufferSize out of range (0..65536): 65537"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(robotXml<DOF>(c.changes));
    // A capture for each case limits the count below to the log lines of this one construction.
    LogCapture log;
    try {
      HumanoidRobot<DOF> robot(robotNode<DOF>(c.changes));
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Whatever the cause, the constructor logs exactly one such line with the device's id, for
    // example robot7, and the exception still carries the cause.
    EXPECT_EQ(
        log.count(google::GLOG_ERROR, "HumanoidRobot init failed, id=robot" + std::to_string(DOF)),
        1u);
  }
}

TYPED_TEST(RobotLifecycle, MinimalNodeBuildsAReadyDeviceThatInitMakesEStop) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  HumanoidRobot<DOF> robot(robotNode<DOF>());
  // Everything down to the buffer checks holds without a motor inventory, which is created only
  // just before init().
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<DOF>::ROBOT_READY);
  EXPECT_EQ(Peer::id(robot), "robot" + std::to_string(DOF));
  EXPECT_EQ(Peer::updateFrequency(robot), 500);
  EXPECT_TRUE(Peer::updateTimerRunning(robot));
  EXPECT_EQ(robot.getDOF(), DOF);
  EXPECT_EQ(robot.getJointNames(), zuvo::test::FixtureJointNames<DOF>());
  EXPECT_EQ(robot.getLinkNames(), zuvo::test::FixtureLinkNames<DOF>());

  // Each buffer holds 50 entries.
  for (int i = 0; i < 50; ++i) {
    // The update timer is already running, so filling a buffer to an exact count also relies on
    // the timer taking nothing out before init(). ASSERT ends the test at the first refused entry.
    ASSERT_TRUE(Peer::cspBuffer(robot).push(JointPoint("L_ELBOW_R", 0.1)));
    ASSERT_TRUE(Peer::csvBuffer(robot).push({"L_ELBOW_R", 0.1}));
    ASSERT_TRUE(Peer::cscBuffer(robot).push({"L_ELBOW_R", 0.1}));
  }
  // The 51st entry is refused: push returns false once the 50 places are taken.
  EXPECT_FALSE(Peer::cspBuffer(robot).push(JointPoint("L_ELBOW_R", 0.1)));
  EXPECT_FALSE(Peer::csvBuffer(robot).push({"L_ELBOW_R", 0.1}));
  EXPECT_FALSE(Peer::cscBuffer(robot).push({"L_ELBOW_R", 0.1}));

  // Declared after `robot`, the inventory shuts down first at the end of the test, while the
  // device and its timer still exist.
  EmptyInventory inventory;
  robot.init();
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<DOF>::ROBOT_ESTOP);
}

TYPED_TEST(RobotLifecycle, AnyUpdateFrequencyRunsTheTimer) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  // `read` is the frequency the device stores and `warned` whether it logs the warning about 0.
  // Only a stored 0 warns: -5 is kept as -5 without that line, and the timer runs in either case.
  struct Case {
    std::string value;
    int read;
    bool warned;
  };
  // "", "abc" and "0" all read as 0, which is not a frequency.
  const std::vector<Case> cases = {{"0", 0, true},       {"", 0, true},   {"abc", 0, true},
                                   {"-5", -5, false},    {"1", 1, false}, {"500", 500, false},
                                   {"2000", 2000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("updFreq=\"" + c.value + "\"");
    // The capture has to be in place before the device is built, because the warning comes from
    // the constructor; init() is not called here.
    LogCapture log;
    HumanoidRobot<DOF> robot(robotNode<DOF>({{"updFreq", c.value}}));
    EXPECT_EQ(Peer::updateFrequency(robot), c.read);
    EXPECT_TRUE(Peer::updateTimerRunning(robot));
    EXPECT_EQ(log.count(google::GLOG_WARNING,
                        "HumanoidRobot: updFreq 0 is not a frequency, the update timer runs every "
                        "1 ms"),
              c.warned ? 1u : 0u);
  }
}

TYPED_TEST(RobotLifecycle, BufferSizesAtTheEndsOfTheRangeAreAccepted) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  // Size 0 is a valid setting whose buffer has no room, so construction succeeds and the very
  // first push fails.
  HumanoidRobot<DOF> empty(robotNode<DOF>({{"bufferSize", "0"}}));
  EXPECT_FALSE(Peer::cspBuffer(empty).push(JointPoint("L_ELBOW_R", 0.1)));
  HumanoidRobot<DOF> large(robotNode<DOF>({{"bufferSize", "65536"}}));
  EXPECT_TRUE(Peer::cspBuffer(large).push(JointPoint("L_ELBOW_R", 0.1)));
}

TYPED_TEST(RobotLifecycle, InitWithoutTheMotorInventoryThrowsAndChangesNothing) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  // The premise of the test: an inventory left up by another test would let init() succeed.
  ASSERT_FALSE(MotorsInfo::getInstance()->isInitialized());
  HumanoidRobot<DOF> robot(robotNode<DOF>());
  try {
    robot.init();
    ADD_FAILURE() << "init succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HumanoidRobot init: the motor inventory is not initialised");
  }
  // The state is still READY and not ESTOP, so the inventory check comes before init() changes the
  // state.
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<DOF>::ROBOT_READY);
  // A failed init() does not count as one, and commands are still refused.
  EXPECT_THROW(robot.getJointQ(), std::runtime_error);
}

// Runs a command that reports its refusals by ERROR lines instead of
// throwing, and throws the text of its ERROR line, if it wrote one.
inline void throwLoggedError(const std::function<void()>& command) {
  // The capture spans just this command. If no ERROR line was written the function returns
  // normally, and the caller then reports the command as not refused.
  LogCapture log;
  command();
  const auto errors = log.lines(google::GLOG_ERROR);
  if (!errors.empty()) throw std::runtime_error(errors.front());
}

// Every command that reaches a motor or the planner, with a call that would
// otherwise be valid.
template <int DOF>
std::vector<std::pair<std::string, std::function<void(HumanoidRobot<DOF>&)>>> commands() {
  using Robot = HumanoidRobot<DOF>;
  // Each entry pairs a name for the trace with a call that receives the device as its argument.
  // The lambdas at this level capture nothing, so the table can be used with any device of this
  // size.
  return {
      {"getJointQ()", [](Robot& r) { r.getJointQ(); }},
      {"getJointQ(map)",
       [](Robot& r) {
         std::unordered_map<std::string, double> q{{"L_ELBOW_R", 0.0}};
         r.getJointQ(q);
       }},
      {"getJointsState",
       [](Robot& r) {
         std::vector<JointState> states;
         r.getJointsState(states);
       }},
      {"torqueOn()", [](Robot& r) { r.torqueOn(); }},
      {"torqueOn(joint)", [](Robot& r) { r.torqueOn("L_ELBOW_R"); }},
      {"torqueOff()", [](Robot& r) { r.torqueOff(); }},
      {"torqueOff(joint)", [](Robot& r) { r.torqueOff("L_ELBOW_R"); }},
      {"eStop", [](Robot& r) { r.eStop(); }},
      {"calibrateZeroQ", [](Robot& r) { r.calibrateZeroQ("L_ELBOW_R"); }},
      // Kinematics queries: "FK计算失败: " + the refusal for fk and getTransform,
      // the refusal itself for ik.
      {"fk", [](Robot& r) { r.fk("PELVIS_S", "L_TOOL"); }},
      {"ik", [](Robot& r) { r.ik("PELVIS_S", "L_TOOL", zuvo::msgs::Pose3d()); }},
      {"getTransform",
       [](Robot& r) {
         std::string base = "PELVIS_S", link = "L_TOOL";
         r.getTransform(base, link);
       }},
      // ---- Joint moves ----
      {"moveJ",
       [](Robot& r) {
         std::vector<JointPoint> cmd = {{"L_ELBOW_R", -0.5}};
         // moveJ reports a refusal in the log, so it goes through throwLoggedError to look like
         // the other entries to expectEveryCommandRefused.
         throwLoggedError([&] { r.moveJ(cmd, 1.0, 1.0); });
       }},
      {"servoJ(joints, dt)",
       [](Robot& r) {
         std::vector<JointPoint> joints = {{"L_ELBOW_R", -0.5}};
         r.servoJ(joints, 0.01);
       }},
      {"servoJ(joints, vel, dt)",
       [](Robot& r) {
         std::vector<JointPoint> joints = {{"L_ELBOW_R", -0.5}};
         r.servoJ(joints, 0.1, 0.01);
       }},
      {"speedJ",
       [](Robot& r) {
         std::string joint = "L_ELBOW_R";
         r.speedJ(joint, RobotJointIndexDirection::FORWARD, 0.1, 1.0);
       }},
      // ---- Inverse-kinematics joint moves and Cartesian servo: the refusal
      // itself, "FK计算失败: " + the refusal for the delta commands ----
      {"moveJ(pose)",
       [](Robot& r) { r.moveJ("PELVIS_S", "R_TOOL", zuvo::msgs::Pose3d(), 0.5, 1.0); }},
      {"moveJ_IK",
       [](Robot& r) {
         zuvo::ctrl::PoseTarget target;
         target.link_name = "R_TOOL";
         target.T_target = Eigen::Matrix4d::Identity();
         r.moveJ_IK("PELVIS_S", {target}, 0.5, 1.0);
       }},
      {"moveDeltaJ",
       [](Robot& r) { r.moveDeltaJ("PELVIS_S", "R_TOOL", zuvo::msgs::Pose3d(), 0.5, 1.0); }},
      {"servoJ(pose)",
       [](Robot& r) { r.servoJ("PELVIS_S", "R_TOOL", zuvo::msgs::Pose3d(), 0.5, 1.0); }},
      {"servoDeltaJ",
       [](Robot& r) { r.servoDeltaJ("PELVIS_S", "R_TOOL", zuvo::msgs::Pose3d(), 0.5, 1.0); }},
      {"servoL",
       [](Robot& r) {
         std::string base = "PELVIS_S";
         std::vector<zuvo::ctrl::PoseTarget> targets(1);
         targets[0].link_name = "L_TOOL";
         targets[0].T_target = Eigen::Matrix4d::Identity();
         r.servoL(base, targets, 0.01);
       }},
      // ---- Joint trajectory ----
      {"followJointTrajectory",
       [](Robot& r) {
         std::vector<std::vector<JointPoint>> traj = {{{"L_ELBOW_R", -0.5}}};
         try {
           r.followJointTrajectory(traj, 0.01);
         } catch (const std::runtime_error& e) {
           // The robot state of every failure.
           if (HumanoidRobotTestPeer<DOF>::state(r) != Robot::ROBOT_ESTOP) {
             // This text replaces the refusal, so a wrong state also makes the caller's search for
             // the refusal fail. With the right state the original exception is thrown on
             // unchanged.
             throw std::runtime_error("robot state not ROBOT_ESTOP");
           }
           throw;
         }
       }},
      // Linear Cartesian moves: "moveL error: " + the refusal (the robot state
      // ROBOT_ERROR), "moveDeltaL error: " + the refusal, the refusal itself
      // for moveL with pose targets.
      {"moveL(pose)",
       [](Robot& r) { r.moveL("PELVIS_S", "L_TOOL", zuvo::msgs::Pose3d(), 0.1, 0.1); }},
      {"moveDeltaL",
       [](Robot& r) { r.moveDeltaL("PELVIS_S", "L_TOOL", zuvo::msgs::Pose3d(), 0.1, 0.1); }},
      {"moveL(targets)",
       [](Robot& r) {
         std::string base = "PELVIS_S";
         zuvo::ctrl::PoseTarget target;
         target.link_name = "L_TOOL";
         target.T_target = Eigen::Matrix4d::Identity();
         std::vector<zuvo::ctrl::PoseTarget> targets{target};
         r.moveL(base, targets, 0.1, 0.1);
       }},
      // ---- Cartesian jogging and pose trajectory: "speedL error: " and
      // "followPoseTrajectory error: " + the refusal, with their robot states ----
      {"speedL",
       [](Robot& r) {
         // The tool frame is set outside the try, so the state check below concerns speedL alone.
         r.setToolFrame("L_TOOL");
         try {
           r.speedL(X, ROTATE_Z, 0.5, 1.0);
         } catch (const std::runtime_error&) {
           if (HumanoidRobotTestPeer<DOF>::state(r) != Robot::ROBOT_ERROR) {
             throw std::runtime_error("robot state not ROBOT_ERROR");
           }
           throw;
         }
       }},
      {"followPoseTrajectory",
       [](Robot& r) {
         std::string base = "PELVIS_S";
         std::vector<std::vector<zuvo::ctrl::PoseTarget>> targets(1);
         targets[0].resize(1);
         targets[0][0].link_name = "L_TOOL";
         targets[0][0].T_target = Eigen::Matrix4d::Identity();
         try {
           r.followPoseTrajectory(base, targets, 0.01);
         } catch (const std::runtime_error&) {
           // The entries run in table order on one device, and speedL has just left ROBOT_ERROR,
           // so ROBOT_ESTOP can only have come from this command.
           if (HumanoidRobotTestPeer<DOF>::state(r) != Robot::ROBOT_ESTOP) {
             throw std::runtime_error("robot state not ROBOT_ESTOP");
           }
           throw;
         }
       }},
  };
}

template <int DOF>
void expectEveryCommandRefused(HumanoidRobot<DOF>& robot, const std::string& text) {
  // All commands run on the same device, so the state left by one is the start of the next. A
  // failed expectation does not end the loop, and the trace names the command it belongs to.
  for (const auto& command : commands<DOF>()) {
    SCOPED_TRACE(command.first);
    try {
      command.second(robot);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      // A substring search, because many commands put their own prefix before the refusal.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

TYPED_TEST(RobotLifecycle, CommandsBeforeInitAreRefused) {
  constexpr int DOF = TypeParam::value;
  HumanoidRobot<DOF> robot(robotNode<DOF>());
  expectEveryCommandRefused(robot, "HumanoidRobot is not initialised: call init() first");
  RobotState state;
  // The text is a marker: before init() getState neither throws nor overwrites the caller's
  // message.
  state.error_msg = "kept";
  robot.getState(state);
  EXPECT_EQ(state.error_msg, "kept");
}

TYPED_TEST(RobotLifecycle, ADeviceWhoseInventoryShutDownRefusesUntilInitAgain) {
  constexpr int DOF = TypeParam::value;
  HumanoidRobot<DOF> robot(robotNode<DOF>());
  {
    // The inner scope ends the inventory's life while the device lives on, which is the situation
    // under test.
    EmptyInventory inventory;
    robot.init();
    // With an empty registry the result is empty, but the call returns instead of throwing, which
    // shows that the device accepts commands.
    EXPECT_TRUE(robot.getJointQ().empty());
  }
  // The refusal differs from the one before init(), so the device tells "never initialised" from
  // "inventory gone".
  expectEveryCommandRefused(robot,
                            "HumanoidRobot: the motor inventory was shut down, call init() again");
  EmptyInventory again;
  // The same device object becomes usable again through a second init(); it need not be rebuilt.
  robot.init();
  EXPECT_TRUE(robot.getJointQ().empty());
}

TYPED_TEST(RobotLifecycle, DevicesAreDestroyedWhileTheirUpdateTimersRun) {
  constexpr int DOF = TypeParam::value;
  const XmlNode node = robotNode<DOF>();
  // Each device dies at the end of its iteration, right after its timer was seen running.
  // Repeating this 50 times gives a timer tick many chances to fall into the destruction.
  for (int i = 0; i < 50; ++i) {
    auto robot = std::make_unique<HumanoidRobot<DOF>>(node);
    ASSERT_TRUE(HumanoidRobotTestPeer<DOF>::updateTimerRunning(*robot));
  }
}

TYPED_TEST(RobotLifecycle, InheritedOverloadsWithPlainValuesAreNotImplemented) {
  constexpr int DOF = TypeParam::value;
  HumanoidRobot<DOF> robot(robotNode<DOF>());
  std::vector<double> joints(DOF, 0.0);
  std::vector<std::vector<double>> joint_traj{joints};
  zuvo::math::Pose3d pose;
  std::vector<zuvo::math::Pose3d> pose_traj{pose};
  // The generic lambda keeps the static type it is called with. For HumanoidRobot it shows that
  // the device's own overloads of the same names do not hide the inherited ones, since a hidden
  // overload would not compile; for AbstractRobot it makes the same calls through the base.
  auto expectNotImplemented = [&](auto& device) {
    const std::vector<std::function<void()>> calls = {
        [&] { device.moveJ(joints, 1.0, 1.0); },
        [&] { device.moveJ_IK(pose, 1.0, 1.0); },
        [&] { device.moveL(pose, 1.0, 1.0); },
        [&] { device.followJointTrajectory(joint_traj, 0.01); },
        [&] { device.followPoseTrajectory(pose_traj, 0.01); },
        [&] { device.servoJ(joints, 0.01); },
        [&] { device.servoL(pose, 0.01); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      try {
        calls[i]();
        ADD_FAILURE() << "returned";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not implemented");
      }
    }
  };
  expectNotImplemented(robot);
  expectNotImplemented(static_cast<AbstractRobot&>(robot));
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
