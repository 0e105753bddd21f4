/*
 * Turns least-squares terms into a quadratic program and solves it again and again, reusing the
 * built problem where it can. QPSolver forwards its calls to QPSolverImpl, which keeps two
 * separate sets of data: the rows stacked by AddCostFunction, and the Hessian, gradient,
 * constraint matrix and bounds that Solve hands to the solver. Stacked rows reach the solver only
 * when the caller reads them back and passes them to SetCostFunction. Setup comes first, then
 * InitFunction, then the rows; cost and constraints must be set before Solve. Failures of Solve
 * arrive as QPSolverException.
 */
#include "utils/math/include/qp_solver.h"

#include <algorithm>
#include <iostream>
#include <unordered_map>

namespace zuvo {
namespace math {

namespace {

// Statuses are shifted by kStatusOffset because they share one int code and one message table with
// the exit flags, which FlagCode leaves unshifted.
int StatusCode(qp::Status status) {
  return static_cast<int>(status) + static_cast<int>(QPSolverException::kStatusOffset);
}

int FlagCode(qp::ErrorExitFlag flag) { return static_cast<int>(flag); }

constexpr int kGeneralError = -1;

// Sparse view of a dense matrix (every entry that is not exactly zero is stored), written into the
// existing storage of `out` so that a matrix of the same shape needs no new memory.
void SparseViewInto(const Eigen::MatrixXd& dense, Eigen::SparseMatrix<double>* out) {
  // Column-compressed layout: outer[j] is where column j starts, and inner holds its row numbers
  // in rising order. Columns (4, 1) and (0, 3) give outer {0, 2, 3}, inner {0, 1, 1} and values
  // {4, 1, 3}. The pattern follows the values, so an entry that becomes zero changes the non-zero
  // count.
  const Eigen::Index rows = dense.rows(), cols = dense.cols();
  const Eigen::Index nnz = (dense.array() != 0.0).count();
  out->resize(rows, cols);
  out->resizeNonZeros(nnz);
  // The pointers are taken after resizeNonZeros, which may move the arrays.
  int* outer = out->outerIndexPtr();
  int* inner = out->innerIndexPtr();
  double* values = out->valuePtr();
  int pos = 0;
  for (Eigen::Index j = 0; j < cols; ++j) {
    outer[j] = pos;
    const double* col = dense.data() + j * rows;
    for (Eigen::Index i = 0; i < rows; ++i) {
      if (col[i] != 0.0) {
        inner[pos] = static_cast<int>(i);
        values[pos] = col[i];
        ++pos;
      }
    }
  }
  // The closing entry marks the end of the last column and equals nnz.
  outer[cols] = pos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QPSolverException

QPSolverException::QPSolverException(int error_code)
    : error_code_(error_code), message_(GenerateMessage(error_code)) {}

// The pointer refers to message_ and is valid only while this exception object lives.
const char* QPSolverException::what() const noexcept { return message_.c_str(); }

int QPSolverException::code() const noexcept { return error_code_; }

std::string QPSolverException::GenerateMessage(int code) {
  using qp::ErrorExitFlag;
  using qp::Status;
  // Built once, on the first call. A code without an entry still gets a text, which carries the
  // number.
  static const std::unordered_map<int, std::string> error_messages = {
      {FlagCode(ErrorExitFlag::DataValidationError), "Data validation error"},
      {FlagCode(ErrorExitFlag::SettingsValidationError), "Settings validation error"},
      {FlagCode(ErrorExitFlag::LinsysSolverLoadError), "Linear system solver load error"},
      {FlagCode(ErrorExitFlag::LinsysSolverInitError), "Linear system solver initialization error"},
      {FlagCode(ErrorExitFlag::NonCvxError), "Non-convex error"},
      {FlagCode(ErrorExitFlag::MemAllocError), "Memory allocation error"},
      {FlagCode(ErrorExitFlag::WorkspaceNotInitError), "Workspace not initialized"},
      {StatusCode(Status::Solved), "Solved"},
      {StatusCode(Status::SolvedInaccurate), "Solved inaccurate"},
      {StatusCode(Status::PrimalInfeasible), "Primal infeasible"},
      {StatusCode(Status::PrimalInfeasibleInaccurate), "Primal infeasible inaccurate"},
      {StatusCode(Status::DualInfeasible), "Dual infeasible"},
      {StatusCode(Status::DualInfeasibleInaccurate), "Dual infeasible inaccurate"},
      {StatusCode(Status::MaxIterReached), "Maximum iterations reached"},
      {StatusCode(Status::TimeLimitReached), "Run time limit reached"},
      {StatusCode(Status::NonCvx), "Problem non convex"},
      {StatusCode(Status::Sigint), "Interrupted"},
      {StatusCode(Status::Unsolved), "Unsolved"},
      {kGeneralError, "General solver error or matrix update failure"},
  };
  const auto it = error_messages.find(code);
  if (it != error_messages.end()) return it->second;
  return "Unknown solver error (code: " + std::to_string(code) + ")";
}

// ---------------------------------------------------------------------------------------------
// QPSolverImpl

void QPSolverImpl::SetupImpl(int n_var, int n_const, double time_limit) {
  // Negative counts make no problem; they are kept as empty sizes so that the build fails.
  n_var_ = std::max(n_var, 0);
  n_const_ = std::max(n_const, 0);
  qp::Settings& settings = solver_.MutableSettings();
  settings.warm_start = true;
  settings.verbose = false;
  settings.time_limit = time_limit;
  solver_.SetDimensions(n_var_, n_const_);
  // Replaces any earlier starting point, so SetPrimalVariable has to follow Setup.
  primal_variable_for_warmstart_ = Eigen::VectorXd::Zero(n_var_);
  // Makes the next Solve build from scratch, since sizes and settings may now differ from those of
  // the built problem.
  is_first_ = 1;
  n_hessian_element_ = 0;
}

// Empties the stack but gives it n_var_ columns, the width that AddCostFunctionImpl checks, so it
// must run again after a Setup with another variable count. The Hessian, gradient and constraints
// used by Solve stay as they are.
void QPSolverImpl::InitFunctionImpl() {
  A_cost_.resize(0, n_var_);
  b_cost_.resize(0);
  lb_.resize(0);
  ub_.resize(0);
  A_const_.resize(0, n_var_);
}

// Appends the rows of one term |Ax - b|^2. A block that does not fit is dropped with the stack
// unchanged; the message on stderr is the only signal.
void QPSolverImpl::AddCostFunctionImpl(const Eigen::MatrixXd& A, const Eigen::VectorXd& b) {
  if (A.rows() != b.rows()) {
    std::cerr << "OSQP Solver Add cost function failed: Size issue Ax = b (A.rows(): " << A.rows()
              << ", b.rows(): " << b.rows() << ")" << std::endl;
    return;
  }
  // The stack is sized by InitFunction for the current variable count; rows of another width
  // cannot be stacked below it.
  if (A_cost_.cols() != n_var_) {
    std::cerr << "OSQP Solver Add cost function failed: InitFunction not called (A_cost.cols(): "
              << A_cost_.cols() << ", n_var: " << n_var_ << ")" << std::endl;
    return;
  }
  if (A.cols() != A_cost_.cols()) {
    std::cerr << "OSQP Solver Add cost function failed: Size issue A (A.cols(): " << A.cols()
              << ", A_cost.cols(): " << A_cost_.cols() << ")" << std::endl;
    return;
  }
  // Read before A_cost_ grows, because b_cost_ is extended from the same count and row i of both
  // must stay paired. With 3 rows stacked, a block of 2 fills rows 3 and 4.
  const Eigen::Index old_rows = A_cost_.rows();
  A_cost_.conservativeResize(old_rows + A.rows(), Eigen::NoChange);
  A_cost_.bottomRows(A.rows()) = A;
  b_cost_.conservativeResize(old_rows + b.rows());
  b_cost_.tail(b.rows()) = b;
}

// Forms H = A'A and g = -A'b, the quadratic and linear parts of 0.5 |Ax - b|^2. For A = (1, 2)'
// and b = (3, 4)' this gives H = 5 and g = -11, with the minimum at x = 11/5 = 2.2. It replaces
// the previous cost rather than adding to it.
void QPSolverImpl::SetCostFunctionImpl(const Eigen::MatrixXd& A, const Eigen::VectorXd& b) {
  // A'A from the dot products of A's columns (symmetric: the upper triangle is mirrored); for the
  // small matrices here this is faster than a general matrix product.
  const Eigen::Index n = A.cols();
  Eigen::MatrixXd hessian(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i <= j; ++i) {
      const double h = A.col(i).dot(A.col(j));
      hessian(i, j) = h;
      hessian(j, i) = h;
    }
  }
  SparseViewInto(hessian, &hessian_);
  if (A.rows() == b.rows()) {
    gradient_.noalias() = -A.transpose() * b;
  } else {
    // No gradient can be formed: an empty one makes the next Solve fail with code -1.
    gradient_.resize(0);
  }
}

// Stores the data of lb <= Ax <= ub; the solver sees it only at the next Solve.
void QPSolverImpl::SetConstraintsFunctionImpl(const Eigen::MatrixXd& A, const Eigen::VectorXd& lb,
                                              const Eigen::VectorXd& ub) {
  SparseViewInto(A, &linearMatrix_);
  lowerBound_ = lb;
  upperBound_ = ub;
}

// The point serves every later Solve until it is replaced. Solve does not store its solution here,
// so a caller who wants to continue from the last result must pass it back.
void QPSolverImpl::SetPrimalVariableImpl(const Eigen::VectorXd& pv) {
  primal_variable_for_warmstart_ = pv;
}

void QPSolverImpl::ResetIsFirstImpl() { is_first_ = 1; }

Eigen::VectorXd QPSolverImpl::SolveImpl() {
  bool need_init = is_first_ != 0;
  // A changed non-zero count means another sparsity pattern, for example 2 entries of a diagonal 2
  // x 2 Hessian growing to 4, so the value updates are skipped and the problem is rebuilt.
  if (!need_init && n_hessian_element_ != hessian_.nonZeros()) need_init = true;
  if (!need_init) {
    // Every update is tried, even after an earlier one failed.
    const bool hessian_ok = solver_.UpdateHessian(hessian_);
    const bool gradient_ok = solver_.UpdateGradient(gradient_);
    const bool matrix_ok = solver_.UpdateConstraintMatrix(linearMatrix_);
    const bool bounds_ok = solver_.UpdateBounds(lowerBound_, upperBound_);
    need_init = !(hessian_ok && gradient_ok && matrix_ok && bounds_ok);
  }
  if (need_init) {
    // The old data is cleared before the new is set. The chain below stops at the first refusal,
    // so Init runs only when all five parts were accepted.
    solver_.ClearHessian();
    solver_.ClearConstraintMatrix();
    solver_.Clear();
    n_hessian_element_ = static_cast<int>(hessian_.nonZeros());
    if (!solver_.SetHessian(hessian_) || !solver_.SetGradient(gradient_) ||
        !solver_.SetConstraintMatrix(linearMatrix_) || !solver_.SetLowerBound(lowerBound_) ||
        !solver_.SetUpperBound(upperBound_) || solver_.Init() != qp::ErrorExitFlag::NoError) {
      throw QPSolverException(kGeneralError);
    }
    // Set only after a successful build, so a failed first build is tried again in full by the
    // next Solve.
    is_first_ = 0;
  }

  // A starting point of the wrong length (or with non-finite entries) is not used: the solve
  // starts from zeros.
  if (!solver_.SetWarmStart(primal_variable_for_warmstart_)) {
    solver_.SetWarmStart(Eigen::VectorXd::Zero(solver_.NumVariables()));
  }

  const qp::ErrorExitFlag flag = solver_.Solve();
  // The flag tells whether the solve could run, the status how it ended; both must be good.
  // Inaccurate solutions and iteration or time limits also throw, so a returned vector always
  // belongs to status Solved. is_first_ stays 0, and the next call may still update instead of
  // rebuilding.
  if (flag != qp::ErrorExitFlag::NoError) throw QPSolverException(FlagCode(flag));
  const qp::Status status = solver_.GetStatus();
  if (status != qp::Status::Solved) throw QPSolverException(StatusCode(status));
  return solver_.GetSolution();
}

Eigen::MatrixXd QPSolverImpl::GetACostImpl() const { return A_cost_; }
Eigen::VectorXd QPSolverImpl::GetBCostImpl() const { return b_cost_; }
Eigen::MatrixXd QPSolverImpl::GetAConstImpl() const { return A_const_; }
Eigen::VectorXd QPSolverImpl::GetLowerBoundImpl() const { return lb_; }
Eigen::VectorXd QPSolverImpl::GetUpperBoundImpl() const { return ub_; }

// ---------------------------------------------------------------------------------------------
// QPSolver

QPSolver::QPSolver() : impl_(std::make_unique<QPSolverImpl>()) {}
QPSolver::~QPSolver() = default;

void QPSolver::Setup(int n_var, int n_const, double time_limit) {
  impl_->SetupImpl(n_var, n_const, time_limit);
}
void QPSolver::InitFunction() { impl_->InitFunctionImpl(); }
void QPSolver::AddCostFunction(const Eigen::MatrixXd& A, const Eigen::VectorXd& b) {
  impl_->AddCostFunctionImpl(A, b);
}
void QPSolver::SetCostFunction(const Eigen::MatrixXd& A, const Eigen::VectorXd& b) {
  impl_->SetCostFunctionImpl(A, b);
}
void QPSolver::SetConstraintsFunction(const Eigen::MatrixXd& A, const Eigen::VectorXd& lb,
                                      const Eigen::VectorXd& ub) {
  impl_->SetConstraintsFunctionImpl(A, lb, ub);
}
void QPSolver::SetPrimalVariable(const Eigen::VectorXd& pv) { impl_->SetPrimalVariableImpl(pv); }
void QPSolver::ResetIsFirst() { impl_->ResetIsFirstImpl(); }
Eigen::VectorXd QPSolver::Solve() { return impl_->SolveImpl(); }
// Returns a copy of the stacked rows, to be passed with GetBCost to SetCostFunction.
Eigen::MatrixXd QPSolver::GetACost() const { return impl_->GetACostImpl(); }
Eigen::VectorXd QPSolver::GetBCost() const { return impl_->GetBCostImpl(); }
Eigen::MatrixXd QPSolver::GetAConst() const { return impl_->GetAConstImpl(); }
Eigen::VectorXd QPSolver::GetLowerBound() const { return impl_->GetLowerBoundImpl(); }
Eigen::VectorXd QPSolver::GetUpperBound() const { return impl_->GetUpperBoundImpl(); }

}  // namespace math
}  // namespace zuvo
