// The robot device's inverse-kinematics joint moves and Cartesian servo on
// simulated drives: moveJ to a pose, moveJ_IK and moveDeltaJ in profile
// position until the drives arrive, their refusals (nothing on the bus), the
// arrival wait's bound for a faulted or silent drive, interrupting the wait,
// servoJ to a pose, and servoL's chained set-points and its seeding from the
// drives.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/joining_thread.h"
#include "tests/support/joint_moves.h"
#include "tests/support/model_oracle.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/streamed_points.h"
#include "tests/support/wait_for.h"

namespace zuvo {
namespace device {
namespace test {
namespace {

using std::chrono::milliseconds;
using zuvo::test::driveAngles;
using zuvo::test::FixtureJointNames;
using zuvo::test::LeftArmJointNames;
using zuvo::test::ModelOracle;
using zuvo::test::movedPose;
using zuvo::test::poseTarget;
using zuvo::test::poseTransform;
using zuvo::test::positionError;
using zuvo::test::RightArmJointNames;
using zuvo::test::RobotTestHost;
using zuvo::test::rotationError;
using zuvo::test::SetPoint;
using zuvo::test::toCounts;
using zuvo::test::waitFor;

// The fault test divides by this value to work out the wait bound it expects in the error text, so
// a change here moves that bound too.
constexpr double kVel = 0.5;
constexpr double kAcc = 1.0;
// With 14 joints the right arm's moves are accepted from this base. With 20 joints they are
// refused from it, and that test goes on with TORSO_S.
constexpr const char* kBase = "PELVIS_S";
constexpr const char* kTool = "R_TOOL";
// Where the drives end after a move, against the pose asked for (the
// arrival window is 0.002 rad per joint).
constexpr double kArrivedPosition = 2e-3;  // m
constexpr double kArrivedRotation = 5e-3;  // rad

// One entry per joint, in the order of FixtureJointNames; indexOf turns a joint name into its row.
template <int DOF>
using Vec = Eigen::Matrix<double, DOF, 1>;

template <int DOF>
Eigen::Index indexOf(const std::string& joint) {
  // A name that is not in the list yields the list's size, one past the last valid row, so callers
  // must pass fixture joints only.
  const auto joints = FixtureJointNames<DOF>();
  return std::find(joints.begin(), joints.end(), joint) - joints.begin();
}

// The solution the device will send for `goal`: the same solve from the
// same angles.
template <int DOF>
Vec<DOF> solution(HumanoidRobot<DOF>& robot, const std::string& base, const std::string& link,
                  const zuvo::msgs::Pose3d& goal) {
  // The solve starts from the present angles, so call this before the move it predicts. The result
  // stays in a named local because the Map only points into its storage; the return copies it into
  // a Vec.
  const auto q = robot.ik(base, link, goal);
  return Eigen::Map<const Vec<DOF>>(q.data());
}

// The number of set-points each of `joints` got, once the taps hold all.
template <int DOF>
std::vector<size_t> setPointCounts(RobotTestHost<DOF>& host,
                                   const std::vector<std::string>& joints) {
  // Without settling first, a frame still on its way would be missed, and a count of 0 would not
  // prove that nothing was sent.
  host.settle();
  std::vector<size_t> out;
  for (const auto& joint : joints) out.push_back(host.setPoints(joint).size());
  return out;
}

// The drives are at `goal`: the pose of `link` at their angles.
template <int DOF>
void expectDrivesAt(RobotTestHost<DOF>& host, const std::string& base, const std::string& link,
                    const zuvo::msgs::Pose3d& goal) {
  // The pose comes from ModelOracle at the angles the host reads from the drives, not from
  // robot.fk, so the device's own kinematics do not vouch for themselves.
  const Eigen::Matrix4d T = ModelOracle<DOF>().transform(driveAngles(host), base, link);
  EXPECT_LT(positionError(T, poseTransform<DOF>(goal)), kArrivedPosition);
  EXPECT_LT(rotationError(T, poseTransform<DOF>(goal)), kArrivedRotation);
}

// Each right-arm joint got profile-position set-points, the last one its
// angle of `q`, and is in profile position; the other joints got nothing.
template <int DOF>
void expectProfileSetPointsOnTheRightArmOnly(RobotTestHost<DOF>& host, const Vec<DOF>& q) {
  host.settle();
  for (const auto& joint : FixtureJointNames<DOF>()) {
    SCOPED_TRACE(joint);
    const auto frames = host.setPoints(joint);
    // The gripper is excluded by name because a pose move must leave it alone even where it is
    // grouped with the right arm.
    if (jointGroupOf(joint) != JointGroup::RightArm || joint == "R_GRIPPER") {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    // A failed ASSERT leaves only this helper: the remaining joints go unchecked and the calling
    // test carries on.
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) EXPECT_EQ(f.kind, SetPoint::kProfile);
    // Comparing in counts allows exact equality, since both sides have gone through the same
    // rounding. Only the last frame is tied to the solution; earlier ones are checked for kind
    // alone.
    EXPECT_EQ(frames.back().q_counts, toCounts(q[indexOf<DOF>(joint)]));
    EXPECT_EQ(host.drive(joint).status().mode, zuvo::msgs::RUN_MODE_PROFILE_POSITION);
  }
}

// The moves run on one host and each starts where the last one ended, so the blocks cannot be
// reordered freely.
TEST(IkMovesEndToEnd, PoseMovesTakeTheRightArmThereInProfilePosition) {
  RobotTestHost<14> host;
  auto& robot = host.robot();
  const auto right = RightArmJointNames();

  // moveJ to a pose 3 cm away.
  const zuvo::msgs::Pose3d start = robot.fk(kBase, kTool);
  const zuvo::msgs::Pose3d goal = movedPose(start, 0.0, 0.03, 0.0);
  // Solved before moveJ is called, while the drives still stand at the angles the device will
  // start its own solve from.
  Vec<14> q = solution(robot, kBase, kTool, goal);
  const Vec<14> q_start = driveAngles(host);
  // Short moves for the drives' profile: about a second each.
  ASSERT_LT((q - q_start).cwiseAbs().maxCoeff(), 0.2);
  // Settling before clearing keeps a late frame from landing after the clear and being counted as
  // part of the move.
  host.settle();
  host.clearSetPoints();
  robot.moveJ(kBase, kTool, goal, kVel, kAcc);
  {
    SCOPED_TRACE("moveJ");
    // There is no polling here: moveJ returns only after its arrival wait, so the drives must
    // already be within the window.
    expectDrivesAt(host, kBase, kTool, goal);
    expectProfileSetPointsOnTheRightArmOnly(host, q);
  }

  // moveJ_IK back to the start.
  q = solution(robot, kBase, kTool, start);
  // The previous block's helper has already settled the host, so clearing alone is enough to drop
  // the moveJ frames.
  host.clearSetPoints();
  robot.moveJ_IK(kBase, {poseTarget(kTool, poseTransform<14>(start))}, kVel, kAcc);
  {
    SCOPED_TRACE("moveJ_IK");
    expectDrivesAt(host, kBase, kTool, start);
    expectProfileSetPointsOnTheRightArmOnly(host, q);
  }

  // moveDeltaJ: a zero delta stays at the present pose, an Euler delta adds
  // to the present angles.
  const zuvo::msgs::Pose3d here = robot.fk(kBase, kTool);
  host.clearSetPoints();
  robot.moveDeltaJ(kBase, kTool, zuvo::msgs::Pose3d(), kVel, kAcc);
  {
    SCOPED_TRACE("moveDeltaJ zero");
    expectDrivesAt(host, kBase, kTool, here);
    // A zero delta is still a full command: every right-arm joint must get a set-point, not just
    // stay where it is.
    for (size_t n : setPointCounts(host, right)) EXPECT_GT(n, 0u);
  }
  // Only rz is set; the position and the other angles stay at zero, so the tool is asked to turn
  // in place.
  zuvo::msgs::Pose3d turn;
  turn.mutable_euler()->set_rz(0.1);
  zuvo::msgs::Pose3d turned = robot.fk(kBase, kTool);
  // The expected pose is built from the pose before the move by adding to the Euler angle itself,
  // not by multiplying rotations: an rz of 0.3 would become 0.4.
  turned.mutable_euler()->set_rz(turned.euler().rz() + 0.1);
  robot.moveDeltaJ(kBase, kTool, turn, kVel, kAcc);
  {
    SCOPED_TRACE("moveDeltaJ rz + 0.1");
    expectDrivesAt(host, kBase, kTool, turned);
  }
}

// All refusals share one host, which works because none of them may move the arm or leave a
// set-point behind.
TEST(IkMovesEndToEnd, RefusedPoseCommandsPutNothingOnTheBus) {
  RobotTestHost<14> host;
  auto& robot = host.robot();
  const zuvo::msgs::Pose3d here = robot.fk(kBase, kTool);
  // Two metres along x puts the goal out of the arm's reach, so the solve itself must fail.
  const zuvo::msgs::Pose3d far = movedPose(here, 2.0, 0.0, 0.0);
  // This is the left tool's own present pose, so it can be reached; the refusal must come from the
  // choice of link and not from the goal.
  const zuvo::msgs::Pose3d left = robot.fk(kBase, "L_TOOL");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto ikTargets = [](const std::string& link, const zuvo::msgs::Pose3d& pose) {
    return std::vector<zuvo::ctrl::PoseTarget>{poseTarget(link, poseTransform<14>(pose))};
  };
  const std::string outside = " is moved by joints outside the right arm";
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string text;
  };
  // The texts show the path of the delta commands. For L_TOOL they fail under the name of the
  // absolute command, moveJ or servoJ, while an unknown link fails earlier, when forward
  // kinematics looks up the present pose, and so carries the FK prefix.
  std::vector<Case> cases = {
      {"moveJ unreachable", [&] { robot.moveJ(kBase, kTool, far, kVel, kAcc); }, "solve IK failed"},
      {"moveJ_IK unreachable", [&] { robot.moveJ_IK(kBase, ikTargets(kTool, far), kVel, kAcc); },
       "solve IK failed"},
      {"servoJ unreachable", [&] { robot.servoJ(kBase, kTool, far, kVel, kAcc); },
       "solve IK failed"},
      {"moveJ L_TOOL", [&] { robot.moveJ(kBase, "L_TOOL", left, kVel, kAcc); },
       "moveJ: target link L_TOOL" + outside},
      {"moveJ_IK L_TOOL", [&] { robot.moveJ_IK(kBase, ikTargets("L_TOOL", left), kVel, kAcc); },
       "moveJ_IK: target link L_TOOL" + outside},
      {"servoJ L_TOOL", [&] { robot.servoJ(kBase, "L_TOOL", left, kVel, kAcc); },
       "servoJ: target link L_TOOL" + outside},
      {"moveDeltaJ L_TOOL",
       [&] { robot.moveDeltaJ(kBase, "L_TOOL", zuvo::msgs::Pose3d(), kVel, kAcc); },
       "moveJ: target link L_TOOL" + outside},
      {"servoDeltaJ L_TOOL",
       [&] { robot.servoDeltaJ(kBase, "L_TOOL", zuvo::msgs::Pose3d(), kVel, kAcc); },
       "servoJ: target link L_TOOL" + outside},
      {"moveJ unknown link", [&] { robot.moveJ(kBase, "NO_SUCH_LINK", here, kVel, kAcc); },
       "Link name not found: NO_SUCH_LINK"},
      {"moveJ_IK unknown link",
       [&] { robot.moveJ_IK(kBase, ikTargets("NO_SUCH_LINK", here), kVel, kAcc); },
       "Link name not found: NO_SUCH_LINK"},
      {"servoJ unknown base", [&] { robot.servoJ("NO_SUCH_LINK", kTool, here, kVel, kAcc); },
       "Link name not found: NO_SUCH_LINK"},
      {"moveDeltaJ unknown link",
       [&] { robot.moveDeltaJ(kBase, "NO_SUCH_LINK", zuvo::msgs::Pose3d(), kVel, kAcc); },
       "FK计算失败: Link name not found: NO_SUCH_LINK"},
      {"servoDeltaJ unknown link",
       [&] { robot.servoDeltaJ(kBase, "NO_SUCH_LINK", zuvo::msgs::Pose3d(), kVel, kAcc); },
       "FK计算失败: Link name not found: NO_SUCH_LINK"},
  };
  // NaN needs its own case because every ordered comparison with it is false: a check written as
  // vel <= 0 would let it pass. The servo commands are left out, as servoDeltaJ is called with a
  // velocity of 0.0 further down and must send.
  for (double vel : {0.0, -1.0, nan}) {
    const std::string v = std::to_string(vel);
    // The velocity is captured by value because the lambdas run after this loop has ended; the
    // other captures outlive the cases.
    cases.push_back({"moveJ vel " + v, [&, vel] { robot.moveJ(kBase, kTool, here, vel, kAcc); },
                     "moveJ: vel must be positive"});
    cases.push_back({"moveJ_IK vel " + v,
                     [&, vel] { robot.moveJ_IK(kBase, ikTargets(kTool, here), vel, kAcc); },
                     "moveJ_IK: vel must be positive"});
    // Here the text names moveDeltaJ itself, so the velocity must be checked before the command is
    // handed on to moveJ.
    cases.push_back({"moveDeltaJ vel " + v,
                     [&, vel] { robot.moveDeltaJ(kBase, kTool, zuvo::msgs::Pose3d(), vel, kAcc); },
                     "moveDeltaJ: vel must be positive"});
  }
  host.settle();
  host.clearSetPoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      // The whole text must match, so rewording a message in the device means updating the table
      // above.
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Counted once after all cases, so a failure here shows that some command sent a frame but not
  // which one.
  for (size_t n : setPointCounts(host, FixtureJointNames<14>())) EXPECT_EQ(n, 0u);
}

TEST(IkMovesEndToEnd, OnTwentyJointsTheRightArmNeedsABaseAboveTheWaist) {
  RobotTestHost<20> host;
  auto& robot = host.robot();
  const zuvo::msgs::Pose3d here = robot.fk(kBase, kTool);
  host.settle();
  host.clearSetPoints();
  try {
    // The goal is only 2 cm away, so being out of reach cannot be the cause of the refusal.
    robot.moveJ(kBase, kTool, movedPose(here, 0.0, 0.0, 0.02), kVel, kAcc);
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "moveJ: target link R_TOOL is moved by joints outside the right arm");
  }
  for (size_t n : setPointCounts(host, FixtureJointNames<20>())) EXPECT_EQ(n, 0u);

