// Costs of the CANopen motor protocol against a simulated drive on the
// virtual bus: SDO round trips, the lag from a set-point to the feedback that
// shows it, a node's start-up, and the caller-side cost of the hot calls.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "tests/devices/motor/protocol/protocol_rig.h"

namespace {

using zuvo::device::Ti5MotorCanopenProtocol;
using zuvo::test::ProtocolRig;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kNode = 1;

struct Bench {
  Bench() : drives(rig.bus, {kNode}) {
    rig.startUp(kNode);
    if (!ProtocolRig::eventually([&] { return rig.protocol->nodeStatus(kNode).has_feedback; })) {
      throw std::runtime_error("no feedback from the simulated drive");
    }
  }
  ProtocolRig rig{"bench"};
  zuvo::sim::SimDriveGroup drives;
};

void BM_SdoUploadRoundTrip(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.rig.protocol->sdoRead(kNode, 0x6041, 0, 10));
  }
}
BENCHMARK(BM_SdoUploadRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SdoWriteRoundTrip(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    b.rig.protocol->sdoWrite(kNode, 0x6081, 0, 4000, 4, 10);
  }
}
BENCHMARK(BM_SdoWriteRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

// From setQ (cyclic synchronous position) to the first decoded feedback that
// shows the drive at the new set-point; a step of 2 counts, which the drive
// makes within one cycle, so this is the lag of the bus path (sender cycle,
// drive cycle, SYNC and feedback).
void BM_SetQToFeedbackLag(benchmark::State& state) {
  Bench b;
  auto& p = *b.rig.protocol;
  p.setMode(kNode, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  double target = p.getQ(kNode);
  const double step = 2.0 / Ti5MotorCanopenProtocol::kCountsPerRadian;
  for (auto _ : state) {
    target += step;
    const auto start = Clock::now();
    p.setQ(kNode, target);
    while (std::fabs(p.getQ(kNode) - target) > 0.5 / Ti5MotorCanopenProtocol::kCountsPerRadian) {
      if (Clock::now() - start > std::chrono::milliseconds(200)) {
        state.SkipWithError("the feedback never showed the set-point");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_SetQToFeedbackLag)->UseManualTime()->Unit(benchmark::kMillisecond);

// The eight start-up calls of a joint motor, reset included.
void BM_NodeStartUp(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    b.rig.startUp(kNode);
  }
}
BENCHMARK(BM_NodeStartUp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Caller-side cost of the calls a 1 kHz streaming loop makes.
void BM_SetQCallCsp(benchmark::State& state) {
  Bench b;
  auto& p = *b.rig.protocol;
  p.setMode(kNode, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  const double q = p.getQ(kNode);
  for (auto _ : state) {
    p.set(kNode, q, 0.0);
  }
}
BENCHMARK(BM_SetQCallCsp)->Unit(benchmark::kMicrosecond);

void BM_GetQCall(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.rig.protocol->getQ(kNode));
  }
}
BENCHMARK(BM_GetQCall);

}  // namespace

BENCHMARK_MAIN();
