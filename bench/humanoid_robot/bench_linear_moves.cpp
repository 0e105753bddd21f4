// The robot device's linear Cartesian moves on simulated drives, one move per
// case (length in mm, speed in mm/s), each on a fresh host:
//   - planning as a share of the motion: from the call to the first RPDO2 on
//     the bus, over the move's duration (manual time is the planning time);
//     for the move to a pose, the reachability check alone besides (from the
//     INFO line before it to the one after it);
//   - Cartesian deviation from the line, by an independent model: of every
//     set-point on the bus (position and orientation), of the midpoint of
//     each joint-space chord between consecutive set-points, and of the
//     drives' own positions sampled every 1 ms during the move; worst and RMS;
//   - the set-points' lateness against their schedule, p50 and p99 (the
//     earliest frame counts as on time).
// Log lines go to a scratch directory, the planning table to a string.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/info_log.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "tests/support/cout_capture.h"
#include "tests/support/linear_move_cases.h"
#include "tests/support/model_oracle.h"
#include "tests/support/pose_checks.h"
#include "tests/support/robot_test_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::test::FixtureJointNames;
using zuvo::test::SetPoint;

constexpr double kAcc = 0.5;  // m/s², for the move to a pose
constexpr double kPointPeriod = 0.01;

// The steady-clock time and the text of the first log line containing each
// text.
class LineClock : public google::LogSink {
 public:
  explicit LineClock(std::vector<std::string> texts) : texts_(std::move(texts)) {
    google::AddLogSink(this);
  }
  ~LineClock() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t message_len) override {
    const auto now = Clock::now();
    const std::string line(message, message_len);
    std::lock_guard<std::mutex> lock(mtx_);
    for (const auto& text : texts_) {
      if (line.find(text) != std::string::npos && !seen_.count(text)) {
        seen_[text] = now;
        lines_[text] = line;
      }
    }
  }
  Clock::time_point at(const std::string& text) {
    std::lock_guard<std::mutex> lock(mtx_);
    return seen_.count(text) ? seen_[text] : Clock::time_point();
  }
  std::string line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mtx_);
    return lines_[text];
  }

 private:
  std::vector<std::string> texts_;
  std::mutex mtx_;
  std::map<std::string, Clock::time_point> seen_;
  std::map<std::string, std::string> lines_;
};

struct Stats {
  double worst = 0.0;
  double sum_sq = 0.0;
  size_t n = 0;
  void add(double v) {
    worst = std::max(worst, v);
    sum_sq += v * v;
    ++n;
  }
  double rms() const { return n ? std::sqrt(sum_sq / static_cast<double>(n)) : 0.0; }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// The drives' angles every 1 ms on a thread of its own, from construction to
// stop().
template <int DOF>
class DriveSampler {
 public:
  using VecD = Eigen::Matrix<double, DOF, 1>;
  explicit DriveSampler(zuvo::test::RobotTestHost<DOF>& host)
      : host_(host), joints_(FixtureJointNames<DOF>()), thread_([this] { run(); }) {}
  ~DriveSampler() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<VecD>& samples() const { return samples_; }