  // The goal is read anew because a pose is expressed in its base: one taken relative to the
  // pelvis would mean another place relative to TORSO_S.
  const zuvo::msgs::Pose3d goal = movedPose(robot.fk("TORSO_S", kTool), 0.0, 0.0, 0.02);
  const Vec<20> q = solution(robot, "TORSO_S", kTool, goal);
  // The set-points need no clearing first, since the count above has just shown that there are
  // none.
  robot.moveJ("TORSO_S", kTool, goal, kVel, kAcc);
  expectDrivesAt(host, "TORSO_S", kTool, goal);
  expectProfileSetPointsOnTheRightArmOnly(host, q);
}

TEST(IkMovesEndToEnd, ALeftArmDeviceRefusesThePoseCommands) {
  RobotTestHost<7> host;
  auto& robot = host.robot();
  const zuvo::msgs::Pose3d here = robot.fk(kBase, "L_TOOL");
  host.settle();
  host.clearSetPoints();
  try {
    robot.moveJ(kBase, "L_TOOL", movedPose(here, 0.0, 0.0, 0.02), kVel, kAcc);
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "moveJ: target link L_TOOL is moved by joints outside the right arm");
  }
  for (size_t n : setPointCounts(host, FixtureJointNames<7>())) EXPECT_EQ(n, 0u);
}

// A drive that stops answering for its target after the writes: in fault, or
// silent. The joint with the largest step among the first six is the one
// that fails, once the next joint's set-point is on the bus (so its own
// write has been acknowledged).
TEST(IkMovesEndToEnd, ADriveThatFaultsOrFallsSilentEndsTheWaitByItsBound) {
  const auto right = RightArmJointNames();
  const std::string prefix = "moveJ: joints did not reach the target within ";
  // Each pass builds its own host because the failed drive is left in fault or silent.
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "fault");
    RobotTestHost<14> host;
    auto& robot = host.robot();
    const zuvo::msgs::Pose3d goal = movedPose(robot.fk(kBase, kTool), 0.0, 0.03, 0.0);
    const Vec<14> q = solution(robot, kBase, kTool, goal);
    const Vec<14> step = (q - driveAngles(host)).cwiseAbs();
    size_t failing = 0;
    // The last joint is never picked, because the injector watches the set-points of the joint
    // after the failing one and index failing + 1 must exist.
    for (size_t k = 1; k + 1 < right.size(); ++k) {
      if (step[indexOf<14>(right[k])] > step[indexOf<14>(right[failing])]) failing = k;
    }
    // The step is at least ten times the 0.002 rad arrival window, so the failing joint does not
    // start out as already arrived.
    ASSERT_GT(step[indexOf<14>(right[failing])], 0.02);
    // The bound grows with the largest step: for 0.1 rad at 0.5 it is 2 * 0.1 / 0.5 + 10 = 10.4 s.
    const double bound = 2.0 * step.maxCoeff() / kVel + 10.0;
    host.settle();
    host.clearSetPoints();

