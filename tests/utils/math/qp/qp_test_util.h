#pragma once

// Oracles shared by the QP solver tests: the KKT conditions of
//   minimise 1/2 x'Px + q'x  subject to  l <= Ax <= u
// and small problem generators.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <Eigen/Dense>

namespace zuvo {
namespace math {
namespace qp_test {

/// Checks primal feasibility, stationarity and complementary slackness of (x, y) within tol,
/// with y > 0 on rows at their upper bound and y < 0 on rows at their lower bound.
/// Returns an empty string when they hold, else a description of the first violation.
inline std::string KktViolation(const Eigen::MatrixXd& P, const Eigen::VectorXd& q,
                                const Eigen::MatrixXd& A, const Eigen::VectorXd& l,
                                const Eigen::VectorXd& u, const Eigen::VectorXd& x,
                                const Eigen::VectorXd& y, double tol) {
  if (!x.allFinite() || !y.allFinite()) return "non-finite solution";
  const Eigen::VectorXd ax = A * x;
  for (Eigen::Index i = 0; i < ax.size(); ++i) {
    if (ax(i) < l(i) - tol || ax(i) > u(i) + tol) {
      return "row " + std::to_string(i) + " infeasible: " + std::to_string(ax(i));
    }
    if (y(i) > tol && std::abs(ax(i) - u(i)) > tol) {
      return "row " + std::to_string(i) + " has y > 0 but is not at its upper bound";
    }
    if (y(i) < -tol && std::abs(ax(i) - l(i)) > tol) {
      return "row " + std::to_string(i) + " has y < 0 but is not at its lower bound";
    }
  }
  const Eigen::VectorXd grad = P * x + q + A.transpose() * y;
  const double scale =
      1.0 + std::max(q.lpNorm<Eigen::Infinity>(), (P * x).lpNorm<Eigen::Infinity>());
  if (grad.lpNorm<Eigen::Infinity>() > tol * scale) {
    return "stationarity violated: " + std::to_string(grad.lpNorm<Eigen::Infinity>());
  }
  return "";
}

/// A cost like the inverse-kinematics one: 6 Jacobian-like rows per target plus damping rows.
struct IkLikeProblem {
  Eigen::MatrixXd A;  // (6 * targets + n) x n
  Eigen::VectorXd b;
  Eigen::VectorXd lb, ub;
};

inline IkLikeProblem MakeIkLikeProblem(int n, int targets, unsigned seed, double step_bound) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  IkLikeProblem p;
  const int rows = 6 * targets + n;
  p.A = Eigen::MatrixXd::Zero(rows, n);
  p.b = Eigen::VectorXd::Zero(rows);
  for (int r = 0; r < 6 * targets; ++r) {
    for (int c = 0; c < n; ++c) p.A(r, c) = 0.5 * dist(gen);
    p.b(r) = 0.2 * dist(gen);
  }
  p.A.bottomRows(n) = std::sqrt(1e-3) * Eigen::MatrixXd::Identity(n, n);
  p.lb = Eigen::VectorXd::Constant(n, -step_bound);
  p.ub = Eigen::VectorXd::Constant(n, step_bound);
  return p;
}

}  // namespace qp_test
}  // namespace math
}  // namespace zuvo
