#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace zuvo {
namespace math {

/// Euler-angle conventions: ZYX gives Rz(a0) Ry(a1) Rx(a2), ZYZ gives Rz(a0) Ry(a1) Rz(a2).
enum class EulerAngleType : int { ZYX = 0, ZYZ = 1 };

/// Writes sin(theta) and cos(theta). The angle is reduced to [0, 2 pi) first; the
/// cosine is taken from the sine with the sign of its quadrant. A non-finite angle
/// gives NaN for both.
void fsincos(double theta, double& sine, double& cosine);

/// Rotation vector or angular velocity. Names a shape only; never instantiated.
class so3v {
 public:
  using MatrixType = Eigen::Vector3d;

 private:
  so3v() = default;
};

/// Skew matrix [w] of a 3-vector. Names a shape only; never instantiated.
class so3 {
 public:
  using MatrixType = Eigen::Matrix3d;

 private:
  so3() = default;
};

/// Rotation matrices.
class SO3 {
 public:
  using MatrixType = Eigen::Matrix3d;

  static MatrixType Identity() { return MatrixType::Identity(); }
  static MatrixType Inverse(const MatrixType& R) { return R.transpose(); }

  /// exp([w] * angle).
  static MatrixType Exp(so3v::MatrixType w, double angle);
  /// Rotation vector (axis times angle, angle in [0, pi]) of R.
  static so3v::MatrixType Log(const MatrixType& R);

  static MatrixType RotX(double angle);
  static MatrixType RotY(double angle);
  static MatrixType RotZ(double angle);

  /// Throws std::invalid_argument for a type other than ZYX or ZYZ.
  static MatrixType FromEulerAngle(const Eigen::Vector3d& angles, EulerAngleType type);
  /// Throws std::invalid_argument for a type other than ZYX or ZYZ.
  static Eigen::Vector3d ToEulerAngle(const MatrixType& R, EulerAngleType type);

  static MatrixType FromQuaternion(const Eigen::Quaterniond& q) { return q.toRotationMatrix(); }
  static Eigen::Quaterniond ToQuaternion(const MatrixType& R) { return Eigen::Quaterniond(R); }

  /// (roll, pitch, yaw) -> Rz(yaw) Ry(pitch) Rx(roll).
  static MatrixType FromRPY(const Eigen::Vector3d& rpy);
  /// Inverse of FromRPY for |pitch| < pi / 2; returns (roll, pitch, yaw).
  static Eigen::Vector3d ToRPY(const MatrixType& R);

  /// Nearest rotation matrix (det +1) to m in the Frobenius norm.
  static MatrixType Projection(const Eigen::Matrix3d& m);

  static Eigen::Vector3d GetX(const MatrixType& R) { return R.col(0); }
  static Eigen::Vector3d GetY(const MatrixType& R) { return R.col(1); }
  static Eigen::Vector3d GetZ(const MatrixType& R) { return R.col(2); }

  /// Vector of a skew matrix: (-m(1,2), m(0,2), -m(0,1)).
  static so3v::MatrixType Vec(const so3::MatrixType& m) {
    return so3v::MatrixType(-m(1, 2), m(0, 2), -m(0, 1));
  }
  /// Skew matrix [w], so that [w] b = w x b.
  static so3::MatrixType Hat(const so3v::MatrixType& w) {
    so3::MatrixType m;
    m << 0.0, -w(2), w(1), w(2), 0.0, -w(0), -w(1), w(0), 0.0;
    return m;
  }

 private:
  SO3() = default;
};

}  // namespace math
}  // namespace zuvo
