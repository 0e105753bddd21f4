#include "utils/math/qp/include/admm_solver.h"

#include "utils/math/qp/src/dense_kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace zuvo {
namespace math {
namespace qp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Scaling factors come from norms clamped to this range; a norm below the lower end leaves its
// row or column unscaled.
constexpr double kMinScaling = 1e-4;
constexpr double kMaxScaling = 1e4;
// Rho of rows without finite bounds, the factor for equality rows and the range of adapted rho.
constexpr double kRhoMin = 1e-6;
constexpr double kRhoMax = 1e6;
constexpr double kRhoEqualityFactor = 1e3;
constexpr double kEqualityTolerance = 1e-4;
// Guard of divisions by (near) zero norms.
constexpr double kDivisionTolerance = 1e-30;
constexpr double kRatioFloor = 1e-10;
constexpr double kInaccurateFactor = 10.0;
// P counts as positive semidefinite when P + kPsdTolerance max|P_ij| I factors; the shift stays
// positive for P = 0.
constexpr double kPsdTolerance = 1e-9;
constexpr double kMinPsdShift = 1e-300;

template <typename Derived>
double InfNorm(const Eigen::MatrixBase<Derived>& v) {
  return v.template lpNorm<Eigen::Infinity>();
}

bool IsFinite(double v) { return std::isfinite(v); }

template <typename Derived>
bool AllFinite(const Eigen::MatrixBase<Derived>& v) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (!IsFinite(v.derived().coeff(i))) return false;
  }
  return true;
}

// Norm used by Ruiz equilibration: 1 when (nearly) zero, capped at kMaxScaling.
double LimitNorm(double norm) {
  if (norm < kMinScaling) return 1.0;
  return std::min(norm, kMaxScaling);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool FiniteOrInfinite(double v) { return !std::isnan(v); }

}  // namespace

bool Solver::ValidSettings(const Settings& s) {
  auto finite_nonneg = [](double v) { return IsFinite(v) && v >= 0.0; };
  return IsFinite(s.rho) && s.rho > 0.0 && IsFinite(s.sigma) && s.sigma > 0.0 &&
         IsFinite(s.alpha) && s.alpha > 0.0 && s.alpha < 2.0 && finite_nonneg(s.eps_abs) &&
         finite_nonneg(s.eps_rel) && (s.eps_abs > 0.0 || s.eps_rel > 0.0) &&
         finite_nonneg(s.eps_prim_inf) && finite_nonneg(s.eps_dual_inf) && s.max_iter > 0 &&
         s.scaling >= 0 && s.adaptive_rho_interval > 0 && IsFinite(s.adaptive_rho_tolerance) &&
         s.adaptive_rho_tolerance >= 1.0 && s.check_termination >= 0 && finite_nonneg(s.time_limit);
}

// ---------------------------------------------------------------------------------------------
// Problem data

void Solver::SetDimensions(int n_var, int n_const) {
  n_ = std::max(n_var, 0);
  m_ = std::max(n_const, 0);
  has_P_ = has_q_ = has_A_ = has_l_ = has_u_ = false;
  initialized_ = false;
}

bool Solver::LoadSparse(const SparseMatrix& M, bool symmetric_upper, Eigen::MatrixXd* dense,
                        Pattern* pattern) {
  dense->resize(M.rows(), M.cols());
  dense->setZero();
  pattern->outer.clear();
  pattern->inner.clear();
  bool finite = true;
  for (int k = 0; k < M.outerSize(); ++k) {
    pattern->outer.push_back(static_cast<int>(pattern->inner.size()));
    for (SparseMatrix::InnerIterator it(M, k); it; ++it) {
      pattern->inner.push_back(it.index());
      const double v = it.value();
      finite = finite && IsFinite(v);
      if (!symmetric_upper) {
        (*dense)(it.row(), it.col()) = v;
      } else if (it.row() <= it.col()) {
        (*dense)(it.row(), it.col()) = v;
        (*dense)(it.col(), it.row()) = v;
      }
    }
  }
  pattern->outer.push_back(static_cast<int>(pattern->inner.size()));
  return finite;
}

