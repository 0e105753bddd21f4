// Building the kinematic model: body merging, joint numbering, DOF checks, cycles in a
// host-built tree and the mobile-base checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/utils/dynamics/test_dynamics_robot_support.h"
#include "utils/dynamics/include/robot.hpp"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/math/include/se3.h"
#include "utils/math/include/so3.h"

namespace zuvo {
namespace dyn {
namespace {

using math::SE3;
using math::SO3;
using ::testing::HasSubstr;

// B0 carries a fixed joint F (to A) and a revolute R1 (to C); A carries a revolute R2 (to
// D). R2 sits below a fixed joint of the base body yet is numbered after R1.
const char* kMergeUrdf = R"(<robot name="merge">
  <link name="B0"><inertial><mass value="1.0"/><origin xyz="0 0 0.1"/>
    <inertia ixx="0.1" iyy="0.2" izz="0.3"/></inertial></link>
  <link name="A"><inertial><mass value="2.0"/><origin xyz="0.1 0 0" rpy="0.3 0 0"/>
    <inertia ixx="0.01" iyy="0.02" izz="0.03" ixy="0.001"/></inertial></link>
  <link name="C"/>
  <link name="D"><inertial><mass value="0.5"/><origin xyz="0 0 0.2"/>
    <inertia ixx="0.01" iyy="0.01" izz="0.01"/></inertial></link>
  <joint name="F" type="fixed"><parent link="B0"/><child link="A"/>
    <origin xyz="0 0 0.5" rpy="0 0 1.5707963267948966"/><axis xyz="0 0 1"/></joint>
  <joint name="R1" type="revolute"><parent link="B0"/><child link="C"/>
    <origin xyz="0.2 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="2" velocity="3" acceleration="4" effort="5"/></joint>
  <joint name="R2" type="revolute"><parent link="A"/><child link="D"/>
    <origin xyz="0 0.3 0"/><axis xyz="1 0 0"/></joint>
</robot>)";

TEST(DynamicsRobotModel, MergesFixedLinksIntoBodiesAndNumbersJointsBreadthFirst) {
  const RobotConfiguration rc = LoadRobotFromURDFData(kMergeUrdf, "B0");
  const Robot<2> robot(rc);
  ASSERT_EQ(robot.GetDOF(), 2);

  const auto& joints = robot.GetJoints();
  EXPECT_EQ(joints[0].joint->GetName(), "R1");
  EXPECT_EQ(joints[1].joint->GetName(), "R2");
  EXPECT_EQ(joints[0].parent_link_idx, 0);
  EXPECT_EQ(joints[1].parent_link_idx, 0);
  EXPECT_EQ(joints[0].child_link_idx, 1);
  EXPECT_EQ(joints[1].child_link_idx, 2);

  struct Expected {
    const char* name;
    int body;
    int sub;
  };
  for (const Expected& e :
       {Expected{"B0", 0, 0}, Expected{"A", 0, 1}, Expected{"C", 1, 0}, Expected{"D", 2, 0}}) {
    const LinkIdx idx = robot.GetLinkIdx(e.name);
    EXPECT_EQ(idx.link_idx, e.body) << e.name;
    EXPECT_EQ(idx.sub_link_idx, e.sub) << e.name;
  }

  const auto& links = robot.GetLinks();
  EXPECT_EQ(links[0].depth, 0);
  EXPECT_EQ(links[1].depth, 1);
  EXPECT_EQ(links[2].depth, 1);
  EXPECT_EQ(links[0].parent_joint_idx, -1);
  EXPECT_EQ(links[1].parent_joint_idx, 0);
  EXPECT_EQ(links[2].parent_joint_idx, 1);
  EXPECT_EQ(links[0].child_joint_idx, (std::vector<int>{0, 1}));

  // Body 0 holds B0 and A; A's frame is the fixed joint's transform.
  const Eigen::Matrix4d T_F = rc.base_link->GetChildJointList()[0]->GetParentToJoint();
  ASSERT_EQ(links[0].links.size(), 2u);
  EXPECT_TRUE(links[0].links[1].M_wrt_p.isApprox(T_F));
  EXPECT_TRUE(links[0].links[1].M_wrt_base.isApprox(T_F));
  const auto link_A = rc.base_link->GetChildJointList()[0]->GetChildLink();
  const Inertial::MatrixType I_sum =
      rc.base_link->GetInertial() + Inertial::Transform(T_F, link_A->GetInertial());
  EXPECT_TRUE(links[0].I.isApprox(I_sum));
  EXPECT_TRUE(links[0].J.isApprox(I_sum));  // the base body's frame is the base frame

  // R2's home screw: its axis x in the joint frame, which sits at T_F * (0, 0.3, 0).
  Eigen::Matrix4d M = T_F;
  M.topRightCorner<3, 1>() += T_F.topLeftCorner<3, 3>() * Eigen::Vector3d(0, 0.3, 0);
  Eigen::Matrix<double, 6, 1> x_axis;
  x_axis << 1, 0, 0, 0, 0, 0;
  EXPECT_TRUE(joints[1].S.isApprox(SE3::Ad(M, x_axis)));
  EXPECT_TRUE(links[2].M.isApprox(M));
  // Body 2's inertia in the base frame is D's inertia carried to its home pose.
  EXPECT_TRUE(links[2].J.isApprox(Inertial::Transform(M, links[2].I)));
}

// R1 carries a limit element, R2 none; the caller order (R2, R1) reverses the model's.
TEST(DynamicsRobotModel, LimitVectorsFollowTheCallerOrderWithDefaultsForMissingLimits) {
  const Robot<2> robot(LoadRobotFromURDFData(kMergeUrdf, "B0"));
  const auto state = robot.MakeState(std::vector<std::string>{}, std::vector<std::string>{"R2"});
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(robot.GetLimitQLower(state), Eigen::Vector2d(-big, -1.0));
  EXPECT_EQ(robot.GetLimitQUpper(state), Eigen::Vector2d(big, 2.0));
  EXPECT_EQ(robot.GetLimitQdotUpper(state), Eigen::Vector2d(big, 3.0));
  EXPECT_EQ(robot.GetLimitQddotUpper(state), Eigen::Vector2d(10.0, 4.0));
}

TEST(DynamicsRobotModel, CountsOnlyTheTreeBelowTheChosenBaseLink) {
  const RobotConfiguration rc = LoadRobotFromURDFData(kMergeUrdf, "B0");
  EXPECT_EQ(Robot<2>::CountJoints(rc.base_link, false), 2);
  EXPECT_EQ(Robot<2>::CountJoints(rc.base_link, true), 3);

  // Below A only R2 moves; B0 and C are above or beside it and are not in the model.
  const RobotConfiguration from_a = LoadRobotFromURDFData(kMergeUrdf, "A");
  const Robot<1> robot(from_a);
  EXPECT_EQ(robot.GetLinkIdx("A").link_idx, 0);
  EXPECT_EQ(robot.GetLinkIdx("D").link_idx, 1);
  try {
    robot.GetLinkIdx("B0");
    FAIL() << "B0 lies above the base link";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Link name not found: B0");
  }
  EXPECT_THROW(robot.GetLinkIdx("R2"), std::runtime_error);  // a joint, not a link
}

TEST(DynamicsRobotModel, RefusesADofOtherThanTheMovableJointCount) {
  const RobotConfiguration rc = LoadRobotFromURDFData(kMergeUrdf, "B0");
  for (auto build : {+[](const RobotConfiguration& c) { Robot<1> r(c); },
                     +[](const RobotConfiguration& c) { Robot<3> r(c); },
                     +[](const RobotConfiguration& c) { Robot<7> r(c); }}) {
    try {
      build(rc);
      FAIL() << "a wrong DOF was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "DOF does not match the number of joints");
    }
  }
  RobotConfiguration empty;
  EXPECT_THROW(Robot<2>{empty}, std::runtime_error);
}

// A tree assembled by a host through the joint operations, with one link moved to a new
// parent on the way: the walks visit each link once and number only what hangs below
// the base link.
TEST(DynamicsRobotModel, BuildsATreeAssembledByAHost) {
  const auto zero = Inertial::MatrixType::Zero();
  const auto P = Link::Make("P", zero);
  const auto Q = Link::Make("Q", zero);
  const auto R = Link::Make("R", zero);
  const auto U = Link::Make("U", zero);
  const Eigen::Vector3d z(0, 0, 1);
  const auto a = Joint::MakeRevoluteJoint("a", SE3::Identity(), z);
  const auto b = Joint::MakeRevoluteJoint("b", SE3::Identity(), z);
  const auto f = Joint::MakeFixedJoint("f");
  a->ConnectLinks(P, Q, SE3::T(Eigen::Vector3d(1, 0, 0)), SE3::Identity());
  b->ConnectLinks(P, R, SE3::Identity(), SE3::Identity());
  f->ConnectLinks(Q, U, SE3::Identity(), SE3::Identity());
  b->ConnectLinks(U, R, SE3::Identity(), SE3::Identity());  // R moves below U
  ASSERT_EQ(P->GetChildJointList().size(), 1u);

  EXPECT_EQ(Robot<2>::CountJoints(P, false), 2);
  EXPECT_EQ(Robot<2>::CountJoints(P, true), 3);
  RobotConfiguration rc;
  rc.base_link = P;
  const Robot<2> robot(rc);
  EXPECT_EQ(robot.GetJoints()[0].joint->GetName(), "a");
  EXPECT_EQ(robot.GetJoints()[1].joint->GetName(), "b");
  EXPECT_EQ(robot.GetJoints()[1].parent_link_idx, 1);  // U is merged into Q's body
  EXPECT_EQ(robot.GetLinkIdx("U").link_idx, 1);
  EXPECT_EQ(robot.GetLinkIdx("R").link_idx, 2);
  EXPECT_EQ(robot.GetLinks()[2].depth, 2);
  EXPECT_EQ(robot.GetMobileBase(), nullptr);
  EXPECT_THROW(Robot<2>::CountJoints(nullptr, false), std::runtime_error);
}

// Four revolute wheels W0..W3 below the base and one fixed joint FX.
std::string MobileUrdf(const std::string& mobile) {
  std::string urdf = R"(<robot name="rover"><link name="base"/><link name="fx"/>)";
  for (int i = 0; i < 4; ++i) urdf += "<link name=\"w" + std::to_string(i) + "\"/>";
  urdf += R"(<joint name="FX" type="fixed"><parent link="base"/><child link="fx"/>)"
          R"(<axis xyz="0 0 1"/></joint>)";
  for (int i = 0; i < 4; ++i) {
    urdf += "<joint name=\"W" + std::to_string(i) +
            "\" type=\"continuous\"><parent link=\"base\"/><child link=\"w" + std::to_string(i) +
            "\"/><axis xyz=\"0 1 0\"/></joint>";
  }
  return urdf + mobile + "</robot>";
}

TEST(DynamicsRobotModel, MobileBaseChecksReportTheFirstFault) {
  struct Case {
    const char* mobile;
    const char* message;
  };
  const Case cases[] = {
      {R"(<mobile type="differential" joints="W0" params="0.5 0.1"/>)",
       "Differential type mobile should have two joints."},
      {R"(<mobile type="differential" joints="W0 W1 W2" params="0.5 0.1"/>)",
       "Differential type mobile should have two joints."},
      {R"(<mobile type="differential" joints="X W1" params="0.5"/>)",
       "Right wheel has invalid parameter."},
      {R"(<mobile type="differential" joints="W0 FX" params="0.5"/>)",
       "Left wheel has invalid parameter."},
      {R"(<mobile type="differential" joints="W0 W1" params="0.5 0.1 3"/>)",
       "Differential type mobile should have two parameters."},
      {R"(<mobile type="mecanum" joints="W0 W1 W2" params="1 2 3"/>)",
       "Mecanum type mobile should have four joints. (front-right, front-left, rear-right, "
       "rear-left)"},
      {R"(<mobile type="mecanum" joints="FX W1 W2 W3" params="1"/>)",
       "Front-right wheel has invalid parameter."},
      {R"(<mobile type="mecanum" joints="W0 X W2 W3" params="1"/>)",
       "Front-left wheel has invalid parameter."},
      {R"(<mobile type="mecanum" joints="W0 W1 X W3" params="1"/>)",
       "Rear-right wheel has invalid parameter."},
      {R"(<mobile type="mecanum" joints="W0 W1 W2 X" params="1"/>)",
       "Rear-left wheel has invalid parameter."},
      {R"(<mobile type="mecanum" joints="W0 W1 W2 W3" params="1 2"/>)",
       "Mecanum type mobile should have three parameters. (Lx, Ly, wheel radius)"},
  };
  for (const Case& c : cases) {
    const RobotConfiguration rc = LoadRobotFromURDFData(MobileUrdf(c.mobile), "base");
    try {
      Robot<4> robot(rc);
      ADD_FAILURE() << "accepted " << c.mobile;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.mobile;
    }
  }
}

TEST(DynamicsRobotModel, MobileBaseRecordsWheelIndicesAndParameters) {
  {
    const RobotConfiguration rc = LoadRobotFromURDFData(
        MobileUrdf(R"(<mobile type="differential" joints="W2 W0" params="0.5 0.1" xyz="1 2 3"/>)"),
        "base");
    const Robot<4> robot(rc);
    ASSERT_NE(robot.GetMobileBase(), nullptr);
    EXPECT_EQ(robot.GetMobileBase()->type, MobileBaseType::Differential);
    const auto& d = static_cast<const MobileBaseDifferential&>(*robot.GetMobileBase());
    EXPECT_EQ(d.right_wheel_idx, 2u);
    EXPECT_EQ(d.left_wheel_idx, 0u);
    EXPECT_EQ(d.wheel_base, 0.5);
    EXPECT_EQ(d.wheel_radius, 0.1);
    EXPECT_EQ((d.T.topRightCorner<3, 1>()), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(d.joints, (std::vector<std::string>{"W2", "W0"}));
  }
  {
    const RobotConfiguration rc = LoadRobotFromURDFData(
        MobileUrdf(R"(<mobile type="mecanum" joints="W3 W2 W1 W0" params="0.4 0.3 0.05"/>)"),
        "base");
    const Robot<4> robot(rc);
    ASSERT_EQ(robot.GetMobileBase()->type, MobileBaseType::Mecanum);
    const auto& m = static_cast<const MobileBaseMecanum&>(*robot.GetMobileBase());
    EXPECT_EQ(m.fr_wheel_idx, 3u);
    EXPECT_EQ(m.fl_wheel_idx, 2u);
    EXPECT_EQ(m.rr_wheel_idx, 1u);
    EXPECT_EQ(m.rl_wheel_idx, 0u);
    EXPECT_EQ(m.L_x, 0.4);
    EXPECT_EQ(m.L_y, 0.3);
    EXPECT_EQ(m.wheel_radius, 0.05);
  }
  {
    // No mobile element: a copy of type None with an identity pose.
    const RobotConfiguration rc = LoadRobotFromURDFData(MobileUrdf(""), "base");
    const Robot<4> robot(rc);
    ASSERT_NE(robot.GetMobileBase(), nullptr);
    EXPECT_NE(robot.GetMobileBase(), rc.mobile_base);
    EXPECT_EQ(robot.GetMobileBase()->type, MobileBaseType::None);
    EXPECT_EQ(robot.GetMobileBase()->T, Eigen::Matrix4d::Identity());
  }
  {
    RobotConfiguration rc = LoadRobotFromURDFData(MobileUrdf(""), "base");
    rc.mobile_base.reset();
    const Robot<4> robot(rc);
    EXPECT_EQ(robot.GetMobileBase(), nullptr);
  }
}

// One revolute joint about x at height 1; the bob of mass m sits at (0, l, 0) in the
// moved frame.
std::string PendulumUrdf(double m, double l) {
  return R"(<robot name="pendulum"><link name="world"/>
    <link name="bob"><inertial><mass value=")" +
         std::to_string(m) + R"("/><origin xyz="0 )" + std::to_string(l) +
         R"( 0"/><inertia ixx="0.01" iyy="0.02" izz="0.03"/></inertial></link>
    <joint name="J" type="revolute"><parent link="world"/><child link="bob"/>
      <origin xyz="0 0 1"/><axis xyz="1 0 0"/></joint></robot>)";
}

TEST(DynamicsRobotModel, GravityTermOfAPendulumHoldsItsWeight) {
  const double m = 2.5;
  const double l = 0.4;
  const double g = 9.81;
  const Robot<1> robot(LoadRobotFromURDFData(PendulumUrdf(m, l), "world"));
  const auto state = robot.MakeState(std::vector<std::string>{}, std::vector<std::string>{});
  for (const double q : {0.0, 0.3, -1.2, 1.5707963267948966, 2.5, -3.0}) {
    Eigen::Matrix<double, 1, 1> qv(q);
    state->SetQ(qv);
    robot.ComputeForwardKinematics(state);
    state->Vdot0.setZero();
    EXPECT_EQ(robot.ComputeGravityTerm(state)[0], 0.0);
    state->Vdot0 << 0, 0, 0, 0, 0, g;  // the base accelerating upward stands for gravity
    EXPECT_NEAR(robot.ComputeGravityTerm(state)[0], m * g * l * std::cos(q), 1e-12) << q;
  }
}

TEST(DynamicsRobotModel, GravityTermOfTwoLinksAddsTheOuterWeight) {
  // Two joints about x, 0.5 apart along y; point-like masses at the end of each link.
  const char* urdf = R"(<robot name="double"><link name="world"/>
    <link name="l1"><inertial><mass value="1.0"/><origin xyz="0 0.5 0"/></inertial></link>
    <link name="l2"><inertial><mass value="2.0"/><origin xyz="0 0.3 0"/></inertial></link>
    <joint name="J1" type="revolute"><parent link="world"/><child link="l1"/>
      <axis xyz="1 0 0"/></joint>
    <joint name="J2" type="revolute"><parent link="l1"/><child link="l2"/>
      <origin xyz="0 0.5 0"/><axis xyz="1 0 0"/></joint></robot>)";
  const Robot<2> robot(LoadRobotFromURDFData(urdf, "world"));
  // Caller order (J2, J1) checks that the result is permuted too.
  const auto state = robot.MakeState(std::vector<std::string>{}, std::vector<std::string>{"J2"});
  const double g = 9.81;
  const double q1 = 0.4;
  const double q2 = -0.9;
  state->SetQ(Eigen::Vector2d(q2, q1));
  robot.ComputeForwardKinematics(state);
  state->Vdot0 << 0, 0, 0, 0, 0, g;
  const Eigen::Vector2d tau = robot.ComputeGravityTerm(state);
  const double tau2 = 2.0 * g * 0.3 * std::cos(q1 + q2);
  const double tau1 = 1.0 * g * 0.5 * std::cos(q1) + 2.0 * g * (0.5 * std::cos(q1)) + tau2;
  EXPECT_NEAR(tau[0], tau2, 1e-12);
  EXPECT_NEAR(tau[1], tau1, 1e-12);
}

TEST(DynamicsRobotModel, WorkedSingleJointExample) {
  const char* urdf = R"(<robot name="one"><link name="base"/><link name="moved"/>
    <joint name="J" type="revolute"><parent link="base"/><child link="moved"/>
      <origin xyz="1 0 0"/><axis xyz="0 0 1"/></joint></robot>)";
  const Robot<1> robot(LoadRobotFromURDFData(urdf, "base"));
  Eigen::Matrix<double, 6, 1> S;
  S << 0, 0, 1, 0, -1, 0;
  EXPECT_TRUE(robot.GetJoints()[0].S.isApprox(S));
  Eigen::Matrix<double, 6, 1> body;
  body << 0, 0, 1, 0, 0, 0;
  const auto state = robot.MakeState(std::vector<std::string>{}, std::vector<std::string>{});
  robot.ComputeForwardKinematics(state);
  const LinkIdx base = robot.GetLinkIdx("base");
  const LinkIdx moved = robot.GetLinkIdx("moved");
  EXPECT_TRUE(robot.GetSpaceJacobian(state, base, moved).isApprox(S));
  // Seen from the moved link, the base turns the other way: in the moved frame the
  // joint axis passes through the origin.
  EXPECT_TRUE(robot.GetSpaceJacobian(state, moved, base).isApprox(-body));
  EXPECT_TRUE(robot.GetBodyJacobian(state, moved, base).isApprox(-S));
  EXPECT_TRUE(robot.GetBodyJacobian(state, base, moved).isApprox(body));
}

