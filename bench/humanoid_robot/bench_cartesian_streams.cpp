// The robot device's Cartesian jogging and pose trajectory following on
// simulated drives, with the per-joint INFO lines written to a log file:
// - speedL: each profile point's solve (as the planner does it, seeded from
//   the point before) against the 10 ms period; the executor's lateness
//   against its schedule; the planner's largest lead in points;
// - followPoseTrajectory: each tick (its solve and its set-points) against
//   its schedule at dt = 10 ms along a 20 cm path; the solve of each
//   waypoint seeded from the one before it, next to a seed from the first
//   waypoint; the ramp to the first waypoint against |dq| / 0.5 rad/s.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/info_log.h"
#include "bench/support/percentiles.h"
#include "tests/support/fixtures.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/streamed_points.h"
#include "utils/controller/include/cartesian_controller.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::bench::percentiles;
using Waypoints = std::vector<std::vector<zuvo::ctrl::PoseTarget>>;
using zuvo::test::driveAngles;
using zuvo::test::toolOf;

constexpr const char* kBase = "PELVIS_S";
constexpr double kJogPeriodUs = 10000.0;
// The path of the pose trajectory: 200 waypoints 1 mm apart, 0.1 m/s.
constexpr size_t kPathWaypoints = 200;
constexpr double kPathStep = 0.001;
constexpr double kPathDt = 0.01;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The log lines while alive, each stamped when it was written, with the
// INFO lines also written to the log files.
class StampedLog : public google::LogSink {
 public:
  StampedLog() { google::AddLogSink(this); }
  ~StampedLog() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t message_len) override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mtx_);
    lines_.emplace_back(now, std::string(message, message_len));
  }
  // The lines that contain `text`, in order.
  std::vector<std::pair<Clock::time_point, std::string>> lines(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::pair<Clock::time_point, std::string>> out;
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mtx_);
    lines_.clear();
  }

 private:
  zuvo::bench::InfoLogToFile to_file_;
  mutable std::mutex mtx_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// A model, state and controller of the fixture of the bench's own, to solve
// as the device does.
template <int DOF>
struct Solver {
  using VecD = Eigen::Matrix<double, DOF, 1>;
  using Controller = zuvo::ctrl::CartesianController<DOF>;
  Solver()
      : model(std::make_shared<zuvo::dyn::Robot<DOF>>(zuvo::dyn::LoadRobotFromURDF(
            zuvo::test::FixturePath(zuvo::test::FixtureFile<DOF>()), kBase))),
        state(model->MakeState(std::vector<std::string>{}, zuvo::test::FixtureJointNames<DOF>())),
        controller(model) {}

  Eigen::Matrix4d transform(const VecD& q, const std::string& link) {
    state->SetQ(q);
    model->ComputeForwardKinematics(state);
    return model->GetTransformation(state, model->GetLinkIdx(kBase), model->GetLinkIdx(link));
  }
  // One solve from `seed`, with the state set to it first; its time in
  // microseconds, or a negative time when it failed.
  double solve(const VecD& seed, const std::vector<zuvo::ctrl::PoseTarget>& targets, double dt,
               int max_iters, double tol, VecD& q) {
    const auto t0 = Clock::now();
    state->SetQ(seed);
    model->ComputeForwardKinematics(state);
    const bool ok = controller.compute(state, kBase, targets, dt, Controller::Mode::Position, q,
                                       max_iters, tol, 10.0);
    const double t = us(Clock::now() - t0);
    return ok ? t : -t;
  }

  std::shared_ptr<zuvo::dyn::Robot<DOF>> model;
  std::shared_ptr<zuvo::dyn::State<DOF>> state;
  Controller controller;
};

// ---- speedL ----

// Each point of a 1 rad turn about the base z axis at 1 rad/s and 2 rad/s^2,
// solved as the jog's planner does (the state set to the point before, then
// one solve of up to 10000 iterations, tolerance 1e-6). Microseconds, and as
// percent of the 10 ms period.
template <int DOF>
void BM_SpeedLPointSolve(benchmark::State& state) {
  zuvo::test::RobotTestHost<DOF> host;
  auto& robot = host.robot();
  Solver<DOF> solver;
  const std::string tool = toolOf<DOF>();
  const Eigen::Matrix<double, DOF, 1> q0 = driveAngles(host);
  const Eigen::Matrix4d T0 = solver.transform(q0, tool);
  const double move_time = robot.calculateMoveTime(1.0, 1.0, 2.0);
  const size_t n = static_cast<size_t>(std::ceil(move_time / 0.01));
  std::vector<double> times, ratios;
  robot.generateSTrapezoidalProfile(1.0, 1.0, 2.0, move_time, n, times, ratios);
  std::vector<double> solve_us;
  int failed = 0;
  for (auto _ : state) {
    Eigen::Matrix<double, DOF, 1> prev = q0, q;
    for (size_t i = 1; i <= n; ++i) {
      Eigen::Matrix4d T = T0;
      T.template topLeftCorner<3, 3>() =
          Eigen::AngleAxisd(ratios[i], Eigen::Vector3d::UnitZ()).toRotationMatrix() *
          T0.template topLeftCorner<3, 3>();
      const double t = solver.solve(prev, {zuvo::test::poseTarget(tool, T)}, 0.01, 10000, 1e-6, q);
      if (t < 0) ++failed;
      solve_us.push_back(std::abs(t));
      prev = q;
    }
  }
  percentiles(state, "solve_us", solve_us);
  state.counters["solve_p99_pct_period"] = state.counters["solve_us_p99"] / kJogPeriodUs * 100.0;
  state.counters["failed"] = failed;
}
BENCHMARK_TEMPLATE(BM_SpeedLPointSolve, 7)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SpeedLPointSolve, 14)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SpeedLPointSolve, 20)->Iterations(5)->Unit(benchmark::kMillisecond);

