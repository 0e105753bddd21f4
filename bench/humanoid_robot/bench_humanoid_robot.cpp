// The robot device: construction and destruction on each fixture, joint reads
// on simulated drives, the emergency stop's latency to the last brake on the
// bus (also with one silent drive), and the idle cost of the update timer.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_main.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "tests/support/robot_test_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::device::HumanoidRobot;

template <int DOF>
void BM_ConstructAndDestroy(benchmark::State& state) {
  const XmlNode node = zuvo::test::robotNode<DOF>();
  for (auto _ : state) {
    auto robot = std::make_unique<HumanoidRobot<DOF>>(node);
    benchmark::DoNotOptimize(robot.get());
    robot.reset();
  }
}
BENCHMARK_TEMPLATE(BM_ConstructAndDestroy, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ConstructAndDestroy, 14)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ConstructAndDestroy, 20)->Unit(benchmark::kMicrosecond);

template <int DOF>
void BM_GetJointQ(benchmark::State& state) {
  zuvo::test::RobotTestHost<DOF> host;
  for (auto _ : state) benchmark::DoNotOptimize(host.robot().getJointQ());
}
BENCHMARK_TEMPLATE(BM_GetJointQ, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_GetJointQ, 14)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_GetJointQ, 20)->Unit(benchmark::kMicrosecond);

template <int DOF>
void BM_GetJointsState(benchmark::State& state) {
  zuvo::test::RobotTestHost<DOF> host;
  std::vector<zuvo::device::JointState> states;
  for (auto _ : state) {
    host.robot().getJointsState(states);
    benchmark::DoNotOptimize(states.data());
  }
}
BENCHMARK_TEMPLATE(BM_GetJointsState, 14)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_GetJointsState, 20)->Unit(benchmark::kMicrosecond);

// eStop with 14 drives holding in cyclic synchronous position: the time from
// the call to the last healthy drive's brake set-point on the bus, and to the
// call's return. With range(0) = 1, one drive is silent (each of its brakes
// waits for feedback that never comes).
void BM_EStopLatency(benchmark::State& state) {
  const bool one_silent = state.range(0) != 0;
  zuvo::test::RobotTestHost<14> host;
  const auto joints = zuvo::test::FixtureJointNames<14>();
  const auto registry = zuvo::MotorsInfo::getInstance()->getMotorManager();
  for (const auto& joint : joints) {
    zuvo::device::cspWrite(*registry->getMotor(joint), host.startAngle(joint), 0.0);
  }
  const std::string silent = "R_WRIST_P";
  if (one_silent) host.drive(silent).setSilent(true);
  double last_brake_ms = 0.0, return_ms = 0.0;
  for (auto _ : state) {
    host.settle();
    const auto t0 = Clock::now();
    try {
      host.robot().eStop();
    } catch (const std::exception&) {
      if (!one_silent) throw;
    }
    const auto t_return = Clock::now();
    host.settle();
    Clock::time_point last = t0;
    for (const auto& joint : joints) {
      if (one_silent && joint == silent) continue;
      Clock::time_point first_after = Clock::time_point::max();
      for (const auto& p : host.setPoints(joint)) {
        if (p.received >= t0) first_after = std::min(first_after, p.received);
      }
      if (first_after == Clock::time_point::max()) {
        state.SkipWithError(("no brake on the bus for " + joint).c_str());
        return;
      }
      last = std::max(last, first_after);
    }
    last_brake_ms += std::chrono::duration<double, std::milli>(last - t0).count();
    return_ms += std::chrono::duration<double, std::milli>(t_return - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t_return - t0).count());
    host.clearSetPoints();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["last_brake_ms"] = last_brake_ms / n;
  state.counters["return_ms"] = return_ms / n;
}
BENCHMARK(BM_EStopLatency)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU time per second of wall time of an idle device (its 1 ms update timer).
void BM_IdleUpdateTimerCpu(benchmark::State& state) {
  const XmlNode node = zuvo::test::robotNode<14>();
  double cpu = 0.0, wall = 0.0;
  for (auto _ : state) {
    HumanoidRobot<14> robot(node);
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu += processCpuSeconds() - cpu0;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["cpu_ms_per_s"] = 1e3 * cpu / wall;
}
BENCHMARK(BM_IdleUpdateTimerCpu)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zuvo::bench::runBenchmarks(argc, argv); }