    // Shared by both threads, hence atomic, and declared before the thread that reads it so that
    // it outlives it.
    std::atomic<bool> ended{false};
    zuvo::test::JoiningThread injector([&] {
      if (!waitFor([&] { return ended || !host.setPoints(right[failing + 1]).empty(); })) return;
      // The wait above also succeeds when the move has ended; this second look keeps a failure
      // from being injected after the fact.
      if (ended) return;
      if (silent) {
        host.drive(right[failing]).setSilent(true);
      } else {
        host.drive(right[failing]).injectFault();
      }
    });
    std::string text;
    // Taken before the call, so the measured time also covers the solve and the writes and cannot
    // come out shorter than the wait itself.
    const auto t0 = Clock::now();
    try {
      robot.moveJ(kBase, kTool, goal, kVel, kAcc);
      ADD_FAILURE() << "the wait ended without error";
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must be set before the join, or an injector still waiting for a set-point would hold the
    // test up until its own time limit.
    ended = true;
    injector.join();

    // A silent node may be reported lost by the protocol's supervision
    // before the bound.
    if (silent && text.find("no feedback for") != std::string::npos) continue;
    // A search with rfind from position 0 can match only at the start, so this tests for the
    // prefix.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // stod stops at the blank before the unit, so only the number is compared; the tolerance
    // leaves room for the digits lost in printing.
    EXPECT_NEAR(std::stod(text.substr(prefix.size())), bound, 1e-3) << text;
    EXPECT_EQ(text.substr(text.size() - 2), " s");
    EXPECT_GE(elapsed, bound);
    // The 30 s on top allow for a slow machine; the lower limit is the strict one, as the wait
    // must not give up early.
    EXPECT_LT(elapsed, bound + 30.0);
  }
}

