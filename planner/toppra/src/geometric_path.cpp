/*
 * Default batch evaluation for paths, built on one virtual eval_single call per point, so derived
 * classes need to supply only that.
 */
#include "planner/toppra/include/geometric_path.h"

namespace zuvo {
namespace toppra {

Vectors GeometricPath::eval(const Vector& points, int order) const {
  Vectors out;
  out.reserve(static_cast<std::size_t>(points.size()));
  for (Eigen::Index i = 0; i < points.size(); ++i) out.push_back(eval_single(points[i], order));
  return out;
}

void GeometricPath::evalMatrix(const Vector& points, int order, Matrix& out) const {
  if (out.rows() != dof_ || out.cols() != points.size()) out.resize(dof_, points.size());
  // Each result must have dof_ entries, as a column cannot change size.
  for (Eigen::Index i = 0; i < points.size(); ++i) out.col(i) = eval_single(points[i], order);
}

}  // namespace toppra
}  // namespace zuvo
