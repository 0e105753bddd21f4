// Start-up and bus timings of the motor inventory on virtual buses with
// simulated drives: a full MotorsInfo::init of 14 drives on two buses, the
// SDO round trip of one request, and the lag between a setQ and the drive's
// feedback showing it.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_main.h"
#include "config/include/xml_parser.h"
#include "data_center/include/motors_info.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"
#include "sim/include/sim_drive.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times the motor inventory against simulated drives by writing a small XML configuration,
// starting drives on the buses it names and letting MotorsInfo connect to them. The inventory is
// one process-wide instance, so whoever calls init must call shutdown before the next benchmark
// uses it. Drives have to be running before init and stay alive until shutdown. Bus names are
// never repeated, which keeps one setup from meeting the drives of another.
const std::vector<std::string> kArm = {"SHOULDER_P", "SHOULDER_R", "SHOULDER_Y", "ELBOW_R",
                                       "WRIST_P",    "WRIST_Y",    "WRIST_R"};
// These must match the ids that group() writes, which count from 1 in the order of kArm.
const std::vector<uint8_t> kNodes = {1, 2, 3, 4, 5, 6, 7};

// Builds the XML of one bus with its first n motors; n must not exceed the size of kArm, as the
// index is not checked. With prefix "L_" and n = 1 it lists a single motor, id 1, named
// L_SHOULDER_P.
std::string group(const char* element, const std::string& bus, const char* prefix, size_t n) {
  std::string xml =
      std::string("<") + element + " enable=\"true\" interface=\"virtual:" + bus + "\">";
  for (size_t i = 0; i < n; ++i) {
    xml += "<Motor id=\"" + std::to_string(i + 1) + "\" jointName=\"" + prefix + kArm[i] + "\"/>";
  }
  return xml + "</" + element + ">";
}

// Both arms use ids 1 to n again, so left and right must be different buses.
XmlNode twoArms(const std::string& left, const std::string& right, size_t n) {
  return XmlNode::loadString("<Config><CanManger>" + group("LeftArmCan", left, "L_", n) +
                             group("RightArmCan", right, "R_", n) + "</CanManger></Config>");
}

// One counter serves all stems, so successive calls give, for example, bench_left_0, bench_right_1
// and bench_left_2.
std::string busName(const char* stem) {
  static int counter = 0;
  return std::string("bench_") + stem + "_" + std::to_string(counter++);
}

void BM_MotorsInfoInit14Drives(benchmark::State& state) {
  auto* inventory = zuvo::MotorsInfo::getInstance();
  for (auto _ : state) {
    // Creating the drives and the configuration is not timed; the clock runs again just before
    // init.
    state.PauseTiming();
    const std::string left = busName("left");
    const std::string right = busName("right");
    zuvo::sim::SimDriveGroup left_drives(left, kNodes);
    zuvo::sim::SimDriveGroup right_drives(right, kNodes);
    const XmlNode cfg = twoArms(left, right, kArm.size());
    state.ResumeTiming();
    inventory->init(cfg);
    state.PauseTiming();
    // Two arms of seven motors. A shortfall marks the result as an error, but shutdown below still
    // runs, leaving the shared inventory ready for the next init.
    if (inventory->getMotorManager()->size() != 14) {
      state.SkipWithError("not every motor came up");
    }
    inventory->shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MotorsInfoInit14Drives)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One left-arm motor on its own bus, brought up for the timing loops.
class OneMotor {
 public:
  // Members are built in declaration order, so the drive is already on the bus when init looks for
  // it.
  OneMotor() : bus_(busName("one")), drives_(bus_, {1}) {
    zuvo::MotorsInfo::getInstance()->init(XmlNode::loadString(
        "<Config><CanManger>" + group("LeftArmCan", bus_, "L_", 1) + "</CanManger></Config>"));
    motor_ = zuvo::MotorsInfo::getInstance()->getMotorManager()->getMotor("L_SHOULDER_P");
    // A missing motor becomes a null pointer here and the cast passes null on, so the single check
    // below covers both an absent motor and one with another protocol.
    protocol_ = std::dynamic_pointer_cast<zuvo::device::Ti5MotorCanopenProtocol>(
        motor_ ? motor_->protocol() : nullptr);
    if (!protocol_) {
      throw std::runtime_error("the motor did not come up");
    }
  }
  // The destructor body runs before the members are destroyed, so the inventory shuts down while
  // the simulated drive still exists.
  ~OneMotor() { zuvo::MotorsInfo::getInstance()->shutdown(); }

  zuvo::device::AbstractMotor& motor() { return *motor_; }
  zuvo::device::Ti5MotorCanopenProtocol& protocol() { return *protocol_; }

 private:
  std::string bus_;
  zuvo::sim::SimDriveGroup drives_;
  std::shared_ptr<zuvo::device::AbstractMotor> motor_;
  std::shared_ptr<zuvo::device::Ti5MotorCanopenProtocol> protocol_;
};

// Asks node 1, the only drive in this setup, so the time includes the request, the drive's reply
// and the handover to the caller.
void BM_SdoRoundTrip(benchmark::State& state) {
  OneMotor one;
  for (auto _ : state) {
    benchmark::DoNotOptimize(one.protocol().sdoRead(1, 0x6041, 0, 10));
  }
}
BENCHMARK(BM_SdoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SetQToFeedbackLag(benchmark::State& state) {
  OneMotor one;
  auto& motor = one.motor();
  motor.setMode(zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  const double base = motor.getQ();
  // Steps small enough for the drive to make within one cycle.
  const double step = 1e-3;
  double target = base;
  for (auto _ : state) {
    // Alternates between two positions, so the drive does not wander off over many iterations. The
    // exact comparison works because target is always assigned one of these two values.
    target = target == base ? base + step : base;
    motor.setQ(target);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // The old position is a full step of 1e-3 away and the tolerance is 1e-4, so stale feedback
    // cannot end the wait.
    while (std::abs(motor.getQ() - target) > step * 0.1) {
      if (Clock::now() > deadline) {
        state.SkipWithError("the feedback never showed the set-point");
        break;
      }
      // Yields the CPU between polls; the measured lag is therefore coarser by at least this
      // sleep.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}
BENCHMARK(BM_SetQToFeedbackLag)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zuvo::bench::runBenchmarks(argc, argv, google::WARNING); }
