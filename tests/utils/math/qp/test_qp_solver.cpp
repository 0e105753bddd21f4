// Tests of the QPSolver wrapper: the code and message table, least-squares solutions against
// independent oracles, failure codes, the workspace rebuild rules and the cost stack.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "tests/utils/math/qp/qp_test_util.h"
#include "utils/math/include/qp_solver.h"

namespace zuvo {
namespace math {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Runs f and returns the code of the QPSolverException it throws (0 when it does not throw),
// storing the message.
template <typename F>
int ThrownCode(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const QPSolverException& e) {
    if (message != nullptr) *message = e.what();
    return e.code();
  }
  return 0;
}

TEST(QpSolverExceptionTest, CodesAndMessages) {
  struct Row {
    int code;
    const char* message;
  };
  const std::vector<Row> table = {
      {1, "Data validation error"},
      {2, "Settings validation error"},
      {3, "Linear system solver load error"},
      {4, "Linear system solver initialization error"},
      {5, "Non-convex error"},
      {6, "Memory allocation error"},
      {7, "Workspace not initialized"},
      {101, "Solved"},
      {102, "Solved inaccurate"},
      {97, "Primal infeasible"},
      {103, "Primal infeasible inaccurate"},
      {96, "Dual infeasible"},
      {104, "Dual infeasible inaccurate"},
      {98, "Maximum iterations reached"},
      {94, "Run time limit reached"},
      {93, "Problem non convex"},
      {95, "Interrupted"},
      {90, "Unsolved"},
      {-1, "General solver error or matrix update failure"},
  };
  for (const Row& row : table) {
    const QPSolverException e(row.code);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_STREQ(e.what(), row.message) << row.code;
    EXPECT_EQ(QPSolverException::GenerateMessage(row.code), row.message);
  }
  EXPECT_EQ(QPSolverException(42).what(), std::string("Unknown solver error (code: 42)"));
  EXPECT_EQ(QPSolverException(-7).what(), std::string("Unknown solver error (code: -7)"));
  EXPECT_EQ(QPSolverException(0).what(), std::string("Unknown solver error (code: 0)"));

  // The status codes are the solver's statuses plus the offset, the exit flags are unshifted.
  EXPECT_EQ(QPSolverException::kStatusOffset, 100u);
  const std::vector<std::pair<qp::Status, int>> statuses = {
      {qp::Status::Solved, 101},          {qp::Status::SolvedInaccurate, 102},
      {qp::Status::PrimalInfeasible, 97}, {qp::Status::PrimalInfeasibleInaccurate, 103},
      {qp::Status::DualInfeasible, 96},   {qp::Status::DualInfeasibleInaccurate, 104},
      {qp::Status::MaxIterReached, 98},   {qp::Status::TimeLimitReached, 94},
      {qp::Status::NonCvx, 93},           {qp::Status::Sigint, 95},
      {qp::Status::Unsolved, 90}};
  for (const auto& [status, code] : statuses) {
    EXPECT_EQ(static_cast<int>(status) + static_cast<int>(QPSolverException::kStatusOffset), code);
  }
  EXPECT_EQ(static_cast<int>(qp::ErrorExitFlag::DataValidationError), 1);
  EXPECT_EQ(static_cast<int>(qp::ErrorExitFlag::WorkspaceNotInitError), 7);

  // Usable through the std::exception interface.
  const std::exception& base = QPSolverException(97);
  EXPECT_STREQ(base.what(), "Primal infeasible");
}

// A least-squares problem min 1/2 |A x - b|^2 with a box on x.
struct LeastSquares {
  MatrixXd A;
  VectorXd b;
  MatrixXd C;
  VectorXd lb, ub;
};

LeastSquares Unbounded(int n) {
  const qp_test::IkLikeProblem p = qp_test::MakeIkLikeProblem(n, 1, 21, 1e30);
  return {p.A, p.b, MatrixXd::Identity(n, n), p.lb, p.ub};
}

VectorXd SolveWith(QPSolver* s, const LeastSquares& p) {
  s->Setup(static_cast<int>(p.A.cols()), static_cast<int>(p.C.rows()), 0.0);
  s->SetCostFunction(p.A, p.b);
  s->SetConstraintsFunction(p.C, p.lb, p.ub);
  return s->Solve();
}

// Reference solution of p by the bare solver with tight tolerances, checked against the KKT
// conditions.
VectorXd CheckedReference(const LeastSquares& p) {
  qp::Solver ref;
  ref.MutableSettings().eps_abs = ref.MutableSettings().eps_rel = 1e-9;
  const MatrixXd P = p.A.transpose() * p.A;
  const VectorXd q = -p.A.transpose() * p.b;
  EXPECT_EQ(ref.Setup(P, q, p.C, p.lb, p.ub), qp::ErrorExitFlag::NoError);
  EXPECT_EQ(ref.Solve(), qp::ErrorExitFlag::NoError);
  EXPECT_EQ(ref.GetStatus(), qp::Status::Solved);
  EXPECT_EQ(
      qp_test::KktViolation(P, q, p.C, p.lb, p.ub, ref.GetSolution(), ref.GetDualSolution(), 1e-6),
      "");
  return ref.GetSolution();
}

TEST(QpSolverTest, UnboundedLeastSquaresMatchesNormalEquations) {
  for (int n : {3, 7, 14}) {
    const LeastSquares p = Unbounded(n);
    QPSolver s;
    const VectorXd x = SolveWith(&s, p);
    const VectorXd expected = (p.A.transpose() * p.A).ldlt().solve(p.A.transpose() * p.b);
    // Default tolerances (1e-3): compare the gradient of the cost, which the solver bounds.
    const VectorXd grad = p.A.transpose() * (p.A * x - p.b);
    EXPECT_LT(grad.lpNorm<Eigen::Infinity>(), 2e-3) << n;
    EXPECT_LT((x - expected).norm() / (1.0 + expected.norm()), 0.05) << n;
  }
}

TEST(QpSolverTest, BoundedLeastSquaresSatisfiesKkt) {
  // Active bounds, an equality row and a variable fixed by lb == ub, all through the wrapper.
  MatrixXd A(4, 3);
  A << 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1;
  const VectorXd b = (VectorXd(4) << 2.0, -3.0, 0.5, 4.0).finished();
  MatrixXd C(4, 3);
  C << 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0;
  const VectorXd lb = (VectorXd(4) << -1.0, -1.0, 0.25, -1e30).finished();
  const VectorXd ub = (VectorXd(4) << 1.0, 1.0, 0.25, 0.3).finished();
  const LeastSquares p{A, b, C, lb, ub};
  QPSolver s;
  const VectorXd x = SolveWith(&s, p);
  const VectorXd ref = CheckedReference(p);
  EXPECT_LT((x - ref).lpNorm<Eigen::Infinity>(), 1e-2);
  EXPECT_NEAR(x(2), 0.25, 2e-3);  // fixed by lb == ub
  EXPECT_LE(x(0) + x(1), 0.3 + 2e-3);
}

TEST(QpSolverTest, ConflictingRowsArePrimalInfeasible) {
  MatrixXd C(2, 2);
  C << 1, 1, 1, 1;
  QPSolver s;
  std::string message;
  const int code = ThrownCode(
      [&] {
        SolveWith(&s,
                  {MatrixXd::Identity(2, 2), VectorXd::Zero(2), C,
                   (VectorXd(2) << 1.0, -1e30).finished(), (VectorXd(2) << 1e30, 0.0).finished()});
      },
      &message);
  EXPECT_EQ(code, 97);
  EXPECT_EQ(message, "Primal infeasible");
}

TEST(QpSolverTest, BadDataGivesMinusOneAndTheNextSolveRecovers) {
  const LeastSquares good = Unbounded(4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    LeastSquares p;
  };
  std::vector<Case> cases;
  {
    LeastSquares p = good;
    p.lb(1) = 2.0;
    p.ub(1) = 1.0;
    cases.push_back({"lb > ub", p});
  }
  {
    LeastSquares p = good;
    p.C = MatrixXd::Identity(3, 4);  // fewer rows than Setup's count
    cases.push_back({"constraint rows", p});
  }
  {
    LeastSquares p = good;
    p.lb = VectorXd::Constant(3, -1.0);
    cases.push_back({"bound length", p});
  }
  {
    LeastSquares p = good;
    p.b = VectorXd::Zero(good.A.rows() + 1);  // A x = b cannot be formed
    cases.push_back({"cost rows", p});
  }
  {
    LeastSquares p = good;
    p.b(0) = nan;
    cases.push_back({"NaN in b", p});
  }
  {
    LeastSquares p = good;
    p.lb(2) = p.ub(2) = std::numeric_limits<double>::infinity();
    cases.push_back({"lb = ub = +inf", p});
  }
  for (const Case& c : cases) {
    // Both in a fresh solver (build path) and after a good solve (in-place update path).
    for (bool after_good_solve : {false, true}) {
      QPSolver s;
      s.Setup(4, 4, 0.0);
      if (after_good_solve) {
        s.SetCostFunction(good.A, good.b);
        s.SetConstraintsFunction(good.C, good.lb, good.ub);
        ASSERT_EQ(ThrownCode([&] { s.Solve(); }), 0) << c.name;
      }
      s.SetCostFunction(c.p.A, c.p.b);
      s.SetConstraintsFunction(c.p.C, c.p.lb, c.p.ub);
      std::string message;
      EXPECT_EQ(ThrownCode([&] { s.Solve(); }, &message), -1) << c.name;
      EXPECT_EQ(message, "General solver error or matrix update failure");
      // Once the data are fixed the next solve succeeds without a new Setup.
      s.SetCostFunction(good.A, good.b);
      s.SetConstraintsFunction(good.C, good.lb, good.ub);
      VectorXd x;
      EXPECT_EQ(ThrownCode([&] { x = s.Solve(); }), 0) << c.name;
      EXPECT_TRUE(x.allFinite());
      EXPECT_EQ(x.size(), 4);
    }
  }
  // A wrong variable count in Setup fails the same way.
  QPSolver s;
  s.Setup(5, 4, 0.0);
  s.SetCostFunction(good.A, good.b);
  s.SetConstraintsFunction(good.C, good.lb, good.ub);
  EXPECT_EQ(ThrownCode([&] { s.Solve(); }), -1);
  s.Setup(-3, -1, 0.0);
  EXPECT_EQ(ThrownCode([&] { s.Solve(); }), -1);
}

TEST(QpSolverTest, SolveBeforeSetupFailsCleanly) {
  QPSolver s;
  EXPECT_EQ(ThrownCode([&] { s.Solve(); }), -1);
  const LeastSquares p = Unbounded(3);
  s.SetCostFunction(p.A, p.b);
  s.SetConstraintsFunction(p.C, p.lb, p.ub);
  EXPECT_EQ(ThrownCode([&] { s.Solve(); }), -1);  // sizes never declared
}

TEST(QpSolverTest, TinyTimeLimitGives94) {
  const qp_test::IkLikeProblem p = qp_test::MakeIkLikeProblem(14, 2, 4, 0.05);
  QPSolver s;
  s.Setup(14, 14, 1e-9);
  s.SetCostFunction(p.A, p.b);
  s.SetConstraintsFunction(MatrixXd::Identity(14, 14), p.lb, p.ub);
  std::string message;
  EXPECT_EQ(ThrownCode([&] { s.Solve(); }, &message), 94);
  EXPECT_EQ(message, "Run time limit reached");
  // Without the limit the same problem solves.
  s.Setup(14, 14, 0.0);
  s.SetCostFunction(p.A, p.b);
  s.SetConstraintsFunction(MatrixXd::Identity(14, 14), p.lb, p.ub);
  EXPECT_EQ(ThrownCode([&] { s.Solve(); }), 0);
}

TEST(QpSolverTest, LimitOnANearlySolvedProblemGives102) {
  // Unconstrained min 1/2 |x - b|^2: the one iteration that the limit allows overshoots to 1.6 b
  // (the relaxation), a gradient of 0.6 |b| = 3e-3, which passes only the ten times looser test.
  QPSolver s;
  s.Setup(3, 0, 1e-9);
  s.SetCostFunction(MatrixXd::Identity(3, 3), (VectorXd(3) << 5e-3, -5e-3, 2.5e-3).finished());
  s.SetConstraintsFunction(MatrixXd(0, 3), VectorXd(0), VectorXd(0));
  std::string message;
  EXPECT_EQ(ThrownCode([&] { s.Solve(); }, &message), 102);
  EXPECT_EQ(message, "Solved inaccurate");
}

// The rebuild rules, observed through the solver's build counter and checked for correct
// solutions at every step.
class QpSolverRebuildTest : public ::testing::Test {
 protected:
  void ExpectSolution(const LeastSquares& p, long builds) {
    VectorXd x;
    ASSERT_EQ(ThrownCode([&] { x = impl_.SolveImpl(); }), 0);
    EXPECT_EQ(impl_.GetQpSolver().NumBuilds(), builds);
    EXPECT_LT((x - CheckedReference(p)).lpNorm<Eigen::Infinity>(), 2e-2);
  }
  void Set(const LeastSquares& p) {
    impl_.SetCostFunctionImpl(p.A, p.b);
    impl_.SetConstraintsFunctionImpl(p.C, p.lb, p.ub);
  }
  QPSolverImpl impl_;
};

TEST_F(QpSolverRebuildTest, RebuildsExactlyWhenTheShapeChanges) {
  const qp_test::IkLikeProblem ik = qp_test::MakeIkLikeProblem(6, 1, 9, 0.1);
  LeastSquares p{ik.A, ik.b, MatrixXd::Identity(6, 6), ik.lb, ik.ub};
  impl_.SetupImpl(6, 6, 0.0);
  Set(p);
  ExpectSolution(p, 1);  // first solve builds

  // New values, same pattern: updated in place.
  p.A.topRows(6) *= 1.5;
  p.b *= -1.0;
  p.lb *= 0.5;
  Set(p);
  ExpectSolution(p, 1);

  // An exact zero appears in the Hessian: another non-zero count, rebuild.
  p.A.col(2).setZero();
  p.A.col(3).setZero();
  p.A(9, 2) = 1.0;  // keep the damping row of x2 and x3 apart from the rest
  p.A(6 + 2, 2) = 0.1;
  p.A(6 + 3, 3) = 0.1;
  Set(p);
  ExpectSolution(p, 2);

  // Same non-zero count, constraint matrix with another pattern: the update is refused.
  MatrixXd C = MatrixXd::Identity(6, 6);
  C(0, 1) = 1.0;
  C(1, 1) = 0.0;
  p.C = C;
  Set(p);
  ExpectSolution(p, 3);

  // Unchanged data: in place again.
  Set(p);
  ExpectSolution(p, 3);

  // ResetIsFirst forces a build.
  impl_.ResetIsFirstImpl();
  ExpectSolution(p, 4);

  // Setup with new sizes: rebuild with 8 variables and 3 rows.
  const qp_test::IkLikeProblem ik8 = qp_test::MakeIkLikeProblem(8, 1, 10, 0.1);
  MatrixXd C8 = MatrixXd::Zero(3, 8);
  C8(0, 0) = C8(1, 4) = C8(2, 7) = 1.0;
  const LeastSquares p8{ik8.A, ik8.b, C8, VectorXd::Constant(3, -0.05),
                        VectorXd::Constant(3, 0.05)};
  impl_.SetupImpl(8, 3, 0.0);
  Set(p8);
  ExpectSolution(p8, 5);

  // Setup with the same sizes still rebuilds.
  impl_.SetupImpl(8, 3, 0.0);
  ExpectSolution(p8, 6);
}

TEST_F(QpSolverRebuildTest, NonOptimalStatusKeepsTheWorkspace) {
  // Two rows on x0 + x1: feasible first, then in conflict, then feasible again; the infeasible
  // solve throws but leaves the workspace built, so every solve is an in-place update.
  MatrixXd C(2, 2);
  C << 1, 1, 1, 1;
  LeastSquares p{MatrixXd::Identity(2, 2), VectorXd::Constant(2, 1.0), C,
                 VectorXd::Constant(2, -0.5), VectorXd::Constant(2, 0.5)};
  impl_.SetupImpl(2, 2, 0.0);
  Set(p);
  ExpectSolution(p, 1);
  LeastSquares conflict = p;
  conflict.lb << 1.0, -0.5;
  conflict.ub << 2.0, 0.0;
  Set(conflict);
  EXPECT_EQ(ThrownCode([&] { impl_.SolveImpl(); }), 97);
  EXPECT_TRUE(impl_.GetQpSolver().IsInitialized());
  EXPECT_EQ(impl_.GetQpSolver().NumBuilds(), 1);
  Set(p);
  ExpectSolution(p, 1);
}

TEST_F(QpSolverRebuildTest, FailedBuildIsRetriedOnTheNextSolve) {
  const qp_test::IkLikeProblem ik = qp_test::MakeIkLikeProblem(5, 1, 2, 0.1);
  LeastSquares p{ik.A, ik.b, MatrixXd::Identity(5, 5), ik.lb, ik.ub};
  impl_.SetupImpl(5, 5, 0.0);
  Set(p);
  ExpectSolution(p, 1);
  // Bounds crossing: refused in place, the rebuild fails.
  LeastSquares bad = p;
  bad.lb(0) = 1.0;
  bad.ub(0) = -1.0;
  Set(bad);
  EXPECT_EQ(ThrownCode([&] { impl_.SolveImpl(); }), -1);
  EXPECT_FALSE(impl_.GetQpSolver().IsInitialized());
  // Fixed data build a fresh workspace.
  Set(p);
  ExpectSolution(p, 2);
}

TEST(QpSolverTest, WarmStartVectorOfTheWrongLengthIsNotUsed) {
  const LeastSquares p = Unbounded(5);
  QPSolver s;
  s.Setup(5, 5, 0.0);
  s.SetCostFunction(p.A, p.b);
  s.SetConstraintsFunction(p.C, p.lb, p.ub);
  const VectorXd reference = s.Solve();
  VectorXd nan_start = VectorXd::Zero(5);
  nan_start(3) = std::numeric_limits<double>::quiet_NaN();
  // A vector of another length, or one that is not finite, is not used: the solve starts from
  // zeros, exactly as in a twin solver given zeros (and not from the previous iterate).
  auto solved_once = [&p](QPSolver* solver) {
    solver->Setup(5, 5, 0.0);
    solver->SetCostFunction(p.A, p.b);
    solver->SetConstraintsFunction(p.C, p.lb, p.ub);
    ASSERT_EQ(ThrownCode([&] { solver->Solve(); }), 0);
  };
  for (const VectorXd& unusable : {VectorXd(VectorXd::Constant(2, 100.0)),
                                   VectorXd(VectorXd::Constant(9, 100.0)), nan_start}) {
    QPSolver twin, given_zeros;
    solved_once(&twin);
    solved_once(&given_zeros);
    twin.SetPrimalVariable(unusable);
    given_zeros.SetPrimalVariable(VectorXd::Zero(5));
    VectorXd x, x_zeros;
    ASSERT_EQ(ThrownCode([&] { x = twin.Solve(); }), 0) << unusable.size();
    ASSERT_EQ(ThrownCode([&] { x_zeros = given_zeros.Solve(); }), 0);
    EXPECT_EQ(x, x_zeros) << unusable.size();
    EXPECT_LT((x - reference).lpNorm<Eigen::Infinity>(), 1e-2);
  }
  VectorXd x;
  // A good starting point is used.
  s.SetPrimalVariable(reference);
  ASSERT_EQ(ThrownCode([&] { x = s.Solve(); }), 0);
  EXPECT_LT((x - reference).lpNorm<Eigen::Infinity>(), 1e-2);
}

TEST(QpSolverTest, CostStackAndItsMessages) {
  QPSolver s;
  s.Setup(3, 0, 0.0);

  // Before InitFunction the stack has no columns: nothing is stacked.
  testing::internal::CaptureStderr();
  s.AddCostFunction(MatrixXd::Ones(2, 3), VectorXd::Ones(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "OSQP Solver Add cost function failed: InitFunction not called (A_cost.cols(): 0, "
            "n_var: 3)\n");
  EXPECT_EQ(s.GetACost().rows(), 0);

  s.InitFunction();
  EXPECT_EQ(s.GetACost().rows(), 0);
  EXPECT_EQ(s.GetACost().cols(), 3);
  EXPECT_EQ(s.GetAConst().rows(), 0);
  EXPECT_EQ(s.GetAConst().cols(), 3);
  EXPECT_EQ(s.GetLowerBound().size(), 0);
  EXPECT_EQ(s.GetUpperBound().size(), 0);

  const MatrixXd A1 = (MatrixXd(2, 3) << 1, 0, 0, 0, 1, 0).finished();
  const VectorXd b1 = (VectorXd(2) << 1.0, 2.0).finished();
  const MatrixXd A2 = (MatrixXd(3, 3) << 0, 0, 1, 1, 1, 0, 0, 1, 1).finished();
  const VectorXd b2 = (VectorXd(3) << 3.0, 4.0, 5.0).finished();
  s.AddCostFunction(A1, b1);
  s.AddCostFunction(A2, b2);
  const MatrixXd stacked = s.GetACost();
  ASSERT_EQ(stacked.rows(), 5);
  EXPECT_EQ(stacked.topRows(2), A1);
  EXPECT_EQ(stacked.bottomRows(3), A2);
  EXPECT_EQ(s.GetBCost(), (VectorXd(5) << 1, 2, 3, 4, 5).finished());
  // The constraint stack stays empty and is never the cost matrix.
  EXPECT_EQ(s.GetAConst().rows(), 0);

  // Row-count mismatch: the line, nothing appended.
  testing::internal::CaptureStderr();
  s.AddCostFunction(MatrixXd::Ones(3, 3), VectorXd::Ones(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "OSQP Solver Add cost function failed: Size issue Ax = b (A.rows(): 3, b.rows(): 2)\n");
  EXPECT_EQ(s.GetACost(), stacked);

  // Column-count mismatch: a line of the same style, nothing appended.
  testing::internal::CaptureStderr();
  s.AddCostFunction(MatrixXd::Ones(2, 4), VectorXd::Ones(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "OSQP Solver Add cost function failed: Size issue A (A.cols(): 4, A_cost.cols(): 3)\n");
  EXPECT_EQ(s.GetACost(), stacked);
  EXPECT_EQ(s.GetBCost().size(), 5);

  // The stack is not the solved problem until it is handed to SetCostFunction.
  s.SetCostFunction(A1, b1);
  s.SetConstraintsFunction(MatrixXd(0, 3), VectorXd(0), VectorXd(0));
  VectorXd first;
  ASSERT_EQ(ThrownCode([&] { first = s.Solve(); }), 0);
  EXPECT_NEAR(first(0), 1.0, 1e-2);
  EXPECT_NEAR(first(1), 2.0, 1e-2);
  s.SetCostFunction(s.GetACost(), s.GetBCost());
  VectorXd x;
  ASSERT_EQ(ThrownCode([&] { x = s.Solve(); }), 0);
  const VectorXd expected =
      (stacked.transpose() * stacked).ldlt().solve(stacked.transpose() * s.GetBCost());
  EXPECT_LT((x - expected).lpNorm<Eigen::Infinity>(), 1e-2);

  // InitFunction empties the stack again.
  s.InitFunction();
  EXPECT_EQ(s.GetACost().rows(), 0);
  EXPECT_EQ(s.GetBCost().size(), 0);
}

}  // namespace
}  // namespace math
}  // namespace zuvo
