#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "utils/math/qp/include/qp_types.h"

namespace zuvo {
namespace math {
namespace qp {

/// Sparse matrix type of the problem data (column-major, int indices).
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

/// Dense ADMM solver for convex quadratic programs
///
///   minimise 1/2 x'Px + q'x  subject to  l <= Ax <= u
///
/// with P symmetric positive semidefinite (read from its upper triangle), n > 0 variables and
/// m >= 0 constraint rows. The matrices are handed over as sparse matrices so that in-place updates
/// can recognise a changed sparsity pattern; internally everything is dense, which suits the small
/// problems (a few dozen variables and rows) of inverse kinematics.
///
/// Use: SetDimensions, then SetHessian, SetGradient, SetConstraintMatrix, SetLowerBound and
/// SetUpperBound stage the data; Init validates, scales and factors it into the workspace; Solve
/// runs ADMM. The Update* operations change the data of a built workspace in place (keeping the
/// iterates and the adapted rho) and refuse a changed size or sparsity pattern.
///
/// All memory is sized when the workspace is built; a rebuild with the same dimensions reuses it,
/// and the iterations allocate nothing. The solver never prints and never reports a non-finite
/// solution: non-finite data fail validation.
class Solver {
 public:
  Solver() = default;

  /// rho, sigma and scaling take effect at the next Init, the other settings at the next Solve.
  Settings& MutableSettings() { return settings_; }
  const Settings& GetSettings() const { return settings_; }
  /// Settings lie in their documented ranges.
  static bool ValidSettings(const Settings& settings);

  // ---- problem data staged for Init ----
  /// Declares the sizes of the problem; drops the staged data and the workspace.
  void SetDimensions(int n_var, int n_const);
  int NumVariables() const { return n_; }
  int NumConstraints() const { return m_; }
  /// Each setter refuses (returns false, keeps the staged data) a size that does not match the
  /// declared dimensions. Staging new data drops a built workspace: Init has to run again.
  bool SetHessian(const SparseMatrix& P);
  bool SetGradient(const Eigen::VectorXd& q);
  bool SetConstraintMatrix(const SparseMatrix& A);
  bool SetLowerBound(const Eigen::VectorXd& l);
  bool SetUpperBound(const Eigen::VectorXd& u);
  /// Forget staged matrices (Init then fails until they are set again).
  void ClearHessian() { has_P_ = false; }
  void ClearConstraintMatrix() { has_A_ = false; }

  /// Convenience: dimensions, dense data (exact zeros are not stored) and Init in one call.
  ErrorExitFlag Setup(const Eigen::MatrixXd& P, const Eigen::VectorXd& q, const Eigen::MatrixXd& A,
                      const Eigen::VectorXd& l, const Eigen::VectorXd& u);

  // ---- workspace ----
  /// Validates the staged data and the settings, scales and factors the problem and resets the
  /// iterates to zero. DataValidationError: missing data, wrong sizes, non-finite numbers, l > u, a
  /// lower bound at +infinity or an upper bound at -infinity; SettingsValidationError: settings out
  /// of range; NonCvxError: P itself is not positive semidefinite (its scaled form does not factor
  /// after a shift of 1e-9 times its largest entry), however large sigma is. On failure the
  /// workspace is left unbuilt.
  ErrorExitFlag Init();
  /// Drops the workspace (its memory is kept for the next build).
  void Clear();
  bool IsInitialized() const { return initialized_; }
  /// Number of successful workspace builds since construction.
  long NumBuilds() const { return num_builds_; }

  // ---- in-place updates of a built workspace ----
  /// Each refuses (returns false, changes nothing) when the workspace is not built, the size or the
  /// sparsity pattern differs from the built one, a number is not finite, or (bounds) l > u or a
  /// bound at the infinity of the wrong sign.
  bool UpdateHessian(const SparseMatrix& P);
  bool UpdateGradient(const Eigen::VectorXd& q);
  bool UpdateConstraintMatrix(const SparseMatrix& A);
  bool UpdateBounds(const Eigen::VectorXd& l, const Eigen::VectorXd& u);
  bool UpdateLowerBound(const Eigen::VectorXd& l);
  bool UpdateUpperBound(const Eigen::VectorXd& u);

  /// Primal starting point of the next solve (z starts at Ax, y keeps its value). Refused (false)
  /// when the workspace is not built, the length differs from n or a number is not finite.
  bool SetWarmStart(const Eigen::VectorXd& x);

  /// Runs ADMM on the workspace. NoError: GetInfo().status tells the outcome; otherwise
  /// WorkspaceNotInitError, SettingsValidationError, or NonCvxError when an update of P made it
  /// indefinite (checked as in Init; the workspace is then dropped).
  ErrorExitFlag Solve();

