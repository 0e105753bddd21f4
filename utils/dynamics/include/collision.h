#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuvo {
namespace dyn {

/// Result of a distance query between two shapes: the closest points of the two shapes'
/// core geometry (for capsules, their axis segments) and the signed surface distance
/// (negative when the shapes overlap).
struct CollisionResult {
  std::string link1;
  std::string link2;
  Eigen::Vector3d position1{Eigen::Vector3d::Zero()};
  Eigen::Vector3d position2{Eigen::Vector3d::Zero()};
  double distance{0.0};
};

enum class GeomType : int { kCapsule = 0 };

/// A collision shape. coltype and colaffinity are bit masks read from the URDF; two
/// shapes are meant to be checked against each other when the type of either matches the
/// affinity of the other (see Filter).
class Geom : public std::enable_shared_from_this<Geom> {
 public:
  Geom(std::uint32_t coltype, std::uint32_t colaffinity)
      : coltype_(coltype), colaffinity_(colaffinity) {}
  virtual ~Geom() = default;

  virtual GeomType GetType() const = 0;

  /// Distance between this shape, posed at T, and other_geom, posed at other_T (both in
  /// one common frame). Empty when the pair of shape types cannot be measured.
  virtual std::optional<CollisionResult> ComputeMinimumDistance(
      const Eigen::Matrix4d& T, const std::shared_ptr<Geom>& other_geom,
      const Eigen::Matrix4d& other_T) const = 0;

  std::uint32_t GetColtype() const { return coltype_; }
  std::uint32_t GetColaffinity() const { return colaffinity_; }

  /// True when the pair should be checked: (coltype & other.colaffinity) or
  /// (other.coltype & colaffinity) is non-zero.
  bool Filter(const Geom& other) const {
    return (coltype_ & other.colaffinity_) != 0 || (other.coltype_ & colaffinity_) != 0;
  }

 protected:
  std::uint32_t coltype_;
  std::uint32_t colaffinity_;
};

/// A capsule: all points within radius of the segment from the start to the end point.
class GeomCapsule : public Geom {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// Capsule whose axis runs from (0, 0, length/2) to (0, 0, -length/2).
  GeomCapsule(double length, double radius, std::uint32_t coltype, std::uint32_t colaffinity);
  GeomCapsule(Eigen::Vector3d sp, Eigen::Vector3d ep, double radius, std::uint32_t coltype,
              std::uint32_t colaffinity);
  ~GeomCapsule() override = default;

  Eigen::Vector3d GetStartPoint() const { return sp_; }
  Eigen::Vector3d GetEndPoint() const { return ep_; }
  double GetRadius() const { return radius_; }

  GeomType GetType() const override { return GeomType::kCapsule; }

  std::optional<CollisionResult> ComputeMinimumDistance(
      const Eigen::Matrix4d& T, const std::shared_ptr<Geom>& other_geom,
      const Eigen::Matrix4d& other_T) const override;

 private:
  Eigen::Vector3d sp_;
  Eigen::Vector3d ep_;
  double radius_;
};

/// Closest points of the segments (p0, p1) and (q0, q1). Either segment may degenerate to
/// a point. Returns the distance between the closest points and writes them to
/// closest_p (on the first segment) and closest_q (on the second).
double SegmentClosestPoints(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                            const Eigen::Vector3d& q0, const Eigen::Vector3d& q1,
                            Eigen::Vector3d& closest_p, Eigen::Vector3d& closest_q);

/// A named collision body of a link: shapes placed at an origin in the link frame.
class Collision : public std::enable_shared_from_this<Collision> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  explicit Collision(std::string name) : name_(std::move(name)) {}

  std::string GetName() const { return name_; }

  void SetOrigin(const Eigen::Matrix4d& T) { T_ = T; }
  Eigen::Matrix4d GetOrigin() const { return T_; }

  void AddGeom(const std::shared_ptr<Geom>& geom) { geoms_.push_back(geom); }
  std::vector<std::shared_ptr<Geom>> GetGeoms() { return geoms_; }
  const std::vector<std::shared_ptr<Geom>>& GetGeoms() const { return geoms_; }

 private:
  std::string name_;
  Eigen::Matrix4d T_{Eigen::Matrix4d::Identity()};
  std::vector<std::shared_ptr<Geom>> geoms_;
};

}  // namespace dyn
}  // namespace zuvo
