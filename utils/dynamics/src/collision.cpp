#include "utils/dynamics/include/collision.h"

#include <algorithm>
#include <utility>

#include "utils/math/include/se3.h"

namespace zuvo {
namespace dyn {

namespace {

// Squared length below which a segment is treated as a point (0.1 um).
constexpr double kDegenerateLengthSquared = 1e-14;
// Segments count as parallel when sin^2 of the angle between them is below this, which
// is about where a*c - b*b drowns in rounding. The test is relative to the segment
// lengths, so short segments are judged like long ones. Near that limit the distance
// hardly depends on where along the segments it is taken, so the parallel branch's
// choice of s costs at most about length * 1e-7.
constexpr double kParallelSin2 = 1e-14;

double Clamp01(double x) { return std::min(1.0, std::max(0.0, x)); }

}  // namespace

double SegmentClosestPoints(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                            const Eigen::Vector3d& q0, const Eigen::Vector3d& q1,
                            Eigen::Vector3d& closest_p, Eigen::Vector3d& closest_q) {
  const Eigen::Vector3d u = p1 - p0;
  const Eigen::Vector3d v = q1 - q0;
  const Eigen::Vector3d w = p0 - q0;
  const double a = u.dot(u);
  const double b = u.dot(v);
  const double c = v.dot(v);
  const double d = u.dot(w);
  const double e = v.dot(w);

  // Parameters s on the first segment and t on the second, both in [0, 1].
  double s = 0.0;
  double t = 0.0;
  if (a <= kDegenerateLengthSquared && c <= kDegenerateLengthSquared) {
    // Two points.
  } else if (a <= kDegenerateLengthSquared) {
    // A point against a segment: project the point onto the segment.
    t = Clamp01(e / c);
  } else if (c <= kDegenerateLengthSquared) {
    s = Clamp01(-d / a);
  } else {
    const double D = a * c - b * b;
    // Closest point of the first segment to the line of the second; for parallel
    // segments every s is as good, so start at the first segment's start point.
    s = (D < kParallelSin2 * a * c) ? 0.0 : Clamp01((b * e - c * d) / D);
    // Closest point of the second segment to that point; when it lies outside the
    // segment, clamp it and move s to the point of the first segment nearest the end.
    t = (b * s + e) / c;
    if (t < 0.0) {
      t = 0.0;
      s = Clamp01(-d / a);
    } else if (t > 1.0) {
      t = 1.0;
      s = Clamp01((b - d) / a);
    }
  }
  closest_p = p0 + s * u;
  closest_q = q0 + t * v;
  return (closest_p - closest_q).norm();
}

GeomCapsule::GeomCapsule(double length, double radius, std::uint32_t coltype,
                         std::uint32_t colaffinity)
    : GeomCapsule(Eigen::Vector3d(0.0, 0.0, length / 2.0), Eigen::Vector3d(0.0, 0.0, -length / 2.0),
                  radius, coltype, colaffinity) {}

GeomCapsule::GeomCapsule(Eigen::Vector3d sp, Eigen::Vector3d ep, double radius,
                         std::uint32_t coltype, std::uint32_t colaffinity)
    : Geom(coltype, colaffinity), sp_(std::move(sp)), ep_(std::move(ep)), radius_(radius) {}

std::optional<CollisionResult> GeomCapsule::ComputeMinimumDistance(
    const Eigen::Matrix4d& T, const std::shared_ptr<Geom>& other_geom,
    const Eigen::Matrix4d& other_T) const {
  if (!other_geom || other_geom->GetType() != GeomType::kCapsule) {
    return std::nullopt;
  }
  const auto* other = dynamic_cast<const GeomCapsule*>(other_geom.get());
  if (other == nullptr) {
    return std::nullopt;
  }
  CollisionResult result;
  const double axis_distance = SegmentClosestPoints(
      math::SE3::Multiply(T, sp_), math::SE3::Multiply(T, ep_),
      math::SE3::Multiply(other_T, other->sp_), math::SE3::Multiply(other_T, other->ep_),
      result.position1, result.position2);
  result.distance = axis_distance - (radius_ + other->radius_);
  return result;
}

}  // namespace dyn
}  // namespace zuvo
