// The robot device's kinematics queries on simulated drives: fk and
// getTransform against an independent model at the drives' angles, and ik,
// which solves from those angles and moves nothing.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/model_oracle.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/set_point_checks.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using zuvo::test::expectNoSetPoint;
using zuvo::test::FixtureJointNames;
using zuvo::test::RobotTestHost;

// The fixture is empty and only carries the size type, whose value gives DOF; each test builds its
// own host, so no state passes between tests or sizes.
template <typename T>
class RobotKinematicsEndToEnd : public ::testing::Test {};
TYPED_TEST_SUITE(RobotKinematicsEndToEnd, RobotSizes);

// The links of the fixture's device other than the base.
template <int DOF>
std::vector<std::string> toolLinks() {
  // Dropping the first name relies on the fixture listing the base link first and on the list not
  // being empty, since erasing begin() of an empty vector is undefined.
  auto links = zuvo::test::FixtureLinkNames<DOF>();
  links.erase(links.begin());
  return links;
}

TYPED_TEST(RobotKinematicsEndToEnd, FkAndGetTransformGiveTheModelsPoseAtTheDrivesAngles) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  RobotTestHost<DOF> host;
  zuvo::test::ModelOracle<DOF> oracle;
  // The drives' angles as their feedback reports them (whole counts), in
  // URDF order.
  const Eigen::Matrix<double, DOF, 1> q = host.reportedAngles();
  const auto names = FixtureJointNames<DOF>();
  // Feedback comes in whole counts, so q may differ from a drive's exact angle by rounding. The
  // 1e-4 here absorbs that; the later checks compare with q itself and can therefore ask for
  // 1e-12.
  for (int i = 0; i < DOF; ++i) {
    const auto& joint = names[static_cast<size_t>(i)];
    EXPECT_NEAR(q[i], host.driveAngle(joint), 1e-4) << joint;
  }

  // The same drives seen through a device whose joint order is reversed.
  const std::vector<std::string> reversed(names.rbegin(), names.rend());
  // A device that fed its angles to the model in configured order instead of URDF order would give
  // other poses here, while the host's device alone could not show the difference.
  HumanoidRobot<DOF> other(
      zuvo::test::robotNode<DOF>({{"jointNames", zuvo::test::joinNames(reversed)}}));
  // init() needs the motor inventory, so `host` has to exist first; being declared later, `other`
  // is also destroyed before it.
  other.init();

  for (const auto& link : toolLinks<DOF>()) {
    SCOPED_TRACE(link);
    const Eigen::Matrix4d expected = oracle.transform(q, "PELVIS_S", link);
    for (auto* robot : {&host.robot(), &other}) {
      const zuvo::msgs::Pose3d pose = robot->fk("PELVIS_S", link);
      EXPECT_FALSE(pose.has_quaternion());
      // The largest absolute element of the 4x4 difference covers rotation and translation in one
      // check.
      EXPECT_LT((zuvo::test::poseTransform<DOF>(pose) - expected).cwiseAbs().maxCoeff(), 1e-12);
    }
    // fk leaves the state at the angles read.
    EXPECT_LT((Peer::stateQ(host.robot()) - q).cwiseAbs().maxCoeff(), 1e-12);

    std::string base = "PELVIS_S", target = link;
    const zuvo::math::Pose3d plain = host.robot().getTransform(base, target);
    const zuvo::msgs::Pose3d pose = host.robot().fk("PELVIS_S", link);
    // The comparison is exact on purpose: for unchanged drives getTransform has to give the same
    // numbers as fk, not merely close ones.
    EXPECT_EQ(plain.position.x, pose.position().x());
    EXPECT_EQ(plain.position.y, pose.position().y());
    EXPECT_EQ(plain.position.z, pose.position().z());
    EXPECT_EQ(plain.euler.rx, pose.euler().rx());
    EXPECT_EQ(plain.euler.ry, pose.euler().ry());
    EXPECT_EQ(plain.euler.rz, pose.euler().rz());
    // Eigen's constructor takes w first, although it stores the coefficients as x, y, z, w.
    const Eigen::Quaterniond quat(plain.quaternion.w, plain.quaternion.x, plain.quaternion.y,
                                  plain.quaternion.z);
    EXPECT_NEAR(quat.norm(), 1.0, 1e-12);
    // A quaternion and its negative describe the same rotation; w >= 0 fixes which of the two is
    // returned.
    EXPECT_GE(quat.w(), 0.0);
    EXPECT_LT((quat.toRotationMatrix() - expected.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(),
              1e-12);

    const zuvo::msgs::Pose3d self = host.robot().fk(link, link);
    for (double v : {self.position().x(), self.position().y(), self.position().z(),
                     self.euler().rx(), self.euler().ry(), self.euler().rz()}) {
      EXPECT_NEAR(v, 0.0, 1e-12);
    }
  }

  // In the second pair both names are unknown and the error has to name the base, so the base is
  // looked up before the link.
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"PELVIS_S", "NO_SUCH_LINK"}, {"NO_SUCH_BASE", "NO_SUCH_LINK"}}) {
    try {
      host.robot().fk(c.first, c.second);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      const std::string unknown = c.first == "PELVIS_S" ? c.second : c.first;
      EXPECT_EQ(std::string(e.what()), "FK计算失败: Link name not found: " + unknown);
    }
  }
  expectNoSetPoint(host, FixtureJointNames<DOF>());
}

