#pragma once

#include <Eigen/Core>

#include "utils/math/include/constants.h"
#include "utils/math/include/so3.h"

namespace zuvo {
namespace math {

/// Twist or screw axis [w; v], angular part first. Names a shape only; never instantiated.
class se3v {
 public:
  using MatrixType = Eigen::Matrix<double, 6, 1>;

 private:
  se3v() = default;
};

/// Hat form of a twist: [[w] v; 0 0 0 0]. Names a shape only; never instantiated.
class se3 {
 public:
  using MatrixType = Eigen::Matrix4d;

 private:
  se3() = default;
};

/// Homogeneous transforms [R p; 0 0 0 1] and twist operations.
class SE3 {
 public:
  using MatrixType = Eigen::Matrix4d;
  using AdjointType = Eigen::Matrix<double, 6, 6>;

  static MatrixType Identity() { return MatrixType::Identity(); }
  /// Pure translation.
  static MatrixType T(const Eigen::Vector3d& p);
  /// Rotation R followed by translation p.
  static MatrixType T(const SO3::MatrixType& R, const Eigen::Vector3d& p);
  /// Closed-form inverse of a rigid transform: [R^T, -R^T p].
  static MatrixType Inverse(const MatrixType& T);

  static SO3::MatrixType GetRotation(const MatrixType& T) { return T.topLeftCorner<3, 3>(); }
  static Eigen::Vector3d GetPosition(const MatrixType& T) { return T.topRightCorner<3, 1>(); }

  /// Exponential of the twist S * angle.
  static MatrixType Exp(const se3v::MatrixType& S, double angle);
  /// Exponential of the twist [w; v] * angle.
  static MatrixType Exp(Eigen::Vector3d w, Eigen::Vector3d v, double angle);
  /// Logarithm [w; v] of T, with |w| in [0, pi].
  static se3v::MatrixType Log(const MatrixType& T);

  /// Adjoint [[R, 0], [[p] R, R]].
  static AdjointType Ad(const MatrixType& T);
  /// Ad(T) * S.
  static se3v::MatrixType Ad(const MatrixType& T, const se3v::MatrixType& S);
  /// Ad(T^-1) = [[R^T, 0], [-R^T [p], R^T]] for a rigid transform T.
  static AdjointType InvAd(const MatrixType& T);
  /// Ad(M) * S with M the general matrix inverse of T (non-finite for a singular T).
  static se3v::MatrixType InvAd(const MatrixType& T, const se3v::MatrixType& S);

  /// Lie bracket matrix [[[w], 0], [[v], [w]]].
  static AdjointType ad(const se3v::MatrixType& S);
  /// Transpose of ad(S).
  static AdjointType adTranspose(const se3v::MatrixType& S);
  /// ad(S1) * S2.
  static se3v::MatrixType ad(const se3v::MatrixType& S1, const se3v::MatrixType& S2);
  /// adTranspose(S1) * S2.
  static se3v::MatrixType adTranspose(const se3v::MatrixType& S1, const se3v::MatrixType& S2);

  /// Transforms the point p: R p + t.
  static Eigen::Vector3d Multiply(const MatrixType& T, const Eigen::Vector3d& p) {
    return T.topLeftCorner<3, 3>() * p + T.topRightCorner<3, 1>();
  }

  /// Twist of a hat-form matrix.
  static se3v::MatrixType Vec(const se3::MatrixType& s);
  /// Hat form of a twist; the bottom row is zero.
  static se3::MatrixType Hat(const se3v::MatrixType& S);

 private:
  SE3() = default;
};

}  // namespace math
}  // namespace zuvo
