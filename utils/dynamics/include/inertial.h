#pragma once

#include <Eigen/Core>

namespace zuvo {
namespace dyn {

/// Spatial inertias: 6x6 matrices about a frame origin, rows and columns in twist order
/// [w; v]. For a body of mass m whose centre of mass sits at c with rotational inertia
/// Ic about it (axes parallel to the frame) the matrix is
///   [[Ic - m[c]^2, m[c]], [-m[c], m I3]].
class Inertial {
 public:
  using MatrixType = Eigen::Matrix<double, 6, 6>;

  /// Point mass at the origin: mass times the 6x6 identity.
  static MatrixType I(double mass);

  /// Inertia tensor (ixx..iyz) about the centre of mass, in the frame T, where T is the
  /// pose of that centre-of-mass frame in the link frame; the result is about the link
  /// frame origin.
  static MatrixType I(double mass, double ixx, double iyy, double izz, double ixy, double ixz,
                      double iyz, const Eigen::Matrix4d& T);
  static MatrixType I(double mass, double Ixx, double Iyy, double Izz, const Eigen::Matrix4d& T);
  static MatrixType I(double mass, double ixx, double iyy, double izz, double ixy, double ixz,
                      double iyz, const Eigen::Vector3d& com);
  static MatrixType I(double mass, double Ixx, double Iyy, double Izz, const Eigen::Vector3d& com);
  static MatrixType I(double mass, const Eigen::Vector3d& inertia, const Eigen::Matrix4d& T);
  /// inertia = (ixx, iyy, izz, ixy, ixz, iyz).
  static MatrixType I(double mass, const Eigen::Matrix<double, 6, 1>& inertia,
                      const Eigen::Matrix4d& T);

  /// Re-expresses the inertia I, given in the frame T (a pose in the link frame), about
  /// the link frame: Ad(T^-1)^T · I · Ad(T^-1).
  static MatrixType Transform(const Eigen::Matrix4d& T, const MatrixType& I);

  static double GetMass(const MatrixType& I);

  /// Centre of mass in the frame of I; the zero vector for a body without mass.
  static Eigen::Vector3d GetCOM(const MatrixType& I);

  /// Rotational inertia about the frame origin: (ixx, iyy, izz, ixy, ixz, iyz).
  static Eigen::Matrix<double, 6, 1> GetInertia(const MatrixType& I);

 private:
  Inertial() = default;
};

}  // namespace dyn
}  // namespace zuvo
