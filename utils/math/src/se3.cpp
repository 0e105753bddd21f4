/*
 * Converts between 4x4 rigid transforms, 6-vector twists and the 4x4 matrix form of twists, and
 * carries twists from one frame to another. A twist holds its angular part in the first three
 * entries and its linear part in the last three, and the 6x6 matrices follow that order. Exp and
 * Log take the rotation from the helpers shared with SO3 and work out the translation themselves.
 * No state is kept between calls.
 */
#include "utils/math/include/se3.h"

#include <cmath>

#include <Eigen/LU>

#include "utils/math/src/lie_internal.h"

namespace zuvo {
namespace math {

namespace {

void SetBottomRow(SE3::MatrixType& T) {
  for (int i = 0; i < 4; ++i) T(3, i) = kAffineConstant(i);
}

}  // namespace

SE3::MatrixType SE3::T(const Eigen::Vector3d& p) {
  MatrixType T = MatrixType::Identity();
  T.topRightCorner<3, 1>() = p;
  return T;
}

// T starts uninitialised, so the two blocks and the bottom row together have to write all 16
// entries.
SE3::MatrixType SE3::T(const SO3::MatrixType& R, const Eigen::Vector3d& p) {
  MatrixType T;
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = p;
  SetBottomRow(T);
  return T;
}

// Solving y = Rx + p for x gives the translation -R^-1 p. The bottom row is set afresh, not copied
// from T.
SE3::MatrixType SE3::Inverse(const MatrixType& T) {
  const SO3::MatrixType Rt = SO3::Inverse(GetRotation(T));
  return SE3::T(Rt, -Rt * GetPosition(T));
}

SE3::MatrixType SE3::Exp(const se3v::MatrixType& S, double angle) {
  return Exp(S.head<3>(), S.tail<3>(), angle);
}

// Scaling both parts first makes |w| the rotation angle. For w = (0, 0, 1), v = (1, 0, 0) and a
// quarter turn, st = 0.637 and ct = 0.405, so the translation is (1, 1, 0): the end of a quarter
// circle of radius 1.
SE3::MatrixType SE3::Exp(Eigen::Vector3d w, Eigen::Vector3d v, double angle) {
  w *= angle;
  v *= angle;
  const double theta = w.norm();
  const internal::ExpCoefficients k = internal::ExpRotationCoefficients(theta);
  const double wv = w.dot(v);
  // This is (1 - sin(theta)/theta) / theta^2 times w.v. Near zero the quotient would be 0/0, so
  // its series 1/6 - theta^2/120 is used.
  const double vt = theta < kDoubleEpsilon ? (1.0 - theta * theta / 20.0) * wv / 6.0
                                           : (1.0 - k.st) * wv / (theta * theta);
  return T(internal::ExpRotation(w, k), k.st * v + vt * w + k.ct * w.cross(v));
}

se3v::MatrixType SE3::Log(const MatrixType& T) {
  const internal::LogRotation rot = internal::LogOfRotation(GetRotation(T));
  const Eigen::Vector3d p = GetPosition(T);
  Eigen::Vector3d v;
  // Near pi the other branch cannot serve: it divides by sin(theta)^3, and rot.d and rot.t are
  // zero here. At theta = pi, c is 1/pi^2, about 0.101.
  if (rot.near_pi) {
    // v = (I - [w]/2 + c [w]^2) p with c = (1 - (theta/2) cot(theta/2)) / theta^2, where
    // cot(theta/2) = sin(theta) / (1 - cos(theta)) stays well conditioned near pi.
    const double theta = rot.theta;
    const double c =
        (1.0 - theta * std::sin(theta) / (2.0 * (1.0 - std::cos(theta)))) / (theta * theta);
    const Eigen::Matrix3d W = SO3::Hat(rot.w);
    v = p - 0.5 * (W * p) + c * (W * (W * p));
  } else {
    const double theta = rot.theta;
    double k;
    if (theta < kDoubleEpsilon) {
      k = theta / 48.0;
    } else {
      const double s = std::sin(theta);
      // Equals c t^2 with the c of the branch above, because w = t d turns c [w]^2 into k [d]^2.
      k = (2.0 * s - (1.0 + std::cos(theta)) * theta) / (8.0 * s * s * s);
    }
    const Eigen::Vector3d& d = rot.d;
    const double ht = rot.t / 2.0;
    // Written out by rows, this is v = p - ht (d x p) + k d x (d x p).
    v(0) = p(0) * (1.0 - (d(1) * d(1) + d(2) * d(2)) * k) + p(1) * (d(0) * d(1) * k + d(2) * ht) +
           p(2) * (d(0) * d(2) * k - d(1) * ht);
    v(1) = p(0) * (d(0) * d(1) * k - d(2) * ht) + p(1) * (1.0 - (d(0) * d(0) + d(2) * d(2)) * k) +
           p(2) * (d(1) * d(2) * k + d(0) * ht);
    v(2) = p(0) * (d(0) * d(2) * k + d(1) * ht) + p(1) * (d(1) * d(2) * k - d(0) * ht) +
           p(2) * (1.0 - (d(0) * d(0) + d(1) * d(1)) * k);
  }
  se3v::MatrixType out;
  out << rot.w, v;
  return out;
}

SE3::AdjointType SE3::Ad(const MatrixType& T) {
  const SO3::MatrixType R = GetRotation(T);
  AdjointType A;
  A.topLeftCorner<3, 3>() = R;
  A.topRightCorner<3, 3>().setZero();
  // The linear part of a moved twist gains p x (R w), hence [p] R in this block.
  A.bottomLeftCorner<3, 3>() = SO3::Hat(GetPosition(T)) * R;
  A.bottomRightCorner<3, 3>() = R;
  return A;
}

se3v::MatrixType SE3::Ad(const MatrixType& T, const se3v::MatrixType& S) {
  const SO3::MatrixType R = GetRotation(T);
  const Eigen::Vector3d w = R * S.head<3>();
  se3v::MatrixType out;
  out << w, GetPosition(T).cross(w) + R * S.tail<3>();
  return out;
}

SE3::AdjointType SE3::InvAd(const MatrixType& T) {
  const SO3::MatrixType Rt = GetRotation(T).transpose();
  AdjointType A;
  A.topLeftCorner<3, 3>() = Rt;
  A.topRightCorner<3, 3>().setZero();
  A.bottomLeftCorner<3, 3>() = -Rt * SO3::Hat(GetPosition(T));
  A.bottomRightCorner<3, 3>() = Rt;
  return A;
}

// Takes the general matrix inverse, so unlike the matrix form above it does not rely on the
// transpose of R being its inverse.
se3v::MatrixType SE3::InvAd(const MatrixType& T, const se3v::MatrixType& S) {
  const MatrixType M = T.inverse();
  return Ad(M, S);
}

SE3::AdjointType SE3::ad(const se3v::MatrixType& S) {
  const so3::MatrixType W = SO3::Hat(S.head<3>());
  AdjointType A;
  A.topLeftCorner<3, 3>() = W;
  A.topRightCorner<3, 3>().setZero();
  A.bottomLeftCorner<3, 3>() = SO3::Hat(S.tail<3>());
  A.bottomRightCorner<3, 3>() = W;
  return A;
}

// Transposing ad(S) swaps the off-diagonal blocks, and each skew block changes sign because [w]' =
// -[w].
SE3::AdjointType SE3::adTranspose(const se3v::MatrixType& S) {
  const so3::MatrixType W = SO3::Hat(S.head<3>());
  AdjointType A;
  A.topLeftCorner<3, 3>() = -W;
  A.topRightCorner<3, 3>() = -SO3::Hat(S.tail<3>());
  A.bottomLeftCorner<3, 3>().setZero();
  A.bottomRightCorner<3, 3>() = -W;
  return A;
}

se3v::MatrixType SE3::ad(const se3v::MatrixType& S1, const se3v::MatrixType& S2) {
  const Eigen::Vector3d w = S1.head<3>();
  const Eigen::Vector3d v = S1.tail<3>();
  se3v::MatrixType out;
  out << w.cross(S2.head<3>()), w.cross(S2.tail<3>()) + v.cross(S2.head<3>());
  return out;
}

se3v::MatrixType SE3::adTranspose(const se3v::MatrixType& S1, const se3v::MatrixType& S2) {
  const Eigen::Vector3d w = S1.head<3>();
  const Eigen::Vector3d v = S1.tail<3>();
  const Eigen::Vector3d w2 = S2.head<3>();
  const Eigen::Vector3d v2 = S2.tail<3>();
  se3v::MatrixType out;
  // The minus signs of adTranspose(S) are absorbed by swapping the factors: -w x w2 = w2 x w.
  out << w2.cross(w) + v2.cross(v), v2.cross(w);
  return out;
}

se3v::MatrixType SE3::Vec(const se3::MatrixType& s) {
  se3v::MatrixType out;
  out << SO3::Vec(s.topLeftCorner<3, 3>()), s.topRightCorner<3, 1>();
  return out;
}

// The bottom row stays zero, unlike that of a transform; Vec does not read it.
se3::MatrixType SE3::Hat(const se3v::MatrixType& S) {
  se3::MatrixType s = se3::MatrixType::Zero();
  s.topLeftCorner<3, 3>() = SO3::Hat(S.head<3>());
  s.topRightCorner<3, 1>() = S.tail<3>();
  return s;
}

}  // namespace math
}  // namespace zuvo