TEST(IkMovesEndToEnd, AnInterruptEndsTheWaitAndIsCleared) {
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  const auto right = RightArmJointNames();

  // A request raised before the command is cleared at its start: the
  // command waits for the arm.
  zuvo::msgs::Pose3d goal = movedPose(robot.fk(kBase, kTool), 0.0, 0.0, 0.03);
  // If the request survived the start of moveJ, the wait would end at once and the drives would
  // not be at the goal below.
  Peer::setInterrupt(robot, true);
  robot.moveJ(kBase, kTool, goal, kVel, kAcc);
  expectDrivesAt(host, kBase, kTool, goal);
  EXPECT_FALSE(Peer::interruptRequested(robot));

  // One raised once the writes have begun ends the wait early.
  goal = movedPose(robot.fk(kBase, kTool), 0.0, 0.0, -0.03);
  const Vec<14> q = solution(robot, kBase, kTool, goal);
  host.settle();
  host.clearSetPoints();
  // The request has to wait for the first right-arm set-point: raised any earlier it could be
  // cleared at the start of the command, as the first half of the test shows.
  zuvo::test::JoiningThread interrupter([&] {
    waitFor([&] {
      for (const auto& joint : right) {
        if (!host.setPoints(joint).empty()) return true;
      }
      return false;
    });
    robot.interrupt();
  });
  // An interrupted move returns normally; an exception here would fail the test.
  robot.moveJ(kBase, kTool, goal, kVel, kAcc);
  // Read before the join, because the drives keep moving and any delay shrinks the distance
  // checked below.
  const Vec<14> at_return = driveAngles(host);
  interrupter.join();
  EXPECT_FALSE(Peer::interruptRequested(robot));
  double largest = 0.0;
  for (const auto& joint : right) {
    const auto i = indexOf<14>(joint);
    largest = std::max(largest, std::abs(at_return[i] - q[i]));
  }
  // One joint more than 0.01 rad from its target, five times the arrival window, is enough to show
  // that the command did not wait for arrival.
  EXPECT_GT(largest, 0.01) << "the command waited for the arm";
  // The motors keep their targets.
  EXPECT_TRUE(waitFor([&] {
    const Vec<14> now = driveAngles(host);
    for (const auto& joint : right) {
      if (std::abs(now[indexOf<14>(joint)] - q[indexOf<14>(joint)]) > 0.002) return false;
    }
    return true;
  }));
}

