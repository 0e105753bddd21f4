/*
 * Checks solver::solveLp2d, which maximises a linear objective over a box cut by half-planes, in
 * two ways. Random problems go through checkAgainstBruteForce, which compares feasibility and
 * optimum with an exhaustive vertex search and then tests the returned point against the
 * constraints. Hand-made problems with known answers cover degenerate, non-finite and flat-box
 * input. Each solve gets a matrix built or copied for it, and both random tests use fixed seeds,
 * so a failing problem comes up again on the next run.
 */
#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "planner/toppra/include/solver.h"

namespace zuvo {
namespace toppra {
namespace {

using Rows = Eigen::Matrix<value_type, Eigen::Dynamic, 3>;

// The problem is to maximise c·y subject to low <= y <= high and the rows. Equal low and high in a
// coordinate are allowed and pin that coordinate.
struct Lp {
  Eigen::Vector2d c, low, high;
  Rows rows;  // a0·y0 + a1·y1 <= b
};

// The value starts at -infinity so that the first feasible vertex replaces it, whatever its sign.
// It means nothing while feasible is false.
struct Reference {
  bool feasible = false;
  value_type value = -std::numeric_limits<value_type>::infinity();
};

// Brute force: every intersection of two lines (rows and box edges) that satisfies all
// constraints within tol; the best objective among them. A non-empty bounded polygon always
// has such a vertex.
Reference bruteForce(const Lp& lp, value_type tol) {
  std::vector<Eigen::Vector3d> lines;
  for (Eigen::Index j = 0; j < lp.rows.rows(); ++j) lines.push_back(lp.rows.row(j).transpose());
  // The box edges take the same a·y <= b form as the rows, so a lower bound changes sign: y0 >= -4
  // becomes -y0 <= 4.
  lines.emplace_back(1, 0, lp.high[0]);
  lines.emplace_back(-1, 0, -lp.low[0]);
  lines.emplace_back(0, 1, lp.high[1]);
  lines.emplace_back(0, -1, -lp.low[1]);
  auto feasible = [&](const Eigen::Vector2d& y) {
    if ((y - lp.low).minCoeff() < -tol || (lp.high - y).minCoeff() < -tol) return false;
    for (Eigen::Index j = 0; j < lp.rows.rows(); ++j) {
      // The slack grows with the length of the row's normal, so it is about the same distance for
      // long and short rows: (3, 4) has length 5 and gets 5·tol. The floor of 1 keeps zero rows
      // from having no slack.
      const value_type scale = std::max(1.0, lp.rows.row(j).head<2>().norm());
      if (lp.rows(j, 0) * y[0] + lp.rows(j, 1) * y[1] - lp.rows(j, 2) > tol * scale) return false;
    }
    return true;
  };
  Reference ref;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      Eigen::Matrix2d m;
      m << lines[i][0], lines[i][1], lines[k][0], lines[k][1];
      // Parallel lines and zero rows have no single intersection. Skipping them here loses no
      // constraint, because feasible() still tests every row at each remaining vertex.
      if (std::abs(m.determinant()) < 1e-12) continue;
      const Eigen::Vector2d y = m.inverse() * Eigen::Vector2d(lines[i][2], lines[k][2]);
      if (!feasible(y)) continue;
      ref.feasible = true;
      ref.value = std::max(ref.value, lp.c.dot(y));
    }
  }
  return ref;
}

// Checks Seidel against brute force. Cases whose feasibility depends on the tolerance (the
// polygon is empty or not within rounding) are skipped; returns whether the case counted.
bool checkAgainstBruteForce(const Lp& lp, int& infeasible_count) {
  const Reference loose = bruteForce(lp, 1e-7);
  const Reference tight = bruteForce(lp, 1e-11);
  if (loose.feasible != tight.feasible) return false;
  // The solver works on a copy, so the checks and messages below read the original rows.
  Rows rows = lp.rows;
  const solver::Lp2dResult r = solver::solveLp2d(lp.c, rows, rows.rows(), lp.low, lp.high);
  EXPECT_EQ(r.feasible, tight.feasible)
      << "rows\n"
      << lp.rows << "\nbox " << lp.low.transpose() << " / " << lp.high.transpose();
  // A disagreement also lands here, but the expectation above has already recorded the failure and
  // the calling loop stops on it.
  if (!r.feasible || !tight.feasible) {
    ++infeasible_count;
    return true;
  }
  // The tolerance is absolute near zero and relative for large optima: a value of 99 gives a scale
  // of 100 and allows an error of 1e-5. Points are not compared with each other, since several can
  // share the optimum.
  const value_type scale = 1 + std::abs(tight.value);
  EXPECT_NEAR(r.value, tight.value, 1e-7 * scale) << "rows\n" << lp.rows;
  EXPECT_NEAR(r.value, lp.c.dot(r.point), 1e-12 * scale);
  // The reported point is feasible.
  EXPECT_GE((r.point - lp.low).minCoeff(), -1e-8);
  EXPECT_GE((lp.high - r.point).minCoeff(), -1e-8);
  for (Eigen::Index j = 0; j < lp.rows.rows(); ++j) {
    const value_type scale_j = std::max(1.0, lp.rows.row(j).head<2>().norm());
    EXPECT_LE(lp.rows(j, 0) * r.point[0] + lp.rows(j, 1) * r.point[1] - lp.rows(j, 2),
              1e-8 * scale_j);
  }
  return true;
}

TEST(ToppraSeidel, MatchesVertexEnumerationOnRandomIntegerLps) {
  // Small integer data: zero rows, parallel and duplicate rows, several rows through one
  // vertex, flat boxes and zero objectives all come up often.
  std::mt19937 rng(7);
  // Two draws from -4 to 4 are sorted into the bounds of each coordinate, so equal draws give a
  // flat box. A count of 0 leaves the box alone.
  std::uniform_int_distribution<int> coef(-3, 3), rhs(-5, 5), box(-4, 4), count(0, 7);
  int counted = 0, infeasible = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Lp lp;
    lp.c << coef(rng), coef(rng);
    const int b0 = box(rng), b1 = box(rng), b2 = box(rng), b3 = box(rng);
    lp.low << std::min(b0, b1), std::min(b2, b3);
    lp.high << std::max(b0, b1), std::max(b2, b3);
    lp.rows.resize(count(rng), 3);
    for (Eigen::Index j = 0; j < lp.rows.rows(); ++j)
      lp.rows.row(j) << coef(rng), coef(rng), rhs(rng);
    if (checkAgainstBruteForce(lp, infeasible)) ++counted;
    // Stops at the first failing problem, so that the log shows one set of rows instead of
    // thousands.
    if (HasFailure()) return;
  }
  // These bounds keep the test from passing without testing much: fewer than 100 of the 3000
  // problems may be skipped, and both infeasible and feasible ones must occur more than 100 times.
  EXPECT_GT(counted, 2900);
  EXPECT_GT(infeasible, 100);
  EXPECT_LT(infeasible, counted - 100);
}