 private:
  void run() {
    auto next = Clock::now();
    while (running_) {
      VecD q;
      for (int j = 0; j < DOF; ++j) q[j] = host_.driveAngle(joints_[static_cast<size_t>(j)]);
      samples_.push_back(q);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }

  zuvo::test::RobotTestHost<DOF>& host_;
  std::vector<std::string> joints_;
  std::atomic<bool> running_{true};
  std::vector<VecD> samples_;
  std::thread thread_;
};

// A robot that has moved before has its drives in cyclic synchronous
// position already; a fresh one switches them at its first move, one SDO
// exchange per drive. Switches them all, and gives the time it took (s).
template <int DOF>
double switchToCsp() {
  const auto registry = zuvo::MotorsInfo::getInstance()->getMotorManager();
  const auto t0 = Clock::now();
  for (const auto& joint : FixtureJointNames<DOF>()) {
    zuvo::device::ensureMode(*registry->getMotor(joint), zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A move as it went on the bus: the last `count` set-points of every
// configured joint (sample `first` on; a joint that got none holds its angle
// in `q_start`), with their receive times on one joint's bus.
template <int DOF>
struct SentMove {
  std::vector<Eigen::Matrix<double, DOF, 1>> q;
  std::vector<Clock::time_point> received;
  size_t first = 0;
};

template <int DOF>
SentMove<DOF> sentMove(zuvo::test::RobotTestHost<DOF>& host,
                       const Eigen::Matrix<double, DOF, 1>& q_start, size_t last_sample) {
  host.settle();
  const auto joints = FixtureJointNames<DOF>();
  std::vector<std::vector<SetPoint>> points;
  size_t count = last_sample + 1;
  for (const auto& joint : joints) {
    std::vector<SetPoint> csp = host.cspSetPoints(joint);
    if (!csp.empty()) count = std::min(count, csp.size());
    points.push_back(std::move(csp));
  }
  SentMove<DOF> move;
  move.first = last_sample + 1 - count;
  move.q.assign(count, q_start);
  for (int j = 0; j < DOF; ++j) {
    const auto& csp = points[static_cast<size_t>(j)];
    if (csp.empty()) continue;
    for (size_t k = 0; k < count; ++k) move.q[k][j] = csp[csp.size() - count + k].q;
  }
  // The elbow of the moving arm.
  const auto& clock_joint = points[static_cast<size_t>(
      std::find(joints.begin(), joints.end(), DOF == 7 ? "L_ELBOW_R" : "R_ELBOW_R") -
      joints.begin())];
  if (clock_joint.size() < count) throw std::runtime_error("the moving elbow got no set-points");
  for (size_t k = 0; k < count; ++k) {
    move.received.push_back(clock_joint[clock_joint.size() - count + k].received);
  }
  return move;
}

// Deviations of a move from the line `start` + s * `u` at the orientation
// of `T_start`, and its set-points' lateness against `scheduled` (seconds after
// an unknown start, one per set-point), as counters.
template <int DOF>
void report(benchmark::State& state, zuvo::test::ModelOracle<DOF>& oracle, const std::string& base,
            const std::string& tool, const Eigen::Matrix4d& T_start, const Eigen::Vector3d& u,
            const SentMove<DOF>& move, const std::vector<double>& scheduled,
            const DriveSampler<DOF>& drives) {
  const Eigen::Vector3d start = T_start.block<3, 1>(0, 3);
  auto off_line = [&](const Eigen::Matrix<double, DOF, 1>& q, double* rotation) {
    const Eigen::Matrix4d T = oracle.transform(q, base, tool);
    const Eigen::Vector3d d = T.block<3, 1>(0, 3) - start;
    if (rotation) {
      *rotation = zuvo::test::rotationError(T_start, T);
    }
    return (d - d.dot(u) * u).norm();
  };
  Stats set_points, rotation, chords, feedback;
  for (size_t k = 0; k < move.q.size(); ++k) {
    double angle = 0.0;
    set_points.add(off_line(move.q[k], &angle));
    rotation.add(angle);
    if (k + 1 < move.q.size()) chords.add(off_line(0.5 * (move.q[k] + move.q[k + 1]), nullptr));
  }
  for (const auto& q : drives.samples()) feedback.add(off_line(q, nullptr));
  std::vector<double> offsets;
  for (size_t k = 0; k < move.received.size(); ++k) {
    offsets.push_back(std::chrono::duration<double>(move.received[k].time_since_epoch()).count() -
                      scheduled[k]);
  }
  const double earliest = offsets.empty() ? 0.0 : *std::min_element(offsets.begin(), offsets.end());
  for (double& o : offsets) o = (o - earliest) * 1e3;
  state.counters["sp_dev_mm"] = 1e3 * set_points.worst;
  state.counters["sp_rms_mm"] = 1e3 * set_points.rms();
  state.counters["sp_rot_mrad"] = 1e3 * rotation.worst;
  state.counters["chord_mm"] = 1e3 * chords.worst;
  state.counters["chord_rms_mm"] = 1e3 * chords.rms();
  state.counters["drive_mm"] = 1e3 * feedback.worst;
  state.counters["drive_rms_mm"] = 1e3 * feedback.rms();
  state.counters["late_p50_ms"] = percentile(offsets, 0.5);
  state.counters["late_p99_ms"] = percentile(offsets, 0.99);
}

template <int DOF>
void BM_MoveLToPose(benchmark::State& state) {
  const double length = static_cast<double>(state.range(0)) * 1e-3;
  const double vel = static_cast<double>(state.range(1)) * 1e-3;
  zuvo::test::RobotTestHost<DOF> host;
  auto& robot = host.robot();
  zuvo::test::ModelOracle<DOF> oracle;
  const std::string tool = zuvo::test::toolOf<DOF>();
  const Eigen::Matrix<double, DOF, 1> q_start = host.reportedAngles();
  const Eigen::Matrix4d T_start = oracle.transform(q_start, "PELVIS_S", tool);
  const Eigen::Vector3d u = zuvo::test::linearMoveDirection<DOF>();
  zuvo::msgs::Pose3d goal = robot.fk("PELVIS_S", tool);
  const Eigen::Vector3d end = T_start.block<3, 1>(0, 3) + length * u;
  goal.mutable_position()->set_x(end.x());
  goal.mutable_position()->set_y(end.y());
  goal.mutable_position()->set_z(end.z());
  const double move_time = robot.calculateMoveTime(length, vel, kAcc);

  const double mode_switch = switchToCsp<DOF>();
  zuvo::bench::InfoLogToFile log;
  LineClock lines({"Current joint configuration", "moveL: Planning trajectory"});
  for (auto _ : state) {
    host.clearSetPoints();
    zuvo::test::CoutCapture table;
    DriveSampler<DOF> drives(host);
    const auto t_call = Clock::now();
    robot.moveL("PELVIS_S", tool, goal, vel, kAcc);
    drives.stop();
    // The number of intervals the command planned.
    const std::string planned = lines.line("moveL: Planning trajectory");
    const size_t num_points = std::stoul(planned.substr(planned.find("points=") + 7));
    const SentMove<DOF> move = sentMove(host, q_start, num_points);
    const double planning = std::chrono::duration<double>(move.received.front() - t_call).count();
    state.SetIterationTime(planning);
    state.counters["plan_ms"] = 1e3 * planning;
    state.counters["plan_share_%"] = 100.0 * planning / move_time;
    state.counters["mode_switch_ms"] = 1e3 * mode_switch;
    state.counters["check_ms"] =
        1e3 * std::chrono::duration<double>(lines.at("moveL: Planning trajectory") -
                                            lines.at("Current joint configuration"))
                  .count();
    // Sample i (i > 0) is due i - 1 periods after the start; samples 0 and 1
    // are written at once.
    std::vector<double> scheduled;
    for (size_t k = 0; k < move.q.size(); ++k) {
      const size_t i = move.first + k;
      scheduled.push_back(move_time * static_cast<double>(i == 0 ? 0 : i - 1) /
                          static_cast<double>(num_points));
    }
    report(state, oracle, "PELVIS_S", tool, T_start, u, move, scheduled, drives);
  }
}

template <int DOF>
void BM_MultiTargetMoveL(benchmark::State& state) {
  const double length = static_cast<double>(state.range(0)) * 1e-3;
  const double vel = static_cast<double>(state.range(1)) * 1e-3;
  zuvo::test::RobotTestHost<DOF> host;
  auto& robot = host.robot();
  zuvo::test::ModelOracle<DOF> oracle;
  // On 20 joints the waist moves the right tool relative to the pelvis.
  std::string base = DOF == 20 ? "TORSO_S" : "PELVIS_S";
  const Eigen::Matrix<double, DOF, 1> q_start = host.reportedAngles();
  const Eigen::Matrix4d T_start = oracle.transform(q_start, base, "R_TOOL");
  const Eigen::Vector3d u = zuvo::test::linearMoveDirection<DOF>();
  Eigen::Matrix4d T_goal = T_start;
  T_goal.block<3, 1>(0, 3) += length * u;
  std::vector<zuvo::ctrl::PoseTarget> targets = {zuvo::test::poseTarget("R_TOOL", T_goal)};
  const double move_time = length / vel;

  const double mode_switch = switchToCsp<DOF>();
  zuvo::bench::InfoLogToFile log;
  for (auto _ : state) {
    host.clearSetPoints();
    DriveSampler<DOF> drives(host);
    const auto t_call = Clock::now();
    robot.moveL(base, targets, vel, 0.0);
    drives.stop();
    // Points 10 ms apart all go out: the moving elbow's count is the plan's.
    host.settle();
    const size_t points = host.cspSetPoints("R_ELBOW_R").size();
    const SentMove<DOF> move = sentMove(host, q_start, points - 1);
    const double planning = std::chrono::duration<double>(move.received.front() - t_call).count();
    state.SetIterationTime(planning);
    state.counters["plan_ms"] = 1e3 * planning;
    state.counters["plan_share_%"] = 100.0 * planning / move_time;
    state.counters["mode_switch_ms"] = 1e3 * mode_switch;
    std::vector<double> scheduled;
    for (size_t k = 0; k < move.q.size(); ++k) {
      scheduled.push_back(kPointPeriod * static_cast<double>(move.first + k));
    }
    report(state, oracle, base, "R_TOOL", T_start, u, move, scheduled, drives);
  }
}

void Lines(benchmark::internal::Benchmark* b) {
  for (int length : {50, 100, 300}) {
    for (int speed : {50, 100, 250}) b->Args({length, speed});
  }
  b->ArgNames({"mm", "mm/s"})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_MoveLToPose, 7)->Apply(Lines);
BENCHMARK_TEMPLATE(BM_MoveLToPose, 14)->Apply(Lines);
BENCHMARK_TEMPLATE(BM_MoveLToPose, 20)->Apply(Lines);
BENCHMARK_TEMPLATE(BM_MultiTargetMoveL, 14)->Apply(Lines);
BENCHMARK_TEMPLATE(BM_MultiTargetMoveL, 20)->Apply(Lines);

}  // namespace

int main(int argc, char** argv) { return zuvo::bench::runBenchmarks(argc, argv); }
