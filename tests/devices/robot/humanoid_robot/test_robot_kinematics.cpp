// The robot device's pose conventions (Euler angles, the current joint vector,
// the right-arm joint points, the chain of a link), its motion profile and its
// trajectory table, on fake motors.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_sizes.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/cout_capture.h"
#include "tests/support/model_oracle.h"
#include "utils/math/include/so3.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using zuvo::test::CoutCapture;
using zuvo::test::FixtureJointNames;
using zuvo::test::robotNode;
using Robot7 = HumanoidRobot<7>;

constexpr double kPi = 3.14159265358979323846;

// ---- Euler angles ----

TEST(EulerAngles, ConversionsFollowRxRyRzAndSurviveTheSingularity) {
  // Rows with `back` set pin the exact angles returned. Every row also pins the rebuilt matrix,
  // which stays meaningful where the angles are not unique.
  struct Case {
    const char* name;
    Eigen::Vector3d angles;
    // The angles the matrix converts back to, when they are fixed.
    std::optional<Eigen::Vector3d> back;
    double rebuild_tol;
  };
  // With ry = +pi/2 the rx and rz axes line up, so only their sum is defined: 0.3 + 0.4 comes back
  // as rx = 0, rz = 0.7. With ry = -pi/2 it is the difference, 0.4 - 0.3 = 0.1. The last row sits
  // so close to the singularity that its angles are left open, and its rebuild tolerance is
  // loosened to 1e-6.
  const std::vector<Case> cases = {
      {"identity", {0.0, 0.0, 0.0}, Eigen::Vector3d(0.0, 0.0, 0.0), 1e-15},
      {"round trip", {0.1, 0.2, 0.3}, Eigen::Vector3d(0.1, 0.2, 0.3), 1e-15},
      {"ry = +pi/2 folds rx into rz",
       {0.3, kPi / 2, 0.4},
       Eigen::Vector3d(0.0, kPi / 2, 0.7),
       1e-15},
      {"ry = -pi/2 folds rx into rz",
       {0.3, -kPi / 2, 0.4},
       Eigen::Vector3d(0.0, -kPi / 2, 0.1),
       1e-15},
      {"ry within 1e-7 of pi/2", {0.3, kPi / 2 - 1e-7, 0.4}, std::nullopt, 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix3d R =
        Robot7::eulerZYXToRotationMatrix(c.angles[0], c.angles[1], c.angles[2]);
    const Eigen::Vector3d back = Robot7::rotationMatrixToEulerZYX(R);
    if (c.back) {
      EXPECT_LT((back - *c.back).norm(), 1e-12) << back.transpose();
    }
    const Eigen::Matrix3d rebuilt = Robot7::eulerZYXToRotationMatrix(back[0], back[1], back[2]);
    EXPECT_LT((rebuilt - R).cwiseAbs().maxCoeff(), c.rebuild_tol) << back.transpose();
  }
  // A tolerance of 0.0 demands exact ones and zeros, so zero angles may not leave even a rounding
  // residue.
  EXPECT_TRUE(Robot7::eulerZYXToRotationMatrix(0, 0, 0).isIdentity(0.0));

  // A rotation from a product of matrices can hold R(0, 2) one rounding step
  // above 1.
  Eigen::Matrix3d R = Robot7::eulerZYXToRotationMatrix(0.3, kPi / 2, 0.4);
  // R(0, 2) is sin(ry) in this convention. The spacing of doubles just above 1 is about 2.2e-16,
  // so adding 2e-16 rounds up to the next double instead of back to 1, which the ASSERT confirms.
  // An arcsine of that value without a clamp would be NaN.
  R(0, 2) = 1.0 + 2e-16;
  ASSERT_GT(R(0, 2), 1.0);
  const Eigen::Vector3d angles = Robot7::rotationMatrixToEulerZYX(R);
  EXPECT_TRUE(angles.allFinite()) << angles.transpose();
  EXPECT_DOUBLE_EQ(angles[1], kPi / 2);
  // The same overshoot on the negative side. The other entries of R still belong to ry = +pi/2, so
  // this matrix is no rotation and just finiteness is asked for.
  R(0, 2) = -1.0 - 2e-16;
  EXPECT_TRUE(Robot7::rotationMatrixToEulerZYX(R).allFinite());
}

TEST(EulerAngles, TheMatrixIsRotXRotYRotZAndItsAnglesComeBack) {
  std::mt19937 rng(17);
  // The ranges keep the angle triple unique, so it can be compared directly. rx and rz stay off
  // -pi, where rounding could flip the result to +pi, and ry stays 1e-3 away from the two singular
  // tilts. The fixed seed repeats the same 500 samples on each run with a given standard library.
  std::uniform_real_distribution<double> turn(-kPi + 1e-3, kPi);
  std::uniform_real_distribution<double> tilt(-kPi / 2 + 1e-3, kPi / 2 - 1e-3);
  for (int i = 0; i < 500; ++i) {
    const double rx = turn(rng), ry = tilt(rng), rz = turn(rng);
    SCOPED_TRACE(::testing::Message() << rx << " " << ry << " " << rz);
    const Eigen::Matrix3d R = Robot7::eulerZYXToRotationMatrix(rx, ry, rz);
    // The product order is the convention itself: RotX is leftmost although the function name says
    // ZYX. Swapping the factors would still give a valid rotation, but a different one.
    const Eigen::Matrix3d expected =
        zuvo::math::SO3::RotX(rx) * zuvo::math::SO3::RotY(ry) * zuvo::math::SO3::RotZ(rz);
    EXPECT_LT((R - expected).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT((Robot7::rotationMatrixToEulerZYX(R) - Eigen::Vector3d(rx, ry, rz)).norm(), 1e-9);
  }
}

// ---- The shared helpers on fake motors ----

template <typename T>
class RobotKinematicsHelpers : public ::testing::Test {};
// Each type in RobotSizes carries a joint count as its `value`, and the tests below are
// instantiated once per type.
TYPED_TEST_SUITE(RobotKinematicsHelpers, RobotSizes);

TYPED_TEST(RobotKinematicsHelpers, AJointWithoutAMotorReadsZeroInTheCurrentJointVector) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  auto joints = FixtureJointNames<DOF>();
  // The joint stays in the robot's joint list and loses just its motor, so the vector keeps DOF
  // entries and later joints must not shift down by one.
  const std::string missing = joints[3];
  std::vector<std::string> with_motor = joints;
  with_motor.erase(with_motor.begin() + 3);
  FakeRobot<DOF> fake(with_motor);
  Eigen::Matrix<double, DOF, 1> expected;
  for (int i = 0; i < DOF; ++i) {
    const auto& joint = joints[static_cast<size_t>(i)];
    // Neighbouring joints get different values, so an entry read from the wrong motor shows up.
    // Joint 3 would have been 0.05 * 4 - 0.4 = -0.2, which makes its expected 0.0 distinguishable
    // from a normal reading.
    expected[i] = joint == missing ? 0.0 : 0.05 * (i + 1) - 0.4;
    if (joint != missing) fake.motors.protocol->setPosition(fake.motors.node(joint), expected[i]);
  }
  EXPECT_EQ(Peer::currentJointVector(*fake.robot), expected);

  const auto pose = fake.robot->fk("PELVIS_S", "L_TOOL");
  // This has to follow the fk() call above: it shows that fk() worked on the motors' present
  // positions, with the zero for the missing motor included.
  EXPECT_EQ(Peer::stateQ(*fake.robot), expected);
  const Eigen::Matrix4d T =
      zuvo::test::ModelOracle<DOF>().transform(expected, "PELVIS_S", "L_TOOL");
  EXPECT_NEAR(pose.position().x(), T(0, 3), 1e-12);
  EXPECT_NEAR(pose.position().y(), T(1, 3), 1e-12);
  EXPECT_NEAR(pose.position().z(), T(2, 3), 1e-12);
  // The orientation is compared as a matrix because different Euler triples can describe one
  // rotation, so comparing angles could fail on a correct pose.
  const Eigen::Matrix3d R = HumanoidRobot<DOF>::eulerZYXToRotationMatrix(
      pose.euler().rx(), pose.euler().ry(), pose.euler().rz());
  EXPECT_LT((R - T.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), 1e-12);
  // Reads only: nothing was commanded.
  EXPECT_EQ(fake.motors.protocol->commandCount(), 0u);
}

TYPED_TEST(RobotKinematicsHelpers, RightArmJointPointsAreLookedUpByName) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  auto names = FixtureJointNames<DOF>();
  // The reversed order separates lookup by name from lookup by fixed index. With 14 joints the
  // first right-arm joint moves from index 7 to index 13 - 7 = 6.
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  for (const auto& order : {names, reversed}) {
    SCOPED_TRACE(zuvo::test::joinNames(order));
    HumanoidRobot<DOF> robot(robotNode<DOF>({{"jointNames", zuvo::test::joinNames(order)}}));
    Eigen::Matrix<double, DOF, 1> q;
    // Each index has its own value, so an angle identifies the entry it came from: index 7 holds
    // 0.17 and index 6 holds 0.16.
    for (int i = 0; i < DOF; ++i) q[i] = 0.1 + 0.01 * i;
    const auto points = Peer::rightArmJointPoints(robot, q);
    // This is a plain `if`, so the rest of the body is compiled for 7 joints too. The `continue`
    // is what keeps q[10] below from being evaluated on a 7-entry vector.
    if (DOF == 7) {
      // The left arm only: no right-arm joint is configured.
      EXPECT_TRUE(points.empty());
      continue;
    }
    const auto right = zuvo::test::RightArmJointNames();
    // ASSERT rather than EXPECT, since the loop below indexes `points` by the positions of
    // `right`.
    ASSERT_EQ(points.size(), right.size());
    for (size_t k = 0; k < right.size(); ++k) {
      // The expected index comes from the configured order, while the points themselves must come
      // out in RightArmJointNames order in both runs.
      const auto at = std::find(order.begin(), order.end(), right[k]) - order.begin();
      EXPECT_EQ(points[k].joint_name, right[k]);
      EXPECT_EQ(points[k].rad, q[at]) << right[k];
      EXPECT_EQ(points[k].vel, 0.0);
    }
    // In URDF order the right arm is entries 7.. of 14 joints, 10.. of 20.
    if (order == names) {
      EXPECT_EQ(points.front().rad, q[DOF == 14 ? 7 : 10]);
    }
  }
}