  Status GetStatus() const { return info_.status; }
  const Info& GetInfo() const { return info_; }
  /// Primal and dual solution of the last solve (unscaled; zeros before the first solve).
  const Eigen::VectorXd& GetSolution() const { return x_out_; }
  const Eigen::VectorXd& GetDualSolution() const { return y_out_; }

 private:
  struct Pattern {
    std::vector<int> outer;
    std::vector<int> inner;
  };
  struct Residuals {
    double prim = 0, dual = 0;                     // unscaled residual norms
    double ax = 0, z = 0, px = 0, aty = 0, q = 0;  // unscaled norms for the tolerances
    double prim_s = 0, dual_s = 0;                 // scaled residual norms (rho adaptation)
    double ax_s = 0, z_s = 0, px_s = 0, aty_s = 0, q_s = 0;
  };

  // Dense copy (mirrored from the upper triangle if symmetric_upper) and pattern of M; false when
  // a value is not finite.
  static bool LoadSparse(const SparseMatrix& M, bool symmetric_upper, Eigen::MatrixXd* dense,
                         Pattern* pattern);
  static bool SamePattern(const SparseMatrix& M, const Pattern& pattern);
  static bool FiniteValues(const SparseMatrix& M);
  static bool ValidBounds(const Eigen::VectorXd& l, const Eigen::VectorXd& u);

  ErrorExitFlag Prepare();  // scale, classify rows, factor: the numeric part of a build
  void ComputeScaling();
  void ScaleVectors();  // q, l, u with the current scaling factors
  bool SetRhoVector();  // true when a row changed its type
  bool FactorKkt();
  void ScaleIterates();    // scaled iterates from xu_, zu_, yu_
  void UnscaleIterates();  // xu_, zu_, yu_ from the scaled iterates
  void Iterate();
  void MultiplyA(const Eigen::VectorXd& in, Eigen::VectorXd* out) const;
  void MultiplyAT(const Eigen::VectorXd& in, Eigen::VectorXd* out) const;
  void ComputeResiduals(Residuals* r);
  bool Converged(const Residuals& r, double factor) const;
  bool PrimalInfeasible(double factor);
  bool DualInfeasible(double factor);
  void AdaptRho(const Residuals& r);

  Settings settings_;
  int n_ = 0;
  int m_ = 0;

  // Staged and current unscaled data.
  Eigen::MatrixXd P_;  // dense symmetric, from the upper triangle
  Eigen::VectorXd q_;
  Eigen::MatrixXd A_;
  Eigen::VectorXd l_, u_;
  Pattern P_pattern_, A_pattern_;
  bool has_P_ = false, has_q_ = false, has_A_ = false, has_l_ = false, has_u_ = false;
  bool p_finite_ = true, a_finite_ = true;

  // Workspace.
  bool initialized_ = false;
  bool matrices_dirty_ = false;  // P or A values changed: rescale and refactor before solving
  bool vectors_dirty_ = false;   // q or bounds changed: rescale them before solving
  bool setup_time_pending_ = false;
  bool warm_x_pending_ = false;
  long num_builds_ = 0;
  double sigma_ = 1e-6;  // sigma and scaling passes of the built workspace
  int scaling_passes_ = 0;
  Eigen::VectorXd D_, D_inv_, E_, E_inv_;  // variable and row scaling
  double c_ = 1, c_inv_ = 1;               // cost scaling
  Eigen::MatrixXd Ps_, As_, AsT_;          // scaled matrices
  Eigen::VectorXd qs_, ls_, us_;           // scaled vectors; infinite bounds are +-inf
  Eigen::VectorXi row_type_;               // -1 free, 0 inequality, 1 equality
  Eigen::VectorXd rho_vec_, rho_inv_vec_;
  double rho_ = 0.1;
  bool diagonal_A_ = false;    // A is square with entries on its diagonal only
  Eigen::VectorXd a_diag_;     // scaled diagonal of A then
  Eigen::MatrixXd L_, K_inv_;  // scratch for factorisations, K^-1
  Eigen::MatrixXd rho_A_;      // scratch
  Eigen::VectorXd col_norm_p_, col_norm_a_, row_norm_a_;
  double norm_q_ = 0, norm_q_s_ = 0;

  // Iterates of the scaled problem and scratch vectors.
  Eigen::VectorXd x_, z_, y_, x_prev_, z_prev_, y_prev_;
  Eigen::VectorXd xt_, zt_, w_, v_, tmp_n_, tmp_n2_, tmp_m_, tmp_m2_;

  // Unscaled results.
  Eigen::VectorXd x_out_, z_out_, y_out_, x_warm_;
  Eigen::VectorXd xu_, zu_, yu_;  // unscaled iterates while the scaling changes
  Info info_;
};

}  // namespace qp
}  // namespace math
}  // namespace zuvo
