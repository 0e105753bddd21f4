// The robot device's Cartesian servo step on simulated drives: servoL per
// call (the short solve and one set-point per chain joint) for 1 mm steps
// along a circle, paced at a servo cycle of 1, 2 or 10 ms, with its p50 and
// p99 against that cycle; the solver's iterations per step, counted on an
// independent model; and the worst case, a target the 60 iterations do not
// reach.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_main.h"
#include "tests/support/fixtures.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"
#include "tests/support/streamed_points.h"
#include "utils/controller/include/cartesian_controller.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBase = "PELVIS_S";
constexpr double kStep = 0.001;    // m
constexpr double kRadius = 0.01;   // m, of the circle the tool runs on
constexpr int kCallsPerRun = 500;  // calls per benchmark iteration

// The links servoL is given: one tool (range(1) = 0), or the tip of every
// chain, so that every joint gets a set-point (1).
template <int DOF>
std::vector<std::string> servoLinks(bool every_chain) {
  if (DOF == 7) return {"L_TOOL"};
  if (!every_chain) return {"R_TOOL"};
  if (DOF == 14) return {"L_TOOL", "R_TOOL"};
  return {"L_GRIPPER_S", "R_GRIPPER_S", "HEAD_S"};
}

// The targets of step k: the first link k steps along its circle (in the
// y-z plane, starting where it is), the others where they are.
std::vector<zuvo::ctrl::PoseTarget> stepTargets(const std::vector<zuvo::ctrl::PoseTarget>& start,
                                                int k) {
  const double angle = k * kStep / kRadius;
  std::vector<zuvo::ctrl::PoseTarget> targets = start;
  targets[0].T_target(1, 3) += kRadius * (std::cos(angle) - 1.0);
  targets[0].T_target(2, 3) += kRadius * std::sin(angle);
  return targets;
}

template <int DOF>
std::vector<zuvo::ctrl::PoseTarget> presentTargets(zuvo::device::HumanoidRobot<DOF>& robot,
                                                   const std::vector<std::string>& links) {
  std::vector<zuvo::ctrl::PoseTarget> targets;
  for (const auto& link : links) {
    targets.push_back(
        zuvo::test::poseTarget(link, zuvo::test::poseTransform<DOF>(robot.fk(kBase, link))));
  }
  return targets;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// The iterations of each step's solve when every step starts from the one
// before (as servoL's calls chain), on a model of its own: the fewest
// max_iters for which the solve succeeds (0: not within 60).
template <int DOF>
std::vector<int> iterationsPerStep(const std::vector<zuvo::ctrl::PoseTarget>& start,
                                   const Eigen::Matrix<double, DOF, 1>& q0, int steps) {
  auto model = std::make_shared<zuvo::dyn::Robot<DOF>>(
      zuvo::dyn::LoadRobotFromURDF(zuvo::test::FixturePath(zuvo::test::FixtureFile<DOF>()), kBase));
  auto state = model->MakeState(std::vector<std::string>{}, zuvo::test::FixtureJointNames<DOF>());
  zuvo::ctrl::CartesianController<DOF> controller(model);
  using Mode = typename zuvo::ctrl::CartesianController<DOF>::Mode;
  Eigen::Matrix<double, DOF, 1> seed = q0;
  std::vector<int> out;
  for (int k = 1; k <= steps; ++k) {
    const auto targets = stepTargets(start, k);
    int used = 0;
    Eigen::Matrix<double, DOF, 1> q = seed;
    for (int n = 1; n <= 60 && used == 0; ++n) {
      state->SetQ(seed);
      model->ComputeForwardKinematics(state);
      if (controller.compute(state, kBase, targets, 1.0, Mode::Position, q, n, 1e-4, 10.0)) {
        used = n;
      }
    }
    out.push_back(used);
    if (used > 0) seed = q;
  }
  return out;
}

// servoL per call, paced at range(0) ms, for 1 mm steps: p50 and p99 in
// microseconds and as percent of the cycle; iterations per solve.
template <int DOF>
void BM_ServoL(benchmark::State& state) {
  const auto cycle = std::chrono::milliseconds(state.range(0));
  const bool every_chain = state.range(1) != 0;
  zuvo::test::RobotTestHost<DOF> host;
  auto& robot = host.robot();
  const auto start = presentTargets(robot, servoLinks<DOF>(every_chain));
  const Eigen::Matrix<double, DOF, 1> q0 = zuvo::test::driveAngles(host);
  std::string base = kBase;
  std::vector<double> call_us;
  int k = 0;
  for (auto _ : state) {
    auto next = Clock::now();
    for (int c = 0; c < kCallsPerRun; ++c) {
      auto targets = stepTargets(start, ++k);
      next += cycle;
      const auto t0 = Clock::now();
      robot.servoL(base, targets, std::chrono::duration<double>(cycle).count());
      call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_until(next);
    }
  }
  const double p50 = percentile(call_us, 0.50), p99 = percentile(call_us, 0.99);
  const double cycle_us = std::chrono::duration<double, std::micro>(cycle).count();
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["p50_pct_cycle"] = 100.0 * p50 / cycle_us;
  state.counters["p99_pct_cycle"] = 100.0 * p99 / cycle_us;
  const auto iters = iterationsPerStep<DOF>(start, q0, 200);
  double sum = 0.0;
  int most = 0, failed = 0;
  for (int n : iters) {
    sum += n;
    most = std::max(most, n);
    failed += n == 0 ? 1 : 0;
  }
  state.counters["iters_mean"] = sum / static_cast<double>(iters.size());
  state.counters["iters_max"] = most;
  state.counters["iters_failed"] = failed;
}

void servoArgs(benchmark::internal::Benchmark* b) {
  for (int every : {0, 1}) {
    for (int cycle_ms : {1, 2, 10}) b->Args({cycle_ms, every});
  }
  b->ArgNames({"cycle_ms", "every_chain"})->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK_TEMPLATE(BM_ServoL, 7)->Apply(servoArgs);
BENCHMARK_TEMPLATE(BM_ServoL, 14)->Apply(servoArgs);
BENCHMARK_TEMPLATE(BM_ServoL, 20)->Apply(servoArgs);

// The worst case: a target 1 m away, which 60 iterations do not reach
// ("IK failed"; the next call starts from the drives again). Microseconds.
template <int DOF>
void BM_ServoLUnreachable(benchmark::State& state) {
  zuvo::test::RobotTestHost<DOF> host;
  auto& robot = host.robot();
  auto targets = presentTargets(robot, servoLinks<DOF>(false));
  targets[0].T_target(0, 3) += 1.0;
  std::string base = kBase;
  std::vector<double> call_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    try {
      robot.servoL(base, targets, 0.002);
      state.SkipWithError("an unreachable target was solved");
      return;
    } catch (const std::runtime_error&) {
    }
    call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(call_us, 0.50);
  state.counters["p99_us"] = percentile(call_us, 0.99);
}
BENCHMARK_TEMPLATE(BM_ServoLUnreachable, 7)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ServoLUnreachable, 14)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ServoLUnreachable, 20)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zuvo::bench::runBenchmarks(argc, argv); }