// Unlike the profile moves, servoJ is followed by polling, since the test does not count on the
// arm having arrived when the call returns.
TEST(IkMovesEndToEnd, ServoJToAPoseSendsOneHeldSetPointPerRightJoint) {
  RobotTestHost<14> host;
  auto& robot = host.robot();
  const auto right = RightArmJointNames();
  const zuvo::msgs::Pose3d goal = movedPose(robot.fk(kBase, kTool), 0.02, 0.0, 0.0);
  const Vec<14> q = solution(robot, kBase, kTool, goal);
  host.settle();
  host.clearSetPoints();
  robot.servoJ(kBase, kTool, goal, 0.7, kAcc);
  host.settle();
  for (const auto& joint : FixtureJointNames<14>()) {
    SCOPED_TRACE(joint);
    const auto frames = host.setPoints(joint);
    if (jointGroupOf(joint) != JointGroup::RightArm) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, SetPoint::kCsp);
    EXPECT_EQ(frames[0].q_counts, toCounts(q[indexOf<14>(joint)]));
    // A zero velocity beside the position marks a point to hold, not one to pass through.
    EXPECT_EQ(frames[0].qd_counts, 0);
  }
  EXPECT_TRUE(waitFor([&] {
    const Eigen::Matrix4d T = ModelOracle<14>().transform(driveAngles(host), kBase, kTool);
    return positionError(T, poseTransform<14>(goal)) < kArrivedPosition;
  }));

  // servoDeltaJ: from the pose the drives reached.
  zuvo::msgs::Pose3d delta;
  delta.mutable_position()->set_z(-0.01);
  // Read before the call, so it is the pose the delta is applied to, lowered by the same 1 cm.
  const zuvo::msgs::Pose3d next = movedPose(robot.fk(kBase, kTool), 0.0, 0.0, -0.01);
  robot.servoDeltaJ(kBase, kTool, delta, 0.0, kAcc);
  // Nothing was cleared since servoJ, so two means its one frame plus exactly one from this call.
  for (size_t n : setPointCounts(host, right)) EXPECT_EQ(n, 2u);
  EXPECT_TRUE(waitFor([&] {
    const Eigen::Matrix4d T = ModelOracle<14>().transform(driveAngles(host), kBase, kTool);
    return positionError(T, poseTransform<14>(next)) < kArrivedPosition;
  }));
}

