// The robot device's joint moves and joint trajectories: moveJ's latency
// from the call to its first frame on the bus (with the planning and
// sampling and the mode switch measured apart), the pacing of its stream
// (lateness of each set-point at a fake motor, intervals between frames of
// one node on the bus; alone and with the other arm streaming beside it),
// how closely the simulated drives track it; and of followJointTrajectory
// the jitter of its ticks, the length of a tick with and without its log
// lines, and the latency from the last waypoint to the call's return.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/info_log.h"
#include "bench/support/percentiles.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"
#include "tests/devices/robot/humanoid_robot/robot_test_support.h"
#include "tests/support/joint_moves.h"
#include "tests/support/robot_test_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::bench::percentiles;
using zuvo::device::JointPoint;
using zuvo::test::jointAngles;
using zuvo::test::jointPoints;
using zuvo::test::LeftArmJointNames;
using zuvo::test::RightArmJointNames;
using zuvo::test::shifted;

constexpr double kVel = 0.5;
constexpr double kAcc = 2.0;
// A left-arm move of about 2 s at kVel from the test host's start pose.
constexpr double kStep = 0.8;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// moveJ from the call to the first RPDO2 frame of the move on the bus, for
// drives already in cyclic synchronous position (range(0) = 0) and in
// profile position (1). plan_sample_ms: the same plan and sampling done
// apart; mode_switch_ms: switching the seven drives to cyclic synchronous
// position, done apart (0 when they are in it).
void BM_MoveJFirstFrameLatency(benchmark::State& state) {
  const bool from_profile = state.range(0) != 0;
  zuvo::test::RobotTestHost<14> host;
  auto& robot = host.robot();
  const auto joints = LeftArmJointNames();
  const auto registry = zuvo::MotorsInfo::getInstance()->getMotorManager();
  std::vector<std::shared_ptr<zuvo::device::AbstractMotor>> motors;
  for (const auto& j : joints) motors.push_back(registry->getMotor(j));
  auto setModes = [&](zuvo::msgs::RunMode mode) {
    for (const auto& m : motors) m->setMode(mode);
  };
  const auto home = jointAngles(robot, joints);
  double first_frame = 0.0, plan_sample = 0.0, mode_switch = 0.0;
  int iteration = 0;
  for (auto _ : state) {
    const auto start = jointAngles(robot, joints);
    const auto goal = shifted(home, iteration++ % 2 ? 0.0 : 0.05);
    {
      auto planner = zuvo::JointSpacePlannerCreator::create(zuvo::TOPPRA_BSPLINE);
      const auto t0 = Clock::now();
      std::lock_guard<std::mutex> lock(zuvo::device::sharedPlannerMutex());
      planner->setPathType(zuvo::PathType::Quintic);
      planner->setSymmetricLimits(std::vector<double>(7, kVel), std::vector<double>(7, kAcc));
      zuvo::TrajPtr traj;
      planner->plan(start, goal, traj);
      benchmark::DoNotOptimize(planner->sampleTrajectory(traj, 0.001));
      plan_sample += ms(Clock::now() - t0);
    }
    if (from_profile) {
      setModes(zuvo::msgs::RUN_MODE_PROFILE_POSITION);
      const auto t0 = Clock::now();
      setModes(zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
      mode_switch += ms(Clock::now() - t0);
      setModes(zuvo::msgs::RUN_MODE_PROFILE_POSITION);
    } else {
      setModes(zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
    }
    host.settle();
    host.clearSetPoints();
    auto cmd = jointPoints(joints, goal);
    const auto t_call = Clock::now();
    robot.moveJ(cmd, kVel, kAcc);
    host.settle();
    Clock::time_point first = Clock::time_point::max();
    for (const auto& j : joints) {
      for (const auto& p : host.setPoints(j)) {
        if (p.kind == zuvo::test::SetPoint::kCsp) {
          first = std::min(first, p.received);
          break;
        }
      }
    }
    if (first == Clock::time_point::max()) {
      state.SkipWithError("no frame of the move on the bus");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(first - t_call).count());
    first_frame += ms(first - t_call);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_frame_ms"] = first_frame / n;
  state.counters["plan_sample_ms"] = plan_sample / n;
  state.counters["mode_switch_ms"] = mode_switch / n;
}
BENCHMARK(BM_MoveJFirstFrameLatency)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// A left-arm move by kStep, back and forth on alternate iterations; beside
// it, when `beside`, a move of the right arm by as much the other way. Gives
// the left arm's goal.
template <typename Robot>
std::vector<double> moveLeftArm(Robot& robot, int iteration, bool beside) {
  const double by = iteration % 2 ? -kStep : kStep;
  const auto goal = shifted(jointAngles(robot, LeftArmJointNames()), by);
  auto cmd = jointPoints(LeftArmJointNames(), goal);
  std::thread other;
  if (beside) {
    auto right_cmd =
        jointPoints(RightArmJointNames(), shifted(jointAngles(robot, RightArmJointNames()), -by));
    other = std::thread([&robot, right_cmd]() mutable { robot.moveJ(right_cmd, kVel, kAcc); });
  }
  robot.moveJ(cmd, kVel, kAcc);
  if (other.joinable()) other.join();
  return goal;
}

// Lateness of set-point k of a 2 s move against t0 + k ms, at a fake motor
// (steady-clock stamps; t0 is the first set-point's stamp), alone
// (range(0) = 0) and with the right arm streaming beside it (1). Microseconds.
void BM_MoveJPacingAtTheMotor(benchmark::State& state) {
  const bool beside = state.range(0) != 0;
  zuvo::device::test::FakeRobot<14> fake;
  auto& robot = *fake.robot;
  fake.motors.placeAtStartPose();
  std::vector<double> lateness;
  int iteration = 0;
  for (auto _ : state) {
    fake.motors.protocol->clearCalls();
    moveLeftArm(robot, iteration++, beside);
    const auto sets = fake.motors.protocol->calls(fake.motors.node("L_SHOULDER_P"), "set");
    if (sets.size() < 2) {
      state.SkipWithError("no stream");
      return;
    }
    const auto t0 = sets[0].t;
    for (size_t k = 2; k <= sets.size(); ++k) {
      const auto due = t0 + std::chrono::milliseconds(static_cast<int>(k));
      lateness.push_back(std::chrono::duration<double, std::micro>(sets[k - 1].t - due).count());
    }
  }
  percentiles(state, "late_us", lateness);
}
BENCHMARK(BM_MoveJPacingAtTheMotor)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Intervals between consecutive RPDO2 frames of one node (L_ELBOW_R) on the
// bus during a 2 s move, stamped on receipt with the steady clock, alone
// (range(0) = 0) and with the right arm streaming beside it (1). Milliseconds.
void BM_MoveJFrameIntervalsOnTheBus(benchmark::State& state) {
  const bool beside = state.range(0) != 0;
  zuvo::test::RobotTestHost<14> host;
  auto& robot = host.robot();
  std::vector<double> intervals;
  int iteration = 0;
  for (auto _ : state) {
    host.settle();
    host.clearSetPoints();
    moveLeftArm(robot, iteration++, beside);
    host.settle();
    const auto frames = host.setPoints("L_ELBOW_R");
    for (size_t i = 1; i < frames.size(); ++i) {
      intervals.push_back(ms(frames[i].received - frames[i - 1].received));
    }
  }
  percentiles(state, "interval_ms", intervals);
  state.counters["frames"] = static_cast<double>(intervals.size() + 1) / state.iterations();
}
BENCHMARK(BM_MoveJFrameIntervalsOnTheBus)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The largest |set-point - feedback| of any left-arm drive during a move,
// read from the drives every millisecond, and the largest |goal - position|
// right after moveJ returns and 1 s later. Radians.
void BM_MoveJTracking(benchmark::State& state) {
  zuvo::test::RobotTestHost<14> host;
  auto& robot = host.robot();
  const auto left = LeftArmJointNames();
  using Protocol = zuvo::device::Ti5MotorCanopenProtocol;
  double lag = 0.0, final_error = 0.0, settled_error = 0.0;
  int iteration = 0;
  for (auto _ : state) {
    std::atomic<bool> moving{true};
    double max_lag = 0.0;
    std::thread watcher([&] {
      while (moving) {
        for (const auto& j : left) {
          const auto s = host.drive(j).status();
          max_lag = std::max(
              max_lag, std::abs(Protocol::countsToRad(s.target_position - s.position_counts)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto goal = moveLeftArm(robot, iteration++, false);
    moving = false;
    watcher.join();
    auto worst = [&] {
      double e = 0.0;
      for (size_t i = 0; i < left.size(); ++i) {
        e = std::max(e, std::abs(host.driveAngle(left[i]) - goal[i]));
      }
      return e;
    };
    lag = std::max(lag, max_lag);
    final_error = std::max(final_error, worst());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    settled_error = std::max(settled_error, worst());
  }
  state.counters["max_lag_rad"] = lag;
  state.counters["final_error_rad"] = final_error;
  state.counters["settled_error_rad"] = settled_error;
}
BENCHMARK(BM_MoveJTracking)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- followJointTrajectory ----

using Trajectory = std::vector<std::vector<JointPoint>>;
using zuvo::device::test::FakeRobot;
using zuvo::device::test::MotorCall;

// `count` waypoints of `joints` from the start pose, each joint stepping by
// 1e-4 rad per waypoint (well inside every velocity limit at 1 ms).
Trajectory smallSteps(const std::vector<std::string>& joints, size_t count) {
  Trajectory traj(count);
  for (size_t i = 0; i < count; ++i) {
    for (const auto& j : joints) {
      traj[i].emplace_back(j, zuvo::test::defaultStartAngle(j) + 1e-4 * static_cast<double>(i + 1),
                           0.1);
    }
  }
  return traj;
}

// Of the calls to `nodes` (the run's motors): the first and the last
// set-point of each tick, and the stamp of the last call before the run's
// first set-point (the timer starts after it).
struct Ticks {
  Clock::time_point before;
  std::vector<MotorCall> first;  // per tick
  std::vector<MotorCall> last;   // per tick
};

Ticks ticksOf(const zuvo::device::test::FakeMotors& motors,
              const std::vector<std::string>& joints) {
  const uint8_t first_node = motors.node(joints.front());
  const uint8_t last_node = motors.node(joints.back());
  std::set<uint8_t> nodes;
  for (const auto& j : joints) nodes.insert(motors.node(j));
  Ticks t;
  bool started = false;
  for (const auto& c : motors.protocol->calls()) {
    if (!nodes.count(c.node)) continue;
    if (c.op != "set") {
      if (!started) t.before = c.t;
      continue;
    }
    started = true;
    if (c.node == first_node) t.first.push_back(c);
    if (c.node == last_node) t.last.push_back(c);
  }
  return t;
}

// Lateness of each tick's first set-point against start + (i + 1) periods,
// at a period of range(0) ms, alone (range(1) = 0) and with a right-arm
// moveJ streaming beside it (1), over 2 s. Microseconds.
void BM_TrajectoryTickJitter(benchmark::State& state) {
  const int period_ms = static_cast<int>(state.range(0));
  const bool beside = state.range(1) != 0;
  FakeRobot<14> fake;
  fake.motors.placeAtStartPose();
  auto& robot = *fake.robot;
  const auto left = LeftArmJointNames();
  std::vector<double> lateness;
  int iteration = 0;
  for (auto _ : state) {
    fake.motors.placeAtStartPose();
    Trajectory traj = smallSteps(left, static_cast<size_t>(2000 / period_ms));
    fake.motors.protocol->clearCalls();
    std::thread other;
    if (beside) {
      const double by = iteration++ % 2 ? -kStep : kStep;
      auto cmd =
          jointPoints(RightArmJointNames(), shifted(jointAngles(robot, RightArmJointNames()), by));
      other = std::thread([&robot, cmd]() mutable { robot.moveJ(cmd, kVel, kAcc); });
    }
    robot.followJointTrajectory(traj, 1e-3 * period_ms);
    if (other.joinable()) other.join();
    const auto ticks = ticksOf(fake.motors, left);
    for (size_t i = 0; i < ticks.first.size(); ++i) {
      const auto due =
          ticks.before + std::chrono::milliseconds(period_ms * static_cast<int>(i + 1));
      lateness.push_back(std::chrono::duration<double, std::micro>(ticks.first[i].t - due).count());
    }
  }
  percentiles(state, "late_us", lateness);
}
BENCHMARK(BM_TrajectoryTickJitter)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The length of a tick of 14 joints (from its first to its last set-point,
// 13 of the per-joint INFO lines between them) with logging off
// (range(0) = 0) and with the INFO lines written to a log file (1).
// Microseconds.
void BM_TrajectoryTickLength(benchmark::State& state) {
  const bool logging = state.range(0) != 0;
  FakeRobot<14> fake;
  auto& robot = *fake.robot;
  const auto joints = zuvo::test::FixtureJointNames<14>();
  std::optional<zuvo::bench::InfoLogToFile> log;
  if (logging) log.emplace();
  std::vector<double> lengths;
  for (auto _ : state) {
    fake.motors.placeAtStartPose();
    Trajectory traj = smallSteps(joints, 400);
    fake.motors.protocol->clearCalls();
    robot.followJointTrajectory(traj, 0.005);
    const auto ticks = ticksOf(fake.motors, joints);
    for (size_t i = 0; i < ticks.first.size() && i < ticks.last.size(); ++i) {
      lengths.push_back(
          std::chrono::duration<double, std::micro>(ticks.last[i].t - ticks.first[i].t).count());
    }
  }
  log.reset();
  percentiles(state, "tick_us", lengths);
}
BENCHMARK(BM_TrajectoryTickLength)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// From the last waypoint's set-point to the call's return, at a period of
// range(0) ms: the run ends at the next tick and the caller polls every
// millisecond. Milliseconds.
void BM_TrajectoryReturnLatency(benchmark::State& state) {
  const int period_ms = static_cast<int>(state.range(0));
  FakeRobot<14> fake;
  auto& robot = *fake.robot;
  const auto left = LeftArmJointNames();
  std::vector<double> latency;
  for (auto _ : state) {
    fake.motors.placeAtStartPose();
    Trajectory traj = smallSteps(left, 20);
    fake.motors.protocol->clearCalls();
    robot.followJointTrajectory(traj, 1e-3 * period_ms);
    const auto returned = Clock::now();
    const auto sets = fake.motors.protocol->calls(fake.motors.node(left.back()), "set");
    if (sets.empty()) {
      state.SkipWithError("no run");
      return;
    }
    latency.push_back(ms(returned - sets.back().t));
  }
  percentiles(state, "return_ms", latency);
}
BENCHMARK(BM_TrajectoryReturnLatency)
    ->Arg(1)
    ->Arg(5)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zuvo::bench::runBenchmarks(argc, argv); }