// A prismatic joint, a general screw (axis of length 2 with a pitch) and a tilted unit
// revolute whose child link sits off the joint frame, with a fixed joint in between,
// assembled by a host.
TEST(DynamicsRobotModel, KinematicsOfEveryJointKind) {
  const auto zero = Inertial::MatrixType::Zero();
  std::map<std::string, std::shared_ptr<Link>> l;
  for (const char* name : {"base", "a", "b", "c", "d"}) l[name] = Link::Make(name, zero);
  const auto origin = [](double x, double y, double z, double r, double p, double yaw) {
    return SE3::T(SO3::FromRPY(Eigen::Vector3d(r, p, yaw)), Eigen::Vector3d(x, y, z));
  };
  Eigen::Matrix<double, 6, 1> screw;
  screw << 0, 0, 2, 0.1, 0.3, 0.4;
  Joint::MakePrismaticJoint("P", SE3::Identity(), Eigen::Vector3d(0.6, 0, 0.8))
      ->ConnectLinks(l["base"], l["a"], origin(0.1, 0.2, 0.3, 0.3, -0.2, 0.1), SE3::Identity());
  Joint::Make("N", screw)
      ->ConnectLinks(l["a"], l["b"], origin(0, 0.4, 0, 0, 0.5, 0), SE3::Identity());
  Joint::MakeFixedJoint("X")->ConnectLinks(l["b"], l["c"], origin(0.2, 0, 0, 1, 0, 0),
                                           origin(0, 0, 0.1, 0, 0, 0.3));
  Joint::MakeRevoluteJoint("U", SE3::Identity(), Eigen::Vector3d(0, 0.6, -0.8))
      ->ConnectLinks(l["c"], l["d"], origin(0, 0, 0.3, 0.2, 0.4, 0.6),
                     origin(0.05, 0, 0.1, 0, 0.7, 0));
  RobotConfiguration rc;
  rc.base_link = l["base"];
  const Robot<3> robot(rc);
  ASSERT_EQ(robot.GetJoints()[1].joint->GetName(), "N");
  EXPECT_NEAR(robot.GetJoints()[1].S.head<3>().norm(), 2.0, 1e-12);
  const auto state = robot.MakeState(std::vector<std::string>{}, std::vector<std::string>{"U"});
  std::mt19937 rng(2);
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::Vector3d q = test::RandomQ<3>(rng, 2.0);
    state->SetQ(q);
    robot.ComputeForwardKinematics(state);
    std::map<std::string, double> by_name;
    for (int i = 0; i < 3; ++i) by_name[state->GetJointNames()[i]] = q[i];
    for (const auto& [name, T] : test::OraclePoses(rc, by_name)) {
      EXPECT_TRUE(robot.GetLinkT(state, robot.GetLinkIdx(name)).isApprox(T, 1e-12)) << name;
    }
    const LinkIdx from = robot.GetLinkIdx("base");
    const LinkIdx to = robot.GetLinkIdx("d");
    EXPECT_LT((robot.GetBodyJacobian(state, from, to) -
               test::NumericJacobian(robot, state, from, to, true))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-7);
    // Each E is the exponential of its joint's home screw.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(state->E[i].isApprox(SE3::Exp(robot.GetJoints()[i].S, state->q[i]), 1e-12));
    }
  }
}

}  // namespace
}  // namespace dyn
}  // namespace zuvo