bool Solver::SamePattern(const SparseMatrix& M, const Pattern& pattern) {
  if (static_cast<size_t>(M.outerSize()) + 1 != pattern.outer.size()) return false;
  size_t pos = 0;
  for (int k = 0; k < M.outerSize(); ++k) {
    if (pattern.outer[k] != static_cast<int>(pos)) return false;
    for (SparseMatrix::InnerIterator it(M, k); it; ++it) {
      if (pos >= pattern.inner.size() || pattern.inner[pos] != it.index()) return false;
      ++pos;
    }
  }
  return pos == pattern.inner.size();
}

bool Solver::FiniteValues(const SparseMatrix& M) {
  for (int k = 0; k < M.outerSize(); ++k) {
    for (SparseMatrix::InnerIterator it(M, k); it; ++it) {
      if (!IsFinite(it.value())) return false;
    }
  }
  return true;
}

bool Solver::ValidBounds(const Eigen::VectorXd& l, const Eigen::VectorXd& u) {
  for (Eigen::Index i = 0; i < l.size(); ++i) {
    if (!FiniteOrInfinite(l(i)) || !FiniteOrInfinite(u(i)) || l(i) > u(i)) return false;
    // An infinite side means "no bound"; a lower bound at +infinity (or an upper one at -infinity)
    // admits no point and would turn the projection onto [l, u] into inf - inf.
    if (l(i) >= kInfinity || u(i) <= -kInfinity) return false;
  }
  return true;
}

bool Solver::SetHessian(const SparseMatrix& P) {
  if (P.rows() != n_ || P.cols() != n_) return false;
  p_finite_ = LoadSparse(P, true, &P_, &P_pattern_);  // non-finite values fail Init
  has_P_ = true;
  initialized_ = false;
  return true;
}

bool Solver::SetGradient(const Eigen::VectorXd& q) {
  if (q.size() != n_) return false;
  q_ = q;
  has_q_ = true;
  initialized_ = false;
  return true;
}

bool Solver::SetConstraintMatrix(const SparseMatrix& A) {
  if (A.rows() != m_ || A.cols() != n_) return false;
  a_finite_ = LoadSparse(A, false, &A_, &A_pattern_);
  has_A_ = true;
  initialized_ = false;
  return true;
}

bool Solver::SetLowerBound(const Eigen::VectorXd& l) {
  if (l.size() != m_) return false;
  l_ = l;
  has_l_ = true;
  initialized_ = false;
  return true;
}

bool Solver::SetUpperBound(const Eigen::VectorXd& u) {
  if (u.size() != m_) return false;
  u_ = u;
  has_u_ = true;
  initialized_ = false;
  return true;
}

ErrorExitFlag Solver::Setup(const Eigen::MatrixXd& P, const Eigen::VectorXd& q,
                            const Eigen::MatrixXd& A, const Eigen::VectorXd& l,
                            const Eigen::VectorXd& u) {
  SetDimensions(static_cast<int>(P.rows()), static_cast<int>(A.rows()));
  const SparseMatrix Ps = P.sparseView();
  const SparseMatrix As = A.sparseView();
  if (!SetHessian(Ps) || !SetGradient(q) || !SetConstraintMatrix(As) || !SetLowerBound(l) ||
      !SetUpperBound(u)) {
    return ErrorExitFlag::DataValidationError;
  }
  return Init();
}

// ---------------------------------------------------------------------------------------------
// Workspace

void Solver::Clear() { initialized_ = false; }