TYPED_TEST(RobotKinematicsEndToEnd, IkSolvesFromTheDrivesAnglesAndMovesNothing) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  RobotTestHost<DOF> host;
  zuvo::test::ModelOracle<DOF> oracle;
  auto& robot = host.robot();
  const std::string link = "L_TOOL";

  // The goal lies 5 cm from the current pose (3 cm in x, 4 cm in z) and 0.05 rad away in rz, near
  // enough to solve from the drives' angles.
  zuvo::msgs::Pose3d goal = zuvo::test::movedPose(robot.fk("PELVIS_S", link), 0.03, 0.0, -0.04);
  goal.mutable_euler()->set_rz(goal.euler().rz() + 0.05);
  // Whatever was recorded up to here is dropped, so the check at the end counts only what ik
  // sends.
  host.clearSetPoints();

  const std::vector<double> solution = robot.ik("PELVIS_S", link, goal);
  // This has to be an ASSERT: the Map below reads DOF doubles straight from the vector's storage.
  ASSERT_EQ(solution.size(), static_cast<size_t>(DOF));
  const Eigen::Matrix<double, DOF, 1> q =
      Eigen::Map<const Eigen::Matrix<double, DOF, 1>>(solution.data());
  // The configured order is the URDF order here.
  const Eigen::Matrix4d T = oracle.transform(q, "PELVIS_S", link);
  const Eigen::Matrix4d T_goal = zuvo::test::poseTransform<DOF>(goal);
  EXPECT_LT(zuvo::test::positionError(T, T_goal), 1e-5);
  EXPECT_LT(zuvo::test::rotationError(T, T_goal), 1e-5);
  // A solved ik leaves the state at the solution, whereas fk leaves it at the angles read.
  EXPECT_EQ(Peer::stateQ(robot), q);

  const zuvo::msgs::Pose3d far = zuvo::test::movedPose(goal, 2.0, 0.0, 0.0);
  try {
    robot.ik("PELVIS_S", link, far);
    ADD_FAILURE() << "an unreachable pose solved";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "IK solve failed");
  }
  try {
    robot.ik("PELVIS_S", "NO_SUCH_LINK", goal);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    // ik passes the lookup error on as it is, without the prefix that fk puts before it.
    EXPECT_STREQ(e.what(), "Link name not found: NO_SUCH_LINK");
  }
  expectNoSetPoint(host, FixtureJointNames<DOF>());
  // The drives themselves are checked too, not only the record of set-points.
  for (const auto& joint : FixtureJointNames<DOF>()) {
    EXPECT_NEAR(host.driveAngle(joint), host.startAngle(joint), 2e-4) << joint;
  }
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
