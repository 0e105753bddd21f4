#include "utils/math/include/so3.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/SVD>

#include "utils/math/include/constants.h"
#include "utils/math/src/lie_internal.h"

namespace zuvo {
namespace math {

namespace {

constexpr double kThreePiHalf = 4.71238898038469;

// Below this cosine of the rotation angle (angles within about 0.045 rad of pi) the
// axis is taken from the symmetric part of R: there the antisymmetric part is of the
// order of sin(theta) and dominated by rounding as theta approaches pi.
constexpr double kNearPiCosine = -0.999;

// The largest quotient theta / (2 pi) that the reduction keeps in an int.
constexpr double kMaxReductionQuotient = 2147483647.0;

std::invalid_argument UnknownEulerType(EulerAngleType type) {
  return std::invalid_argument("unknown EulerAngleType " + std::to_string(static_cast<int>(type)));
}

}  // namespace

void fsincos(double theta, double& sine, double& cosine) {
  if (!std::isfinite(theta)) {
    sine = cosine = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double quotient = theta * kInvPiDouble;
  if (std::fabs(quotient) >= kMaxReductionQuotient) {
    // Too large for the integer reduction: the C library reduces exactly.
    sine = std::sin(theta);
    cosine = std::cos(theta);
    return;
  }
  theta -= static_cast<double>(static_cast<int>(quotient)) * kPiDouble;
  if (theta < 0.0) theta += kPiDouble;
  sine = std::sin(theta);
  cosine = std::sqrt(std::max(0.0, 1.0 - sine * sine));
  if (theta >= kPiHalf && theta < kThreePiHalf) cosine = -cosine;
}

namespace internal {

ExpCoefficients ExpRotationCoefficients(double theta) {
  if (theta < kDoubleEpsilon) {
    const double theta2 = theta * theta;
    return {1.0 - theta2 / 6.0, 0.5 - theta2 / 24.0};
  }
  double s = 0.0;
  double c = 0.0;
  fsincos(theta, s, c);
  return {s / theta, (1.0 - c) / (theta * theta)};
}

Eigen::Matrix3d ExpRotation(const Eigen::Vector3d& w, const ExpCoefficients& k) {
  const double w00 = w(0) * w(0);
  const double w11 = w(1) * w(1);
  const double w22 = w(2) * w(2);
  const double w01 = w(0) * w(1) * k.ct;
  const double w02 = w(0) * w(2) * k.ct;
  const double w12 = w(1) * w(2) * k.ct;
  Eigen::Matrix3d R;
  R(0, 0) = 1.0 - (w11 + w22) * k.ct;
  R(0, 1) = w01 - w(2) * k.st;
  R(0, 2) = w02 + w(1) * k.st;
  R(1, 0) = w01 + w(2) * k.st;
  R(1, 1) = 1.0 - (w00 + w22) * k.ct;
  R(1, 2) = w12 - w(0) * k.st;
  R(2, 0) = w02 - w(1) * k.st;
  R(2, 1) = w12 + w(0) * k.st;
  R(2, 2) = 1.0 - (w00 + w11) * k.ct;
  return R;
}

LogRotation LogOfRotation(const Eigen::Matrix3d& R) {
  LogRotation out;
  const double x = (R(0, 0) + R(1, 1) + R(2, 2) - 1.0) / 2.0;
  const Eigen::Vector3d d(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
  if (x < kNearPiCosine) {
    // R + R^T = 2 cos(theta) I + 2 (1 - cos(theta)) n n^T: the symmetric part gives the
    // axis n up to its sign, well conditioned here since 1 - cos(theta) is close to 2.
    const double cos_theta = std::max(x, -1.0);
    const Eigen::Matrix3d nn =
        (0.5 * (R + R.transpose()) - cos_theta * Eigen::Matrix3d::Identity()) / (1.0 - cos_theta);
    int m = 0;
    if (nn(1, 1) > nn(m, m)) m = 1;
    if (nn(2, 2) > nn(m, m)) m = 2;
    Eigen::Vector3d n = nn.col(m) / std::sqrt(std::max(nn(m, m), kDoubleEpsilon));
    n.normalize();
    // The antisymmetric part is 2 sin(theta) n: it fixes the sign of n whenever it
    // stands above rounding; at theta = pi both signs describe the same rotation.
    double n_dot_d = n.dot(d);
    if (n_dot_d < 0.0) {
      n = -n;
      n_dot_d = -n_dot_d;
    }
    out.theta = std::atan2(0.5 * n_dot_d, cos_theta);
    out.w = out.theta * n;
    out.near_pi = true;
    out.d.setZero();
    out.t = 0.0;
    return out;
  }
  // Clamp x to [-1, 1]; NaN passes through.
  const double xc = x > 1.0 ? 1.0 : x;
  out.theta = std::acos(xc);
  out.t = out.theta < kDoubleEpsilon ? 3.0 / (6.0 - out.theta * out.theta)
                                     : out.theta / (2.0 * std::sin(out.theta));
  out.d = d;
  out.w = out.t * d;
  out.near_pi = false;
  return out;
}

}  // namespace internal

SO3::MatrixType SO3::Exp(so3v::MatrixType w, double angle) {
  w *= angle;
  const double theta = w.norm();
  return internal::ExpRotation(w, internal::ExpRotationCoefficients(theta));
}

so3v::MatrixType SO3::Log(const MatrixType& R) { return internal::LogOfRotation(R).w; }

SO3::MatrixType SO3::RotX(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX()).toRotationMatrix();
}

SO3::MatrixType SO3::RotY(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()).toRotationMatrix();
}

SO3::MatrixType SO3::RotZ(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

SO3::MatrixType SO3::FromEulerAngle(const Eigen::Vector3d& angles, EulerAngleType type) {
  switch (type) {
    case EulerAngleType::ZYX:
      return RotZ(angles(0)) * RotY(angles(1)) * RotX(angles(2));
    case EulerAngleType::ZYZ:
      return RotZ(angles(0)) * RotY(angles(1)) * RotZ(angles(2));
  }
  throw UnknownEulerType(type);
}

Eigen::Vector3d SO3::ToEulerAngle(const MatrixType& R, EulerAngleType type) {
  switch (type) {
    case EulerAngleType::ZYX:
      return Eigen::Vector3d(std::atan2(R(1, 0), R(0, 0)),
                             std::atan2(-R(2, 0), std::sqrt(R(0, 0) * R(0, 0) + R(1, 0) * R(1, 0))),
                             std::atan2(R(2, 1), R(2, 2)));
    case EulerAngleType::ZYZ:
      return Eigen::Vector3d(std::atan2(R(1, 2), R(0, 2)),
                             std::atan2(std::sqrt(R(0, 2) * R(0, 2) + R(1, 2) * R(1, 2)), R(2, 2)),
                             std::atan2(R(2, 1), -R(2, 0)));
  }
  throw UnknownEulerType(type);
}

SO3::MatrixType SO3::FromRPY(const Eigen::Vector3d& rpy) {
  return FromEulerAngle(Eigen::Vector3d(rpy(2), rpy(1), rpy(0)), EulerAngleType::ZYX);
}

Eigen::Vector3d SO3::ToRPY(const MatrixType& R) {
  const Eigen::Vector3d a = ToEulerAngle(R, EulerAngleType::ZYX);
  return Eigen::Vector3d(a(2), a(1), a(0));
}

SO3::MatrixType SO3::Projection(const Eigen::Matrix3d& m) {
  if (!m.allFinite()) return MatrixType::Constant(std::numeric_limits<double>::quiet_NaN());
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& U = svd.matrixU();
  const Eigen::Matrix3d& V = svd.matrixV();
  // Flip the direction of the smallest singular value whenever U V^T alone would be a
  // reflection; testing det(U V^T) rather than det(m) also covers a singular m.
  Eigen::Vector3d diag(1.0, 1.0, 1.0);
  if ((U * V.transpose()).determinant() < 0.0) diag(2) = -1.0;
  return U * diag.asDiagonal() * V.transpose();
}

}  // namespace math
}  // namespace zuvo