TEST(ToppraSeidel, MatchesVertexEnumerationOnRandomRealLps) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<value_type> unit(-1.0, 1.0), scale(0.1, 100.0);
  std::uniform_int_distribution<int> count(1, 30);
  int counted = 0, infeasible = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    Lp lp;
    lp.c << unit(rng), unit(rng);
    // Boxes of the shape of a stage: u wide, x in [0, x_max].
    lp.low << -scale(rng), 0.0;
    lp.high << scale(rng), scale(rng);
    lp.rows.resize(count(rng), 3);
    for (Eigen::Index j = 0; j < lp.rows.rows(); ++j) {
      // One factor multiplies the whole row, so it changes the size of the numbers but not the
      // half-plane. The shift of 0.3 puts the right side between -0.7 and 1.3 before scaling, so
      // about two thirds of the rows admit the origin, which lies in the box.
      const value_type s = scale(rng);
      lp.rows.row(j) << s * unit(rng), s * unit(rng), s * (unit(rng) + 0.3);
    }
    if (checkAgainstBruteForce(lp, infeasible)) ++counted;
    if (HasFailure()) return;
  }
  EXPECT_GT(counted, 1900);
  EXPECT_GT(infeasible, 50);
}

TEST(ToppraSeidel, DegenerateAndInfeasibleCases) {
  const Eigen::Vector2d low(-10, -10), high(10, 10);
  struct Case {
    const char* what;
    Eigen::Vector2d c;
    std::vector<Eigen::Vector3d> rows;
    bool feasible;
    value_type value;
  };
  // Expected values follow by hand. In "parallel rows leave a line", y1 must be 1, so y0 + y1 <= 4
  // gives y0 = 3. With no rows the optimum is the corner (-10, 10), worth 20. The value 0 in
  // infeasible cases is not compared.
  const std::vector<Case> cases = {
      {"parallel rows exclude each other", {0, 1}, {{0, 1, 1}, {0, -1, -2}}, false, 0},
      {"parallel rows leave a line", {1, 0}, {{0, 1, 1}, {0, -1, -1}, {1, 1, 4}}, true, 3},
      {"three rows through one vertex", {1, 1}, {{1, 0, 1}, {0, 1, 1}, {1, 1, 2}}, true, 2},
      {"zero row that holds", {1, 0}, {{0, 0, 0}, {1, 0, 2}}, true, 2},
      {"zero row that fails", {1, 0}, {{0, 0, -1e-3}}, false, 0},
      {"tiny coefficients read as zero", {0, 1}, {{1e-12, 1e-12, -1.0}}, false, 0},
      {"zero objective", {0, 0}, {{1, 1, -3}, {-1, 0, 5}}, true, 0},
      {"duplicate rows", {1, 2}, {{1, 2, 3}, {1, 2, 3}, {2, 4, 6}}, true, 3},
      {"single feasible point",
       {1, -1},
       {{1, 0, 2}, {-1, 0, -2}, {0, 1, 3}, {0, -1, -3}},
       true,
       -1},
      {"row outside the box", {0, 1}, {{1, 0, -11}}, false, 0},
      {"no rows", {-1, 1}, {}, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows(static_cast<Eigen::Index>(c.rows.size()), 3);
    for (std::size_t j = 0; j < c.rows.size(); ++j)
      rows.row(static_cast<Eigen::Index>(j)) = c.rows[j].transpose();
    const solver::Lp2dResult r = solver::solveLp2d(c.c, rows, rows.rows(), low, high);
    EXPECT_EQ(r.feasible, c.feasible);
    if (r.feasible && c.feasible) {
      EXPECT_NEAR(r.value, c.value, 1e-12);
    }
  }
}

TEST(ToppraSeidel, RowsThatNoPointSatisfiesAreInfeasible) {
  // Maximise y0 over [-10, 10] x [0, 0]: the flat box of a fixed x.
  const Eigen::Vector2d low(-10, 0), high(10, 0);
  const value_type inf = std::numeric_limits<value_type>::infinity();
  const value_type nan = std::numeric_limits<value_type>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<Eigen::Vector3d> rows;
  };
  // With y1 pinned to 0, the rows act on y0 alone. The -inf bound stands alone, first and last, so
  // that the result cannot depend on the order of rows. Comparisons with NaN are false, so a plain
  // "exceeds the bound" test would let such rows through.
  const std::vector<Case> cases = {
      {"y0 <= -inf alone", {{1, 0, -inf}}},
      {"y0 <= -inf after a feasible row", {{1, 0, 5}, {1, 0, -inf}}},
      {"y0 <= -inf before a feasible row", {{1, 0, -inf}, {1, 0, 5}}},
      {"zero row <= -inf", {{0, 0, -inf}}},
      {"NaN bound", {{1, 0, 5}, {1, 0, nan}}},
      {"NaN coefficient", {{nan, 1, 5}}},
      {"infinite coefficient", {{inf, 0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows(static_cast<Eigen::Index>(c.rows.size()), 3);
    for (std::size_t j = 0; j < c.rows.size(); ++j)
      rows.row(static_cast<Eigen::Index>(j)) = c.rows[j].transpose();
    EXPECT_FALSE(solver::solveLp2d(Eigen::Vector2d(1, 0), rows, rows.rows(), low, high).feasible);
  }
  // A row bounded by +inf holds everywhere.
  Rows rows(2, 3);
  rows << 1, 0, 5, 1, 0, inf;
  const solver::Lp2dResult r = solver::solveLp2d(Eigen::Vector2d(1, 0), rows, 2, low, high);
  ASSERT_TRUE(r.feasible);
  // Compared exactly: y0 <= 5 with coefficient 1 needs no rounding, and the infinite bound must
  // not disturb the result.
  EXPECT_EQ(r.point, Eigen::Vector2d(5, 0));
}

TEST(ToppraSeidel, FlatBox) {
  // x fixed at 2: the stage problem of the forward pass.
  Rows rows(2, 3);
  // Putting x = 2 into the rows gives u + 2 <= 5 and -u + 4 <= 0, hence the bounds 3 and 4.
  rows << 1, 1, 5,  // u <= 3
      -1, 2, 0;     // u >= 4: infeasible together
  Rows copy = rows;
  EXPECT_FALSE(solver::solveLp2d(Eigen::Vector2d(1, 0), copy, 2, Eigen::Vector2d(-10, 2),
                                 Eigen::Vector2d(10, 2))
                   .feasible);
  copy = rows;
  // The row count of 1 leaves the second row in the matrix but out of the problem, so u can reach
  // 3.
  const solver::Lp2dResult r = solver::solveLp2d(Eigen::Vector2d(1, 0), copy, 1,
                                                 Eigen::Vector2d(-10, 2), Eigen::Vector2d(10, 2));
  ASSERT_TRUE(r.feasible);
  EXPECT_DOUBLE_EQ(r.point[0], 3.0);
  EXPECT_DOUBLE_EQ(r.point[1], 2.0);
}

}  // namespace
}  // namespace toppra
}  // namespace zuvo