// (base, link, the joints that move link relative to base).
template <int DOF>
std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> chainCases() {
  auto left = zuvo::test::LeftArmJointNames();
  auto right = zuvo::test::RightArmJointNames();
  auto both = left;
  both.insert(both.end(), right.begin(), right.end());
  auto waist_right = std::vector<std::string>{"WAIST_Y", "WAIST_P"};
  waist_right.insert(waist_right.end(), right.begin(), right.end());
  // A link taken relative to itself has an empty chain, not an error.
  if (DOF == 7) return {{"PELVIS_S", "L_TOOL", left}, {"L_TOOL", "L_TOOL", {}}};
  // For L_TOOL to R_TOOL the joints of both arms count, because moving the left arm also moves the
  // base frame. The left arm keeps its usual joint order here and is not reversed to follow the
  // path from the tool back to the torso.
  if (DOF == 14) {
    // The waist is fixed in this model: PELVIS_S and TORSO_S are one body.
    return {{"PELVIS_S", "R_TOOL", right}, {"TORSO_S", "L_TOOL", left}, {"L_TOOL", "R_TOOL", both}};
  }
  // The choice of base decides whether the waist belongs: it lies between PELVIS_S and the arm,
  // but not between TORSO_S and the arm.
  return {{"PELVIS_S", "R_TOOL", waist_right},
          {"TORSO_S", "R_TOOL", right},
          {"PELVIS_S", "HEAD_S", {"WAIST_Y", "WAIST_P", "HEAD_Y", "HEAD_P"}},
          {"R_TOOL", "R_TOOL", {}}};
}

