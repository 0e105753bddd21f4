/*
 * Turns trajectories into time-stamped samples and samples into CSV text, and checks both steps on
 * exact values. The sampling tests use a fake trajectory with a chosen interval, so stamps and
 * values are known without planning. The CSV tests share a fixture that gives each test an empty
 * directory and a planner, write a file there and compare its text. Input that cannot be used must
 * give an empty sample list in the first step and a false return in the second.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "planner/joint_space_planner/include/toppra_bspline.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A trajectory with a given interval: q = (t, -t), qd = (1, -1), qdd = (0, 2t).
struct FakeTraj : ITrajectory {
  FakeTraj(double t0, double t1) { interval << t0, t1; }
  toppra::Bound timeInterval() const override { return interval; }
  Eigen::VectorXd q(double t) const override { return Eigen::Vector2d(t, -t); }
  Eigen::VectorXd qd(double) const override { return Eigen::Vector2d(1.0, -1.0); }
  Eigen::VectorXd qdd(double t) const override { return Eigen::Vector2d(0.0, 2 * t); }
  toppra::Bound interval;
};

std::vector<double> stampsOf(const std::vector<TrajSample>& samples) {
  std::vector<double> t;
  for (const auto& s : samples) t.push_back(s.t);
  return t;
}

TEST(PlannerSampling, StampsAreARunningSumEndingExactlyAtTheEnd) {
  struct Case {
    double t0, t1, dt;
    std::vector<double> stamps;
  };
  // The last step is cut short to land on t1: with dt = 0.3 the stamps go from 0.8999999999999999
  // to 1.0. An interval of 5e-13 is so short that start and end merge into one sample, which
  // carries the end stamp.
  const Case cases[] = {
      {0.0, 1.0, 0.25, {0.0, 0.25, 0.5, 0.75, 1.0}},
      {0.0, 1.0, 0.3, {0.0, 0.3, 0.6, 0.8999999999999999, 1.0}},
      {0.0, 0.2, 1.0, {0.0, 0.2}},
      {0.0, 5e-13, 0.001, {5e-13}},
      {2.0, 2.5, 0.25, {2.0, 2.25, 2.5}},
  };
  ToppraBSpline planner;
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + std::to_string(c.t0) + ", " + std::to_string(c.t1) +
                 "] dt=" + std::to_string(c.dt));
    const auto samples = planner.sampleTrajectory(std::make_shared<FakeTraj>(c.t0, c.t1), c.dt);
    EXPECT_EQ(stampsOf(samples),
              c.stamps);  // exact: the running sum gives these stamps bit for bit
  }

  const auto ms = stampsOf(planner.sampleTrajectory(std::make_shared<FakeTraj>(0.0, 0.01), 0.001));
  // Ten steps give eleven stamps. Round-off has pushed the sum to 0.009000000000000001 by the
  // ninth step, yet there is no extra stamp next to the end, and the last one is exactly 0.01.
  ASSERT_EQ(ms.size(), 11u);
  EXPECT_EQ(ms[0], 0.0);
  EXPECT_EQ(ms[9], 0.009000000000000001);
  EXPECT_EQ(ms[10], 0.01);
}

TEST(PlannerSampling, SamplesCarryTheTrajectoryAtTheirStamp) {
  ToppraBSpline planner;
  const auto samples = planner.sampleTrajectory(std::make_shared<FakeTraj>(0.0, 1.0), 0.3);
  ASSERT_EQ(samples.size(), 5u);
  for (const auto& s : samples) {
    EXPECT_EQ(s.q, Eigen::Vector2d(s.t, -s.t));
    EXPECT_EQ(s.qd, Eigen::Vector2d(1.0, -1.0));
    EXPECT_EQ(s.qdd, Eigen::Vector2d(0.0, 2 * s.t));
  }
}

TEST(PlannerSampling, UnusableInputGivesNoSamples) {
  struct Case {
    const char* what;
    double t0, t1, dt;
  };
  // The limit on the sample count does not catch the last case: 1000 / 5e-5 is only 2e7. Doubles
  // near 1e12 lie about 1.2e-4 apart, so adding 5e-5 rounds back to the same number and needs a
  // check of its own.
  const Case cases[] = {
      {"empty interval", 1.0, 1.0, 0.001},
      {"reversed interval", 1.0, 0.5, 0.001},
      {"zero step", 0.0, 1.0, 0.0},
      {"negative step", 0.0, 1.0, -0.001},
      {"NaN step", 0.0, 1.0, kNaN},
      {"NaN end", 0.0, kNaN, 0.001},
      {"infinite end", 0.0, kInf, 0.001},
      {"infinite start", -kInf, 0.0, 0.001},
      // More than 1e8 samples would only exhaust memory.
      {"too many samples", 0.0, 1e6, 1e-3},
      {"denormal step", 0.0, 1.0, 5e-324},
      // t0 + dt == t0: the running sum would never advance.
      {"step below the time resolution", 1e12, 1e12 + 1000.0, 5e-5},
  };
  ToppraBSpline planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(planner.sampleTrajectory(std::make_shared<FakeTraj>(c.t0, c.t1), c.dt).empty());
  }
  EXPECT_TRUE(planner.sampleTrajectory(nullptr, 0.001).empty());
}

class PlannerCsv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory. Whatever an earlier run left under that name is removed first.
    dir_ = fs::temp_directory_path() /
           ("planner_csv_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static TrajSample sample(double t, std::initializer_list<double> q,
                           std::initializer_list<double> qd, std::initializer_list<double> qdd) {
    TrajSample s;
    s.t = t;
    // The map views the list's memory, which is gone after the call; the assignment copies the
    // numbers into the sample.
    s.q = Eigen::Map<const Eigen::VectorXd>(q.begin(), static_cast<Eigen::Index>(q.size()));
    s.qd = Eigen::Map<const Eigen::VectorXd>(qd.begin(), static_cast<Eigen::Index>(qd.size()));
    s.qdd = Eigen::Map<const Eigen::VectorXd>(qdd.begin(), static_cast<Eigen::Index>(qdd.size()));
    return s;
  }

  static std::vector<TrajSample> twoJointSamples() {
    // The values probe the format: -pi/2 has to be rounded to ten decimals, 1e-11 disappears to a
    // plain zero, and -12345.678901234 is padded with a zero and would show digit grouping.
    return {sample(0.0, {0.0, -M_PI / 2}, {0.001, 1.0}, {-0.5, 2.0}),
            sample(0.5, {1.25, 3.0}, {-0.001, 0.0}, {1e-11, -12345.678901234})};
  }

  fs::path dir_;
  ToppraBSpline planner_;
};

const char kTwoJointCsv[] =
    "t,q1,q2,qd1,qd2,qdd1,qdd2\n"
    "0.0000000000,0.0000000000,-1.5707963268,0.0010000000,1.0000000000,-0.5000000000,"
    "2.0000000000\n"
    "0.5000000000,1.2500000000,3.0000000000,-0.0010000000,0.0000000000,0.0000000000,"
    "-12345.6789012340\n";

TEST_F(PlannerCsv, TwoJointGoldenText) {
  const auto file = dir_ / "two.csv";
  ASSERT_TRUE(planner_.writeTrajectoryCsv(file.string(), twoJointSamples()));
  EXPECT_EQ(read(file), kTwoJointCsv);
}

// Decimal comma and digit grouping, as some host locales have.
struct CommaNumpunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(PlannerCsv, HostLocaleDoesNotChangeTheFormat) {
  // The new locale takes ownership of the facet and deletes it. Streams pick up the global locale
  // when they are constructed, so it has to be in place before the writer opens its file.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
  const auto file = dir_ / "locale.csv";
  const bool ok = planner_.writeTrajectoryCsv(file.string(), twoJointSamples());
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // comma locale to the tests that follow.
  std::locale::global(previous);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read(file), kTwoJointCsv);
}

TEST_F(PlannerCsv, SevenJointPlanHasTwentyTwoFieldsPerLine) {
  TrajPtr traj;
  ASSERT_TRUE(
      planner_.plan(std::vector<double>(7, 0.0), {0.3, -0.2, 0.1, 0.4, -0.5, 0.2, 0.0}, traj));
  const auto samples = planner_.sampleTrajectory(traj, 0.01);
  const auto file = dir_ / "seven.csv";
  ASSERT_TRUE(planner_.writeTrajectoryCsv(file.string(), samples));
  const std::string text = read(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);

  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(
      line,
      "t,q1,q2,q3,q4,q5,q6,q7,qd1,qd2,qd3,qd4,qd5,qd6,qd7,qdd1,qdd2,qdd3,qdd4,qdd5,qdd6,qdd7");
  std::size_t rows = 0;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty()) << "blank line after row " << rows;
    // One time plus position, velocity and acceleration for seven joints makes 1 + 3 * 7 = 22
    // fields, separated by 21 commas.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 21) << line;
    ++rows;
  }
  EXPECT_EQ(rows, samples.size());
}

TEST_F(PlannerCsv, MissingDirectoryFails) {
  EXPECT_FALSE(
      planner_.writeTrajectoryCsv((dir_ / "no" / "such" / "x.csv").string(), twoJointSamples()));
}

TEST_F(PlannerCsv, RefusedSamplesLeaveAnExistingFileUntouched) {
  const auto file = dir_ / "keep.csv";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // writer is called.
  std::ofstream(file) << "precious\n";
  auto bad_q = twoJointSamples();
  // One sample now has a single position while the rest of the data has two joints. The mismatch
  // sits in the second sample, so all samples must be checked before the file is opened, as
  // opening it for writing would already empty it.
  bad_q[1].q.resize(1);
  auto bad_qdd = twoJointSamples();
  bad_qdd[0].qdd.resize(3);
  for (const auto& samples : {std::vector<TrajSample>{}, bad_q, bad_qdd}) {
    EXPECT_FALSE(planner_.writeTrajectoryCsv(file.string(), samples));
    EXPECT_EQ(read(file), "precious\n");
  }
  EXPECT_FALSE(planner_.writeTrajectoryCsv((dir_ / "new.csv").string(), {}));
  EXPECT_FALSE(fs::exists(dir_ / "new.csv"));
}

TEST_F(PlannerCsv, WriteErrorAfterOpenIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Enough text to pass any stream buffer, on a device that is always full.
  std::vector<TrajSample> many(2000, twoJointSamples()[0]);
  EXPECT_FALSE(planner_.writeTrajectoryCsv("/dev/full", many));
}

}  // namespace
}  // namespace zuvo
