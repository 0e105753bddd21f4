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

/// Inverse (L L')^-1 from the lower Cholesky factor `L`; `scratch` (n x n) receives L^-1.
inline void InverseFromCholesky(const Eigen::MatrixXd& Lm, Eigen::MatrixXd* scratch,
                                Eigen::MatrixXd* inverse) {
  const Eigen::Index n = Lm.rows();
  const double* L = Lm.data();
  double* Li = scratch->data();
  // Columns of L^-1 by forward substitution, column-oriented so that L is read contiguously and
  // the inner loop carries no dependency.
  for (Eigen::Index j = 0; j < n; ++j) {
    double* y = Li + j * n;
    std::fill(y, y + n, 0.0);
    y[j] = 1.0;
    for (Eigen::Index k = j; k < n; ++k) {
      const double* Lk = L + k * n;
      const double yk = y[k] / Lk[k];
      y[k] = yk;
      for (Eigen::Index i = k + 1; i < n; ++i) y[i] -= Lk[i] * yk;
    }
  }
  // K^-1 = L^-T L^-1: entry (i, j) is the dot product of columns i and j of L^-1 from row
  // max(i, j) down (both are zero above their own index). Two partial sums halve the latency.
  double* Kinv = inverse->data();
  for (Eigen::Index j = 0; j < n; ++j) {
    const double* cj = Li + j * n;
    for (Eigen::Index i = 0; i <= j; ++i) {
      const double* ci = Li + i * n;
      double s0 = 0.0, s1 = 0.0;
      Eigen::Index k = j;
      for (; k + 1 < n; k += 2) {
        s0 += ci[k] * cj[k];
        s1 += ci[k + 1] * cj[k + 1];
      }
      if (k < n) s0 += ci[k] * cj[k];
      Kinv[i + j * n] = s0 + s1;
      Kinv[j + i * n] = s0 + s1;
    }
  }
}

/// Lower triangle of K = P + sigma I + A' diag(rho) A (A is m x n); `rho_A` (m x n) is scratch.
inline void KktLower(const Eigen::MatrixXd& P, const Eigen::MatrixXd& A, const Eigen::VectorXd& rho,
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
    }
    k[j + j * n] += sigma;
  }
}

/// Lower triangle of K = P + diag(sigma + rho a^2) for a diagonal constraint matrix diag(a).
inline void KktLowerDiagonal(const Eigen::MatrixXd& P, const Eigen::VectorXd& a,
                             const Eigen::VectorXd& rho, double sigma, Eigen::MatrixXd* K) {
  const Eigen::Index n = P.rows();
  const double* p = P.data();
  double* k = K->data();
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = j; i < n; ++i) k[i + j * n] = p[i + j * n];
    k[j + j * n] += sigma + rho[j] * a[j] * a[j];
  }
}

}  // namespace dense
}  // namespace qp
}  // namespace math
}  // namespace zuvo