TYPED_TEST(RobotKinematicsHelpers, TheChainOfALinkIsTheJointsThatMoveIt) {
  constexpr int DOF = TypeParam::value;
  using Peer = HumanoidRobotTestPeer<DOF>;
  // A fresh device: its state has never run forward kinematics.
  HumanoidRobot<DOF> robot(robotNode<DOF>());
  for (const auto& c : chainCases<DOF>()) {
    SCOPED_TRACE(std::get<0>(c) + " -> " + std::get<1>(c));
    // The vectors are compared element by element, so the order of the joints is part of the
    // contract, not just the set.
    EXPECT_EQ(Peer::chainJoints(robot, std::get<0>(c), std::get<1>(c)), std::get<2>(c));
  }
  try {
    Peer::chainJoints(robot, "PELVIS_S", "NO_SUCH_LINK");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Link name not found: NO_SUCH_LINK");
  }
}

TYPED_TEST(RobotKinematicsHelpers, QueriesBeforeInitAreRefusedThroughTheirFailurePaths) {
  constexpr int DOF = TypeParam::value;
  HumanoidRobot<DOF> robot(robotNode<DOF>());
  const std::string refusal = "HumanoidRobot is not initialised: call init() first";
  // The lambdas below capture these strings and the robot by reference, so they must stay in scope
  // until the calls have run.
  std::string base = "PELVIS_S", link = "L_TOOL";
  // fk() and getTransform() put their own prefix in front of the refusal, while ik() lets the bare
  // text through. Callers that match on the message depend on this difference.
  const std::vector<std::pair<std::function<void()>, std::string>> calls = {
      {[&] { robot.fk(base, link); }, "FK计算失败: " + refusal},
      {[&] { robot.getTransform(base, link); }, "FK计算失败: " + refusal},
      {[&] { robot.ik(base, link, zuvo::msgs::Pose3d()); }, refusal},
  };
  for (const auto& call : calls) {
    try {
      call.first();
      ADD_FAILURE() << "not refused: " << call.second;
    } catch (const std::runtime_error& e) {
      // The std::string operand makes this a comparison of text; two char pointers would be
      // compared by address.
      EXPECT_EQ(e.what(), call.second);
    }
  }
}

