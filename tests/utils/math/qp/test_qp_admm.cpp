// Tests of the dense ADMM solver on its own: solutions against independent oracles (normal
// equations, KKT conditions, coordinate descent), infeasibility certificates, limits, validation
// and in-place updates.

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "tests/utils/math/qp/qp_test_util.h"
#include "utils/math/qp/include/admm_solver.h"

namespace zuvo {
namespace math {
namespace qp {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using qp_test::KktViolation;

// The tests mix this true infinity with finite values of magnitude 1e30 and beyond, and expect the
// solver to treat both as "no bound".
constexpr double kInf = std::numeric_limits<double>::infinity();

// Data of minimise 1/2 x'Px + q'x subject to l <= Ax <= u, held dense so the oracles can use it
// directly. The cases fill it by aggregate initialisation, so the order P, q, A, l, u matters:
// swapping l and u would still compile.
struct Problem {
  MatrixXd P;
  VectorXd q;
  MatrixXd A;
  VectorXd l, u;
};

// Puts the solver's tolerances well below the 1e-5 to 1e-6 thresholds of the comparisons, so that
// a failed comparison points at a wrong answer and not at an early stop.
void Tighten(Settings* s) {
  s->eps_abs = 1e-8;
  s->eps_rel = 1e-8;
}

// Minimiser of 1/2 x'Px + q'x over the box lo <= x <= hi (P positive definite), by cyclic
// coordinate descent run to convergence: an oracle independent of ADMM.
VectorXd BoxReference(const MatrixXd& P, const VectorXd& q, const VectorXd& lo,
                      const VectorXd& hi) {
  // Start from the point of the box closest to zero, so the iterate is feasible from the
  // beginning.
  VectorXd x = VectorXd::Zero(q.size()).cwiseMax(lo).cwiseMin(hi);
  // The sweep count is fixed and there is no convergence test, which stays affordable because the
  // callers use five variables.
  for (int sweep = 0; sweep < 20000; ++sweep) {
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      // g is the gradient entry i without the variable's own term, so -g / P(i, i) minimises along
      // that coordinate and clamping gives the best feasible value. With P(i, i) = 2, g = -4 and
      // hi = 0.5 the free minimum 2 becomes 0.5. It needs P(i, i) > 0, and later coordinates of
      // the same sweep already see the new x(i).
      const double g = P.row(i).dot(x) - P(i, i) * x(i) + q(i);
      x(i) = std::min(std::max(-g / P(i, i), lo(i)), hi(i));
    }
  }
  return x;
}

// Returns F'F for a random rank x n matrix F, which is positive semidefinite by construction and
// singular whenever rank < n. The generator is passed by pointer so that successive calls advance
// it and give different matrices.
MatrixXd RandomPsd(int n, int rank, std::mt19937* gen) {
  std::normal_distribution<double> d(0.0, 1.0);
  MatrixXd F(rank, n);
  for (int r = 0; r < rank; ++r) {
    for (int c = 0; c < n; ++c) F(r, c) = d(*gen);
  }
  return F.transpose() * F;
}

TEST(QpAdmmTest, UnconstrainedLeastSquaresMatchesNormalEquations) {
  std::mt19937 gen(3);
  // Adding the identity lifts every eigenvalue to at least 1, so the minimiser -J^-1 q is unique
  // and the direct LDLT solve is an accurate reference.
  const MatrixXd J = RandomPsd(6, 6, &gen) + MatrixXd::Identity(6, 6);
  const VectorXd q = VectorXd::LinSpaced(6, -1.0, 2.0);
  const VectorXd expected = -J.ldlt().solve(q);

  // No rows at all, and rows whose bounds are all infinite (huge, beyond 1e30, or inf).
  std::vector<std::pair<VectorXd, VectorXd>> bounds = {
      {VectorXd(0), VectorXd(0)},
      {VectorXd::Constant(6, -1e30), VectorXd::Constant(6, 1e30)},
      {VectorXd::Constant(6, -1e40), VectorXd::Constant(6, kInf)},
  };
  for (const auto& [l, u] : bounds) {
    Solver s;
    Tighten(&s.MutableSettings());
    // An empty l selects a matrix with no rows but still six columns, because the column count has
    // to match the number of variables.
    const MatrixXd A = l.size() == 0 ? MatrixXd(0, 6) : MatrixXd::Identity(6, 6);
    ASSERT_EQ(s.Setup(J, q, A, l, u), ErrorExitFlag::NoError);
    ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
    EXPECT_EQ(s.GetStatus(), Status::Solved) << "rows: " << l.size();
    EXPECT_LT((s.GetSolution() - expected).lpNorm<Eigen::Infinity>(), 1e-6);
    // The objective is flat at its minimiser, so an error in x enters only to second order and
    // this bound can be tighter than the one on x. The reported value has to include the factor
    // 1/2 and refer to the unscaled data.
    EXPECT_NEAR(s.GetInfo().obj_val, 0.5 * expected.dot(J * expected) + q.dot(expected), 1e-8);
  }
}

TEST(QpAdmmTest, BoxConstrainedMatchesCoordinateDescent) {
  std::mt19937 gen(11);
  for (int trial = 0; trial < 5; ++trial) {
    const int n = 5;
    // The 0.1 on the diagonal keeps P clearly positive definite. BoxReference divides by the
    // diagonal, and comparing x entry by entry makes sense only when the minimiser is unique.
    const MatrixXd P = RandomPsd(n, n, &gen) + 0.1 * MatrixXd::Identity(n, n);
    const VectorXd q = 3.0 * VectorXd::Random(n);
    const VectorXd lo = VectorXd::Constant(n, -0.3), hi = VectorXd::Constant(n, 0.5);
    Solver s;
    Tighten(&s.MutableSettings());
    ASSERT_EQ(s.Setup(P, q, MatrixXd::Identity(n, n), lo, hi), ErrorExitFlag::NoError);
    ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
    ASSERT_EQ(s.GetStatus(), Status::Solved);
    const VectorXd ref = BoxReference(P, q, lo, hi);
    EXPECT_LT((s.GetSolution() - ref).lpNorm<Eigen::Infinity>(), 1e-5) << "trial " << trial;
  }
}

// Judges solutions by the KKT conditions instead of a reference point, since some cases have a
// singular or zero P. The conditions are sufficient for a convex problem, and they test the sign
// and scaling of the dual solution as well.
TEST(QpAdmmTest, SolutionsSatisfyKktConditions) {
  struct Case {
    std::string name;
    Problem p;
  };
  std::mt19937 gen(5);
  // In the first case the free minimiser -q / 2 is (2, -1.5, -0.25). The box cuts it to (1, -1,
  // -0.25), and stationarity then gives y = (2, -1, 0): positive at the upper bound, negative at
  // the lower one, zero inside.
  std::vector<Case> cases;
  // Active bounds on two of three variables.
  cases.push_back(
      {"active bounds",
       {2.0 * MatrixXd::Identity(3, 3), VectorXd(Eigen::Vector3d(-4.0, 3.0, 0.5)),
        MatrixXd::Identity(3, 3), VectorXd::Constant(3, -1.0), VectorXd::Constant(3, 1.0)}});
  // An equality row x0 + x1 = 1 with a free third variable.
  {
    // The free minimiser (-1, 2, -0.3) already satisfies this row, so its multiplier is 0 at the
    // solution.
    MatrixXd A(1, 3);
    A << 1, 1, 0;
    cases.push_back({"equality row",
                     {MatrixXd::Identity(3, 3), VectorXd(Eigen::Vector3d(1.0, -2.0, 0.3)), A,
                      VectorXd::Constant(1, 1.0), VectorXd::Constant(1, 1.0)}});
  }
  // lb == ub fixes x1 at 0.3 while the others stay bounded.
  cases.push_back(
      {"fixed variable",
       {MatrixXd::Identity(3, 3) + MatrixXd::Constant(3, 3, 0.2),
        VectorXd(Eigen::Vector3d(1.0, 1.0, -1.0)), MatrixXd::Identity(3, 3),
        VectorXd(Eigen::Vector3d(-2.0, 0.3, -0.5)), VectorXd(Eigen::Vector3d(2.0, 0.3, 0.5))}});
  // Huge bounds count as infinite next to a finite, active one.
  cases.push_back({"huge bounds",
                   {MatrixXd::Identity(3, 3), VectorXd(Eigen::Vector3d(-5.0, 5.0, -5.0)),
                    MatrixXd::Identity(3, 3), VectorXd(Eigen::Vector3d(-1e30, -1e35, -kInf)),
                    VectorXd(Eigen::Vector3d(1.0, 1e31, kInf))}});
  // A linear program over a box: the optimum is a vertex.
  cases.push_back(
      {"linear program",
       {MatrixXd::Zero(2, 2), VectorXd(Eigen::Vector2d(1.0, -2.0)), MatrixXd::Identity(2, 2),
        VectorXd::Constant(2, -1.0), VectorXd::Constant(2, 1.0)}});
  // Rank-deficient P and random rows with mixed bounds around a feasible point.
  {
    const int n = 6, m = 9;
    Problem p;
    // Rank 3 in six variables leaves P with flat directions. Rows 2 to 8 keep finite bounds on
    // both sides, and being random they span all six variables, so the problem still has a
    // minimum.
    p.P = RandomPsd(n, 3, &gen);
    p.q = VectorXd::Random(n);
    p.A = MatrixXd::Random(m, n);
    const VectorXd x0 = 0.1 * VectorXd::Random(n);
    const VectorXd ax0 = p.A * x0;
    // Building the bounds around A * x0 guarantees a feasible point: x0 satisfies each row,
    // including the ones loosened or turned into an equality below.
    p.l = ax0 - VectorXd::Constant(m, 0.2);
    p.u = ax0 + VectorXd::Constant(m, 0.2);
    p.l(0) = -kInf;
    p.u(1) = 1e30;
    p.l(2) = p.u(2) = ax0(2);  // an equality row
    cases.push_back({"random mixed", p});
  }
  // Badly scaled data: Ruiz scaling has to balance it.
  {
    Problem p;
    p.P = Eigen::Vector3d(1e4, 1.0, 1e-3).asDiagonal();
    p.q = Eigen::Vector3d(-1e3, 1.0, -1e-2);
    p.A = MatrixXd(2, 3);
    // Without constraints the minimiser is (0.1, -1, 10), which gives Ax = (100, 0.09). Both rows
    // therefore end at their upper bounds 50 and 0.01, and x0 is pulled back to 0.05. The test
    // thus needs correct multipliers on rows whose coefficients differ by a factor of 1e5.
    p.A << 1e3, 0, 0, 0, 1e-2, 1e-2;
    p.l = Eigen::Vector2d(-1e2, -1e-2);
    p.u = Eigen::Vector2d(50.0, 1e-2);
    cases.push_back({"badly scaled", p});
  }

  for (const Case& c : cases) {
    Solver s;
    Tighten(&s.MutableSettings());
    ASSERT_EQ(s.Setup(c.p.P, c.p.q, c.p.A, c.p.l, c.p.u), ErrorExitFlag::NoError) << c.name;
    ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError) << c.name;
    EXPECT_EQ(s.GetStatus(), Status::Solved) << c.name;
    // Comparing the returned text with an empty string makes a failure print which condition broke
    // and in which row.
    EXPECT_EQ(
        KktViolation(c.p.P, c.p.q, c.p.A, c.p.l, c.p.u, s.GetSolution(), s.GetDualSolution(), 1e-5),
        "")
        << c.name;
  }
}

TEST(QpAdmmTest, DefaultTolerancesBoundTheReportedResiduals) {
  const qp_test::IkLikeProblem ik = qp_test::MakeIkLikeProblem(14, 1, 7, 0.05);
  // Minimising 1/2 |Ax - b|^2 gives P = A'A and q = -A'b, with the constant term dropped. The six
  // Jacobian-like rows cannot determine 14 variables, and the damping rows add 1e-3 to every
  // eigenvalue, which makes P positive definite.
  const MatrixXd P = ik.A.transpose() * ik.A;
  const VectorXd q = -ik.A.transpose() * ik.b;
  Solver s;
  ASSERT_EQ(s.Setup(P, q, MatrixXd::Identity(14, 14), ik.lb, ik.ub), ErrorExitFlag::NoError);
  ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
  ASSERT_EQ(s.GetStatus(), Status::Solved);
  const VectorXd& x = s.GetSolution();
  const VectorXd& y = s.GetDualSolution();
  // The settings stay at their defaults here, so the 1e-3 literals have to be raised if those
  // tolerances are loosened. The relative part uses the larger of |Ax|, which is |x| for the
  // identity, and the box limit 0.05.
  const double tol_p = 1e-3 + 1e-3 * std::max(x.lpNorm<Eigen::Infinity>(), 0.05);
  EXPECT_LE(s.GetInfo().pri_res, tol_p);
  // A is the identity, so A'y is just y. Recomputing the residual from the returned x and y to
  // 1e-12 shows that it is reported in the problem's own units and belongs to exactly this pair.
  EXPECT_NEAR(s.GetInfo().dua_res, (P * x + q + y).lpNorm<Eigen::Infinity>(), 1e-12);
  EXPECT_LE(s.GetInfo().dua_res,
            1e-3 + 1e-3 * std::max({(P * x).lpNorm<Eigen::Infinity>(), y.lpNorm<Eigen::Infinity>(),
                                    q.lpNorm<Eigen::Infinity>()}));
  EXPECT_EQ(s.GetInfo().iter % 25, 0);  // termination is checked every 25 iterations
}

TEST(QpAdmmTest, DetectsPrimalAndDualInfeasibility) {
  {
    // x0 + x1 >= 1 and x0 + x1 <= 0 cannot both hold.
    MatrixXd A(2, 2);
    // With equal rows, y = (-1, 1) proves infeasibility: A'y = 0, while the bounds give 0 * 1 + 1
    // * (-1) = -1 < 0.
    A << 1, 1, 1, 1;
    Solver s;
    ASSERT_EQ(s.Setup(MatrixXd::Identity(2, 2), VectorXd::Zero(2), A, Eigen::Vector2d(1.0, -kInf),
                      Eigen::Vector2d(kInf, 0.0)),
              ErrorExitFlag::NoError);
    // Infeasibility is an outcome of a valid solve: the return code stays NoError and only the
    // status tells, so callers have to look at both.
    ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
    EXPECT_EQ(s.GetStatus(), Status::PrimalInfeasible);
    EXPECT_TRUE(s.GetSolution().allFinite());
    EXPECT_TRUE(s.GetDualSolution().allFinite());
  }
  {
    // Minimise -x0 with x0 unbounded above: the objective has no lower bound.
    MatrixXd A(1, 2);
    // The row limits only x1, so the direction d = (1, 0) has Pd = 0, Ad = 0 and q'd = -1. Moving
    // along it lowers the cost forever.
    A << 0, 1;
    Solver s;
    ASSERT_EQ(s.Setup(MatrixXd::Zero(2, 2), Eigen::Vector2d(-1.0, 0.0), A,
                      VectorXd::Constant(1, -1.0), VectorXd::Constant(1, 1.0)),
              ErrorExitFlag::NoError);
    ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
    EXPECT_EQ(s.GetStatus(), Status::DualInfeasible);
    EXPECT_TRUE(s.GetSolution().allFinite());
  }
}

// A feasible problem that needs many iterations; x = 0 lies strictly inside its bounds. The seed
// fixes P only, because Eigen's Random draws q and A from the C library's generator. Two calls can
// therefore differ, and a test that compares solvers has to share one result.
Problem SlowProblem() {
  std::mt19937 gen(17);
  Problem p;
  // Six of the eight eigenvalues are 1e-4 and the other two come from the rank-2 part. This spread
  // slows convergence, yet P remains positive definite and the minimiser unique.
  p.P = RandomPsd(8, 2, &gen) + 1e-4 * MatrixXd::Identity(8, 8);
  p.q = VectorXd::Random(8);
  p.A = MatrixXd::Random(10, 8);
  p.l = VectorXd::Constant(10, -0.1);
  p.u = VectorXd::Constant(10, 0.1);
  return p;
}

TEST(QpAdmmTest, IterationLimitGivesMaxIterOrInaccurate) {
  const Problem p = SlowProblem();
  // A run with loose tolerances tells the iteration at which they are met.
  Solver loose;
  loose.MutableSettings().eps_abs = loose.MutableSettings().eps_rel = 1e-4;
  ASSERT_EQ(loose.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(loose.Solve(), ErrorExitFlag::NoError);
  ASSERT_EQ(loose.GetStatus(), Status::Solved);
  const int k = loose.GetInfo().iter;
  // Were the loose run done at the first check, the limit k would leave no distance to the tighter
  // run.
  ASSERT_GT(k, 25);

  // The iterates do not depend on the tolerances: ten times tighter ones stopped at that same
  // iteration still pass the relaxed final test.
  Solver tight;
  // The relaxed test allows ten times the tolerance, 10 * 1e-5 = 1e-4, which is what the loose run
  // met at iteration k. The plain 1e-5 must still be missed at k, or the status would be Solved.
  tight.MutableSettings().eps_abs = tight.MutableSettings().eps_rel = 1e-5;
  tight.MutableSettings().max_iter = k;
  ASSERT_EQ(tight.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(tight.Solve(), ErrorExitFlag::NoError);
  EXPECT_EQ(tight.GetStatus(), Status::SolvedInaccurate);
  EXPECT_EQ(tight.GetInfo().iter, k);

  Solver early;
  // Two iterations end before the first periodic check at 25, and the residuals are then too large
  // even for the relaxed test.
  early.MutableSettings().max_iter = 2;
  ASSERT_EQ(early.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(early.Solve(), ErrorExitFlag::NoError);
  EXPECT_EQ(early.GetStatus(), Status::MaxIterReached);
  EXPECT_EQ(early.GetInfo().iter, 2);
  EXPECT_TRUE(early.GetSolution().allFinite());
}

TEST(QpAdmmTest, TimeLimitStopsTheSolveAndCountsTheBuild) {
  const Problem p = SlowProblem();
  Solver s;
  // A nanosecond is already used up by the build, yet the solve is expected to complete one
  // iteration before it stops, so that there is an iterate to return.
  s.MutableSettings().time_limit = 1e-9;
  ASSERT_EQ(s.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
  EXPECT_EQ(s.GetStatus(), Status::TimeLimitReached);
  EXPECT_EQ(s.GetInfo().iter, 1);
  // The first solve after a build counts the build, the next one does not.
  EXPECT_DOUBLE_EQ(s.GetInfo().run_time, s.GetInfo().solve_time + s.GetInfo().setup_time);
  // Zero means no limit. The change is made on a built solver and has to take effect without
  // another Setup.
  s.MutableSettings().time_limit = 0.0;
  ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
  EXPECT_EQ(s.GetStatus(), Status::Solved);
  EXPECT_DOUBLE_EQ(s.GetInfo().run_time, s.GetInfo().solve_time);
}

// The results are compared for exact equality, not within a tolerance. Adapting rho by measured
// time, for example, would make the runs differ and break this.
TEST(QpAdmmTest, SameInputGivesTheSameIterates) {
  const Problem p = SlowProblem();
  Solver a, b;
  ASSERT_EQ(a.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(b.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(a.Solve(), ErrorExitFlag::NoError);
  ASSERT_EQ(b.Solve(), ErrorExitFlag::NoError);
  EXPECT_EQ(a.GetInfo().iter, b.GetInfo().iter);
  EXPECT_EQ(a.GetInfo().rho_updates, b.GetInfo().rho_updates);
  EXPECT_EQ(a.GetSolution(), b.GetSolution());
  EXPECT_EQ(a.GetDualSolution(), b.GetDualSolution());
}

TEST(QpAdmmTest, InitRejectsInvalidDataAndSettings) {
  const Problem good{MatrixXd::Identity(2, 2), VectorXd::Ones(2), MatrixXd::Identity(2, 2),
                     VectorXd::Constant(2, -1.0), VectorXd::Constant(2, 1.0)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case spoils one thing in a copy of the good problem or in the solver's settings, so the
  // expected error code can come only from that change.
  struct Case {
    std::string name;
    std::function<void(Problem*, Settings*)> spoil;
    ErrorExitFlag expected;
  };
  // The NaN in P is written to both mirrored entries, so the matrix is rejected for its value and
  // not for lack of symmetry.
  const std::vector<Case> cases = {
      {"NaN in P", [&](Problem* p, Settings*) { p->P(0, 1) = p->P(1, 0) = nan; },
       ErrorExitFlag::DataValidationError},
      {"inf in q", [](Problem* p, Settings*) { p->q(1) = kInf; },
       ErrorExitFlag::DataValidationError},
      {"NaN in A", [&](Problem* p, Settings*) { p->A(1, 1) = nan; },
       ErrorExitFlag::DataValidationError},
      {"NaN bound", [&](Problem* p, Settings*) { p->l(0) = nan; },
       ErrorExitFlag::DataValidationError},
      {"l > u", [](Problem* p, Settings*) { p->l(1) = 2.0; }, ErrorExitFlag::DataValidationError},
      // Bounds at the infinity of the wrong sign admit no point.
      {"l = u = +inf",
       [](Problem* p, Settings*) {
         // Here l <= u holds, so an order check alone would accept the row.
         p->l(0) = kInf;
         p->u(0) = kInf;
       },
       ErrorExitFlag::DataValidationError},
      {"l = u = -1e30",
       [](Problem* p, Settings*) {
         // Finite as it is, -1e30 counts as minus infinity, so an upper bound of that size
         // excludes every point.
         p->l(1) = -1e30;
         p->u(1) = -1e30;
       },
       ErrorExitFlag::DataValidationError},
      {"indefinite P", [](Problem* p, Settings*) { p->P(1, 1) = -1.0; },
       ErrorExitFlag::NonCvxError},
      {"rho 0", [](Problem*, Settings* s) { s->rho = 0.0; },
       ErrorExitFlag::SettingsValidationError},
      {"sigma < 0", [](Problem*, Settings* s) { s->sigma = -1.0; },
       ErrorExitFlag::SettingsValidationError},
      {"alpha 2", [](Problem*, Settings* s) { s->alpha = 2.0; },
       ErrorExitFlag::SettingsValidationError},
      {"eps_abs < 0", [](Problem*, Settings* s) { s->eps_abs = -1e-3; },
       ErrorExitFlag::SettingsValidationError},
      {"max_iter 0", [](Problem*, Settings* s) { s->max_iter = 0; },
       ErrorExitFlag::SettingsValidationError},
      {"time limit < 0", [](Problem*, Settings* s) { s->time_limit = -1.0; },
       ErrorExitFlag::SettingsValidationError},
      {"NaN time limit", [&](Problem*, Settings* s) { s->time_limit = nan; },
       ErrorExitFlag::SettingsValidationError},
  };
  for (const Case& c : cases) {
    Problem p = good;
    Solver s;
    c.spoil(&p, &s.MutableSettings());
    EXPECT_EQ(s.Setup(p.P, p.q, p.A, p.l, p.u), c.expected) << c.name;
    // A failed Setup must not leave a half-built workspace behind: the solver reports itself
    // uninitialised and Solve refuses to run.
    EXPECT_FALSE(s.IsInitialized()) << c.name;
    EXPECT_EQ(s.Solve(), ErrorExitFlag::WorkspaceNotInitError) << c.name;
    // Fixed data build and solve.
    s.MutableSettings() = Settings();
    // The same solver object is used again to show that a failure is not permanent. The settings
    // were reset first because spoiled ones would make this Setup fail too.
    ASSERT_EQ(s.Setup(good.P, good.q, good.A, good.l, good.u), ErrorExitFlag::NoError) << c.name;
    ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError) << c.name;
    EXPECT_EQ(s.GetStatus(), Status::Solved) << c.name;
  }
}

// An indefinite P stays non-convex however large sigma is: P + sigma I may factor, P does not.
TEST(QpAdmmTest, IndefiniteHessianIsRefusedWhateverSigma) {
  MatrixXd indefinite(2, 2);
  // Both diagonal entries are positive, so looking at the diagonal alone would not reveal the
  // negative eigenvalue.
  indefinite << 2, 5, 5, 1;  // eigenvalues -3.5 and 6.5
  const VectorXd q = (VectorXd(2) << 3, 4).finished();
  MatrixXd A(5, 2);
  A << -1, 0, 0, -1, -1, 3, 2, 5, 3, 4;
  const VectorXd l = VectorXd::Constant(5, -kInf);
  const VectorXd u = (VectorXd(5) << 0, 0, -15, 100, 80).finished();
  // With sigma = 5 the shifted matrix is (7, 5; 5, 6) with determinant 17, hence positive definite
  // although P is not. With 1e-6 it stays indefinite. Convexity therefore has to be tested on P
  // itself.
  for (const double sigma : {1e-6, 5.0, 1e3}) {
    SCOPED_TRACE(sigma);
    Solver s;
    s.MutableSettings().sigma = sigma;
    EXPECT_EQ(s.Setup(indefinite, q, A, l, u), ErrorExitFlag::NonCvxError);
    EXPECT_FALSE(s.IsInitialized());

    // Semidefinite matrices, singular ones included, are convex.
    MatrixXd rank_one(2, 2);
    // This is the outer product of (1, 2) with itself, with eigenvalues 0 and 5. The check must
    // not take rounding around the zero for negative curvature, nor refuse the copy scaled by
    // 1e-8.
    rank_one << 1, 2, 2, 4;
    for (const MatrixXd& P :
         {MatrixXd(MatrixXd::Zero(2, 2)), rank_one, MatrixXd(1e-8 * rank_one)}) {
      EXPECT_EQ(s.Setup(P, q, A, l, u), ErrorExitFlag::NoError) << P;
    }
    // The same check after an update of a built workspace.
    MatrixXd dense(2, 2);
    // Positive definite with all four entries nonzero, so it has the same sparsity pattern as the
    // indefinite matrix and the update below is accepted.
    dense << 2, 1, 1, 1;
    ASSERT_EQ(s.Setup(dense, q, A, l, u), ErrorExitFlag::NoError);
    ASSERT_TRUE(s.UpdateHessian(indefinite.sparseView()));
    EXPECT_EQ(s.Solve(), ErrorExitFlag::NonCvxError);
    EXPECT_FALSE(s.IsInitialized());
  }
}

TEST(QpAdmmTest, StagingRefusesWrongSizesAndInitNeedsAllData) {
  Solver s;
  // Three variables and two constraints: the Hessian has to be 3 x 3, the constraint matrix 2 x 3,
  // the gradient of length 3 and the bounds of length 2. Each call below breaks one of these.
  s.SetDimensions(3, 2);
  EXPECT_FALSE(s.SetHessian(SparseMatrix(2, 3)));
  EXPECT_FALSE(s.SetGradient(VectorXd::Zero(2)));
  EXPECT_FALSE(s.SetConstraintMatrix(SparseMatrix(2, 2)));
  EXPECT_FALSE(s.SetLowerBound(VectorXd::Zero(3)));
  EXPECT_FALSE(s.SetUpperBound(VectorXd::Zero(1)));
  const SparseMatrix P = MatrixXd::Identity(3, 3).sparseView();
  ASSERT_TRUE(s.SetHessian(P));
  ASSERT_TRUE(s.SetGradient(VectorXd::Zero(3)));
  // The failed Init keeps what was staged, so supplying just the missing parts is enough for the
  // next one to succeed.
  EXPECT_EQ(s.Init(), ErrorExitFlag::DataValidationError);  // constraints missing
  ASSERT_TRUE(s.SetConstraintMatrix(MatrixXd::Ones(2, 3).sparseView()));
  ASSERT_TRUE(s.SetLowerBound(VectorXd::Zero(2)));
  ASSERT_TRUE(s.SetUpperBound(VectorXd::Ones(2)));
  EXPECT_EQ(s.Init(), ErrorExitFlag::NoError);
  // No variables make no problem.
  Solver empty;
  empty.SetDimensions(0, 0);
  EXPECT_EQ(empty.Init(), ErrorExitFlag::DataValidationError);
}

// Starts each test from a workspace that is built and solved once. p_ mirrors the data inside s_,
// so a test changes p_ and passes the same change to s_ before comparing.
class QpAdmmUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = SlowProblem();
    Tighten(&s_.MutableSettings());
    ASSERT_EQ(s_.Setup(p_.P, p_.q, p_.A, p_.l, p_.u), ErrorExitFlag::NoError);
    ASSERT_EQ(s_.Solve(), ErrorExitFlag::NoError);
    ASSERT_EQ(s_.GetStatus(), Status::Solved);
  }
  // Solution of p by a fresh solver.
  static VectorXd Fresh(const Problem& p) {
    Solver f;
    Tighten(&f.MutableSettings());
    // EXPECT is used here because the fatal ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(f.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
    EXPECT_EQ(f.Solve(), ErrorExitFlag::NoError);
    EXPECT_EQ(f.GetStatus(), Status::Solved);
    return f.GetSolution();
  }
  // Solves the updated workspace and compares it with a fresh build of p. A fatal failure leaves
  // only this helper, so the calling test goes on to its next step.
  void ExpectSolves(const Problem& p) {
    ASSERT_EQ(s_.Solve(), ErrorExitFlag::NoError);
    ASSERT_EQ(s_.GetStatus(), Status::Solved);
    EXPECT_LT((s_.GetSolution() - Fresh(p)).lpNorm<Eigen::Infinity>(), 1e-5);
    EXPECT_EQ(KktViolation(p.P, p.q, p.A, p.l, p.u, s_.GetSolution(), s_.GetDualSolution(), 1e-5),
              "");
    // Still one build: the updates have to work in place and not fall back to a full Setup.
    EXPECT_EQ(s_.NumBuilds(), 1);
  }
  Problem p_;
  Solver s_;
};

TEST_F(QpAdmmUpdateTest, ValueUpdatesMatchAFreshSolve) {
  // The changes accumulate: each step below starts from the data and iterates the previous one
  // left, so a stale value from an earlier update shows up later as well.
  p_.q *= -2.0;
  ASSERT_TRUE(s_.UpdateGradient(p_.q));
  ExpectSolves(p_);

  p_.l = VectorXd::Constant(10, -0.05);
  p_.u(3) = 0.02;
  ASSERT_TRUE(s_.UpdateBounds(p_.l, p_.u));
  ExpectSolves(p_);

  // Scaling keeps the nonzero pattern, which the update requires.
  p_.P *= 3.0;
  ASSERT_TRUE(s_.UpdateHessian(p_.P.sparseView()));
  ExpectSolves(p_);

  p_.A *= 0.5;
  ASSERT_TRUE(s_.UpdateConstraintMatrix(p_.A.sparseView()));
  ExpectSolves(p_);

  p_.u(4) = p_.l(4) = 0.01;  // a row becomes an equality
  // Each one-sided update must keep l <= u by itself. After this call row 4 spans [-0.05, 0.01],
  // and the next one closes it at 0.01.
  ASSERT_TRUE(s_.UpdateUpperBound(p_.u));
  ASSERT_TRUE(s_.UpdateLowerBound(p_.l));
  ExpectSolves(p_);
}

TEST_F(QpAdmmUpdateTest, UpdatesRefuseChangedShapeAndBadValues) {
  const VectorXd before = s_.GetSolution();
  MatrixXd P_extra = p_.P;
  // Clearing row and column 0 and setting the diagonal to 1 keeps the matrix convex, so the
  // refusal can come only from the changed pattern.
  P_extra.col(0).setZero();
  P_extra.row(0).setZero();
  P_extra(0, 0) = 1.0;  // fewer stored entries: another pattern
  EXPECT_FALSE(s_.UpdateHessian(P_extra.sparseView()));
  EXPECT_FALSE(s_.UpdateHessian(MatrixXd::Identity(9, 9).sparseView()));
  MatrixXd A_other = p_.A;
  // sparseView drops exact zeros, so this single entry already changes the pattern.
  A_other(2, 3) = 0.0;
  EXPECT_FALSE(s_.UpdateConstraintMatrix(A_other.sparseView()));
  EXPECT_FALSE(s_.UpdateGradient(VectorXd::Zero(7)));
  VectorXd q_nan = p_.q;
  q_nan(0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(s_.UpdateGradient(q_nan));
  VectorXd l_bad = p_.l;
  l_bad(0) = 1.0;  // above u
  EXPECT_FALSE(s_.UpdateBounds(l_bad, p_.u));
  EXPECT_FALSE(s_.UpdateBounds(p_.l.head(9), p_.u.head(9)));
  VectorXd l_inf = p_.l, u_inf = p_.u;
  l_inf(2) = u_inf(2) = kInf;
  EXPECT_FALSE(s_.UpdateBounds(l_inf, u_inf));
  EXPECT_FALSE(s_.SetWarmStart(VectorXd::Zero(3)));
  // Nothing of that reached the workspace.
  ExpectSolves(p_);
  // An update that was refused but partly written would move the solution away from the one saved
  // at the start.
  EXPECT_LT((s_.GetSolution() - before).lpNorm<Eigen::Infinity>(), 1e-6);

  Solver unbuilt;
  EXPECT_FALSE(unbuilt.UpdateGradient(p_.q));
  EXPECT_FALSE(unbuilt.UpdateBounds(p_.l, p_.u));
  EXPECT_FALSE(unbuilt.UpdateHessian(p_.P.sparseView()));
  EXPECT_FALSE(unbuilt.UpdateConstraintMatrix(p_.A.sparseView()));
  EXPECT_FALSE(unbuilt.SetWarmStart(VectorXd::Zero(8)));
  EXPECT_EQ(unbuilt.Solve(), ErrorExitFlag::WorkspaceNotInitError);
  // After Clear the solver behaves like one that was never built.
  s_.Clear();
  EXPECT_FALSE(s_.UpdateGradient(p_.q));
  EXPECT_EQ(s_.Solve(), ErrorExitFlag::WorkspaceNotInitError);
}

TEST_F(QpAdmmUpdateTest, IndefiniteHessianUpdateFailsTheSolve) {
  MatrixXd P_bad = p_.P;
  // A negative diagonal entry alone makes P indefinite, since the first unit vector gives x'Px =
  // -5. The pattern is unchanged, so the update succeeds and the error appears only in Solve,
  // which then drops the workspace.
  P_bad(0, 0) = -5.0;
  ASSERT_TRUE(s_.UpdateHessian(P_bad.sparseView()));
  EXPECT_EQ(s_.Solve(), ErrorExitFlag::NonCvxError);
  EXPECT_FALSE(s_.IsInitialized());
}

TEST_F(QpAdmmUpdateTest, WarmStartFromTheSolutionConvergesAtTheFirstCheck) {
  const VectorXd x = s_.GetSolution();
  const int cold_iter = s_.GetInfo().iter;
  ASSERT_TRUE(s_.SetWarmStart(x));
  ASSERT_EQ(s_.Solve(), ErrorExitFlag::NoError);
  EXPECT_EQ(s_.GetStatus(), Status::Solved);
  // Holds only while the cold solve needs more than one termination check.
  EXPECT_LT(s_.GetInfo().iter, cold_iter);

  // Without warm start every solve starts cold and repeats the first one.
  Solver cold;
  Tighten(&cold.MutableSettings());
  // With warm start off, nothing of the first solve may carry over, so the iteration counts have
  // to be equal.
  cold.MutableSettings().warm_start = false;
  ASSERT_EQ(cold.Setup(p_.P, p_.q, p_.A, p_.l, p_.u), ErrorExitFlag::NoError);
  ASSERT_EQ(cold.Solve(), ErrorExitFlag::NoError);
  const int first = cold.GetInfo().iter;
  ASSERT_EQ(cold.Solve(), ErrorExitFlag::NoError);
  EXPECT_EQ(cold.GetInfo().iter, first);
}

TEST(QpAdmmTest, RebuildWithTheSameSizesReusesTheWorkspace) {
  const Problem p = SlowProblem();
  Solver s;
  ASSERT_EQ(s.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
  const VectorXd first = s.GetSolution();
  ASSERT_EQ(s.Setup(p.P, p.q, p.A, p.l, p.u), ErrorExitFlag::NoError);
  ASSERT_EQ(s.Solve(), ErrorExitFlag::NoError);
  // Exact equality also requires that an adapted rho from the first solve does not survive the
  // second Setup.
  EXPECT_EQ(s.GetSolution(), first);  // a build starts from zero iterates again
  EXPECT_EQ(s.NumBuilds(), 2);
}

}  // namespace
}  // namespace qp
}  // namespace math
}  // namespace zuvo