ErrorExitFlag Solver::Init() {
  const auto start = std::chrono::steady_clock::now();
  initialized_ = false;
  if (!ValidSettings(settings_)) return ErrorExitFlag::SettingsValidationError;
  if (n_ <= 0 || !has_P_ || !has_q_) return ErrorExitFlag::DataValidationError;
  if (m_ > 0 && (!has_A_ || !has_l_ || !has_u_)) return ErrorExitFlag::DataValidationError;
  if (m_ == 0) {  // no rows: the constraint data may be left out
    A_.resize(0, n_);
    l_.resize(0);
    u_.resize(0);
    if (!has_A_) {
      A_pattern_.outer.assign(static_cast<size_t>(n_) + 1, 0);
      A_pattern_.inner.clear();
      a_finite_ = true;
    }
  }
  if (!p_finite_ || !a_finite_ || !AllFinite(q_) || !ValidBounds(l_, u_)) {
    return ErrorExitFlag::DataValidationError;
  }

  // Size the workspace; a rebuild with the same dimensions reuses the memory.
  const int n = n_, m = m_;
  D_.resize(n);
  D_inv_.resize(n);
  E_.resize(m);
  E_inv_.resize(m);
  Ps_.resize(n, n);
  As_.resize(m, n);
  AsT_.resize(n, m);
  qs_.resize(n);
  ls_.resize(m);
  us_.resize(m);
  row_type_.setConstant(m, 2);  // no row has a type yet
  rho_vec_.resize(m);
  rho_inv_vec_.resize(m);
  rho_A_.resize(m, n);
  L_.resize(n, n);
  K_inv_.resize(n, n);
  a_diag_.resize(m);
  for (Eigen::VectorXd* v :
       {&x_, &x_prev_, &xt_, &w_, &tmp_n_, &tmp_n2_, &x_out_, &xu_, &col_norm_p_, &col_norm_a_}) {
    v->resize(n);
  }
  for (Eigen::VectorXd* v : {&z_, &y_, &z_prev_, &y_prev_, &zt_, &v_, &tmp_m_, &tmp_m2_, &z_out_,
                             &y_out_, &zu_, &yu_, &row_norm_a_}) {
    v->resize(m);
  }

  // A square constraint matrix with entries on its diagonal only (box constraints) is kept as a
  // vector: its products become element-wise.
  diagonal_A_ = m == n;
  for (int j = 0; j < n && diagonal_A_; ++j) {
    const int begin = A_pattern_.outer[j], end = A_pattern_.outer[j + 1];
    diagonal_A_ = end - begin == 0 || (end - begin == 1 && A_pattern_.inner[begin] == j);
  }
  sigma_ = settings_.sigma;
  rho_ = settings_.rho;
  scaling_passes_ = settings_.scaling;
  const ErrorExitFlag prepared = Prepare();
  if (prepared != ErrorExitFlag::NoError) return prepared;

  for (Eigen::VectorXd* v :
       {&x_, &z_, &y_, &x_prev_, &z_prev_, &y_prev_, &x_out_, &z_out_, &y_out_}) {
    v->setZero();
  }
  matrices_dirty_ = vectors_dirty_ = false;
  warm_x_pending_ = false;
  info_ = Info();
  info_.setup_time = Seconds(start);
  setup_time_pending_ = true;
  initialized_ = true;
  ++num_builds_;
  return ErrorExitFlag::NoError;
}

ErrorExitFlag Solver::Prepare() {
  ComputeScaling();
  ScaleVectors();
  // P must be positive semidefinite. Testing P + sigma I would pass an indefinite P whose most
  // negative eigenvalue sigma outweighs, and ADMM would then diverge: test the scaled P itself
  // (D P D has the eigenvalue signs of P), shifted by a small fraction of its largest entry so
  // that a semidefinite P with rounding errors still factors.
  L_ = Ps_;
  L_.diagonal().array() += kPsdTolerance * std::max(L_.cwiseAbs().maxCoeff(), kMinPsdShift);
  if (!dense::CholeskyLower(&L_)) return ErrorExitFlag::NonCvxError;
  SetRhoVector();
  if (!FactorKkt()) return ErrorExitFlag::NonCvxError;
  return ErrorExitFlag::NoError;
}