// ---- Motion profile ----

TEST(MotionProfile, DurationsAndSamplesOfTrianglesAndTrapezoids) {
  struct Case {
    double distance, vel, acc;
    double move_time;
    size_t num_points;  // 0: no sampling
    std::vector<double> ratios;
  };
  // A move too short to reach full speed accelerates over half the distance and brakes over the
  // other half, which takes 2 * sqrt(distance / acc).
  const double triangle = 2.0 * std::sqrt(0.1);
  // Speeding up to 0.5 at 1.0 covers 0.5 * 0.5 / 2 = 0.125, so the limit between the two shapes is
  // 0.25. In the five-step trapezoid the samples are 0.5 s apart: the first lies at 0.5 * 0.5 / 2
  // = 0.125, and each step at full speed adds 0.25, giving 0.375, 0.625 and 0.875.
  const std::vector<Case> cases = {
      {1.0, 0.5, 1.0, 2.5, 0, {}},       // trapezoid: 2 * 0.5 + 0.75 / 0.5
      {0.1, 0.5, 1.0, triangle, 0, {}},  // triangle: 0.1 < 2 * 0.125
      {0.25, 0.5, 1.0, 1.0, 0, {}},      // exactly 2 * acc_distance: no constant speed
      {1.0, 0.5, 1.0, 2.5, 5, {0.0, 0.125, 0.375, 0.625, 0.875, 1.0}},
      {0.1, 0.5, 1.0, triangle, 2, {0.0, 0.5, 1.0}},
  };
  Robot7 robot(robotNode<7>());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.distance << " " << c.vel << " " << c.acc << " n=" << c.num_points);
    const double T = robot.calculateMoveTime(c.distance, c.vel, c.acc);
    EXPECT_NEAR(T, c.move_time, 1e-12);
    if (c.num_points == 0) continue;
    // Entries of an earlier call do not survive.
    std::vector<double> times(9, -1.0), ratios(3, -1.0);
    robot.generateSTrapezoidalProfile(c.distance, c.vel, c.acc, T, c.num_points, times, ratios);
    // Both ends are sampled, so num_points counts intervals and the vectors hold one entry more.
    ASSERT_EQ(times.size(), c.num_points + 1);
    ASSERT_EQ(ratios.size(), c.num_points + 1);
    for (size_t i = 0; i <= c.num_points; ++i) {
      EXPECT_NEAR(times[i], T * static_cast<double>(i) / static_cast<double>(c.num_points), 1e-15);
      EXPECT_NEAR(ratios[i], c.ratios[i], 1e-12) << i;
    }
  }
  // A zero distance is a valid question here and takes exactly no time, whereas the sampler
  // refuses it, since its ratios are fractions of the distance.
  EXPECT_EQ(robot.calculateMoveTime(0.0, 0.5, 1.0), 0.0);
}

