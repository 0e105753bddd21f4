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
/// elimination (the sweep operator), one vectorised rank-1 update per pivot. Without pivoting
/// this is as stable as a Cholesky factorisation for such matrices, and every pivot is a Schur
/// complement: false when one is not positive (A is not numerically positive definite); A is
/// then left partly swept. `u` and `v` are n-vectors of scratch.
inline bool InvertSpd(Eigen::MatrixXd* A, Eigen::VectorXd* u, Eigen::VectorXd* v) {
  const Eigen::Index n = A->rows();
  for (Eigen::Index k = 0; k < n; ++k) {
    const double d = (*A)(k, k);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double inv = 1.0 / d;
    *u = A->col(k);
    (*u)(k) = 0.0;
    *v = *u * inv;
    A->noalias() -= *v * u->transpose();
    A->col(k) = *v;
    A->row(k) = v->transpose();
    (*A)(k, k) = -inv;
  }
  *A = -*A;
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