// The right arm's decoded set-points with the other joints at `q`.
template <int DOF>
Vec<DOF> withLastSetPoints(RobotTestHost<DOF>& host, Vec<DOF> q) {
  for (const auto& joint : RightArmJointNames()) {
    const auto frames = host.setPoints(joint);
    // A joint without frames keeps the angle passed in, so the result is a full joint vector even
    // if only part of the arm was commanded.
    if (!frames.empty()) q[indexOf<DOF>(joint)] = frames.back().q;
  }
  return q;
}

TEST(ServoLEndToEnd, TwentyCallsAlongAnArcEachSendOneHeldSetPointPerChainJoint) {
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  ModelOracle<14> oracle;
  const Vec<14> q0 = driveAngles(host);
  const Eigen::Matrix4d T0 = oracle.transform(q0, kBase, kTool);
  // A 1 cm arc of a 2 cm circle in the y-z plane.
  constexpr double kRadius = 0.02;
  constexpr int kCalls = 20;
  host.settle();
  host.clearSetPoints();
  std::string base = kBase;
  std::vector<zuvo::ctrl::PoseTarget> targets(1);
  const auto t0 = Clock::now();
  for (int k = 1; k <= kCalls; ++k) {
    SCOPED_TRACE(k);
    // The angle ends at 0.01 / 0.02 = 0.5 rad; each of the 20 calls adds 0.025 rad, which is 0.5
    // mm of arc.
    const double angle = 0.01 / kRadius * k / kCalls;
    Eigen::Matrix4d T = T0;
    // The circle's centre lies 2 cm from the start along negative y, so the path sets off along z.
    // At the last call y has changed by about -2.4 mm and z by about 9.6 mm.
    T(1, 3) += kRadius * (std::cos(angle) - 1.0);
    T(2, 3) += kRadius * std::sin(angle);
    targets[0] = poseTarget(kTool, T);
    // Sleeping until a time counted from t0, not for a fixed span, keeps the time spent in each
    // call from adding up over the arc.
    std::this_thread::sleep_until(t0 + milliseconds(10 * k));
    robot.servoL(base, targets, 0.01);
    host.settle();
    for (const auto& joint : RightArmJointNames()) {
      const auto frames = host.setPoints(joint);
      // Frames pile up over the calls, so after call k each joint must hold exactly k of them.
      ASSERT_EQ(frames.size(), static_cast<size_t>(k)) << joint;
      EXPECT_EQ(frames.back().kind, SetPoint::kCsp) << joint;
      EXPECT_EQ(frames.back().qd_counts, 0) << joint;
    }
    const Eigen::Matrix4d sent = oracle.transform(withLastSetPoints(host, q0), kBase, kTool);
    // The pose is taken from the set-points sent, so the drives' lag plays no part. The limit is
    // below the 0.5 mm between calls, so repeating the previous answer would not pass.
    EXPECT_LT(positionError(sent, T), 3e-4);
  }
  for (size_t n : setPointCounts(host, LeftArmJointNames())) EXPECT_EQ(n, 0u);
  EXPECT_EQ(Peer::state(robot), HumanoidRobot<14>::ROBOT_READY);
}