void Solver::ComputeScaling() {
  // Modified Ruiz equilibration: each pass divides every column of [cP; A] and every row of A by
  // the square root of its infinity norm under the scaling so far, then rescales the cost so that
  // the mean column norm of cP or the norm of cq is 1. The passes only read |P| and |A| and keep
  // the factors D, E and c; the scaled matrices are formed once at the end.
  const int n = n_, m = m_;
  Ps_ = P_.cwiseAbs();
  As_ = A_.cwiseAbs();
  D_.setOnes();
  E_.setOnes();
  c_ = 1.0;
  const double* abs_p = Ps_.data();
  const double* abs_a = As_.data();
  const double* dv = D_.data();
  const double* ev = E_.data();
  double* cnp = col_norm_p_.data();
  double* cna = col_norm_a_.data();
  double* rna = row_norm_a_.data();
  const bool diagonal = diagonal_A_;
  // Column norms of D|P|D and E|A|D, row norms of E|A|D.
  auto measure = [=]() {
    for (int j = 0; j < n; ++j) {
      const double* pj = abs_p + static_cast<Eigen::Index>(j) * n;
      double m0 = 0.0, m1 = 0.0;
      int i = 0;
      for (; i + 1 < n; i += 2) {
        m0 = std::max(m0, pj[i] * dv[i]);
        m1 = std::max(m1, pj[i + 1] * dv[i + 1]);
      }
      if (i < n) m0 = std::max(m0, pj[i] * dv[i]);
      cnp[j] = dv[j] * std::max(m0, m1);
    }
    if (diagonal) {
      for (int j = 0; j < n; ++j) {
        const double v = ev[j] * abs_a[static_cast<Eigen::Index>(j) * m + j] * dv[j];
        cna[j] = v;
        rna[j] = v;
      }
      return;
    }
    std::fill(rna, rna + m, 0.0);
    for (int j = 0; j < n; ++j) {
      const double* aj = abs_a + static_cast<Eigen::Index>(j) * m;
      const double dj = dv[j];
      double m0 = 0.0;
      for (int i = 0; i < m; ++i) {
        const double v = aj[i] * ev[i];
        m0 = std::max(m0, v);
        rna[i] = std::max(rna[i], aj[i] * dj);
      }
      cna[j] = dj * m0;
    }
    for (int i = 0; i < m; ++i) rna[i] *= ev[i];
  };
  // Norms clamped to the scaling range (a norm of about zero leaves its factor at 1); the factors
  // are then 1 / sqrt of them, computed vector-wise.
  double* limited_n = tmp_n_.data();
  double* limited_m = tmp_m_.data();

  measure();
  for (int pass = 0; pass < scaling_passes_; ++pass) {
    for (int j = 0; j < n; ++j) limited_n[j] = LimitNorm(std::max(c_ * cnp[j], cna[j]));
    for (int i = 0; i < m; ++i) limited_m[i] = LimitNorm(rna[i]);
    D_.array() /= tmp_n_.array().sqrt();
    E_.array() /= tmp_m_.array().sqrt();
    measure();
    const double mean_col_norm = c_ * col_norm_p_.sum() / n;
    const double q_norm = c_ * InfNorm(D_.cwiseProduct(q_));
    c_ /= LimitNorm(std::max(mean_col_norm, q_norm));
  }
  D_inv_ = D_.cwiseInverse();
  E_inv_ = E_.cwiseInverse();
  c_inv_ = 1.0 / c_;
  // Scaled data: P <- c D P D, A <- E A D.
  Ps_ = (c_ * D_.asDiagonal()) * P_ * D_.asDiagonal();
  As_ = E_.asDiagonal() * A_ * D_.asDiagonal();
  AsT_ = As_.transpose();
  if (diagonal_A_) a_diag_ = As_.diagonal();
}

void Solver::ScaleVectors() {
  qs_ = c_ * D_.cwiseProduct(q_);
  for (int i = 0; i < m_; ++i) {
    ls_(i) = l_(i) <= -kInfinity ? -kInf : E_(i) * l_(i);
    us_(i) = u_(i) >= kInfinity ? kInf : E_(i) * u_(i);
  }
  norm_q_ = InfNorm(q_);
  norm_q_s_ = InfNorm(qs_);
}

bool Solver::SetRhoVector() {
  bool types_changed = false;
  for (int i = 0; i < m_; ++i) {
    int type = 0;
    double rho = rho_;
    if (ls_(i) == -kInf && us_(i) == kInf) {
      type = -1;
      rho = kRhoMin;
    } else if (us_(i) - ls_(i) < kEqualityTolerance) {
      type = 1;
      rho = kRhoEqualityFactor * rho_;
    }
    types_changed = types_changed || type != row_type_(i);
    row_type_(i) = type;
    rho_vec_(i) = rho;
  }
  rho_inv_vec_ = rho_vec_.cwiseInverse();
  return types_changed;
}

bool Solver::FactorKkt() {
  // K = P + sigma I + A' diag(rho) A on the scaled problem, kept as an explicit inverse: for
  // the small dense problems here one (vectorised) matrix-vector product per iteration is several
  // times faster than two triangular solves. K is assembled in L_ and inverted into K_inv_ only
  // when the inversion succeeds.
  if (diagonal_A_) {
    dense::KktDiagonal(Ps_, a_diag_, rho_vec_, sigma_, &L_);
  } else {
    dense::Kkt(Ps_, As_, rho_vec_, sigma_, &rho_A_, &L_);
  }
  if (!dense::InvertSpd(&L_, &tmp_n_)) return false;
  K_inv_.swap(L_);
  return true;
}

