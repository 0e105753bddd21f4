// The robot device's kinematics queries on simulated drives: fk of the left
// tool and ik of a target 1 cm from it, per call, each with its INFO line
// written to a log file; and, to tell its share, the INFO line alone (the
// joint read they start with is BM_GetJointQ of bench_humanoid_robot).
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Eigen/Core>

#include <string>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/info_log.h"
#include "tests/support/robot_test_host.h"

namespace {

using zuvo::bench::InfoLogToFile;

constexpr const char* kBase = "PELVIS_S";
constexpr const char* kTool = "L_TOOL";

template <int DOF>
void BM_Fk(benchmark::State& state) {
  zuvo::test::RobotTestHost<DOF> host;
  InfoLogToFile log;
  for (auto _ : state) benchmark::DoNotOptimize(host.robot().fk(kBase, kTool));
}
BENCHMARK_TEMPLATE(BM_Fk, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Fk, 14)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Fk, 20)->Unit(benchmark::kMicrosecond);

// Every call solves from the drives' angles, which do not move.
template <int DOF>
void BM_Ik1cm(benchmark::State& state) {
  zuvo::test::RobotTestHost<DOF> host;
  zuvo::msgs::Pose3d goal = host.robot().fk(kBase, kTool);
  goal.mutable_position()->set_x(goal.position().x() + 0.01);
  InfoLogToFile log;
  for (auto _ : state) benchmark::DoNotOptimize(host.robot().ik(kBase, kTool, goal));
}
BENCHMARK_TEMPLATE(BM_Ik1cm, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Ik1cm, 14)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Ik1cm, 20)->Unit(benchmark::kMicrosecond);

// The INFO line of fk ("q_current: " and the joint vector, one entry per line).
template <int DOF>
void BM_JointVectorLogLine(benchmark::State& state) {
  const Eigen::Matrix<double, DOF, 1> q = Eigen::Matrix<double, DOF, 1>::Constant(0.123456789);
  InfoLogToFile log;
  for (auto _ : state) LOG(INFO) << "q_current: " << q;
}
BENCHMARK_TEMPLATE(BM_JointVectorLogLine, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_JointVectorLogLine, 14)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_JointVectorLogLine, 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zuvo::bench::runBenchmarks(argc, argv); }
