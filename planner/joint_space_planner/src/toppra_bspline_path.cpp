// Geometric paths through the waypoints, and the node estimators of the smooth
// multi-point paths.
#include <algorithm>
#include <memory>

#include "planner/joint_space_planner/include/toppra_bspline.h"

namespace zuvo {

namespace {

// Floor of every segment length, so coincident knots never divide by zero.
constexpr double kMinSegment = 1e-12;

// The floor also applies when S decreases, so the result is positive and can be used as a divisor.
double segmentLength(const std::vector<double>& S, std::size_t k) {
  return std::max(S[k + 1] - S[k], kMinSegment);
}

toppra::Vectors toVectors(const std::vector<Eigen::VectorXd>& points) {
  return toppra::Vectors(points.begin(), points.end());
}

toppra::Vector toVector(const std::vector<double>& values) {
  toppra::Vector v(static_cast<Eigen::Index>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    v[static_cast<Eigen::Index>(i)] = values[i];
  }
  return v;
}

// "clamped" fixes the first derivative at zero on both ends. The splines built with it, including
// those for PathType::Natural, thus start and end with zero slope rather than zero curvature.
toppra::BoundaryCondFull clampedEnds() {
  return toppra::BoundaryCondFull{toppra::BoundaryCond("clamped"), toppra::BoundaryCond("clamped")};
}

}  // namespace

ToppraBSpline::PathPtr ToppraBSpline::buildPathUnified(const Points& q,
                                                       const std::vector<double>& S) const {
  // The two-point builders place their knots at 0 and 1 themselves, so S is not read here.
  if (q.size() == 2) {
    return buildTwoPointPath(q[0], q[1]);
  }
  switch (path_type_) {
    case PathType::Linear:
      return buildLinearMulti(q, S);
    case PathType::CubicHermite:
      return buildCubicHermiteMulti(q, S);
    case PathType::Natural:
      return buildNaturalMulti(q, S);
    case PathType::Quintic:
    default:
      return buildQuinticC2Multi(q, S);
  }
}

ToppraBSpline::PathPtr ToppraBSpline::buildTwoPointPath(const Eigen::VectorXd& q0,
                                                        const Eigen::VectorXd& q1) const {
  switch (path_type_) {
    case PathType::Linear:
      return buildLinearTwo(q0, q1);
    case PathType::CubicHermite:
      return buildCubicHermiteTwo(q0, q1);
    case PathType::Natural:
      return buildNaturalTwo(q0, q1);
    case PathType::Quintic:
    default:
      return buildQuinticRestToRestTwo(q0, q1);
  }
}

ToppraBSpline::PathPtr ToppraBSpline::buildLinearTwo(const Eigen::VectorXd& q0,
                                                     const Eigen::VectorXd& q1) {
  // Coefficients run from the highest power down, one column per joint. A joint going from 1 to 3
  // gets the rows 2 and 1, so q(s) = 2 s + 1, which is 3 at s = 1.
  toppra::Matrix coeff(2, q0.size());
  coeff.row(0) = (q1 - q0).transpose();
  coeff.row(1) = q0.transpose();
  return std::make_shared<toppra::PiecewisePolyPath>(toppra::Matrices{coeff},
                                                     std::vector<toppra::value_type>{0.0, 1.0});
}

ToppraBSpline::PathPtr ToppraBSpline::buildCubicHermiteTwo(const Eigen::VectorXd& q0,
                                                           const Eigen::VectorXd& q1) {
  const toppra::Vectors positions{q0, q1};
  // Zero slope at both ends gives q0 + d (3 s^2 - 2 s^3) with d = q1 - q0. Unlike the quintic, its
  // second derivative does not vanish at the ends: it is 6 d at s = 0 and -6 d at s = 1.
  const toppra::Vectors velocities{Eigen::VectorXd::Zero(q0.size()),
                                   Eigen::VectorXd::Zero(q1.size())};
  return std::make_shared<toppra::PiecewisePolyPath>(toppra::PiecewisePolyPath::CubicHermiteSpline(
      positions, velocities, std::vector<toppra::value_type>{0.0, 1.0}));
}

ToppraBSpline::PathPtr ToppraBSpline::buildNaturalTwo(const Eigen::VectorXd& q0,
                                                      const Eigen::VectorXd& q1) {
  const toppra::Vectors positions{q0, q1};
  toppra::Vector times(2);
  times << 0.0, 1.0;
  // Two points and two zero end slopes determine one cubic, so this is the same curve that
  // buildCubicHermiteTwo gives.
  return std::make_shared<toppra::PiecewisePolyPath>(
      toppra::PiecewisePolyPath::CubicSpline(positions, times, clampedEnds()));
}

ToppraBSpline::PathPtr ToppraBSpline::buildQuinticRestToRestTwo(const Eigen::VectorXd& q0,
                                                                const Eigen::VectorXd& q1) {
  // q(s) = q0 + d (10 s^3 - 15 s^4 + 6 s^5): zero velocity and acceleration at both ends.
  const Eigen::RowVectorXd d = (q1 - q0).transpose();
  // Rows 3 and 4, the s^2 and s terms, stay zero, which removes acceleration and velocity at s =
  // 0. At s = 1 the other rows add up to the goal: for d = 2 they are 12 - 30 + 20 = 2 on top of
  // q0.
  toppra::Matrix coeff = toppra::Matrix::Zero(6, q0.size());
  coeff.row(0) = 6.0 * d;
  coeff.row(1) = -15.0 * d;
  coeff.row(2) = 10.0 * d;
  coeff.row(5) = q0.transpose();
  return std::make_shared<toppra::PiecewisePolyPath>(toppra::Matrices{coeff},
                                                     std::vector<toppra::value_type>{0.0, 1.0});
}

ToppraBSpline::PathPtr ToppraBSpline::buildLinearMulti(const Points& q,
                                                       const std::vector<double>& S) {
  toppra::Matrices coeffs;
  coeffs.reserve(q.size() - 1);
  for (std::size_t k = 0; k + 1 < q.size(); ++k) {
    // Each segment is evaluated at the offset s - S[k], so its constant term is simply q[k] and
    // its slope is per unit of s. From 1 to 5 over knots 0 and 2 the slope is 2, and offset 2
    // gives 1 + 2 * 2 = 5.
    const double ds = segmentLength(S, k);
    toppra::Matrix c(2, q[k].size());
    c.row(0) = ((q[k + 1] - q[k]) / ds).transpose();
    c.row(1) = q[k].transpose();
    coeffs.push_back(std::move(c));
  }
  return std::make_shared<toppra::PiecewisePolyPath>(coeffs, S);
}

ToppraBSpline::PathPtr ToppraBSpline::buildCubicHermiteMulti(const Points& q,
                                                             const std::vector<double>& S) {
  Points v = estimateVelsCatmull(q, S);
  // Must follow the estimate, since it scales those velocities in place. Neighbouring segments
  // share the node velocity, so the slope is continuous at the knots, while the second derivative
  // may jump there.
  clampNodeVels(v, q, 1.0);
  return std::make_shared<toppra::PiecewisePolyPath>(
      toppra::PiecewisePolyPath::CubicHermiteSpline(toVectors(q), toVectors(v), S));
}

ToppraBSpline::PathPtr ToppraBSpline::buildNaturalMulti(const Points& q,
                                                        const std::vector<double>& S) {
  // The spline needs one knot per point. The null pointer makes plan return false.
  if (q.size() < 2 || S.size() != q.size()) {
    return nullptr;
  }
  return std::make_shared<toppra::PiecewisePolyPath>(
      toppra::PiecewisePolyPath::CubicSpline(toVectors(q), toVector(S), clampedEnds()));
}

ToppraBSpline::PathPtr ToppraBSpline::buildQuinticC2Multi(const Points& q,
                                                          const std::vector<double>& S) {
  Points v = estimateVelsCatmull(q, S);
  clampNodeVels(v, q, 1.0);
  // Taken from the waypoints alone, so clamping the velocities does not change it. Both segments
  // at a knot use the same v and a entries, which keeps the path continuous up to its second
  // derivative.
  const Points a = estimateAccelsSecondDiff(q, S);

  toppra::Matrices coeffs;
  coeffs.reserve(q.size() - 1);
  for (std::size_t k = 0; k + 1 < q.size(); ++k) {
    // Quintic Hermite segment matching position, velocity and acceleration at
    // both knots, written in the normalised segment parameter.
    const double ds = segmentLength(S, k);
    // The rows below are coefficients in u = (s - S[k]) / ds and are not divided by powers of ds,
    // whereas the path is evaluated at s - S[k]. The two agree for ds = 1, which the unit knots of
    // makeS_equal provide; other spacing needs rescaled rows.
    const double ds2 = ds * ds;
    const Eigen::VectorXd dq = q[k + 1] - q[k];
    const Eigen::VectorXd& v0 = v[k];
    const Eigen::VectorXd& v1 = v[k + 1];
    const Eigen::VectorXd& a0 = a[k];
    const Eigen::VectorXd& a1 = a[k + 1];

    toppra::Matrix c(6, q[k].size());
    // Example: for waypoints 0, 1, 4 on knots 0, 1, 2 the middle node has velocity 2, clamped to
    // 1, and acceleration 2. The first segment's top rows become 4, -10 and 7, so at u = 1 the
    // position is 1, the velocity 20 - 40 + 21 = 1 and the acceleration 80 - 120 + 42 = 2.
    c.row(0) =
        (6.0 * dq - 3.0 * v0 * ds - 3.0 * v1 * ds - 0.5 * a0 * ds2 + 0.5 * a1 * ds2).transpose();
    c.row(1) = (-15.0 * dq + 8.0 * v0 * ds + 7.0 * v1 * ds + 1.5 * a0 * ds2 - a1 * ds2).transpose();
    c.row(2) =
        (10.0 * dq - 6.0 * v0 * ds - 4.0 * v1 * ds - 1.5 * a0 * ds2 + 0.5 * a1 * ds2).transpose();
    c.row(3) = (a0 * ds2 / 2.0).transpose();
    c.row(4) = (v0 * ds).transpose();
    c.row(5) = q[k].transpose();
    coeffs.push_back(std::move(c));
  }
  return std::make_shared<toppra::PiecewisePolyPath>(coeffs, S);
}

// Knots are 0, 1, 2, ... whatever the distance between waypoints. buildQuinticC2Multi and
// clampNodeVels rely on this unit spacing.
std::vector<double> ToppraBSpline::makeS_equal(std::size_t M) {
  std::vector<double> S(M);
  for (std::size_t i = 0; i < M; ++i) {
    S[i] = static_cast<double>(i);
  }
  return S;
}

ToppraBSpline::Points ToppraBSpline::estimateVelsCatmull(const Points& q,
                                                         const std::vector<double>& S) {
  const std::size_t M = q.size();
  Points v;
  v.reserve(M);
  for (const auto& p : q) {
    // The end entries keep this zero, so the path has zero slope at its first and last waypoint.
    v.push_back(Eigen::VectorXd::Zero(p.size()));
  }
  if (M <= 2) {
    return v;
  }
  for (std::size_t i = 1; i + 1 < M; ++i) {
    const double ds0 = segmentLength(S, i - 1);
    const double ds1 = segmentLength(S, i);
    const Eigen::VectorXd m0 = (q[i] - q[i - 1]) / ds0;
    const Eigen::VectorXd m1 = (q[i + 1] - q[i]) / ds1;
    // Each slope is weighted by the length of the opposite segment, so the shorter side counts
    // more. Slopes 4 and 0 over lengths 1 and 3 give (4 * 3 + 0 * 1) / 4 = 3; equal lengths give
    // the plain average.
    v[i] = (m0 * ds1 + m1 * ds0) / (ds0 + ds1);
  }
  return v;
}

// Limits each inner node velocity to k times the distance to the nearer neighbour, which curbs
// overshoot where a short segment meets a long one. The norm spans all joints and the whole vector
// is scaled, so the direction is kept.
void ToppraBSpline::clampNodeVels(Points& v, const Points& q, double k) {
  const std::size_t M = q.size();
  if (M < 3) {
    return;
  }
  for (std::size_t i = 1; i + 1 < M; ++i) {
    const double d0 = (q[i] - q[i - 1]).norm();
    const double d1 = (q[i + 1] - q[i]).norm();
    // For a repeated waypoint the distance is zero and the floor applies, leaving a velocity of
    // almost zero at that node.
    const double d = std::max(std::min(d0, d1), kMinSegment);
    const double vmax = k * d;
    const double n = v[i].norm();
    // With a positive k, a zero velocity never passes this test, so n is not zero in the division.
    if (n > vmax) {
      v[i] *= vmax / n;
    }
  }
}

ToppraBSpline::Points ToppraBSpline::estimateAccelsSecondDiff(const Points& q,
                                                              const std::vector<double>& S) {
  const std::size_t M = q.size();
  Points a;
  a.reserve(M);
  for (const auto& p : q) {
    a.push_back(Eigen::VectorXd::Zero(p.size()));
  }
  if (M <= 2) {
    return a;
  }
  for (std::size_t i = 1; i + 1 < M; ++i) {
    const double h0 = segmentLength(S, i - 1);
    const double h1 = segmentLength(S, i);
    // Change of slope over the mean segment length, which is exact for a parabola: 0, 1, 4 on
    // knots 0, 1, 2 gives 2 * (3 - 1) / 2 = 2, the second derivative of s^2.
    a[i] = 2.0 * ((q[i + 1] - q[i]) / h1 - (q[i] - q[i - 1]) / h0) / (h0 + h1);
  }
  return a;
}

}  // namespace zuvo
