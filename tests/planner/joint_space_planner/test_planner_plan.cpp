/*
 * Plans joint-space moves under velocity and acceleration limits and holds the results against
 * those limits, the requested end points and a closed-form optimal duration. Tests of regular
 * moves set limits, call plan() and pass the trajectory to the two expect helpers, which judge it
 * on 1 ms samples. Other tests feed unusable waypoints, limits or grids and check both the return
 * value and what plan() leaves in the output pointer. The peer class opens up the limits stored in
 * the planner and the two steps that clean a squared-velocity profile and turn it into a
 * trajectory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "planner/joint_space_planner/include/toppra_bspline.h"
#include "tests/planner/joint_space_planner/planner_test_peer.h"

namespace zuvo {
namespace {

using Peer = ToppraBSplineTestPeer;
using Joints = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Tests loop over this list to show that a result holds for each path shape. A type added to the
// enum is not covered until it is listed here too.
constexpr PathType kAllTypes[] = {PathType::Linear, PathType::CubicHermite, PathType::Natural,
                                  PathType::Quintic};

// The map only views the vector's memory; returning a VectorXd by value copies the numbers, so the
// result does not depend on the lifetime of j.
Eigen::VectorXd toVec(const Joints& j) {
  return Eigen::Map<const Eigen::VectorXd>(j.data(), static_cast<Eigen::Index>(j.size()));
}

// Time-optimal duration of a straight-line rest-to-rest move (bang-bang profile).
double analyticOptimum(const Joints& start, const Joints& goal, const Joints& v, const Joints& a) {
  // With a path parameter s running from 0 to 1, joint j moves at d * s', so its limits cap s' at
  // v / d and s'' at a / d. The tightest joint sets V, and possibly another one sets A.
  double V = kInf, A = kInf;
  for (std::size_t j = 0; j < start.size(); ++j) {
    const double d = std::abs(goal[j] - start[j]);
    // A joint that stays put does not restrict s and would divide by zero. If no joint moves, V
    // and A stay infinite and the result is 2 / inf = 0.
    if (d > 0) {
      V = std::min(V, v[j] / d);
      A = std::min(A, a[j] / d);
    }
  }
  // Accelerating over half the path peaks at s' = sqrt(A). If V allows that, there is no cruise;
  // otherwise the move cruises at V. With distances 2 and 1, v = {0.5, 1} and a = {10, 1}, V =
  // 0.25 and A = 1, so the duration is 4 + 0.25 = 4.25.
  return V * V >= A ? 2.0 / std::sqrt(A) : 1.0 / V + V / A;
}

// The trajectory starts at `first` and ends at `last` at rest, and stays within the
// limits on 1 ms samples. The limits hold exactly at the grid points only; between
// them a curved path overshoots a little (velocity_slack, acceleration 3 %).
void expectRestToRestWithinLimits(ToppraBSpline& planner, const TrajPtr& traj, const Joints& first,
                                  const Joints& last, const Joints& v, const Joints& a,
                                  double velocity_slack = 0.005) {
  // ASSERT leaves this helper but not the calling test; here it keeps a null trajectory from being
  // dereferenced on the next line.
  ASSERT_NE(traj, nullptr);
  const auto interval = traj->timeInterval();
  ASSERT_TRUE(std::isfinite(interval[1]));
  ASSERT_GT(interval[1], interval[0]);
  // The last sample lies exactly at the end of the interval even if the duration is no multiple of
  // 1 ms, so back() can be compared with the goal to 1e-9.
  const auto samples = planner.sampleTrajectory(traj, 0.001);
  ASSERT_GE(samples.size(), 2u);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(first.size()));
  EXPECT_LE((samples.front().q - toVec(first)).lpNorm<Eigen::Infinity>(), 1e-9);
  EXPECT_LE((samples.back().q - toVec(last)).lpNorm<Eigen::Infinity>(), 1e-9);
  EXPECT_LE(samples.front().qd.lpNorm<Eigen::Infinity>(), 1e-9);
  EXPECT_LE(samples.back().qd.lpNorm<Eigen::Infinity>(), 1e-9);
  double worst_v = 0, worst_a = 0;
  for (const auto& s : samples) {
    ASSERT_TRUE(s.q.allFinite() && s.qd.allFinite() && s.qdd.allFinite()) << "t=" << s.t;
    for (std::size_t j = 0; j < first.size(); ++j) {
      // Each value is divided by its own joint's limit, so joints with different limits share one
      // worst ratio where 1.0 means exactly at the limit. A speed of 0.5025 under a limit of 0.5
      // gives 1.005, the largest ratio the default slack accepts.
      worst_v = std::max(worst_v, std::abs(s.qd[static_cast<Eigen::Index>(j)]) / v[j]);
      worst_a = std::max(worst_a, std::abs(s.qdd[static_cast<Eigen::Index>(j)]) / a[j]);
    }
  }
  EXPECT_LE(worst_v, 1.0 + velocity_slack);
  EXPECT_LE(worst_a, 1.03);
}

// No velocity step between neighbouring samples beyond what the acceleration
// limit allows (5 % for the overshoot between grid points).
void expectVelocityContinuous(const std::vector<TrajSample>& samples, const Joints& a) {
  for (std::size_t k = 1; k < samples.size(); ++k) {
    // The real stamp difference is used because the last interval may be shorter than the sampling
    // step. With a limit of 3.0, a joint may change its speed by at most 0.00315 over 1 ms, so a
    // corner taken at speed shows up as a failure.
    const Eigen::ArrayXd step =
        (samples[k].qd - samples[k - 1].qd).array().abs() / (samples[k].t - samples[k - 1].t);
    ASSERT_TRUE((step <= 1.05 * toVec(a).array()).all())
        << "t=" << samples[k].t << " step " << step.transpose();
  }
}

// One rest-to-rest move; the four vectors need one entry per joint, because the helpers index them
// with the same j.
struct MoveCase {
  const char* what;
  Joints start, goal, v, a;
};

// The cases reach both branches of analyticOptimum(). In the first the longest distance is 0.2, so
// V = 7.5 and A = 15: V * V exceeds A and the move never cruises. In the second it is 3.0, so V =
// 1/6 and A = 1, and the move cruises for most of its 6.17 duration.
const MoveCase kMoves[] = {
    {"acceleration bound",
     {0.0, 0.1, -0.2, 0.3, 0.0, 0.5, -0.5},
     {0.2, -0.1, 0.0, 0.3, 0.1, 0.4, -0.6},
     Joints(7, 1.5),
     Joints(7, 3.0)},
    {"velocity bound",
     {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
     {3.0, -2.0, 1.0, 0.5, 0.0, -3.0, 2.5},
     Joints(7, 0.5),
     Joints(7, 3.0)},
    {"velocity and acceleration bound by different joints",
     {0.0, 0.0},
     {2.0, 1.0},
     {0.5, 1.0},
     {10.0, 1.0}},
};

TEST(PlannerPlan, TwoPointMovesAreNearTheOptimumWithinLimits) {
  for (PathType type : kAllTypes) {
    for (const auto& move : kMoves) {
      SCOPED_TRACE(std::string(pathTypeName(type)) + ": " + move.what);
      ToppraBSpline planner(type);
      planner.setSymmetricLimits(move.v, move.a);
      TrajPtr traj;
      ASSERT_TRUE(planner.plan(move.start, move.goal, traj));
      // A regular move validates as constant acceleration; the spline is the fallback.
      EXPECT_NE(dynamic_cast<const ConstAccelTraj*>(traj.get()), nullptr);
      expectRestToRestWithinLimits(planner, traj, move.start, move.goal, move.v, move.a);
      const double T = traj->timeInterval()[1] - traj->timeInterval()[0];
      const double T_star = analyticOptimum(move.start, move.goal, move.v, move.a);
      // The straight line converges fastest; the cubic paths start with zero slope but
      // nonzero curvature, which a uniform grid of 150 resolves least well.
      const double tol = type == PathType::Linear ? 0.005 : type == PathType::Quintic ? 0.02 : 0.04;
      // The ratio makes the tolerance relative, so a move of half a time unit and one of six are
      // judged alike. It is bounded on both sides: a duration well below the optimum would mean
      // that a limit was broken.
      EXPECT_NEAR(T / T_star, 1.0, tol) << "T=" << T << " T*=" << T_star;
    }
  }
}

TEST(PlannerPlan, WaypointMovesPassThroughEveryWaypoint) {
  const std::vector<Joints> waypoints = {
      {0.0, 0.0, 0.0}, {0.5, -0.3, 0.2}, {0.8, 0.1, 0.2}, {0.2, 0.4, -0.3}};
  const Joints v = {1.0, 1.5, 2.0}, a = {3.0, 2.0, 4.0};
  for (PathType type : kAllTypes) {
    SCOPED_TRACE(pathTypeName(type));
    ToppraBSpline planner(type);
    planner.setSymmetricLimits(v, a);
    TrajPtr traj;
    ASSERT_TRUE(planner.plan(waypoints, traj));
    expectRestToRestWithinLimits(planner, traj, waypoints.front(), waypoints.back(), v, a);
    // The smooth paths carry the velocity continuously through the inner waypoints;
    // the piecewise linear path stops at each of them.
    const auto samples = planner.sampleTrajectory(traj, 0.001);
    expectVelocityContinuous(samples, a);
    for (const auto& wp : waypoints) {
      double nearest = kInf;
      for (const auto& s : samples) {
        nearest = std::min(nearest, (s.q - toVec(wp)).lpNorm<Eigen::Infinity>());
      }
      // The closest sample rarely falls right on the waypoint. The fastest joint may move at 2.0,
      // which is 2e-3 in one 1 ms step, so the tolerance covers the gap between neighbouring
      // samples.
      EXPECT_LE(nearest, 2e-3);
    }
  }
}

TEST(PlannerPlan, LinearPathRestsAtEveryInnerWaypoint) {
  // The piecewise linear path has a corner at every inner waypoint, where its
  // direction jumps: the move stops there instead of turning at speed.
  struct Case {
    const char* what;
    std::vector<Joints> waypoints;
    Joints v, a;
  };
  // The straight-on case has no change of direction, yet it must stop as well. Its ideal legs take
  // 1/1.5 + 0.5 = 1.17 and 2/1.5 + 0.5 = 1.83, together 3.0, where a run without the stop would
  // take 2.5. The repeated waypoint adds a leg of zero length.
  const Case cases[] = {
      {"reversal", {{0.0}, {1.0}, {0.0}}, {1.5}, {3.0}},
      {"straight on", {{0.0}, {1.0}, {3.0}}, {1.5}, {3.0}},
      {"three joints turning",
       {{0.0, 0.0, 0.0}, {0.5, -0.3, 0.2}, {0.8, 0.1, 0.2}, {0.2, 0.4, -0.3}},
       {1.0, 1.5, 2.0},
       {3.0, 2.0, 4.0}},
      {"repeated waypoint",
       {{0.0, 0.0}, {0.4, 0.2}, {0.4, 0.2}, {-0.1, 0.5}},
       Joints(2, 1.5),
       Joints(2, 3.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToppraBSpline planner(PathType::Linear);
    planner.setSymmetricLimits(c.v, c.a);
    TrajPtr traj;
    ASSERT_TRUE(planner.plan(c.waypoints, traj));
    expectRestToRestWithinLimits(planner, traj, c.waypoints.front(), c.waypoints.back(), c.v, c.a);
    expectVelocityContinuous(planner.sampleTrajectory(traj, 0.001), c.a);

    // Each leg runs like the two-point move from rest to rest between its waypoints.
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(c.v.size()));
    // t is the time at which the current leg should begin. It grows by the duration of each
    // separately planned leg, so a wrong duration in one leg also shifts the checks of those after
    // it.
    double t = traj->timeInterval()[0];
    for (std::size_t k = 0; k + 1 < c.waypoints.size(); ++k) {
      SCOPED_TRACE("leg " + std::to_string(k));
      EXPECT_LE((traj->q(t) - toVec(c.waypoints[k])).lpNorm<Eigen::Infinity>(), 1e-12);
      EXPECT_LE((traj->qd(t) - zero).lpNorm<Eigen::Infinity>(), 1e-12);
      TrajPtr leg;
      // The same planner is used again, so the leg is planned with the path type and limits of the
      // whole move. The repeated waypoint makes this a move to its own start, which still yields a
      // short trajectory with a positive duration.
      ASSERT_TRUE(planner.plan(c.waypoints[k], c.waypoints[k + 1], leg));
      const double T = leg->timeInterval()[1] - leg->timeInterval()[0];
      // One point lies on each side of the leg's middle; the ends are covered by the rest checks
      // at t.
      for (double f : {0.3, 0.7}) {
        const double tl = leg->timeInterval()[0] + f * T;
        EXPECT_LE((traj->q(t + f * T) - leg->q(tl)).lpNorm<Eigen::Infinity>(), 1e-9);
        EXPECT_LE((traj->qd(t + f * T) - leg->qd(tl)).lpNorm<Eigen::Infinity>(), 1e-9);
      }
      t += T;
    }
    EXPECT_NEAR(t, traj->timeInterval()[1], 1e-9);
    EXPECT_LE((traj->q(t) - toVec(c.waypoints.back())).lpNorm<Eigen::Infinity>(), 1e-12);
  }
}

TEST(PlannerPlan, MoveToTheStartItselfIsAShortValidTrajectory) {
  // No limits are set, so this also relies on plan() filling in defaults for seven joints. The
  // duration must be positive although the distance is zero, because sampling gives nothing for an
  // empty interval.
  const Joints here = {0.1, -0.2, 0.3, 0.0, 0.5, -0.6, 0.7};
  for (PathType type : kAllTypes) {
    SCOPED_TRACE(pathTypeName(type));
    ToppraBSpline planner(type);
    TrajPtr traj;
    ASSERT_TRUE(planner.plan(here, here, traj));
    ASSERT_NE(traj, nullptr);
    const auto interval = traj->timeInterval();
    ASSERT_TRUE(std::isfinite(interval[1]));
    EXPECT_GT(interval[1], interval[0]);
    EXPECT_LT(interval[1] - interval[0], 1.0);
    for (const auto& s : planner.sampleTrajectory(traj, 0.001)) {
      EXPECT_LE((s.q - toVec(here)).lpNorm<Eigen::Infinity>(), 1e-12);
      EXPECT_LE(s.qd.lpNorm<Eigen::Infinity>(), 1e-12);
    }
  }
}

TEST(PlannerPlan, DefaultLimitsAreFilledInAndKept) {
  const Joints start(7, 0.0), goal = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  {
    ToppraBSpline planner;
    TrajPtr traj;
    ASSERT_TRUE(planner.plan(start, goal, traj));
    EXPECT_EQ(Peer::vMax(planner), Joints(7, 1.5));
    EXPECT_EQ(Peer::aMax(planner), Joints(7, 3.0));
    expectRestToRestWithinLimits(planner, traj, start, goal, Joints(7, 1.5), Joints(7, 3.0));
    // The end stamp is taken as the duration, which requires the trajectory to start at 0. Each
    // joint moves 0.5, so V = 3, A = 6 and the optimum is 2 / sqrt(6) = 0.816.
    const double T = traj->timeInterval()[1];
    EXPECT_NEAR(T, analyticOptimum(start, goal, Joints(7, 1.5), Joints(7, 3.0)), 0.02 * T);
  }
  {
    ToppraBSpline planner;
    const Joints v = {1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6};
    // Six acceleration limits do not fit seven joints and are replaced by the default 3.0, while
    // the seven velocity limits stay. The two vectors are judged separately.
    planner.setSymmetricLimits(v, Joints(6, 5.0));
    TrajPtr traj;
    ASSERT_TRUE(planner.plan(start, goal, traj));
    EXPECT_EQ(Peer::vMax(planner), v);
    EXPECT_EQ(Peer::aMax(planner), Joints(7, 3.0));

    // Limits of the right size are the caller's and stay.
    planner.setSymmetricLimits(v, Joints(7, 5.0));
    ASSERT_TRUE(planner.plan(start, goal, traj));
    EXPECT_EQ(Peer::vMax(planner), v);
    EXPECT_EQ(Peer::aMax(planner), Joints(7, 5.0));
  }
}

TEST(PlannerPlan, RetriesOnTheFinerGrid) {
  ToppraBSpline planner;
  TrajPtr traj;
  // A grid size of 0 cannot give a plan, so success here has to come from the second size.
  planner.setGridSizes(0, 150);
  EXPECT_TRUE(planner.plan({0.0, 0.0}, {1.0, -1.0}, traj));
  EXPECT_NE(traj, nullptr);

  planner.setPathType(PathType::Linear);
  EXPECT_TRUE(planner.plan({{0.0, 0.0}, {1.0, -1.0}, {0.5, 0.5}}, traj));
  EXPECT_NE(traj, nullptr);

  // Now neither size is usable. Unlike a start and goal of mismatched lengths, which leave the
  // pointer alone, a failure in planning itself clears it in both overloads.
  planner.setGridSizes(0, -5);
  for (PathType type : kAllTypes) {
    SCOPED_TRACE(pathTypeName(type));
    planner.setPathType(type);
    EXPECT_FALSE(planner.plan({0.0, 0.0}, {1.0, -1.0}, traj));
    EXPECT_EQ(traj, nullptr);
    // The previous call left traj null. This wrapper around no parametrizer only makes the pointer
    // non-null again, so that the next check can see it being cleared.
    traj = std::make_shared<ConstAccelTraj>(nullptr);
    EXPECT_FALSE(planner.plan({{0.0, 0.0}, {1.0, -1.0}, {0.5, 0.5}}, traj));
    EXPECT_EQ(traj, nullptr);
  }
}

TEST(PlannerPlan, RejectedInputLeavesNoTrajectory) {
  struct Case {
    const char* what;
    std::vector<Joints> waypoints;
    Joints v, a;
  };
  const Joints ok_v(2, 1.0), ok_a(2, 2.0);
  const Case cases[] = {
      {"no waypoints", {}, ok_v, ok_a},
      {"one waypoint", {{0.0, 1.0}}, ok_v, ok_a},
      {"waypoints of different lengths", {{0.0, 1.0}, {1.0}}, ok_v, ok_a},
      {"waypoints of different lengths later",
       {{0.0, 1.0}, {1.0, 1.0}, {1.0, 2.0, 3.0}},
       ok_v,
       ok_a},
      {"empty waypoints", {{}, {}}, ok_v, ok_a},
      {"NaN waypoint", {{0.0, 0.0}, {kNaN, 1.0}}, ok_v, ok_a},
      {"infinite waypoint", {{0.0, -kInf}, {1.0, 1.0}}, ok_v, ok_a},
      {"NaN in a middle waypoint", {{0.0, 0.0}, {0.5, kNaN}, {1.0, 1.0}}, ok_v, ok_a},
      {"zero velocity limit", {{0.0, 0.0}, {1.0, 1.0}}, {1.0, 0.0}, ok_a},
      {"zero acceleration limit", {{0.0, 0.0}, {1.0, 1.0}}, ok_v, {0.0, 2.0}},
      {"NaN velocity limit", {{0.0, 0.0}, {1.0, 1.0}}, {kNaN, 1.0}, ok_a},
      {"infinite velocity limit", {{0.0, 0.0}, {1.0, 1.0}}, {kInf, 1.0}, ok_a},
      {"infinite acceleration limit", {{0.0, 0.0}, {1.0, 1.0}}, ok_v, {2.0, kInf}},
  };
  ToppraBSpline planner;
  TrajPtr good;
  ASSERT_TRUE(planner.plan({0.0}, {1.0}, good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    planner.setSymmetricLimits(c.v, c.a);
    // Starting from a valid trajectory shows that plan() clears the pointer; a null one would pass
    // even if it were never written.
    TrajPtr traj = good;
    EXPECT_FALSE(planner.plan(c.waypoints, traj));
    EXPECT_EQ(traj, nullptr);
  }
}

TEST(PlannerPlan, RejectedStartAndGoalKeepTheOldTrajectory) {
  ToppraBSpline planner;
  TrajPtr good;
  ASSERT_TRUE(planner.plan({0.0}, {1.0}, good));
  const std::pair<Joints, Joints> cases[] = {
      {Joints(7, 0.0), Joints(6, 1.0)},
      {Joints{}, Joints{}},
      {Joints{}, Joints{1.0}},
  };
  for (const auto& c : cases) {
    TrajPtr traj = good;
    EXPECT_FALSE(planner.plan(c.first, c.second, traj));
    // Comparing shared pointers compares addresses, so this asks for the very same object and not
    // just an equal move.
    EXPECT_EQ(traj, good);
  }
  // The limits were not touched by the refused requests.
  EXPECT_EQ(Peer::vMax(planner), Joints(1, 1.5));
}

TEST(PlannerPlan, StartAndGoalGoThroughTheWaypointOverride) {
  // Overriding one plan() hides the other overloads of the base class, so the using declaration is
  // needed for the start-and-goal call to compile. That call must then reach the override through
  // virtual dispatch.
  struct Recording : ToppraBSpline {
    using ToppraBSpline::plan;
    bool plan(const std::vector<Joints>& waypoints, TrajPtr& traj_out) override {
      seen = waypoints;
      traj_out = nullptr;
      return true;
    }
    std::vector<Joints> seen;
  };
  Recording planner;
  TrajPtr traj;
  EXPECT_TRUE(planner.plan(Joints{0.1, 0.2}, Joints{0.3, 0.4}, traj));
  EXPECT_EQ(planner.seen, (std::vector<Joints>{{0.1, 0.2}, {0.3, 0.4}}));
}

TEST(PlannerPlan, NegativeLimitsAreRefusedByTheConstraint) {
  ToppraBSpline planner;
  planner.setSymmetricLimits({1.0, -1.0}, {2.0, 2.0});
  TrajPtr traj;
  // A negative limit throws, whereas a zero, NaN or infinite one makes plan() return false;
  // callers have to be ready for both.
  EXPECT_THROW(planner.plan({0.0, 0.0}, {1.0, 1.0}, traj), std::invalid_argument);
  EXPECT_EQ(traj, nullptr);
}

TEST(PlannerPlan, SanitizeVsqClearsRoundOffAndEnds) {
  Eigen::VectorXd v(5);
  // Tiny negative values come from round-off and become 0, but -1e-9 is too large for that and
  // stays, so that a later step can refuse it. The last entry drops from 2.0 to 0 because the
  // profile has to end at rest.
  v << -1e-11, 0.5, -1e-9, -1e-11, 2.0;
  Peer::sanitizeVsq(v);
  Eigen::VectorXd want(5);
  want << 0.0, 0.5, -1e-9, 0.0, 0.0;
  EXPECT_EQ(v, want);

  Eigen::VectorXd edge(3);
  // The threshold itself is not cleared: only values strictly between -1e-10 and 0 count as
  // round-off.
  edge << 1.0, -1e-10, 1.0;
  Peer::sanitizeVsq(edge);
  EXPECT_EQ(edge[1], -1e-10);

  Eigen::VectorXd empty;
  Peer::sanitizeVsq(empty);
  EXPECT_EQ(empty.size(), 0);
}

TEST(PlannerPlan, ProfilesBecomeTrajectoriesOnlyWithAFiniteDuration) {
  // Coefficients run from the highest power down, so this one-joint path is q(s) = 1 * s + 0 on
  // [0, 1].
  toppra::Matrix coeff(2, 1);
  coeff << 1.0, 0.0;
  auto path = std::make_shared<toppra::PiecewisePolyPath>(toppra::Matrices{coeff},
                                                          std::vector<double>{0.0, 1.0});
  enum Kind { kNone, kConstAccel, kSpline };
  struct Case {
    const char* what;
    std::vector<double> grid, vsq;
    Kind want;
  };
  // vsq holds s' squared at each grid point, and a stretch takes 2 * ds / (sum of its end speeds).
  // The regular case takes 0.5 + 0.25 + 0.25 + 0.5 = 1.5. A stretch at rest on both ends would
  // take forever, so the case without motion has no finite duration.
  const Case cases[] = {
      {"regular", {0.0, 0.25, 0.5, 0.75, 1.0}, {0.0, 1.0, 1.0, 1.0, 0.0}, kConstAccel},
      // An interior near-stop fails the constant-acceleration check; the spline times it.
      {"interior near-stop", {0.0, 0.25, 0.5, 0.75, 1.0}, {0.0, 1.0, 1e-14, 1.0, 0.0}, kSpline},
      {"round-off below zero", {0.0, 0.25, 0.5, 0.75, 1.0}, {0.0, 1.0, -1e-11, 1.0, 0.0}, kSpline},
      // No square root, so no time for that stretch.
      {"clearly negative", {0.0, 0.25, 0.5, 0.75, 1.0}, {0.0, 1.0, -1e-9, 1.0, 0.0}, kNone},
      {"no motion", {0.0, 0.5, 1.0}, {0.0, 0.0, 0.0}, kNone},
      {"NaN in the profile", {0.0, 0.5, 1.0}, {0.0, kNaN, 0.0}, kNone},
      {"infinite in the profile", {0.0, 0.5, 1.0}, {0.0, kInf, 0.0}, kNone},
      {"grid not increasing", {0.0, 0.5, 0.5, 1.0}, {0.0, 1.0, 1.0, 0.0}, kNone},
      {"single grid point", {0.0}, {0.0}, kNone},
      {"sizes differ", {0.0, 0.5, 1.0}, {0.0, 1.0}, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Eigen::VectorXd grid = toVec(c.grid), vsq = toVec(c.vsq);
    TrajPtr traj;
    const bool ok = Peer::trajectoryFromProfile(path, grid, vsq, traj);
    EXPECT_EQ(ok, c.want != kNone);
    if (c.want == kNone) {
      EXPECT_EQ(traj, nullptr);
      continue;
    }
    ASSERT_NE(traj, nullptr);
    if (c.want == kConstAccel) {
      EXPECT_NE(dynamic_cast<const ConstAccelTraj*>(traj.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<const SplineTraj*>(traj.get()), nullptr);
    }
    const auto interval = traj->timeInterval();
    EXPECT_TRUE(std::isfinite(interval[0]) && std::isfinite(interval[1]));
    EXPECT_GT(interval[1], interval[0]);
    EXPECT_NEAR(traj->q(interval[1])[0], 1.0, 1e-12);
  }
}

TEST(PlannerTrajectories, WrappersForwardToTheParametrizers) {
  // Linear path from (0, 1) to (1, -1) with a hand-made profile.
  toppra::Matrix coeff(2, 2);
  // The first row is the slope and the second the value at s = 0, with one column per joint: q(s)
  // = (s, 1 - 2s).
  coeff << 1.0, -2.0, 0.0, 1.0;
  auto path = std::make_shared<toppra::PiecewisePolyPath>(toppra::Matrices{coeff},
                                                          std::vector<double>{0.0, 1.0});
  Eigen::VectorXd grid(4), vsq(4);
  grid << 0.0, 1.0 / 3, 2.0 / 3, 1.0;
  vsq << 0.0, 1.0, 1.0, 0.0;

  auto accel = std::make_shared<toppra::parametrizer::ConstAccel>(path, grid, vsq);
  ASSERT_TRUE(accel->validate());
  const ConstAccelTraj by_accel(accel);
  const SplineTraj by_spline(path, grid, vsq);
  // The two wrappers have different types, and a braced list in a range-for needs one common type,
  // hence the casts to the interface.
  for (const ITrajectory* traj :
       {static_cast<const ITrajectory*>(&by_accel), static_cast<const ITrajectory*>(&by_spline)}) {
    const auto interval = traj->timeInterval();
    EXPECT_DOUBLE_EQ(interval[0], 0.0);
    // The outer thirds run between speeds 0 and 1 and take 2/3 each, the cruise takes 1/3, in
    // total 5/3. The cruise therefore lasts from 2/3 to 1, with 5/6 at its middle.
    EXPECT_NEAR(interval[1], 5.0 / 3, 1e-12);
    EXPECT_LE((traj->q(0.0) - Eigen::Vector2d(0.0, 1.0)).norm(), 1e-12);
    EXPECT_LE((traj->q(interval[1]) - Eigen::Vector2d(1.0, -1.0)).norm(), 1e-12);
    EXPECT_LE(traj->qd(0.0).norm(), 1e-12);
    EXPECT_EQ(traj->qdd(0.5 * interval[1]).size(), 2);
  }
  // At the middle of the cruise the constant-acceleration profile moves at s' = 1.
  EXPECT_LE((by_accel.qd(5.0 / 6) - Eigen::Vector2d(1.0, -2.0)).norm(), 1e-12);
  EXPECT_LE(by_accel.qdd(5.0 / 6).norm(), 1e-12);

  // A profile that never moves has no duration: the spline refuses it.
  EXPECT_ANY_THROW(SplineTraj(path, grid, Eigen::VectorXd::Zero(4)));
}

}  // namespace
}  // namespace zuvo