void Solver::ScaleIterates() {
  x_ = D_inv_.cwiseProduct(xu_);
  z_ = E_.cwiseProduct(zu_);
  y_ = c_ * E_inv_.cwiseProduct(yu_);
}

void Solver::UnscaleIterates() {
  xu_ = D_.cwiseProduct(x_);
  zu_ = E_inv_.cwiseProduct(z_);
  yu_ = c_inv_ * E_.cwiseProduct(y_);
}

// ---------------------------------------------------------------------------------------------
// In-place updates

bool Solver::UpdateHessian(const SparseMatrix& P) {
  if (!initialized_ || P.rows() != n_ || P.cols() != n_ || !SamePattern(P, P_pattern_) ||
      !FiniteValues(P)) {
    return false;
  }
  // Unchanged values need no rescaling.
  bool changed = false;
  for (int k = 0; k < P.outerSize() && !changed; ++k) {
    for (SparseMatrix::InnerIterator it(P, k); it; ++it) {
      if (it.row() <= it.col() && P_(it.row(), it.col()) != it.value()) {
        changed = true;
        break;
      }
    }
  }
  if (changed) {
    for (int k = 0; k < P.outerSize(); ++k) {
      for (SparseMatrix::InnerIterator it(P, k); it; ++it) {
        if (it.row() <= it.col()) {
          P_(it.row(), it.col()) = it.value();
          P_(it.col(), it.row()) = it.value();
        }
      }
    }
    matrices_dirty_ = true;
  }
  return true;
}

bool Solver::UpdateGradient(const Eigen::VectorXd& q) {
  if (!initialized_ || q.size() != n_ || !AllFinite(q)) return false;
  if (q != q_) {
    q_ = q;
    vectors_dirty_ = true;
  }
  return true;
}

bool Solver::UpdateConstraintMatrix(const SparseMatrix& A) {
  if (!initialized_ || A.rows() != m_ || A.cols() != n_ || !SamePattern(A, A_pattern_) ||
      !FiniteValues(A)) {
    return false;
  }
  bool changed = false;
  for (int k = 0; k < A.outerSize(); ++k) {
    for (SparseMatrix::InnerIterator it(A, k); it; ++it) {
      if (A_(it.row(), it.col()) != it.value()) {
        A_(it.row(), it.col()) = it.value();
        changed = true;
      }
    }
  }
  if (changed) matrices_dirty_ = true;
  return true;
}

bool Solver::UpdateBounds(const Eigen::VectorXd& l, const Eigen::VectorXd& u) {
  if (!initialized_ || l.size() != m_ || u.size() != m_ || !ValidBounds(l, u)) return false;
  if (l != l_ || u != u_) {
    l_ = l;
    u_ = u;
    vectors_dirty_ = true;
  }
  return true;
}

bool Solver::UpdateLowerBound(const Eigen::VectorXd& l) {
  if (!initialized_ || l.size() != m_) return false;
  return UpdateBounds(l, u_);
}

bool Solver::UpdateUpperBound(const Eigen::VectorXd& u) {
  if (!initialized_ || u.size() != m_) return false;
  return UpdateBounds(l_, u);
}

