// Costs of the CANopen motor protocol.
//
// Against a simulated drive on the virtual bus: SDO round trips, the lag from
// a set-point to the feedback that shows it, a node's start-up, and the
// caller-side cost of the hot calls.
//
// On a bus of its own whose client only counts frames (feedback fed straight
// to the message manager, as the receiver thread would): the cost of one set /
// setQ call on the caller's thread, the time from the call to the frame handed
// to the client by the sender thread, the sender's time for one 1 ms cycle
// with 7 and 20 nodes streaming, and the heap allocations per set-point on
// both threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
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

// --- the set-point path on a bus of its own ------------------------------

using zuvo::device::CanFrame;
using zuvo::test::Detail;
constexpr uint32_t kRpdo2Base = 0x300;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A CAN client that puts frames nowhere; it counts them and stamps the latest
// frame of one id with its first data word.
class CountingClient : public zuvo::device::AbstractCanbus {
 public:
  CountingClient() : AbstractCanbus(XmlNode()) {}
  zuvo::msgs::ErrorCode send(const std::vector<CanFrame>&, int32_t*) override {
    return zuvo::msgs::OK;
  }
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override {
    const CanFrame& f = frames[0];
    frames_.fetch_add(1, std::memory_order_relaxed);
    if (f.id == watched_.load(std::memory_order_relaxed)) {
      uint32_t word = 0;
      std::memcpy(&word, f.data, sizeof(word));
      stamp_ns_.store(nowNs(), std::memory_order_relaxed);
      word_.store(word, std::memory_order_release);
    }
    return zuvo::msgs::OK;
  }
  zuvo::msgs::ErrorCode receive(std::vector<CanFrame>*, int32_t* n) override {
    *n = 0;
    return zuvo::msgs::OK;
  }
  std::string getErrorString(int32_t) override { return ""; }

  void watch(uint32_t id) { watched_ = id; }
  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  uint32_t word() const { return word_.load(std::memory_order_acquire); }
  int64_t stampNs() const { return stamp_ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> watched_{0xFFFFFFFFu};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint32_t> word_{0};
  std::atomic<int64_t> stamp_ns_{0};
};

// The protocol on a sender and message manager of a bus with `nodes` drives
// (ids 1..nodes), each reporting "operation enabled" in cyclic synchronous
// position at 0: set() goes straight to the stream. The sender sends through
// the counting client, or through a client on a virtual bus where one other
// endpoint listens (`virtual_bus`). Its thread runs only when start() is
// called; otherwise the benchmark drives its cycles.
struct StreamBus {
  explicit StreamBus(int nodes, bool virtual_bus = false) : node_count(nodes) {
    zuvo::device::AbstractCanbus* out = &client;
    if (virtual_bus) {
      const std::string name = zuvo::test::uniqueBusName("bench_stream");
      bus_client = std::make_unique<zuvo::device::SocketCanClientRaw>(
          XmlNode::loadString("<G interface=\"virtual:" + name + "\"/>"));
      bus_client->init();
      bus_client->start();
      listener = zuvo::device::VirtualCanBus::get(name)->join(4096);
      out = bus_client.get();
    }
    sender = std::make_shared<zuvo::device::CanSender<Detail>>();
    manager = std::make_shared<zuvo::device::MessageManager<Detail>>();
    sender->Init(out, false);
    protocol = std::make_shared<Ti5MotorCanopenProtocol>(sender, manager, "bench");
    for (int i = 1; i <= nodes; ++i) {
      const auto node = static_cast<uint8_t>(i);
      protocol->initNode(node);
      // TPDO1: statusword 0x0237 (operation enabled), position 0, mode display 8.
      const uint8_t tpdo1[7] = {0x37, 0x02, 0, 0, 0, 0, 8};
      manager->Parse(0x180 + node, tpdo1, 7);
    }
    received.reserve(4096);
  }
  ~StreamBus() {
    sender->Stop();
    if (bus_client) bus_client->stop();
  }
  void start() { sender->Start(); }
  // Frames that reached the listener of the virtual bus since the last call.
  size_t drain() {
    if (!listener) return 0;
    received.clear();
    listener->receive(&received, 4096, std::chrono::microseconds(0));
    return received.size();
  }

