#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "planner/toppra/include/toppra.h"

namespace zuvo {
namespace toppra {
namespace testutil {

/// The four two-point path shapes the joint-space planner builds; all are straight lines in
/// joint space from q0 to q1 over s in [0, 1].
enum class Shape { Linear, CubicHermite, ClampedCubic, Quintic };

inline std::shared_ptr<PiecewisePolyPath> straightPath(Shape shape, const Vector& q0,
                                                       const Vector& q1) {
  const Vector d = q1 - q0;
  const Eigen::Index dof = q0.size();
  switch (shape) {
    case Shape::Linear: {
      Matrix c(2, dof);
      c.row(0) = d.transpose();
      c.row(1) = q0.transpose();
      return std::make_shared<PiecewisePolyPath>(Matrices{c}, std::vector<value_type>{0.0, 1.0});
    }
    case Shape::CubicHermite:
      return std::make_shared<PiecewisePolyPath>(PiecewisePolyPath::CubicHermiteSpline(
          {q0, q1}, {Vector::Zero(dof), Vector::Zero(dof)}, {0.0, 1.0}));
    case Shape::ClampedCubic: {
      Vector times(2);
      times << 0.0, 1.0;
      return std::make_shared<PiecewisePolyPath>(PiecewisePolyPath::CubicSpline(
          {q0, q1}, times, {BoundaryCond("clamped"), BoundaryCond("clamped")}));
    }
    case Shape::Quintic:
    default: {
      Matrix c = Matrix::Zero(6, dof);
      c.row(0) = 6.0 * d.transpose();
      c.row(1) = -15.0 * d.transpose();
      c.row(2) = 10.0 * d.transpose();
      c.row(5) = q0.transpose();
      return std::make_shared<PiecewisePolyPath>(Matrices{c}, std::vector<value_type>{0.0, 1.0});
    }
  }
}

/// Minimum time of a rest-to-rest straight-line move of displacement d under symmetric
/// joint limits v and a: bang-bang in the arc length.
inline value_type bangBangTime(const Vector& d, const Vector& v, const Vector& a) {
  value_type V = std::numeric_limits<value_type>::infinity();
  value_type A = V;
  for (Eigen::Index j = 0; j < d.size(); ++j) {
    if (d[j] == 0) continue;
    V = std::min(V, v[j] / std::abs(d[j]));
    A = std::min(A, a[j] / std::abs(d[j]));
  }
  return V * V >= A ? 2.0 / std::sqrt(A) : 1.0 / V + V / A;
}

struct Plan {
  ReturnCode code = ReturnCode::ERR_UNKNOWN;
  ParametrizationData data;
  std::shared_ptr<parametrizer::ConstAccel> traj;  // null unless code is OK
};

/// The planner's recipe: velocity limits collocated, acceleration limits interpolated,
/// a Seidel solver, rest to rest, a constant-acceleration parametrisation.
inline Plan plan(const std::shared_ptr<PiecewisePolyPath>& path, const Vector& v, const Vector& a,
                 int N) {
  auto velocity = std::make_shared<constraint::LinearJointVelocity>(-v, v);
  velocity->discretizationType(DiscretizationType::Collocation);
  auto acceleration = std::make_shared<constraint::LinearJointAcceleration>(-a, a);
  acceleration->discretizationType(DiscretizationType::Interpolation);
  algorithm::TOPPRA algo(LinearConstraintPtrs{velocity, acceleration}, path);
  algo.setN(N);
  algo.solver(std::make_shared<solver::Seidel>());
  Plan out;
  out.code = algo.computePathParametrization(0.0, 0.0);
  out.data = algo.getParameterizationData();
  if (out.code == ReturnCode::OK)
    out.traj = std::make_shared<parametrizer::ConstAccel>(path, out.data.gridpoints,
                                                          out.data.parametrization);
  return out;
}

/// The largest |q̇_j| / v_j and |q̈_j| / a_j over samples every dt of a trajectory.
struct LimitUse {
  value_type velocity = 0;
  value_type acceleration = 0;
};
inline LimitUse sampledLimitUse(const GeometricPath& traj, const Vector& v, const Vector& a,
                                value_type dt) {
  LimitUse use;
  const Bound interval = traj.pathInterval();
  for (value_type t = interval[0]; t <= interval[1]; t += dt) {
    use.velocity =
        std::max(use.velocity, traj.eval_single(t, 1).cwiseAbs().cwiseQuotient(v).maxCoeff());
    use.acceleration =
        std::max(use.acceleration, traj.eval_single(t, 2).cwiseAbs().cwiseQuotient(a).maxCoeff());
  }
  return use;
}

inline Vector vec(std::initializer_list<value_type> values) {
  Vector v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (value_type x : values) v[i++] = x;
  return v;
}

}  // namespace testutil
}  // namespace toppra
}  // namespace zuvo
