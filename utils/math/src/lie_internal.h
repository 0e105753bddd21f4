#pragma once

// Pieces shared by the SO3 and SE3 exponential and logarithm (not installed).

#include <Eigen/Core>

namespace zuvo {
namespace math {
namespace internal {

/// Coefficients of R = I + st [w] + ct [w]^2 for the already scaled rotation vector w
/// with norm theta.
struct ExpCoefficients {
  double st;
  double ct;
};

ExpCoefficients ExpRotationCoefficients(double theta);

/// R = I + st [w] + ct [w]^2, element by element.
Eigen::Matrix3d ExpRotation(const Eigen::Vector3d& w, const ExpCoefficients& k);

/// Rotation part of a logarithm.
struct LogRotation {
  Eigen::Vector3d w;  // rotation vector, |w| = theta
  double theta;       // rotation angle in [0, pi]
  bool near_pi;       // w was found from the symmetric part of R
  // Only set when !near_pi: the antisymmetric differences and the scale t of w = t d.
  Eigen::Vector3d d;
  double t;
};

LogRotation LogOfRotation(const Eigen::Matrix3d& R);

}  // namespace internal
}  // namespace math
}  // namespace zuvo