// The whole jog (the same turn) with its per-joint INFO lines written to a
// log file: each point's lateness against the executor's schedule (from
// the executor's start line to the line of the point's first joint, less
// (n - 1) x 10 ms), and the planner's largest lead (the queue's size after
// a push: points planned and not yet taken).
template <int DOF>
void BM_SpeedLExecutor(benchmark::State& state) {
  const std::string first_joint = zuvo::test::FixtureJointNames<DOF>().front();
  std::vector<double> late_us;
  int lead = 0;
  for (auto _ : state) {
    // The jog always turns the same way: a fresh robot for every run.
    zuvo::test::RobotTestHost<DOF> host;
    auto& robot = host.robot();
    robot.setToolFrame(toolOf<DOF>());
    StampedLog log;
    try {
      robot.speedL(zuvo::device::X, zuvo::device::ROTATE_Z, 1.0, 2.0);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const auto start = log.lines("控制执行线程已启动");
    const auto points = log.lines(": joint[" + first_joint + "] = ");
    if (start.size() != 1 || points.empty()) {
      state.SkipWithError("no executor lines");
      return;
    }
    for (size_t k = 0; k < points.size(); ++k) {
      const auto due = start[0].first + std::chrono::milliseconds(10 * static_cast<int>(k));
      late_us.push_back(us(points[k].first - due));
    }
    for (const auto& line : log.lines("已加入队列，当前队列大小: ")) {
      lead = std::max(lead, std::stoi(line.second.substr(line.second.rfind(' ') + 1)));
    }
  }
  percentiles(state, "late_us", late_us);
  state.counters["lead_max_points"] = lead;
}
BENCHMARK_TEMPLATE(BM_SpeedLExecutor, 7)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SpeedLExecutor, 14)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SpeedLExecutor, 20)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- followPoseTrajectory ----

// `count` waypoints of the tool from its pose at `q` moved by `first`,
// `step` apart along z.
template <int DOF>
Waypoints path(Solver<DOF>& solver, const Eigen::Matrix<double, DOF, 1>& q,
               const Eigen::Vector3d& first, double step = kPathStep,
               size_t count = kPathWaypoints) {
  const std::string tool = toolOf<DOF>();
  const Eigen::Matrix4d T0 = solver.transform(q, tool);
  Waypoints waypoints;
  for (size_t k = 0; k < count; ++k) {
    Eigen::Matrix4d T = T0;
    T.template block<3, 1>(0, 3) +=
        first + Eigen::Vector3d(0.0, 0.0, step * static_cast<double>(k));
    waypoints.push_back({zuvo::test::poseTarget(tool, T)});
  }
  return waypoints;
}

// The whole run at dt = 10 ms with its per-joint INFO lines written to a log
// file: each tick from its wake-up on the timer's schedule (one period
// after the ramp's end line, then one per waypoint) to the line of its last
// joint. That holds the seed, the solve, every set-point and its line; and
// the timer's own wake-up latency, so it is an upper bound. Microseconds,
// and as percent of dt.
template <int DOF>
void BM_PoseTrajectoryTick(benchmark::State& state) {
  zuvo::test::RobotTestHost<DOF> host;
  auto& robot = host.robot();
  Solver<DOF> solver;
  const std::string last_joint = zuvo::test::FixtureJointNames<DOF>().back();
  StampedLog log;
  std::vector<double> tick_us;
  double sign = 1.0;
  for (auto _ : state) {
    // Up the path, then down it, so that every run starts where the last
    // one ended.
    Waypoints waypoints =
        path(solver, driveAngles(host), Eigen::Vector3d::Zero(), sign * kPathStep);
    sign = -sign;
    log.clear();
    std::string base = kBase;
    try {
      robot.followPoseTrajectory(base, waypoints, kPathDt);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const auto started = log.lines("followPoseTrajectory: reached first waypoint");
    const auto ends = log.lines(", joint " + last_joint + " -> pos=");
    if (started.size() != 1 || ends.size() != waypoints.size()) {
      state.SkipWithError("no tick lines");
      return;
    }
    for (size_t k = 0; k < ends.size(); ++k) {
      const auto wake = started[0].first + std::chrono::milliseconds(10 * static_cast<int>(k + 1));
      tick_us.push_back(us(ends[k].first - wake));
    }
  }
  percentiles(state, "tick_us", tick_us);
  state.counters["tick_p99_pct_dt"] = state.counters["tick_us_p99"] / (kPathDt * 1e4);
}
BENCHMARK_TEMPLATE(BM_PoseTrajectoryTick, 7)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PoseTrajectoryTick, 14)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PoseTrajectoryTick, 20)->Iterations(2)->Unit(benchmark::kMillisecond);

