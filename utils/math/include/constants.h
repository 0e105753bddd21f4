#pragma once

#include <Eigen/Core>

namespace zuvo {
namespace math {

constexpr double kPi = 3.141592653589793;
constexpr double kPiHalf = 1.5707963267948966;
constexpr double kPiDouble = 6.283185307179586;
constexpr double kInvPiDouble = 0.15915494309189535;     // 1 / (2 pi)
constexpr double kPiDividedBySqrt2 = 2.221441469079183;  // pi / sqrt(2)
constexpr double kPiSquare = 9.869604401089358;
constexpr double kRad2Deg = 57.29577951308232;
constexpr double kDeg2Rad = 0.017453292519943295;

/// Row type of the bottom row of a homogeneous transform.
using AffineRowMatrix = Eigen::Matrix<double, 1, 4, Eigen::RowMajor>;

/// The bottom row (0, 0, 0, 1) of a homogeneous transform.
///
/// A literal type rather than an Eigen matrix so that `kAffineConstant` is
/// constant-initialised: it holds its value before any dynamic initialiser runs and
/// may therefore be read from static initialisers of any translation unit. It
/// converts implicitly to `AffineRowMatrix`; inside Eigen expressions (block
/// assignment, comma initialisers) write `kAffineConstant.matrix()`.
class AffineRow {
 public:
  constexpr AffineRow(double a, double b, double c, double d) : v_{a, b, c, d} {}

  constexpr double operator()(int i) const { return v_[i]; }
  constexpr double operator[](int i) const { return v_[i]; }
  static constexpr int size() { return 4; }
  constexpr const double* data() const { return v_; }

  AffineRowMatrix matrix() const { return AffineRowMatrix(v_[0], v_[1], v_[2], v_[3]); }
  operator AffineRowMatrix() const { return matrix(); }  // NOLINT: implicit on purpose

 private:
  double v_[4];
};

constexpr AffineRow kAffineConstant{0.0, 0.0, 0.0, 1.0};

constexpr double kDoubleEpsilon = 2.220446049250313e-16;  // 2^-52

}  // namespace math
}  // namespace zuvo
