#pragma once

// Small dense kernels of the ADMM solver. They work in place on column-major Eigen storage and
// allocate nothing; plain loops beat the general Eigen paths for matrices of a few dozen rows.

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

namespace zuvo {
namespace math {
namespace qp {
namespace dense {

/// Cholesky factorisation K = L L' of the lower triangle of the n x n matrix `L` (in place; the
/// strict upper triangle is not read or written). False when a pivot is not positive, i.e. the
/// matrix is not (numerically) positive definite.
inline bool CholeskyLower(Eigen::MatrixXd* Lm) {
  const Eigen::Index n = Lm->rows();
  double* L = Lm->data();
  for (Eigen::Index j = 0; j < n; ++j) {
    double* Lj = L + j * n;
    for (Eigen::Index k = 0; k < j; ++k) {
      const double* Lk = L + k * n;
      const double ljk = Lk[j];
      for (Eigen::Index i = j; i < n; ++i) Lj[i] -= Lk[i] * ljk;
    }
    const double pivot = Lj[j];
    if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
    const double d = std::sqrt(pivot);
    Lj[j] = d;
    const double inv = 1.0 / d;
    for (Eigen::Index i = j + 1; i < n; ++i) Lj[i] *= inv;
  }
  return true;
}

/// Inverts the symmetric positive definite matrix `A` in place by symmetric Gauss-Jordan
/// elimination (the sweep operator) on its lower triangle, then mirrors the result. Without
/// pivoting this is as stable as a Cholesky factorisation for such matrices, and every pivot is a
/// Schur complement: false when one is not positive (A is not numerically positive definite); A
/// is then left partly swept. `u` is an n-vector of scratch.
inline bool InvertSpd(Eigen::MatrixXd* Am, Eigen::VectorXd* um) {
  const Eigen::Index n = Am->rows();
  double* A = Am->data();
  double* u = um->data();
  for (Eigen::Index k = 0; k < n; ++k) {
    const double d = A[k + k * n];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double inv = 1.0 / d;
    // Column k of the symmetric matrix, with a zero at the pivot.
    for (Eigen::Index i = 0; i < k; ++i) u[i] = A[k + i * n];
    u[k] = 0.0;
    for (Eigen::Index i = k + 1; i < n; ++i) u[i] = A[i + k * n];
    // Rank-1 update of the lower triangle: A(i, j) -= u_i u_j / d; row and column k stay (u_k = 0).
    for (Eigen::Index j = 0; j < n; ++j) {
      const double c = u[j] * inv;
      double* aj = A + j * n;
      for (Eigen::Index i = j; i < n; ++i) aj[i] -= c * u[i];
    }
    for (Eigen::Index i = 0; i < k; ++i) A[k + i * n] = u[i] * inv;
    A[k + k * n] = -inv;
    for (Eigen::Index i = k + 1; i < n; ++i) A[i + k * n] = u[i] * inv;
  }
  // The sweep leaves -A^-1 in the lower triangle.
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = j; i < n; ++i) {
      const double v = -A[i + j * n];
      A[i + j * n] = v;
      A[j + i * n] = v;
    }
  }
  return true;
}

/// K = P + sigma I + A' diag(rho) A (A is m x n); `rho_A` (m x n) is scratch.
inline void Kkt(const Eigen::MatrixXd& P, const Eigen::MatrixXd& A, const Eigen::VectorXd& rho,
                double sigma, Eigen::MatrixXd* rho_A, Eigen::MatrixXd* K) {
  const Eigen::Index n = P.rows();
  const Eigen::Index m = A.rows();
  const double* a = A.data();
  double* ra = rho_A->data();
  const double* r = rho.data();
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < m; ++i) ra[i + j * m] = r[i] * a[i + j * m];
  }
  const double* p = P.data();
  double* k = K->data();
  for (Eigen::Index j = 0; j < n; ++j) {
    const double* raj = ra + j * m;
    for (Eigen::Index i = j; i < n; ++i) {
      const double* ai = a + i * m;
      double s = p[i + j * n];
      for (Eigen::Index row = 0; row < m; ++row) s += ai[row] * raj[row];
      k[i + j * n] = s;
      k[j + i * n] = s;
    }
    k[j + j * n] += sigma;
  }
}

/// K = P + diag(sigma + rho a^2) for a diagonal constraint matrix diag(a).
inline void KktDiagonal(const Eigen::MatrixXd& P, const Eigen::VectorXd& a,
                        const Eigen::VectorXd& rho, double sigma, Eigen::MatrixXd* K) {
  *K = P;
  K->diagonal().array() += sigma + rho.array() * a.array().square();
}

}  // namespace dense
}  // namespace qp
}  // namespace math
}  // namespace zuvo
