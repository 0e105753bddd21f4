/*
 * Checks the math constants, the pose records, the combined sine and cosine function and the
 * rotation-matrix functions. Expected values come from the standard library, from matrices written
 * out by hand or from converting to another form and back. Random angles are kept inside the
 * ranges where Euler angles are unique, while singular, reflected and non-finite inputs are tested
 * separately. The projection cases share one helper that accepts a matrix only if it is a proper
 * rotation.
 */
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "utils/math/include/constants.h"
#include "utils/math/include/geometry.h"
#include "utils/math/include/se2.h"
#include "utils/math/include/so3.h"

namespace zuvo {
namespace math {
namespace {

// The bottom row is a constant expression, hence constant-initialised.
static_assert(kAffineConstant(0) == 0.0 && kAffineConstant(1) == 0.0 && kAffineConstant(2) == 0.0 &&
                  kAffineConstant(3) == 1.0,
              "bottom row of a transform");

TEST(MathConstants, Values) {
  EXPECT_EQ(kPi, 3.141592653589793);
  EXPECT_EQ(kPiHalf, kPi / 2);
  EXPECT_EQ(kPiDouble, 2 * kPi);
  // From here on the expected values are computed with rounding, so the comparison allows a few
  // units in the last place.
  EXPECT_DOUBLE_EQ(kInvPiDouble, 1.0 / (2 * kPi));
  EXPECT_DOUBLE_EQ(kPiDividedBySqrt2, kPi / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(kPiSquare, kPi * kPi);
  EXPECT_DOUBLE_EQ(kRad2Deg, 180.0 / kPi);
  EXPECT_DOUBLE_EQ(kDeg2Rad, kPi / 180.0);
  EXPECT_EQ(kDoubleEpsilon, std::numeric_limits<double>::epsilon());
  const AffineRowMatrix row = kAffineConstant;
  EXPECT_EQ(row, AffineRowMatrix(0, 0, 0, 1));
}

TEST(MathGeometry, PoseRecordsStartAtZero) {
  const Pose3d pose;
  EXPECT_EQ(pose.position.x, 0.0);
  EXPECT_EQ(pose.position.z, 0.0);
  // The default quaternion has w = 0, so it is not the identity rotation; a pose needs a real
  // quaternion before it is used as one.
  EXPECT_EQ(pose.quaternion.w, 0.0);
  EXPECT_EQ(pose.quaternion.z, 0.0);
  EXPECT_EQ(pose.euler.rx, 0.0);
  EXPECT_EQ(pose.euler.rz, 0.0);
  const Pose3d filled{{1, 2, 3}, {1, 0, 0, 0}, {0.1, 0.2, 0.3}};
  EXPECT_EQ(filled.position.y, 2.0);
  EXPECT_EQ(filled.euler.rz, 0.3);
}

TEST(Fsincos, Table) {
  for (double theta : {0.0, 0.3, kPiHalf - 1e-3, 2.0, kPi, 4.0, 1.75 * kPi, 6.2, -0.3, -kPiHalf,
                       -4.0, 100.0, -1234.5, 1e8, 1e12, -1e15, 1e300, -1e300}) {
    SCOPED_TRACE(theta);
    double s = 0.0;
    double c = 0.0;
    fsincos(theta, s, c);
    // The reduction with a rounded 2 pi loses about |theta| * 1e-16.
    const double tol = 1e-12 + 1e-15 * std::fabs(theta);
    // At 1e8 the tolerance is already about 1e-7. For larger angles only s^2 + c^2 = 1 is checked
    // in this loop.
    if (std::fabs(theta) < 1e9) {
      EXPECT_NEAR(s, std::sin(theta), tol);
      EXPECT_NEAR(c, std::cos(theta), tol);
    }
    EXPECT_NEAR(s * s + c * c, 1.0, 1e-12);
  }
  double s = 0.0;
  double c = 0.0;
  fsincos(-kPiHalf, s, c);
  EXPECT_EQ(s, -1.0);
  // The cosine must be exactly zero, whereas std::cos of the rounded pi / 2 gives about 6e-17.
  EXPECT_EQ(c, 0.0);
  fsincos(kPiHalf, s, c);
  EXPECT_EQ(s, 1.0);
  // Negative zero compares equal to 0.0, so signbit is needed to see it. The sign matters to
  // callers that pass c to atan2: atan2(0.0, -0.0) is pi, not 0.
  EXPECT_TRUE(c == 0.0 && std::signbit(c));
  fsincos(1.75 * kPi, s, c);
  // At 315 degrees the sine is negative but the cosine is about +0.707, so a sign chosen for the
  // wrong quadrant fails here.
  EXPECT_GT(c, 0.0);
  // Beyond the integer reduction the C library's exact reduction is used.
  fsincos(1e300, s, c);
  EXPECT_EQ(s, std::sin(1e300));
  EXPECT_EQ(c, std::cos(1e300));
}

TEST(Fsincos, NonFiniteGivesNaN) {
  for (double theta :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // Starting from finite values shows that both outputs are really written.
    double s = 0.0;
    double c = 0.0;
    fsincos(theta, s, c);
    EXPECT_TRUE(std::isnan(s));
    EXPECT_TRUE(std::isnan(c));
  }
}

TEST(SO3Rotations, ElementaryAndEuler) {
  const double a = 0.7;
  const double c = std::cos(a);
  const double s = std::sin(a);
  Eigen::Matrix3d rx;
  rx << 1, 0, 0, 0, c, -s, 0, s, c;
  Eigen::Matrix3d ry;
  ry << c, 0, s, 0, 1, 0, -s, 0, c;
  Eigen::Matrix3d rz;
  rz << c, -s, 0, s, c, 0, 0, 0, 1;
  EXPECT_TRUE(SO3::RotX(a).isApprox(rx, 1e-15));
  EXPECT_TRUE(SO3::RotY(a).isApprox(ry, 1e-15));
  EXPECT_TRUE(SO3::RotZ(a).isApprox(rz, 1e-15));

  const Eigen::Vector3d rpy(0.1, -0.4, 2.5);
  // The vector holds roll, pitch, yaw, and roll is applied first, so it is the rightmost factor.
  EXPECT_TRUE(SO3::FromRPY(rpy).isApprox(SO3::RotZ(2.5) * SO3::RotY(-0.4) * SO3::RotX(0.1), 1e-15));
  EXPECT_TRUE(SO3::FromEulerAngle(Eigen::Vector3d(0.3, 0.8, -1.2), EulerAngleType::ZYZ)
                  .isApprox(SO3::RotZ(0.3) * SO3::RotY(0.8) * SO3::RotZ(-1.2), 1e-15));
}

TEST(SO3Rotations, EulerRoundTrips) {
  std::mt19937 gen(7);
  // The margin avoids the wrap at pi, where an angle could come back as its 2 pi neighbour and
  // fail although the rotation is the same.
  std::uniform_real_distribution<double> yaw(-kPi + 1e-6, kPi - 1e-6);
  std::uniform_real_distribution<double> pitch(-kPiHalf + 1e-3, kPiHalf - 1e-3);
  // The middle ZYZ angle is unique only between 0 and pi. Near its ends the sine falls to about
  // 1e-3 and magnifies rounding in the outer angles, hence the looser 1e-10 below.
  std::uniform_real_distribution<double> tilt(1e-3, kPi - 1e-3);
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d zyx(yaw(gen), pitch(gen), yaw(gen));
    EXPECT_LT(
        (SO3::ToEulerAngle(SO3::FromEulerAngle(zyx, EulerAngleType::ZYX), EulerAngleType::ZYX) -
         zyx)
            .norm(),
        1e-12);
    const Eigen::Vector3d zyz(yaw(gen), tilt(gen), yaw(gen));
    EXPECT_LT(
        (SO3::ToEulerAngle(SO3::FromEulerAngle(zyz, EulerAngleType::ZYZ), EulerAngleType::ZYZ) -
         zyz)
            .norm(),
        1e-10);
    // RPY is the ZYX triple in reverse order, so the same draws serve both conversions.
    const Eigen::Vector3d rpy(zyx(2), zyx(1), zyx(0));
    EXPECT_LT((SO3::ToRPY(SO3::FromRPY(rpy)) - rpy).norm(), 1e-12);
  }
  // Gimbal lock: the atan2 with two zero arguments gives 0.
  const Eigen::Vector3d locked = SO3::ToEulerAngle(SO3::Identity(), EulerAngleType::ZYZ);
  EXPECT_EQ(locked(0), 0.0);
  EXPECT_EQ(locked(1), 0.0);
}

TEST(SO3Rotations, InvalidEulerTypeThrows) {
  // A value that is neither ZYX nor ZYZ; both directions must reject it instead of returning a
  // result.
  const auto bad = static_cast<EulerAngleType>(7);
  EXPECT_THROW(SO3::FromEulerAngle(Eigen::Vector3d::Zero(), bad), std::invalid_argument);
  EXPECT_THROW(SO3::ToEulerAngle(SO3::Identity(), bad), std::invalid_argument);
}

TEST(SO3Rotations, QuaternionAndColumns) {
  const Eigen::Matrix3d R = SO3::FromRPY(Eigen::Vector3d(0.2, 0.3, -0.9));
  // Compares matrices, not quaternions, because q and -q describe the same rotation.
  EXPECT_TRUE(SO3::FromQuaternion(SO3::ToQuaternion(R)).isApprox(R, 1e-14));
  EXPECT_EQ(SO3::GetX(R), R.col(0));
  EXPECT_EQ(SO3::GetY(R), R.col(1));
  EXPECT_EQ(SO3::GetZ(R), R.col(2));
  EXPECT_EQ(SO3::Inverse(R), R.transpose());
  EXPECT_EQ(SO3::Vec(SO3::Hat(Eigen::Vector3d(1, 2, 3))), Eigen::Vector3d(1, 2, 3));
}

void ExpectProperRotation(const Eigen::Matrix3d& R) {
  // ASSERT leaves only this helper, so the calling test goes on with its next case.
  ASSERT_TRUE(R.allFinite());
  // The determinant is needed as well: a reflection also passes the orthogonality check but has
  // determinant -1.
  EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
  EXPECT_TRUE((R.transpose() * R).isIdentity(1e-12));
}

TEST(SO3Projection, RotationReflectionAndSingular) {
  const Eigen::Matrix3d R = SO3::FromRPY(Eigen::Vector3d(0.4, -1.1, 2.0));
  EXPECT_TRUE(SO3::Projection(R).isApprox(R, 1e-14));

  // A slightly disturbed rotation projects back close to it.
  Eigen::Matrix3d noisy = R;
  noisy(0, 1) += 1e-4;
  noisy(2, 2) -= 2e-4;
  ExpectProperRotation(SO3::Projection(noisy));
  // The disturbance has a norm of about 2.2e-4, so the bound leaves room for the projection to
  // move the matrix a little further.
  EXPECT_LT((SO3::Projection(noisy) - R).norm(), 1e-3);

  Eigen::Matrix3d reflection = R;
  // Flipping one column keeps the matrix orthogonal but turns the determinant to -1, so the
  // projection has to change a direction, not just rescale.
  reflection.col(2) = -reflection.col(2);
  ExpectProperRotation(SO3::Projection(reflection));

  ExpectProperRotation(SO3::Projection(Eigen::Matrix3d::Zero()));

  // diag(1, -1, 0) leaves the sign of the third axis open; it must be chosen to give determinant
  // +1, as in diag(1, -1, -1).
  Eigen::Matrix3d rank2 = Eigen::Matrix3d::Zero();
  rank2(0, 0) = 1.0;
  rank2(1, 1) = -1.0;
  ExpectProperRotation(SO3::Projection(rank2));
  Eigen::Matrix3d rank1 = Eigen::Matrix3d::Zero();
  rank1(1, 2) = 3.0;
  ExpectProperRotation(SO3::Projection(rank1));

  Eigen::Matrix3d bad = R;
  // Bad input must stay visible in the result and not turn into a plausible rotation.
  bad(1, 1) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(SO3::Projection(bad).allFinite());
}

}  // namespace
}  // namespace math
}  // namespace zuvo
