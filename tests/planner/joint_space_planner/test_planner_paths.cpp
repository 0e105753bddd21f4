/*
 * Checks the geometry of the planner's paths before any timing is applied: end points, waypoints,
 * smoothness at the knots and rest at the ends, for each path type. Paths are built through the
 * test peer with knots one unit apart, so derivatives with respect to the path parameter equal
 * plain differences between waypoints. Later tests take the velocity and acceleration estimators
 * on their own, with numbers small enough to work out by hand, and then confirm that the finished
 * paths use those values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "planner/joint_space_planner/include/toppra_bspline.h"
#include "tests/planner/joint_space_planner/planner_test_peer.h"

namespace zuvo {
namespace {

using Peer = ToppraBSplineTestPeer;
using Points = std::vector<Eigen::VectorXd>;

Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// The planner is local, so the returned path has to stay valid after it is gone.
std::shared_ptr<toppra::PiecewisePolyPath> build(PathType type, const Points& q) {
  ToppraBSpline planner(type);
  // Two points get the knots 0 and 1; M points get 0 to M - 1.
  const std::vector<double> S =
      q.size() == 2 ? std::vector<double>{0.0, 1.0} : Peer::makeS_equal(q.size());
  return Peer::buildPath(planner, q, S);
}

void expectNear(const Eigen::VectorXd& got, const Eigen::VectorXd& want, double tol,
                const std::string& what) {
  // The size check comes first because subtracting vectors of different lengths is an error in
  // Eigen. ASSERT leaves only this helper, so the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  // The infinity norm is the largest error of any single joint, so the tolerance holds for each
  // joint and does not loosen with their number.
  EXPECT_LE((got - want).lpNorm<Eigen::Infinity>(), tol)
      << what << "\n got " << got.transpose() << "\nwant " << want.transpose();
}

// Two-point paths: value at s = 0.25 and 0.5 as a fraction of the move, and
// which end derivatives vanish.
struct TwoPointCase {
  PathType type;
  double frac_quarter;
  bool rest_velocity;
  bool rest_acceleration;
};

TEST(PlannerPaths, TwoPointPathsPerType) {
  const Eigen::VectorXd q0 = vec({0.2, -1.0, 0.5});
  const Eigen::VectorXd q1 = vec({1.2, 0.0, -0.5});
  const Eigen::VectorXd d = q1 - q0;
  // With rest at both ends the cubic is 3s^2 - 2s^3, which at 0.25 gives 0.1875 - 0.03125 =
  // 0.15625. The quintic 10s^3 - 15s^4 + 6s^5 gives about 0.1035, a slower start because its
  // acceleration also begins at zero. A straight line has no second derivative at all, hence the
  // true in its last column.
  const TwoPointCase cases[] = {
      {PathType::Linear, 0.25, false, true},
      {PathType::CubicHermite, 3.0 / 16 - 2.0 / 64, true, false},
      {PathType::Natural, 3.0 / 16 - 2.0 / 64, true, false},
      {PathType::Quintic, 10.0 / 64 - 15.0 / 256 + 6.0 / 1024, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pathTypeName(c.type));
    auto path = build(c.type, {q0, q1});
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->dof(), 3);
    EXPECT_DOUBLE_EQ(path->pathInterval()[0], 0.0);
    EXPECT_DOUBLE_EQ(path->pathInterval()[1], 1.0);
    expectNear(path->eval_single(0.0, 0), q0, 1e-12, "q(0)");
    expectNear(path->eval_single(1.0, 0), q1, 1e-12, "q(1)");
    // All four profiles are symmetric about the middle, so one expectation of half the move serves
    // every type.
    expectNear(path->eval_single(0.5, 0), q0 + 0.5 * d, 1e-12, "q(0.5)");
    expectNear(path->eval_single(0.25, 0), q0 + c.frac_quarter * d, 1e-12, "q(0.25)");
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(3);
    for (double s : {0.0, 1.0}) {
      if (c.rest_velocity) {
        expectNear(path->eval_single(s, 1), zero, 1e-12, "q'(end)");
      } else {
        // The interval has length 1, so the slope of the straight line is the whole move d.
        expectNear(path->eval_single(s, 1), d, 1e-12, "q'(end)");
      }
      // For the cubic types the check is skipped: their second derivative is 6d at the start and
      // -6d at the end.
      if (c.rest_acceleration) expectNear(path->eval_single(s, 2), zero, 1e-12, "q''(end)");
    }
  }
}

TEST(PlannerPaths, EqualWaypointsGiveConstantPaths) {
  // With no distance to cover, a step that divides by the length of the move would produce NaN,
  // which fails these comparisons.
  const Eigen::VectorXd q0 = vec({0.3, -0.7});
  for (auto type :
       {PathType::Linear, PathType::CubicHermite, PathType::Natural, PathType::Quintic}) {
    SCOPED_TRACE(pathTypeName(type));
    auto path = build(type, {q0, q0});
    ASSERT_NE(path, nullptr);
    for (double s : {0.0, 0.3, 0.5, 1.0}) {
      expectNear(path->eval_single(s, 0), q0, 1e-15, "q");
      expectNear(path->eval_single(s, 1), Eigen::VectorXd::Zero(2), 1e-15, "q'");
    }
  }
}

TEST(PlannerPaths, TwoPointPathIgnoresKnots) {
  ToppraBSpline planner(PathType::Linear);
  // The knots passed here have the wrong count and end at 9, yet the interval stays 0 to 1 and the
  // midpoint is halfway between 0 and 2.
  auto path = Peer::buildPath(planner, {vec({0.0}), vec({2.0})}, {0.0, 5.0, 9.0});
  ASSERT_NE(path, nullptr);
  EXPECT_DOUBLE_EQ(path->pathInterval()[1], 1.0);
  EXPECT_NEAR(path->eval_single(0.5, 0)[0], 1.0, 1e-12);
}

// Smoothness of multi-point paths: derivatives up to `order` agree on both
// sides of every inner knot; the path meets every waypoint at its knot.
struct MultiCase {
  PathType type;
  int order;
  bool rest_ends;
};

TEST(PlannerPaths, MultiPointPathsMeetWaypointsAndAreSmooth) {
  const Points all = {vec({0.0, 1.0}), vec({0.8, 0.4}), vec({0.5, -0.6}), vec({1.5, -0.2}),
                      vec({1.0, 0.9})};
  // The order column is the highest derivative that must match across a knot: the polyline has
  // corners, the cubic Hermite matches slopes, and the other two also match second derivatives.
  const MultiCase cases[] = {
      {PathType::Linear, 0, false},
      {PathType::CubicHermite, 1, true},
      {PathType::Natural, 2, true},
      {PathType::Quintic, 2, true},
  };
  for (const auto& c : cases) {
    for (std::size_t M = 3; M <= all.size(); ++M) {
      SCOPED_TRACE(std::string(pathTypeName(c.type)) + " M=" + std::to_string(M));
      // Each round uses the first M waypoints, so counts of 3, 4 and 5 are covered from one list.
      const Points q(all.begin(), all.begin() + static_cast<long>(M));
      auto path = build(c.type, q);
      ASSERT_NE(path, nullptr);
      EXPECT_DOUBLE_EQ(path->pathInterval()[1], static_cast<double>(M - 1));
      for (std::size_t i = 0; i < M; ++i) {
        expectNear(path->eval_single(static_cast<double>(i), 0), q[i], 1e-12, "waypoint");
      }
      // Sampling on both sides of a knot makes two neighbouring segments answer. Even a smooth
      // curve changes by its next derivative times 2h between the samples, so the 1e-6 for
      // positions leaves room for slopes up to about 5.
      constexpr double h = 1e-7;
      // Written as i + 1 < M so that the first and last knots, which have a segment on one side
      // only, are left out.
      for (std::size_t i = 1; i + 1 < M; ++i) {
        const double s = static_cast<double>(i);
        for (int order = 0; order <= c.order; ++order) {
          expectNear(path->eval_single(s - h, order), path->eval_single(s + h, order),
                     order == 0 ? 1e-6 : 1e-5, "continuity of order " + std::to_string(order));
        }
      }
      if (c.rest_ends) {
        expectNear(path->eval_single(0.0, 1), Eigen::VectorXd::Zero(2), 1e-12, "q'(0)");
        expectNear(path->eval_single(static_cast<double>(M - 1), 1), Eigen::VectorXd::Zero(2),
                   1e-12, "q'(end)");
      }
    }
  }
}

TEST(PlannerPaths, LinearMultiIsLinearBetweenWaypoints) {
  const Points q = {vec({0.0}), vec({1.0}), vec({-1.0}), vec({2.0})};
  auto path = build(PathType::Linear, q);
  ASSERT_NE(path, nullptr);
  for (int k = 0; k < 3; ++k) {
    for (double u : {0.25, 0.5, 0.75}) {
      // For k = 1 and u = 0.25 the expected value is 1 + 0.25 * (-2) = 0.5, and the slope is -2
      // over the whole segment.
      EXPECT_NEAR(path->eval_single(k + u, 0)[0], q[k][0] + u * (q[k + 1][0] - q[k][0]), 1e-12);
      EXPECT_NEAR(path->eval_single(k + u, 1)[0], q[k + 1][0] - q[k][0], 1e-12);
    }
  }
}

TEST(PlannerPaths, QuinticThroughPeakRestsThereAndBendsBack) {
  // (0), (1), (0): Catmull velocity (0 - 0) / 2 = 0, second difference -2.
  const Points q = {vec({0.0}), vec({1.0}), vec({0.0})};
  const auto S = Peer::makeS_equal(3);
  const auto v = Peer::estimateVelsCatmull(q, S);
  const auto a = Peer::estimateAccelsSecondDiff(q, S);
  EXPECT_DOUBLE_EQ(v[1][0], 0.0);
  EXPECT_DOUBLE_EQ(a[1][0], -2.0);
  // Both estimators leave the end points at zero, which is what makes the finished path start and
  // stop at rest.
  for (std::size_t end : {std::size_t{0}, std::size_t{2}}) {
    EXPECT_EQ(v[end][0], 0.0);
    EXPECT_EQ(a[end][0], 0.0);
  }

  auto path = build(PathType::Quintic, q);
  ASSERT_NE(path, nullptr);
  EXPECT_NEAR(path->eval_single(1.0, 0)[0], 1.0, 1e-12);
  EXPECT_NEAR(path->eval_single(1.0, 1)[0], 0.0, 1e-12);
  // The estimated second difference reappears unchanged as the curvature of the path at the knot.
  EXPECT_NEAR(path->eval_single(1.0, 2)[0], -2.0, 1e-12);
  for (double s : {0.0, 2.0}) {
    EXPECT_NEAR(path->eval_single(s, 1)[0], 0.0, 1e-12);
    EXPECT_NEAR(path->eval_single(s, 2)[0], 0.0, 1e-12);
  }
}

TEST(PlannerPaths, InnerVelocityClampedToShorterChord) {
  // (0), (1), (3): Catmull (3 - 0) / 2 = 1.5, shorter chord 1.
  const Points q = {vec({0.0}), vec({1.0}), vec({3.0})};
  auto v = Peer::estimateVelsCatmull(q, Peer::makeS_equal(3));
  EXPECT_DOUBLE_EQ(v[1][0], 1.5);
  // The chords are 1 and 2 long; with a factor of 1 the limit is the shorter one, so 1.5 comes
  // down to 1.
  Peer::clampNodeVels(v, q, 1.0);
  EXPECT_DOUBLE_EQ(v[1][0], 1.0);
  for (auto type : {PathType::CubicHermite, PathType::Quintic}) {
    SCOPED_TRACE(pathTypeName(type));
    auto path = build(type, q);
    ASSERT_NE(path, nullptr);
    // A slope of 1 and not 1.5 shows that the path builder applies the clamp itself for both
    // types.
    EXPECT_NEAR(path->eval_single(1.0, 1)[0], 1.0, 1e-12);
  }
}

TEST(PlannerPaths, ClampKeepsDirectionAndUsesChordFloor) {
  // Two joints: Catmull (1, 2) / 2 scaled down to the shorter chord, direction kept.
  Points q = {vec({0.0, 0.0}), vec({0.3, 0.4}), vec({1.0, 2.0})};
  auto v = Peer::estimateVelsCatmull(q, Peer::makeS_equal(3));
  Peer::clampNodeVels(v, q, 1.0);
  EXPECT_NEAR(v[1].norm(), 0.5, 1e-15);
  EXPECT_NEAR(v[1][1] / v[1][0], 2.0, 1e-12);

  // Middle equal to the first: the chord floor leaves a velocity of norm <= 1e-12.
  q = {vec({0.5, 0.5}), vec({0.5, 0.5}), vec({1.0, 2.0})};
  v = Peer::estimateVelsCatmull(q, Peer::makeS_equal(3));
  Peer::clampNodeVels(v, q, 1.0);
  // The small extra factor allows for rounding when the vector is scaled to the floor.
  EXPECT_LE(v[1].norm(), 1e-12 * (1 + 1e-12));
  EXPECT_TRUE(v[1].allFinite());
  auto path = build(PathType::Quintic, q);
  ASSERT_NE(path, nullptr);
  expectNear(path->eval_single(1.0, 0), q[1], 1e-12, "q(1)");
}

TEST(PlannerPaths, EstimatorsOnUnevenKnots) {
  const Points q = {vec({0.0}), vec({1.0}), vec({4.0})};
  // The slopes are 1 over a gap of 1 and 3 / 2 = 1.5 over a gap of 2. Each slope is weighted by
  // the length of the other gap, so the nearer neighbour counts for more.
  const std::vector<double> S = {0.0, 1.0, 3.0};
  const auto v = Peer::estimateVelsCatmull(q, S);
  // m0 = 1, m1 = 1.5: (1 * 2 + 1.5 * 1) / 3.
  EXPECT_DOUBLE_EQ(v[1][0], 3.5 / 3.0);
  const auto a = Peer::estimateAccelsSecondDiff(q, S);
  // Twice the change in slope over the full span: 2 * 0.5 / 3, or one third.
  EXPECT_DOUBLE_EQ(a[1][0], 2.0 * (1.5 - 1.0) / 3.0);
  // Coincident knots stay finite.
  const auto a_floor = Peer::estimateAccelsSecondDiff(q, {0.0, 0.0, 0.0});
  EXPECT_TRUE(a_floor[1].allFinite());
}

TEST(PlannerPaths, NaturalMultiRejectsBadKnotsAndClampsEnds) {
  const Points q = {vec({0.0}), vec({1.0}), vec({0.5})};
  // Three points with two knots are refused with null, and so is the single point on the next
  // line, which has no segment.
  EXPECT_EQ(Peer::buildNaturalMulti(q, {0.0, 1.0}), nullptr);
  EXPECT_EQ(Peer::buildNaturalMulti({vec({0.0})}, {0.0}), nullptr);
  auto path = Peer::buildNaturalMulti(q, Peer::makeS_equal(3));
  ASSERT_NE(path, nullptr);
  // The ends have zero slope, as a move from rest to rest needs, where a textbook natural spline
  // would have zero second derivative instead.
  EXPECT_NEAR(path->eval_single(0.0, 1)[0], 0.0, 1e-12);
  EXPECT_NEAR(path->eval_single(2.0, 1)[0], 0.0, 1e-12);
}

TEST(PlannerPaths, EqualKnotsPerWaypoint) {
  EXPECT_EQ(Peer::makeS_equal(4), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
  // A count of zero must give an empty list; a computation of M - 1 on the unsigned count would
  // wrap around.
  EXPECT_TRUE(Peer::makeS_equal(0).empty());
}

}  // namespace
}  // namespace zuvo