// Each waypoint of the path solved as a tick does (up to 5000 iterations,
// tolerance 5e-4), seeded from the solution of the waypoint before it
// (range(0) = 0, what the device does) or from the first waypoint's
// solution (1). Microseconds, as percent of dt, and the solves that failed.
template <int DOF>
void BM_PoseWaypointSolve(benchmark::State& state) {
  const bool from_first = state.range(0) != 0;
  zuvo::test::RobotTestHost<DOF> host;
  Solver<DOF> solver;
  const Eigen::Matrix<double, DOF, 1> q0 = driveAngles(host);
  const Waypoints waypoints = path(solver, q0, Eigen::Vector3d::Zero());
  std::vector<double> solve_us;
  int failed = 0;
  for (auto _ : state) {
    Eigen::Matrix<double, DOF, 1> q_first, q;
    solver.solve(q0, waypoints.front(), kPathDt, 10000, 1e-6, q_first);
    Eigen::Matrix<double, DOF, 1> seed = q_first;
    for (size_t k = 0; k < waypoints.size(); ++k) {
      const double t =
          solver.solve(from_first ? q_first : seed, waypoints[k], kPathDt, 5000, 5e-4, q);
      if (t < 0) {
        ++failed;
      } else {
        seed = q;
      }
      solve_us.push_back(std::abs(t));
    }
  }
  percentiles(state, "solve_us", solve_us);
  state.counters["solve_p99_pct_dt"] = state.counters["solve_us_p99"] / (kPathDt * 1e4);
  state.counters["failed"] = failed;
}
void seedArgs(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->ArgName("from_first")->Iterations(5)->Unit(benchmark::kMillisecond);
}
BENCHMARK_TEMPLATE(BM_PoseWaypointSolve, 7)->Apply(seedArgs);
BENCHMARK_TEMPLATE(BM_PoseWaypointSolve, 14)->Apply(seedArgs);
BENCHMARK_TEMPLATE(BM_PoseWaypointSolve, 20)->Apply(seedArgs);

// The ramp to a first waypoint range(0) mm away (and back): from its start
// line to its end line, against |q_first - q_current| / 0.5 rad/s. The
// drives' own arrival after the last set-point comes on top.
void BM_PoseTrajectoryRamp(benchmark::State& state) {
  const double away = 1e-3 * static_cast<double>(state.range(0));
  zuvo::test::RobotTestHost<14> host;
  auto& robot = host.robot();
  Solver<14> solver;
  StampedLog log;
  std::vector<double> ramp_ms, expected_ms, ratio;
  double sign = 1.0;
  for (auto _ : state) {
    const Eigen::Matrix<double, 14, 1> q_current = driveAngles(host);
    Waypoints waypoints =
        path(solver, q_current, Eigen::Vector3d(0.0, 0.0, sign * away), kPathStep, 1);
    sign = -sign;
    log.clear();
    std::string base = kBase;
    try {
      robot.followPoseTrajectory(base, waypoints, kPathDt);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const auto begun = log.lines("followPoseTrajectory: moving from current position");
    const auto ended = log.lines("followPoseTrajectory: reached first waypoint");
    const auto solved = log.lines("q_first=");
    if (begun.size() != 1 || ended.size() != 1 || solved.size() != 1) {
      state.SkipWithError("no ramp lines");
      return;
    }
    std::istringstream values(solved[0].second.substr(solved[0].second.find('=') + 1));
    Eigen::Matrix<double, 14, 1> q_first;
    for (int i = 0; i < 14; ++i) values >> q_first[i];
    const double expected = 1e3 * (q_first - q_current).norm() / 0.5;
    const double took = 1e-3 * us(ended[0].first - begun[0].first);
    ramp_ms.push_back(took);
    expected_ms.push_back(expected);
    ratio.push_back(took / expected);
  }
  percentiles(state, "ramp_ms", ramp_ms);
  percentiles(state, "line_ms", expected_ms);
  percentiles(state, "ratio", ratio);
}
BENCHMARK(BM_PoseTrajectoryRamp)
    ->Arg(30)
    ->Arg(100)
    ->ArgName("away_mm")
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zuvo::bench::runBenchmarks(argc, argv); }
