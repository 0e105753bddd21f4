/*
 * Builds and reads 6x6 spatial inertia matrices, rotation in the first three rows and translation
 * in the last three. Overloads taking inertia values end in one that fills the matrix at the
 * centre of mass, then has Transform move it into the frame T is given in.
 */
#include "utils/dynamics/include/inertial.h"

#include "utils/math/include/se3.h"
#include "utils/math/include/so3.h"

namespace zuvo {
namespace dyn {

Inertial::MatrixType Inertial::I(double mass) { return mass * MatrixType::Identity(); }

Inertial::MatrixType Inertial::I(double mass, double ixx, double iyy, double izz, double ixy,
                                 double ixz, double iyz, const Eigen::Matrix4d& T) {
  MatrixType G = MatrixType::Zero();
  G.topLeftCorner<3, 3>() << ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz;
  G.bottomRightCorner<3, 3>() = mass * Eigen::Matrix3d::Identity();
  return Transform(T, G);
}

Inertial::MatrixType Inertial::I(double mass, double Ixx, double Iyy, double Izz,
                                 const Eigen::Matrix4d& T) {
  return I(mass, Ixx, Iyy, Izz, 0.0, 0.0, 0.0, T);
}

Inertial::MatrixType Inertial::I(double mass, double ixx, double iyy, double izz, double ixy,
                                 double ixz, double iyz, const Eigen::Vector3d& com) {
  return I(mass, ixx, iyy, izz, ixy, ixz, iyz, math::SE3::T(math::SO3::Identity(), com));
}

Inertial::MatrixType Inertial::I(double mass, double Ixx, double Iyy, double Izz,
                                 const Eigen::Vector3d& com) {
  return I(mass, Ixx, Iyy, Izz, 0.0, 0.0, 0.0, com);
}

Inertial::MatrixType Inertial::I(double mass, const Eigen::Vector3d& inertia,
                                 const Eigen::Matrix4d& T) {
  return I(mass, inertia(0), inertia(1), inertia(2), T);
}

Inertial::MatrixType Inertial::I(double mass, const Eigen::Matrix<double, 6, 1>& inertia,
                                 const Eigen::Matrix4d& T) {
  return I(mass, inertia(0), inertia(1), inertia(2), inertia(3), inertia(4), inertia(5), T);
}

Inertial::MatrixType Inertial::Transform(const Eigen::Matrix4d& T, const MatrixType& I) {
  const MatrixType A = math::SE3::Ad(math::SE3::Inverse(T));
  // This form keeps the matrix symmetric and the kinetic energy unchanged by the change of frame.
  return A.transpose() * I * A;
}

double Inertial::GetMass(const MatrixType& I) { return I(3, 3); }

Eigen::Vector3d Inertial::GetCOM(const MatrixType& I) {
  const double mass = GetMass(I);
  // Zero mass would divide by zero below, so the origin is returned.
  if (mass == 0.0) {
    return Eigen::Vector3d::Zero();
  }
  // The upper right block is mass times the centre's cross-product matrix: mass 2 at z = 0.5 gives
  // I(0, 4) = -1, hence z = 1 / 2.
  return Eigen::Vector3d(-I(1, 5), I(0, 5), -I(0, 4)) / mass;
}

Eigen::Matrix<double, 6, 1> Inertial::GetInertia(const MatrixType& I) {
  Eigen::Matrix<double, 6, 1> inertia;
  // Moments are about the frame origin; passing them back with the same offset would count it
  // twice.
  inertia << I(0, 0), I(1, 1), I(2, 2), I(0, 1), I(0, 2), I(1, 2);
  return inertia;
}

}  // namespace dyn
}  // namespace zuvo