TEST(MotionProfile, SampledProfilesStayWithinSpeedAndAcceleration) {
  std::mt19937 rng(1117);
  std::uniform_real_distribution<double> distance(1e-3, 2.0), vel(0.01, 1.0), acc(0.01, 2.0);
  std::uniform_int_distribution<size_t> points(2, 400);
  Robot7 robot(robotNode<7>());
  // Reused across all rounds with a changing n, so the sampler has to both grow and shrink them.
  std::vector<double> times, ratios;
  for (int k = 0; k < 300; ++k) {
    const double d = distance(rng), v = vel(rng), a = acc(rng);
    const size_t n = points(rng);
    SCOPED_TRACE(::testing::Message() << "d=" << d << " v=" << v << " a=" << a << " n=" << n);
    const double T = robot.calculateMoveTime(d, v, a);
    robot.generateSTrapezoidalProfile(d, v, a, T, n, times, ratios);
    ASSERT_EQ(ratios.size(), n + 1);
    EXPECT_NEAR(ratios.front(), 0.0, 1e-12);
    EXPECT_NEAR(ratios.back(), 1.0, 1e-12);
    double previous_speed = 0.0;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_GE(ratios[i + 1], ratios[i]) << i;
      const double dt = times[i + 1] - times[i];
      // This is the mean speed over one interval, the ratios being scaled back to metres by d.
      const double speed = (ratios[i + 1] - ratios[i]) * d / dt;
      ASSERT_LE(speed, v * (1 + 1e-9)) << i;
      // The first difference is against rest.
      const double accel = (speed - previous_speed) / (i == 0 ? dt / 2 : dt);
      ASSERT_LE(std::abs(accel), a * (1 + 1e-6)) << i;
      previous_speed = speed;
    }
  }
}

TEST(MotionProfile, ArgumentsThatWouldDivideByZeroAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Robot7 robot(robotNode<7>());
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  std::vector<double> times, ratios;
  // The inner lambda copies the numbers because these parameters are gone once `sample` returns.
  // The robot and the two vectors are captured by reference, so the checks below see what the call
  // did to them.
  auto sample = [&](double d, double v, double a, double T, size_t n) {
    return [&, d, v, a, T, n] { robot.generateSTrapezoidalProfile(d, v, a, T, n, times, ratios); };
  };
  auto move = [&](double d, double v, double a) {
    return [&, d, v, a] { robot.calculateMoveTime(d, v, a); };
  };
  const std::string m = "calculateMoveTime: ", g = "generateSTrapezoidalProfile: ";
  // Each row has a single bad argument, so the expected text names exactly one. The row with
  // distance 0 and vel -0.5 shows that a zero distance does not skip the check of the speed.
  const std::vector<Case> cases = {
      {move(-0.1, 0.5, 1.0), m + "distance must be finite and >= 0, got -0.1"},
      {move(nan, 0.5, 1.0), m + "distance must be finite and >= 0, got nan"},
      {move(inf, 0.5, 1.0), m + "distance must be finite and >= 0, got inf"},
      {move(0.1, 0.0, 1.0), m + "vel must be finite and > 0, got 0"},
      {move(0.0, -0.5, 1.0), m + "vel must be finite and > 0, got -0.5"},
      {move(0.1, inf, 1.0), m + "vel must be finite and > 0, got inf"},
      {move(0.1, 0.5, 0.0), m + "acc must be finite and > 0, got 0"},
      {move(0.1, 0.5, nan), m + "acc must be finite and > 0, got nan"},
      {sample(1.0, 0.5, 1.0, 2.5, 0), g + "num_points must be > 0, got 0"},
      {sample(0.0, 0.5, 1.0, 2.5, 5), g + "total_distance must be finite and > 0, got 0"},
      {sample(-1.0, 0.5, 1.0, 2.5, 5), g + "total_distance must be finite and > 0, got -1"},
      {sample(1.0, nan, 1.0, 2.5, 5), g + "max_vel must be finite and > 0, got nan"},
      {sample(1.0, 0.5, -1.0, 2.5, 5), g + "max_acc must be finite and > 0, got -1"},
      {sample(1.0, 0.5, 1.0, 0.0, 5), g + "total_time must be finite and > 0, got 0"},
      {sample(1.0, 0.5, 1.0, inf, 5), g + "total_time must be finite and > 0, got inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both vectors start filled, so finding them empty afterwards proves that a refused sampling
    // call cleared them and left no stale profile behind.
    times.assign(4, 1.0);
    ratios.assign(4, 1.0);
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    // rfind with position 0 is a starts-with test. It picks out the sampler's rows, as
    // calculateMoveTime() is never handed the vectors.
    if (c.text.rfind(g, 0) == 0) {
      EXPECT_TRUE(times.empty());
      EXPECT_TRUE(ratios.empty());
    }
  }
}

// ---- Trajectory table ----

Eigen::Matrix4d poseAt(double x, double y, double z) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  // The rotation is not the identity, yet the table shows positions alone, so it must leave no
  // trace in the expected rows.
  T.topLeftCorner<3, 3>() = Robot7::eulerZYXToRotationMatrix(0.1, 0.2, 0.3);
  T.block<3, 1>(0, 3) << x, y, z;
  return T;
}

