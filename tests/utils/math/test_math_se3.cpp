/*
 * Checks the rigid-transform functions: exponential, logarithm, inverse, adjoints and the maps
 * between 6-vector twists and 4x4 matrices. Inputs are either hand-picked edge cases or random
 * twists and poses, and results are compared with a second route to the same value, such as
 * Eigen's matrix exponential, plain matrix products or the inverse function. Rotation angles at
 * and near 0 and pi get their own cases, since the logarithm loses accuracy or uniqueness there.
 * Tests that need random input make their own generator, so they share no changing state and can
 * run in any order.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include "utils/math/include/constants.h"
#include "utils/math/include/se3.h"
#include "utils/math/include/so3.h"

namespace zuvo {
namespace math {
namespace {

using Vector6d = se3v::MatrixType;
using Matrix6d = SE3::AdjointType;

// Built during static initialisation of this translation unit.
const Eigen::Matrix4d kStaticPose = SE3::T(SO3::RotZ(0.5), Eigen::Vector3d(1.0, 2.0, 3.0));

// Puts the rotation part in entries 0 to 2 and the translation part in 3 to 5; the tests rely on
// this order when they read a logarithm with head<3>().
Vector6d Twist(const Eigen::Vector3d& w, const Eigen::Vector3d& v) {
  Vector6d s;
  s << w, v;
  return s;
}

class Random {
 public:
  Eigen::Vector3d Axis() {
    Eigen::Vector3d a(normal_(gen_), normal_(gen_), normal_(gen_));
    // The unit length matters: it makes theta in Exp(S, theta) the rotation angle itself. Screw()
    // skips this step, so its angle is |w| * theta.
    return a.normalized();
  }
  Eigen::Vector3d Vector() { return Eigen::Vector3d(normal_(gen_), normal_(gen_), normal_(gen_)); }
  Vector6d Screw() { return Twist(Vector(), Vector()); }
  Eigen::Matrix4d Pose() {
    const Eigen::Quaterniond q(normal_(gen_), normal_(gen_), normal_(gen_), normal_(gen_));
    return SE3::T(q.normalized().toRotationMatrix(), Vector());
  }

 private:
  // The fixed seed restarts the same sequence for each new Random, so a failing case comes back on
  // the next run.
  std::mt19937 gen_{42};
  std::normal_distribution<double> normal_{0.0, 1.0};
};

// The rotation vector must equal `expected` up to its sign when the angle is pi
// (both signs describe the same rotation there).
void ExpectRotationVector(const Eigen::Vector3d& w, const Eigen::Vector3d& expected, double tol,
                          bool sign_free) {
  // Example: for expected (pi, 0, 0) and w (-pi, 0, 0) the dot product is negative, so the sum,
  // here zero, is measured instead of the difference.
  if (sign_free && w.dot(expected) < 0.0) {
    EXPECT_LT((w + expected).norm(), tol) << w.transpose() << " vs " << expected.transpose();
  } else {
    EXPECT_LT((w - expected).norm(), tol) << w.transpose() << " vs " << expected.transpose();
  }
}

struct RoundTripCase {
  std::string name;
  Eigen::Vector3d axis;
  Eigen::Vector3d v;
  double theta;
};

TEST(SE3LogExp, RoundTripTable) {
  Random rnd;
  std::vector<RoundTripCase> cases;
  for (double theta : {0.0, 1e-12, 1e-6, kPiHalf, kPi - 1e-3, kPi - 1e-6, kPi - 1e-9}) {
    for (int i = 0; i < 5; ++i) {
      // std::to_string prints six decimals, so 0.0 and 1e-12 both show up as "theta 0.000000" in a
      // failure trace.
      cases.push_back({"theta " + std::to_string(theta), rnd.Axis(), rnd.Vector(), theta});
    }
  }
  cases.push_back({"pi about x", Eigen::Vector3d::UnitX(), rnd.Vector(), kPi});
  cases.push_back({"pi about y", Eigen::Vector3d::UnitY(), rnd.Vector(), kPi});
  cases.push_back({"pi about z", Eigen::Vector3d::UnitZ(), rnd.Vector(), kPi});
  cases.push_back(
      {"pi about (1,-1,0)", Eigen::Vector3d(1.0, -1.0, 0.0).normalized(), rnd.Vector(), kPi});
  cases.push_back(
      {"pi about (1,1,1)", Eigen::Vector3d(1.0, 1.0, 1.0).normalized(), rnd.Vector(), kPi});
  for (int i = 0; i < 5; ++i) cases.push_back({"pi random", rnd.Axis(), rnd.Vector(), kPi});

  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Vector6d S = Twist(c.axis, c.v);
    const Eigen::Matrix4d T = SE3::Exp(S, c.theta);
    const Vector6d L = SE3::Log(T);
    ASSERT_TRUE(L.allFinite());
    // The exact comparison is intended: theta is a stored copy of kPi, so kPi - 1e-9 does not
    // match and must still come back with the right sign.
    const bool at_pi = c.theta == kPi;
    ExpectRotationVector(L.head<3>(), c.axis * c.theta, 1e-9, at_pi);
    // At pi the logarithm may return the opposite axis, which also changes the translation part,
    // so the full twist is compared only below pi. The Exp check that follows covers both cases.
    if (!at_pi) {
      EXPECT_LT((L - S * c.theta).norm(), 1e-9 * (1.0 + c.v.norm())) << L.transpose();
    }
    EXPECT_LT((SE3::Exp(L, 1.0) - T).norm(), 1e-12);
    // Both logarithms must agree almost to the bit, which at pi also means that they pick the same
    // sign.
    EXPECT_LT((SO3::Log(SE3::GetRotation(T)) - L.head<3>()).norm(), 1e-15);
  }
}

TEST(SE3LogExp, PiAboutCoordinateAxesIsPositive) {
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d axis = Eigen::Vector3d::Unit(i);
    const Vector6d L = SE3::Log(SE3::T(SO3::Exp(axis, kPi), Eigen::Vector3d::Zero()));
    EXPECT_DOUBLE_EQ(L(i), kPi);
    // With one entry equal to pi, a norm of pi leaves no room for the other five entries,
    // translation included.
    EXPECT_DOUBLE_EQ(L.norm(), kPi);
  }
}

TEST(SE3LogExp, PiBuiltByComposition) {
  Random rnd;
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d axis = rnd.Axis();
    const Eigen::Vector3d v = rnd.Vector();
    // Runs from 0.05 to 3.035, so both a and kPi - a stay positive. Motions along one screw add
    // their angles, so the product is a half turn reached with rounding errors, not an exact one.
    const double a = 0.05 + 3.0 * i / 200.0;
    const Eigen::Matrix4d T = SE3::Exp(axis, v, a) * SE3::Exp(axis, v, kPi - a);
    const Vector6d L = SE3::Log(T);
    SCOPED_TRACE(i);
    EXPECT_NEAR(L.head<3>().norm(), kPi, 1e-9);
    ExpectRotationVector(L.head<3>(), kPi * axis, 1e-7, true);
    EXPECT_LT((SE3::Exp(L, 1.0) - T).norm(), 1e-9);
  }
}

TEST(SE3LogExp, ExpOfLogOfRandomPoses) {
  Random rnd;
  for (int i = 0; i < 100; ++i) {
    const Eigen::Matrix4d T = rnd.Pose();
    EXPECT_LT((SE3::Exp(SE3::Log(T), 1.0) - T).norm(), 1e-12);
  }
}

TEST(SE3Exp, MatchesMatrixExponential) {
  Random rnd;
  for (int i = 0; i < 20; ++i) {
    const Vector6d S = rnd.Screw();
    const double theta = 0.3 * i;
    // The screw is not normalised and theta goes up to 5.7, so the total angle can exceed pi; that
    // is harmless here because no logarithm is taken.
    const Eigen::Matrix4d expected = (SE3::Hat(S) * theta).exp();
    EXPECT_LT((SE3::Exp(S, theta) - expected).norm(), 1e-9 * (1.0 + expected.norm()));
  }
}

TEST(SE3Exp, ZeroTwistPureTranslationAndSeries) {
  EXPECT_EQ(SE3::Exp(Vector6d::Zero(), 1.3), Eigen::Matrix4d::Identity());
  EXPECT_EQ(SE3::Exp(Twist(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6)), 0.0),
            Eigen::Matrix4d::Identity());

  const Eigen::Vector3d v(0.5, -1.0, 2.0);
  const Eigen::Matrix4d T = SE3::Exp(Twist(Eigen::Vector3d::Zero(), v), 2.0);
  // Precision 0.0 demands an exact identity. The extra parentheses keep the comma in <3, 3> from
  // splitting the macro argument.
  EXPECT_TRUE((T.topLeftCorner<3, 3>().isIdentity(0.0)));
  EXPECT_LT((T.topRightCorner<3, 1>() - 2.0 * v).norm(), 1e-15);

  // Below 2^-52 the series branch: R = I + [w] + [w]^2 / 2, p = v + (w x v) / 2 + (w.v) w / 6.
  const Eigen::Vector3d w(3e-17, -5e-17, 1e-17);
  const Eigen::Matrix4d Ts = SE3::Exp(w, v, 1.0);
  const Eigen::Matrix3d W = SO3::Hat(w);
  // |w| is about 5.9e-17, so returning a plain identity would miss by about 8.4e-17 and fail; the
  // tiny off-diagonal entries have to survive.
  EXPECT_LT((Ts.topLeftCorner<3, 3>() - (Eigen::Matrix3d::Identity() + W + 0.5 * W * W)).norm(),
            1e-30);
  const Eigen::Vector3d p = v + 0.5 * w.cross(v) + w.dot(v) * w / 6.0;
  // 1e-30 is far below the spacing of doubles near 0.5, 1 and 2, so the position must in effect
  // match to the bit.
  EXPECT_LT((Ts.topRightCorner<3, 1>() - p).norm(), 1e-30);
  EXPECT_EQ(Ts.row(3), kAffineConstant.matrix());
}

TEST(SE3Log, IdentityTranslationAndTraceAboveThree) {
  EXPECT_EQ(SE3::Log(Eigen::Matrix4d::Identity()), Vector6d::Zero());
  const Eigen::Vector3d p(1.0, -2.0, 0.5);
  EXPECT_LT(
      (SE3::Log(SE3::T(Eigen::Matrix3d::Identity(), p)) - Twist(Eigen::Vector3d::Zero(), p)).norm(),
      1e-15);

  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  // The trace becomes 3 + 12 eps, so the cosine (trace - 1) / 2 is 1 + 6 eps, for which a bare
  // acos returns NaN. Rounding can produce such matrices, and they must count as no rotation.
  R(0, 0) = R(1, 1) = R(2, 2) = 1.0 + 4.0 * kDoubleEpsilon;
  const Vector6d L = SE3::Log(SE3::T(R, p));
  ASSERT_TRUE(L.allFinite());
  EXPECT_EQ(L.head<3>(), Eigen::Vector3d::Zero());
  EXPECT_EQ(SO3::Log(R), Eigen::Vector3d::Zero());
}

TEST(SE3Log, NonFiniteInputGivesNonFiniteOutput) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T(0, 1) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(SE3::Log(T).allFinite());
}

TEST(SE3, TransformsAndInverse) {
  Random rnd;
  const Eigen::Vector3d p(1.0, 2.0, 3.0);
  Eigen::Matrix4d Tp = Eigen::Matrix4d::Identity();
  Tp.topRightCorner<3, 1>() = p;
  EXPECT_EQ(SE3::T(p), Tp);
  for (int i = 0; i < 20; ++i) {
    const Eigen::Matrix4d T = rnd.Pose();
    EXPECT_LT((SE3::Inverse(T) * T - Eigen::Matrix4d::Identity()).norm(), 1e-14);
    EXPECT_EQ(SE3::Inverse(T).row(3), kAffineConstant.matrix());
    const Eigen::Vector3d x = rnd.Vector();
    const Eigen::Vector4d xh = T * x.homogeneous();
    EXPECT_LT((SE3::Multiply(T, x) - xh.head<3>()).norm(), 1e-14);
  }
  // The pose was built before main, so this fails if the bottom-row constant had still been zero
  // at that moment.
  EXPECT_EQ(kStaticPose.row(3), kAffineConstant.matrix());
  EXPECT_EQ(SE3::GetPosition(kStaticPose), Eigen::Vector3d(1.0, 2.0, 3.0));
}

TEST(SE3Adjoint, IdentitiesAgainstProducts) {
  Random rnd;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Eigen::Matrix4d T = rnd.Pose();
    const Eigen::Matrix4d T2 = rnd.Pose();
    const Vector6d S = rnd.Screw();
    const Vector6d S2 = rnd.Screw();
    const Matrix6d Ad = SE3::Ad(T);

    // Ad(T) S is the twist of T [S] T^-1.
    EXPECT_LT((SE3::Hat(SE3::Ad(T, S)) - T * SE3::Hat(S) * T.inverse()).norm(), 1e-12);
    // The one-argument form returns the 6x6 matrix and the two-argument form applies it to a
    // twist; both must give the same result, here and in the InvAd and ad checks below.
    EXPECT_LT((Ad * S - SE3::Ad(T, S)).norm(), 1e-12);
    EXPECT_LT((SE3::Ad(T * T2) - Ad * SE3::Ad(T2)).norm(), 1e-12);
    EXPECT_LT((SE3::InvAd(T) - SE3::Ad(SE3::Inverse(T))).norm(), 1e-12);
    EXPECT_LT((SE3::InvAd(T) * Ad - Matrix6d::Identity()).norm(), 1e-12);
    EXPECT_LT((SE3::InvAd(T, S) - SE3::InvAd(T) * S).norm(), 1e-12);

    // ad(S1) S2 is the twist of the commutator [S1][S2] - [S2][S1].
    const Eigen::Matrix4d bracket = SE3::Hat(S) * SE3::Hat(S2) - SE3::Hat(S2) * SE3::Hat(S);
    EXPECT_LT((SE3::Vec(bracket) - SE3::ad(S, S2)).norm(), 1e-12);
    EXPECT_LT((SE3::ad(S) * S2 - SE3::ad(S, S2)).norm(), 1e-12);
    EXPECT_EQ(SE3::adTranspose(S), SE3::ad(S).transpose());
    EXPECT_LT((SE3::adTranspose(S) * S2 - SE3::adTranspose(S, S2)).norm(), 1e-12);
    // Ad(T) ad(S) Ad(T)^-1 = ad(Ad(T) S).
    EXPECT_LT((Ad * SE3::ad(S) * SE3::InvAd(T) - SE3::ad(SE3::Ad(T, S))).norm(), 1e-11);
  }
}

TEST(SE3Adjoint, InvAdOfSingularTransformIsNonFinite) {
  // Not a rigid transform. Inverting it by transposing the zero rotation block would give finite
  // zeros, so the test requires the singularity to show in the result.
  const Eigen::Matrix4d T = Eigen::Matrix4d::Zero();
  EXPECT_FALSE(SE3::InvAd(T, Vector6d::Ones()).allFinite());
}

TEST(SE3, HatAndVec) {
  const Vector6d S = Twist(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
  Eigen::Matrix4d expected;
  // Rows 0 to 2 hold the cross-product matrix of (1, 2, 3) with (4, 5, 6) as the last column; the
  // bottom row is zero, unlike that of a pose.
  expected << 0, -3, 2, 4, 3, 0, -1, 5, -2, 1, 0, 6, 0, 0, 0, 0;
  EXPECT_EQ(SE3::Hat(S), expected);
  EXPECT_EQ(SE3::Vec(SE3::Hat(S)), S);
  const Eigen::Vector3d a(1, 2, 3);
  const Eigen::Vector3d b(-2, 0.5, 4);
  // Both sides are (6.5, -10, 4.5), which doubles hold exactly, so exact equality is fair.
  EXPECT_EQ(SO3::Hat(a) * b, a.cross(b));
}

}  // namespace
}  // namespace math
}  // namespace zuvo
