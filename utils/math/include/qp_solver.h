#pragma once

#include <exception>
#include <memory>
#include <string>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "utils/math/qp/include/admm_solver.h"

namespace zuvo {
namespace math {

/// Failure of a QP solve: a numeric code and a fixed English message.
/// Codes 1..7 are the solver's error exit flags, 90..104 a solution status plus kStatusOffset,
/// -1 a failure of the wrapper itself (bad data or a failed workspace build).
class QPSolverException : public std::exception {
 public:
  static constexpr unsigned int kStatusOffset = 100;

  explicit QPSolverException(int error_code);
  ~QPSolverException() override = default;

  const char* what() const noexcept override;
  int code() const noexcept;

  static std::string GenerateMessage(int code);

 private:
  int error_code_;
  std::string message_;
};

/// Implementation of QPSolver; see QPSolver for the meaning of each operation.
class QPSolverImpl {
 public:
  QPSolverImpl() = default;

  void SetupImpl(int n_var, int n_const, double time_limit);
  void InitFunctionImpl();
  void AddCostFunctionImpl(const Eigen::MatrixXd& A, const Eigen::VectorXd& b);
  void SetCostFunctionImpl(const Eigen::MatrixXd& A, const Eigen::VectorXd& b);
  void SetConstraintsFunctionImpl(const Eigen::MatrixXd& A, const Eigen::VectorXd& lb,
                                  const Eigen::VectorXd& ub);
  void SetPrimalVariableImpl(const Eigen::VectorXd& pv);
  void ResetIsFirstImpl();
  Eigen::VectorXd SolveImpl();

  Eigen::MatrixXd GetACostImpl() const;
  Eigen::VectorXd GetBCostImpl() const;
  Eigen::MatrixXd GetAConstImpl() const;
  Eigen::VectorXd GetLowerBoundImpl() const;
  Eigen::VectorXd GetUpperBoundImpl() const;

  /// The underlying solver, read-only (its build counter and run information).
  const qp::Solver& GetQpSolver() const { return solver_; }

 private:
  qp::Solver solver_;
  int n_var_ = 0;
  int n_const_ = 0;
  int err_code_ = 0;
  int is_first_ = 0;
  int n_hessian_element_ = 0;
  Eigen::MatrixXd A_cost_;
  Eigen::VectorXd b_cost_;
  Eigen::MatrixXd A_const_;
  Eigen::VectorXd lb_, ub_;
  Eigen::SparseMatrix<double> hessian_;
  Eigen::VectorXd gradient_;
  Eigen::SparseMatrix<double> linearMatrix_;
  Eigen::VectorXd lowerBound_, upperBound_;
  Eigen::VectorXd primal_variable_for_warmstart_;
};

/// Solves convex quadratic programs
///
///   minimise 1/2 ||A x - b||^2  subject to  lb <= C x <= ub
///
/// with one solver workspace kept alive between calls: later solves update it in place and it is
/// rebuilt only when the Hessian's non-zero count changes, an in-place update is refused, or Setup
/// or ResetIsFirst ran since the last solve. Every failure throws QPSolverException.
/// Typical use: Setup(n, m, time_limit); SetCostFunction(A, b); SetConstraintsFunction(C, lb, ub);
/// x = Solve().
class QPSolver {
 public:
  QPSolver();
  ~QPSolver();
  QPSolver(const QPSolver&) = delete;
  QPSolver& operator=(const QPSolver&) = delete;
  QPSolver(QPSolver&&) = delete;
  QPSolver& operator=(QPSolver&&) = delete;

  /// Sizes the problem (n_var variables, n_const constraint rows), sets the time limit (seconds,
  /// 0: none), zeroes the warm-start vector and forces a workspace build on the next Solve.
  void Setup(int n_var, int n_const, double time_limit);
  /// Empties the stacked cost and the dense constraint stack (0 x n_var).
  void InitFunction();
  /// Appends the rows of A and b to the stacked cost (which Solve does not use by itself: pass
  /// GetACost() and GetBCost() to SetCostFunction). A size mismatch prints one line on standard
  /// error and leaves the stack unchanged.
  void AddCostFunction(const Eigen::MatrixXd& A, const Eigen::VectorXd& b);
  /// Cost 1/2 ||A x - b||^2: Hessian A'A, gradient -A'b.
  void SetCostFunction(const Eigen::MatrixXd& A, const Eigen::VectorXd& b);
  /// Constraints lb <= A x <= ub (A is n_const x n_var).
  void SetConstraintsFunction(const Eigen::MatrixXd& A, const Eigen::VectorXd& lb,
                              const Eigen::VectorXd& ub);
  /// Primal starting point of every later solve (zeros after Setup). A vector whose length is not
  /// n_var is stored but not used: the solve then starts from zeros.
  void SetPrimalVariable(const Eigen::VectorXd& pv);
  /// Forces a workspace build on the next Solve.
  void ResetIsFirst();
  /// Solves the problem held now; throws QPSolverException unless the status is Solved.
  Eigen::VectorXd Solve();

  Eigen::MatrixXd GetACost() const;
  Eigen::VectorXd GetBCost() const;
  Eigen::MatrixXd GetAConst() const;
  Eigen::VectorXd GetLowerBound() const;
  Eigen::VectorXd GetUpperBound() const;

 private:
  std::unique_ptr<QPSolverImpl> impl_;
};

}  // namespace math
}  // namespace zuvo