const std::string kTitle =
    "\n===================================== 轨迹详细信息 =====================================\n";
// The parentheses matter: with braces this would be a list of two characters instead of 89 dashes.
const std::string kDashes(89, '-');
const std::string kHeader =
    "序号 | 时间(s) |       x(m) |       y(m) |       z(m) |  速度(m/s) | 到起点距离(m)\n";
// The row for poseAt(0.1, -0.2, 0.3) at time 0 and speed 0. As the start point, its distance to
// the start is 0.
const std::string kRowStart =
    "   0 |    0.000 |   0.100000 |  -0.200000 |   0.300000 |     0.000000 |         0.000000\n";

std::string table(const std::string& summary, const std::string& rows) {
  return kTitle + summary + kDashes + "\n" + kHeader + kDashes + "\n" + rows +
         std::string(89, '=') + "\n\n";
}

// The table prints times with three decimals and lengths with six, so this pins the stream state
// left behind: whatever is printed next sees fixed notation with precision 6.
void expectFixedSix() {
  EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fixed);
  EXPECT_EQ(std::cout.precision(), 6);
}

TEST(TrajectoryTable, PrintsTheSummaryAndOneRowPerPoint) {
  // The points differ by (0.3, 0.4, 0), so the second row's distance to the start is sqrt(0.09 +
  // 0.16) = 0.5.
  const std::vector<Eigen::Matrix4d> trajectory = {poseAt(0.1, -0.2, 0.3), poseAt(0.4, 0.2, 0.3)};
  {
    CoutCapture out;
    printTrajectoryInfo(trajectory, {0.0, 0.25}, {0.0, 1.5}, 0.5);
    EXPECT_EQ(out.str(),
              table("总路径长度: 0.500000m\n总运动时间: 0.250s\n轨迹点总数: 2 个\n",
                    kRowStart +
                        "   1 |    0.250 |   0.400000 |   0.200000 |   0.300000 |     1.500000 |  "
                        "       0.500000\n"));
    expectFixedSix();
  }
  {
    CoutCapture out;
    printTrajectoryInfo({trajectory[0]}, {0.0}, {0.0}, 0.0);
    EXPECT_EQ(out.str(),
              table("总路径长度: 0.000000m\n总运动时间: 0.000s\n轨迹点总数: 1 个\n", kRowStart));
    expectFixedSix();
  }
}

// The number of rows is the smallest of the three sizes, but the summary does not follow it. The
// point count is the size of the trajectory, the total time is the last entry of the times or 0
// when there is none, and the length is the argument as passed.
TEST(TrajectoryTable, RowsStopAtTheShortestVector) {
  const std::vector<Eigen::Matrix4d> two = {poseAt(0.1, -0.2, 0.3), poseAt(0.4, 0.2, 0.3)};
  struct Case {
    const char* name;
    std::vector<Eigen::Matrix4d> trajectory;
    std::vector<double> times, velocities;
    std::string summary;
    std::string rows;
  };
  // In the "one velocity" row a single line is printed, yet the summary still reports 2 points and
  // 0.250 s. With no transform the count drops to 0 while time and length stay.
  const std::vector<Case> cases = {
      {"no times",
       two,
       {},
       {0.0, 1.5},
       "总路径长度: 0.500000m\n总运动时间: 0.000s\n轨迹点总数: 2 个\n",
       ""},
      {"one time",
       two,
       {0.0},
       {0.0, 1.5},
       "总路径长度: 0.500000m\n总运动时间: 0.000s\n轨迹点总数: 2 个\n",
       kRowStart},
      {"one velocity",
       two,
       {0.0, 0.25},
       {0.0},
       "总路径长度: 0.500000m\n总运动时间: 0.250s\n轨迹点总数: 2 个\n",
       kRowStart},
      {"no transform",
       {},
       {0.0, 0.25},
       {0.0, 1.5},
       "总路径长度: 0.500000m\n总运动时间: 0.250s\n轨迹点总数: 0 个\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoutCapture out;
    printTrajectoryInfo(c.trajectory, c.times, c.velocities, 0.5);
    EXPECT_EQ(out.str(), table(c.summary, c.rows));
    expectFixedSix();
  }
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