bool Solver::SetWarmStart(const Eigen::VectorXd& x) {
  if (!initialized_ || x.size() != n_ || !AllFinite(x)) return false;
  x_warm_ = x;
  warm_x_pending_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// ADMM

ErrorExitFlag Solver::Solve() {
  const auto start = std::chrono::steady_clock::now();
  if (!initialized_) {
    info_.status = Status::Unsolved;
    return ErrorExitFlag::WorkspaceNotInitError;
  }
  if (!ValidSettings(settings_)) {
    info_.status = Status::Unsolved;
    return ErrorExitFlag::SettingsValidationError;
  }
  const double setup_carry = setup_time_pending_ ? info_.setup_time : 0.0;
  const double setup_time = info_.setup_time;
  setup_time_pending_ = false;
  info_ = Info();
  info_.setup_time = setup_time;

  if (matrices_dirty_ || vectors_dirty_) {
    if (matrices_dirty_) {
      // New matrix values: carry the iterates over in unscaled form, rescale and refactor.
      UnscaleIterates();
      const ErrorExitFlag prepared = Prepare();
      if (prepared != ErrorExitFlag::NoError) {
        initialized_ = false;
        info_.status = Status::Unsolved;
        return prepared;
      }
      ScaleIterates();
    } else {
      // New q or bounds: the scaling factors stay, so do the scaled iterates.
      ScaleVectors();
      if (SetRhoVector() && !FactorKkt()) {
        initialized_ = false;
        info_.status = Status::Unsolved;
        return ErrorExitFlag::NonCvxError;
      }
    }
    matrices_dirty_ = vectors_dirty_ = false;
  }
  if (!settings_.warm_start) {
    x_.setZero();
    z_.setZero();
    y_.setZero();
  }
  if (warm_x_pending_) {
    x_ = D_inv_.cwiseProduct(x_warm_);
    z_.noalias() = As_ * x_;
    warm_x_pending_ = false;
  }

  const double time_limit = settings_.time_limit;
  const int max_iter = settings_.max_iter;
  const int check_every = settings_.check_termination;
  const bool adapt = settings_.adaptive_rho && m_ > 0;
  Residuals r;
  Status status = Status::Unsolved;
  int k = 0;
  while (k < max_iter) {
    ++k;
    Iterate();
    const bool time_up = time_limit > 0.0 && setup_carry + Seconds(start) >= time_limit;
    const bool last = k == max_iter || time_up;
    const bool check = last || (check_every > 0 && k % check_every == 0);
    const bool adapt_now = adapt && !last && k % settings_.adaptive_rho_interval == 0;
    if (check || adapt_now) {
      ComputeResiduals(&r);
      if (!IsFinite(r.prim) || !IsFinite(r.dual)) {
        status = Status::Unsolved;
        break;
      }
    }
    if (check) {
      if (Converged(r, 1.0)) {
        status = Status::Solved;
        break;
      }
      if (PrimalInfeasible(1.0)) {
        status = Status::PrimalInfeasible;
        break;
      }
      if (DualInfeasible(1.0)) {
        status = Status::DualInfeasible;
        break;
      }
    }
    if (last) {
      if (Converged(r, kInaccurateFactor)) {
        status = Status::SolvedInaccurate;
      } else if (PrimalInfeasible(kInaccurateFactor)) {
        status = Status::PrimalInfeasibleInaccurate;
      } else if (DualInfeasible(kInaccurateFactor)) {
        status = Status::DualInfeasibleInaccurate;
      } else {
        status = time_up ? Status::TimeLimitReached : Status::MaxIterReached;
      }
      break;
    }
    if (adapt_now) AdaptRho(r);
  }

  info_.status = status;
  info_.iter = k;
  info_.rho_estimate = rho_;
  info_.pri_res = r.prim;
  info_.dua_res = r.dual;
  if (status == Status::Unsolved) {
    // The iterates diverged numerically: report zeros and start the next solve afresh.
    for (Eigen::VectorXd* v : {&x_, &z_, &y_}) v->setZero();
    info_.pri_res = info_.dua_res = 0.0;
  }
  x_out_ = D_.cwiseProduct(x_);
  z_out_ = E_inv_.cwiseProduct(z_);
  y_out_ = c_inv_ * E_.cwiseProduct(y_);
  tmp_n_.noalias() = P_ * x_out_;
  info_.obj_val = 0.5 * x_out_.dot(tmp_n_) + q_.dot(x_out_);
  if (status == Status::PrimalInfeasible || status == Status::DualInfeasible ||
      status == Status::PrimalInfeasibleInaccurate || status == Status::DualInfeasibleInaccurate) {
    // Iterates of an infeasible problem grow without bound; do not carry them into the next
    // solve.
    for (Eigen::VectorXd* v : {&x_, &z_, &y_}) v->setZero();
  }
  info_.solve_time = Seconds(start);
  info_.run_time = info_.solve_time + setup_carry;
  return ErrorExitFlag::NoError;
}

void Solver::Iterate() {
  const double alpha = settings_.alpha;
  const double beta = 1.0 - alpha;
  const int n = n_, m = m_;
  // The previous iterates move to the *_prev_ buffers (kept for the infeasibility tests).
  x_prev_.swap(x_);
  z_prev_.swap(z_);
  y_prev_.swap(y_);
  const double* xp = x_prev_.data();
  const double* zp = z_prev_.data();
  const double* yp = y_prev_.data();
  const double* rho = rho_vec_.data();
  const double* rho_inv = rho_inv_vec_.data();
  const double* qs = qs_.data();
  double* v = v_.data();
  double* w = w_.data();

  // x~ = K^-1 (sigma x - q + A'(rho z - y)),  z~ = A x~
  for (int i = 0; i < m; ++i) v[i] = rho[i] * zp[i] - yp[i];
  if (diagonal_A_) {
    const double* ad = a_diag_.data();
    for (int j = 0; j < n; ++j) w[j] = sigma_ * xp[j] - qs[j] + ad[j] * v[j];
  } else {
    w_.noalias() = AsT_ * v_;
    for (int j = 0; j < n; ++j) w[j] += sigma_ * xp[j] - qs[j];
  }
  xt_.noalias() = K_inv_ * w_;
  const double* xt = xt_.data();
  double* zt = zt_.data();
  if (diagonal_A_) {
    const double* ad = a_diag_.data();
    for (int i = 0; i < m; ++i) zt[i] = ad[i] * xt[i];
  } else {
    zt_.noalias() = As_ * xt_;
  }

  // Relaxation, projection onto [l, u], dual update.
  double* x = x_.data();
  double* z = z_.data();
  double* y = y_.data();
  const double* l = ls_.data();
  const double* u = us_.data();
  for (int j = 0; j < n; ++j) x[j] = alpha * xt[j] + beta * xp[j];
  for (int i = 0; i < m; ++i) {
    const double zh = alpha * zt[i] + beta * zp[i];
    const double zn = std::min(std::max(zh + rho_inv[i] * yp[i], l[i]), u[i]);
    z[i] = zn;
    y[i] = yp[i] + rho[i] * (zh - zn);
  }
}

// out = A in (m), with A diagonal or dense.
void Solver::MultiplyA(const Eigen::VectorXd& in, Eigen::VectorXd* out) const {
  if (diagonal_A_) {
    *out = a_diag_.cwiseProduct(in);
  } else {
    out->noalias() = As_ * in;
  }
}

// out = A' in (n).
void Solver::MultiplyAT(const Eigen::VectorXd& in, Eigen::VectorXd* out) const {
  if (diagonal_A_) {
    *out = a_diag_.cwiseProduct(in);
  } else {
    out->noalias() = AsT_ * in;
  }
}

void Solver::ComputeResiduals(Residuals* r) {
  // A non-finite iterate (numerical breakdown) would vanish inside the max-norms below, since
  // std::max drops a NaN second argument; report it as a non-finite residual instead.
  if (!AllFinite(x_) || !AllFinite(z_) || !AllFinite(y_)) {
    *r = Residuals();
    r->prim = r->dual = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  MultiplyA(x_, &tmp_m_);
  double prim_s = 0, ax_s = 0, z_s = 0, prim = 0, ax = 0, z = 0;
  for (int i = 0; i < m_; ++i) {
    const double axi = tmp_m_(i), zi = z_(i), ei = E_inv_(i);
    prim_s = std::max(prim_s, std::abs(axi - zi));
    ax_s = std::max(ax_s, std::abs(axi));
    z_s = std::max(z_s, std::abs(zi));
    prim = std::max(prim, ei * std::abs(axi - zi));
    ax = std::max(ax, ei * std::abs(axi));
    z = std::max(z, ei * std::abs(zi));
  }
  r->prim_s = prim_s;
  r->ax_s = ax_s;
  r->z_s = z_s;
  r->prim = prim;
  r->ax = ax;
  r->z = z;

  tmp_n_.noalias() = Ps_ * x_;
  MultiplyAT(y_, &tmp_n2_);
  double dual_s = 0, px_s = 0, aty_s = 0, dual = 0, px = 0, aty = 0;
  for (int j = 0; j < n_; ++j) {
    const double pxj = tmp_n_(j), atyj = tmp_n2_(j), dj = D_inv_(j);
    const double res = pxj + qs_(j) + atyj;
    dual_s = std::max(dual_s, std::abs(res));
    px_s = std::max(px_s, std::abs(pxj));
    aty_s = std::max(aty_s, std::abs(atyj));
    dual = std::max(dual, dj * std::abs(res));
    px = std::max(px, dj * std::abs(pxj));
    aty = std::max(aty, dj * std::abs(atyj));
  }
  r->dual_s = dual_s;
  r->px_s = px_s;
  r->aty_s = aty_s;
  r->q_s = norm_q_s_;
  r->dual = c_inv_ * dual;
  r->px = c_inv_ * px;
  r->aty = c_inv_ * aty;
  r->q = norm_q_;
}

bool Solver::Converged(const Residuals& r, double factor) const {
  const double eps_abs = factor * settings_.eps_abs;
  const double eps_rel = factor * settings_.eps_rel;
  const bool prim_ok = m_ == 0 || r.prim <= eps_abs + eps_rel * std::max(r.ax, r.z);
  const bool dual_ok = r.dual <= eps_abs + eps_rel * std::max({r.px, r.aty, r.q});
  return prim_ok && dual_ok;
}

bool Solver::PrimalInfeasible(double factor) {
  if (m_ == 0) return false;
  const double eps = factor * settings_.eps_prim_inf;
  // dy, with the components of the wrong sign on an infinite side removed (such a side has no
  // support value to offset them).
  tmp_m_ = y_ - y_prev_;
  for (int i = 0; i < m_; ++i) {
    if (us_(i) == kInf) tmp_m_(i) = std::min(tmp_m_(i), 0.0);
    if (ls_(i) == -kInf) tmp_m_(i) = std::max(tmp_m_(i), 0.0);
  }
  const double norm_dy = InfNorm(E_.cwiseProduct(tmp_m_));
  if (!(norm_dy > kDivisionTolerance)) return false;
  double support = 0.0;
  for (int i = 0; i < m_; ++i) {
    if (tmp_m_(i) > 0.0) {
      support += us_(i) * tmp_m_(i);
    } else if (tmp_m_(i) < 0.0) {
      support += ls_(i) * tmp_m_(i);
    }
  }
  if (!(support <= -eps * norm_dy)) return false;
  MultiplyAT(tmp_m_, &tmp_n_);
  return InfNorm(D_inv_.cwiseProduct(tmp_n_)) <= eps * norm_dy;
}

bool Solver::DualInfeasible(double factor) {
  const double eps = factor * settings_.eps_dual_inf;
  tmp_n_ = x_ - x_prev_;
  const double norm_dx = InfNorm(D_.cwiseProduct(tmp_n_));
  if (!(norm_dx > kDivisionTolerance)) return false;
  const double bound = eps * norm_dx;
  if (!(c_inv_ * qs_.dot(tmp_n_) <= -bound)) return false;
  tmp_n2_.noalias() = Ps_ * tmp_n_;
  if (!(c_inv_ * InfNorm(D_inv_.cwiseProduct(tmp_n2_)) <= bound)) return false;
  MultiplyA(tmp_n_, &tmp_m_);
  for (int i = 0; i < m_; ++i) {
    const double adx = E_inv_(i) * tmp_m_(i);
    if (us_(i) != kInf && adx > bound) return false;
    if (ls_(i) != -kInf && adx < -bound) return false;
  }
  return true;
}

void Solver::AdaptRho(const Residuals& r) {
  const double prim_ratio = r.prim_s / std::max(std::max(r.ax_s, r.z_s), kRatioFloor);
  const double dual_ratio = r.dual_s / std::max(std::max({r.px_s, r.aty_s, r.q_s}), kRatioFloor);
  double rho_new = rho_ * std::sqrt(prim_ratio / std::max(dual_ratio, kRatioFloor));
  rho_new = std::min(std::max(rho_new, kRhoMin), kRhoMax);
  const double tol = settings_.adaptive_rho_tolerance;
  if (!(rho_new > rho_ * tol || rho_new < rho_ / tol)) return;
  const double rho_old = rho_;
  rho_ = rho_new;
  SetRhoVector();
  if (FactorKkt()) {
    ++info_.rho_updates;
  } else {  // keep the previous factorisation
    rho_ = rho_old;
    SetRhoVector();
  }
}

}  // namespace qp
}  // namespace math
}  // namespace zuvo