TEST(ServoLEndToEnd, AFailedSolveWarnsSendsNothingAndTheNextCallStartsFromTheDrives) {
  RobotTestHost<14> host;
  auto& robot = host.robot();
  ModelOracle<14> oracle;
  const Vec<14> q0 = driveAngles(host);
  const Eigen::Matrix4d T0 = oracle.transform(q0, kBase, kTool);
  std::string base = kBase;
  Eigen::Matrix4d far = T0;
  far(0, 3) += 2.0;
  std::vector<zuvo::ctrl::PoseTarget> targets = {poseTarget(kTool, far)};
  host.settle();
  host.clearSetPoints();
  // Has to exist before the call whose warning it is to count.
  LogCapture log;
  try {
    robot.servoL(base, targets, 0.01);
    ADD_FAILURE() << "solved";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "IK failed");
  }
  EXPECT_EQ(
      log.count(google::GLOG_WARNING, "[HumanoidRobot] (servoL): solve IK failed, id=robot14"), 1u);
  // All joints are checked, not just the right arm: a failed solve must not send even a partial
  // result.
  for (size_t n : setPointCounts(host, FixtureJointNames<14>())) EXPECT_EQ(n, 0u);

  // The state now holds the failed solve's last iterate, far from the arm.
  Eigen::Matrix4d near = T0;
  near(0, 3) += 0.001;
  targets = {poseTarget(kTool, near)};
  robot.servoL(base, targets, 0.01);
  host.settle();
  for (const auto& joint : RightArmJointNames()) {
    const auto frames = host.setPoints(joint);
    ASSERT_EQ(frames.size(), 1u) << joint;
    // Joint angles are compared instead of the pose because a solve started elsewhere could reach
    // the same pose with the arm in another configuration.
    EXPECT_NEAR(frames[0].q, q0[indexOf<14>(joint)], 0.02) << joint;
  }
}

