#pragma once

#include <Eigen/Core>

namespace zuvo {
namespace math {

/// Planar twist (omega, vx, vy). Names a shape only; never instantiated.
class se2v {
 public:
  using MatrixType = Eigen::Matrix<double, 3, 1>;

 private:
  se2v() = default;
};

}  // namespace math
}  // namespace zuvo