  const int node_count;
  CountingClient client;
  std::unique_ptr<zuvo::device::SocketCanClientRaw> bus_client;
  std::shared_ptr<zuvo::device::VirtualCanEndpoint> listener;
  std::vector<CanFrame> received;
  std::shared_ptr<zuvo::device::CanSender<Detail>> sender;
  std::shared_ptr<zuvo::device::MessageManager<Detail>> manager;
  std::shared_ptr<Ti5MotorCanopenProtocol> protocol;
};

// A position that moves by one count per step, so every set-point differs.
double stepQ(int64_t k) {
  return static_cast<double>(k % 1000) / Ti5MotorCanopenProtocol::kCountsPerRadian;
}

void reportAllocations(benchmark::State& state, const char* name, long allocations, double per) {
  if (zuvo::bench::countsAllocations() && per > 0) {
    state.counters[name] = static_cast<double>(allocations) / per;
  }
}

// Cost of one set-point call in cyclic synchronous position on the caller's
// thread, with the sender idle: `call(protocol, q)`.
template <typename Call>
void runSetPointCalls(benchmark::State& state, Call call) {
  StreamBus bus(1);
  auto& p = *bus.protocol;
  int64_t k = 0;
  const long before = zuvo::bench::allocationCount();
  for (auto _ : state) {
    call(p, stepQ(++k));
  }
  reportAllocations(state, "allocs_per_call", zuvo::bench::allocationCount() - before,
                    static_cast<double>(state.iterations()));
}

void BM_SetCall(benchmark::State& state) {
  runSetPointCalls(state, [](Ti5MotorCanopenProtocol& p, double q) { p.set(1, q, 0.25); });
}
BENCHMARK(BM_SetCall)->Unit(benchmark::kNanosecond);

void BM_SetQCall(benchmark::State& state) {
  runSetPointCalls(state, [](Ti5MotorCanopenProtocol& p, double q) { p.setQ(1, q); });
}
BENCHMARK(BM_SetQCall)->Unit(benchmark::kNanosecond);

// Time from set() to the frame handed to the client by the running sender
// thread. The calls come at phases spread over the sender's 1 ms cycle, so
// the mean is about half a cycle and the longest about one.
void BM_SetToFrameOnBus(benchmark::State& state) {
  StreamBus bus(1);
  bus.client.watch(kRpdo2Base + 1);
  bus.start();
  auto& p = *bus.protocol;
  int64_t k = 0;
  for (auto _ : state) {
    const double q = stepQ(++k);
    // After the previous frame, wait a phase of 0..990 us before the call.
    const int64_t phase_until = nowNs() + (k * 397 % 100) * 10000;
    while (nowNs() < phase_until) {
      std::this_thread::yield();
    }
    const auto counts = static_cast<uint32_t>(
        static_cast<int32_t>(std::lround(q * Ti5MotorCanopenProtocol::kCountsPerRadian)));
    const int64_t start = nowNs();
    p.set(1, q, 0.0);
    while (bus.client.word() != counts) {
      if (nowNs() - start > 100000000) {
        state.SkipWithError("the frame never reached the client");
        return;
      }
      std::this_thread::yield();
    }
    state.SetIterationTime(static_cast<double>(bus.client.stampNs() - start) * 1e-9);
  }
}
BENCHMARK(BM_SetToFrameOnBus)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The sender's time for one cycle in which every node of the bus has a new
// set-point (the SYNC and one RPDO per node go out), driven cycle by cycle
// as its thread would. Also the heap allocations per set-point on the
// caller's thread and per cycle on the sender's.
void BM_SenderCycleStreaming(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const bool virtual_bus = state.range(1) != 0;
  StreamBus bus(nodes, virtual_bus);
  auto& p = *bus.protocol;
  auto& sender = *bus.sender;
  sender.SendCycle(1000);  // the first cycle after start-up
  int64_t k = 0;
  long caller_allocations = 0;
  long sender_allocations = 0;
  double cycle_s = 0;
  bus.drain();
  const uint64_t frames_before = bus.client.frames();
  double frames_on_bus = 0;
  for (auto _ : state) {
    ++k;
    const long a0 = zuvo::bench::allocationCount();
    for (int i = 1; i <= nodes; ++i) {
      p.set(static_cast<uint8_t>(i), stepQ(k + i), 0.25);
    }
    const long a1 = zuvo::bench::allocationCount();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(sender.SendCycle(1000));
    const auto end = Clock::now();
    const long a2 = zuvo::bench::allocationCount();
    caller_allocations += a1 - a0;
    sender_allocations += a2 - a1;
    const double s = std::chrono::duration<double>(end - start).count();
    cycle_s += s;
    state.SetIterationTime(s);
    frames_on_bus += static_cast<double>(bus.drain());
  }
  const auto cycles = static_cast<double>(state.iterations());
  reportAllocations(state, "caller_allocs_per_set_point", caller_allocations, cycles * nodes);
  reportAllocations(state, "sender_allocs_per_cycle", sender_allocations, cycles);
  state.counters["frames_per_cycle"] =
      (virtual_bus ? frames_on_bus : static_cast<double>(bus.client.frames() - frames_before)) /
      cycles;
  state.counters["pct_of_1ms"] = 100.0 * (cycle_s / cycles) / 1e-3;
}
// Second argument: 0 for the counting client, 1 for a client on a virtual bus.
BENCHMARK(BM_SenderCycleStreaming)
    ->ArgNames({"nodes", "virtual_bus"})
    ->Args({7, 0})
    ->Args({20, 0})
    ->Args({7, 1})
    ->Args({20, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