TEST(ServoLEndToEnd, TheFirstCallAfterConstructionOrAJointMoveStartsFromTheDrives) {
  using Peer = HumanoidRobotTestPeer<14>;
  RobotTestHost<14> host;
  auto& robot = host.robot();
  ModelOracle<14> oracle;
  const auto right = RightArmJointNames();
  std::string base = kBase;
  // The right set-points of one call 1 mm from where the drives are.
  auto servoNearTheDrives = [&] {
    // Read anew on each use, so the second run measures against the angles after the joint move.
    const Vec<14> q = driveAngles(host);
    Eigen::Matrix4d T = oracle.transform(q, kBase, kTool);
    T(0, 3) += 0.001;
    std::vector<zuvo::ctrl::PoseTarget> targets = {poseTarget(kTool, T)};
    host.settle();
    host.clearSetPoints();
    robot.servoL(base, targets, 0.01);
    host.settle();
    for (const auto& joint : FixtureJointNames<14>()) {
      SCOPED_TRACE(joint);
      const auto frames = host.setPoints(joint);
      if (jointGroupOf(joint) != JointGroup::RightArm) {
        // Not sent, and the state holds the drive's angle.
        EXPECT_TRUE(frames.empty());
        // This shows that the seeding covers the whole state and not only the joints that are
        // sent.
        EXPECT_NEAR(Peer::stateQ(robot)[indexOf<14>(joint)], q[indexOf<14>(joint)], 0.01);
        continue;
      }
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_NEAR(frames[0].q, q[indexOf<14>(joint)], 0.02);
    }
  };
  {
    SCOPED_TRACE("after construction");
    servoNearTheDrives();
  }
  // A joint-space move leaves the kinematic state where servoL left it.
  auto cmd = zuvo::test::jointPoints(
      right, zuvo::test::shifted(zuvo::test::jointAngles(robot, right), 0.1));
  // The 0.1 rad shift is five times the 0.02 rad allowed in the check, so a servoL that still
  // started from its old state would stand out.
  robot.moveJ(cmd, kVel, 2.0);
  ASSERT_TRUE(waitFor([&] {
    for (const auto& p : cmd) {
      if (std::abs(host.driveAngle(p.joint_name) - p.rad) > 0.005) return false;
    }
    return true;
  }));
  {
    SCOPED_TRACE("after a joint move");
    servoNearTheDrives();
  }
}

}  // namespace
}  // namespace test
}  // namespace device
}  // namespace zuvo
