// Pacing of the CAN sender thread and cost of the virtual bus.
//
// BM_SenderPacing/1 runs the sender for a few seconds with one 1000 us
// message, BM_SenderPacing/8 with seven 1000 us set-point messages and a SYNC;
// both report the interval between two sends of one message (median, p99,
// max, in microseconds) and the drift of the number of sends against the
// nominal count for the time run. BM_VirtualBusTraffic measures the CPU the
// whole stack (sender, two clients on a virtual bus, receiver, message
// manager) spends per second of wall time on a bus carrying about 8000
// frames per second.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/canbus/can_comm/can_receiver.h"
#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "devices/canbus/include/socket_can_client_raw.h"
#include "devices/canbus/include/virtual_can_bus.h"

namespace {

using zuvo::device::AbstractCanbus;
using zuvo::device::CanFrame;
using zuvo::device::ProtocolData;
using Detail = zuvo::msgs::RobotDetail;

// Measures how evenly the sender thread spaces its sends and what the virtual bus costs. For
// pacing, TimingClient stands in for a bus client: the sender calls it, it timestamps the sends of
// one watched id, and the benchmark turns the stored times into statistics once the sender has
// stopped. For traffic, frames go from the sender through one client onto a named bus and through
// a second client to the receiver and the message manager, while process CPU time is set against
// wall time. The last case passes one frame between two endpoints directly, without sender or
// receiver. PeriodicCodec supplies the messages throughout.
constexpr double kRunSeconds = 3.0;
constexpr uint32_t kSyncId = 0x080;

// Records the send time of every frame of one id.
class TimingClient : public AbstractCanbus {
 public:
  explicit TimingClient(uint32_t watched) : AbstractCanbus(XmlNode()), watched_(watched) {
    // A 3 s run at one send per 1000 us stores about 3000 times, far below this capacity, so
    // push_back never has to reallocate and stretch an interval being measured.
    times_.reserve(100000);
  }
  zuvo::msgs::ErrorCode send(const std::vector<CanFrame>&, int32_t*) override {
    return zuvo::msgs::OK;
  }
  // Takes the first frame's id for the whole call, so frames must not be empty. The clock is read
  // under the lock, on the thread that sends.
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override {
    if (frames[0].id == watched_) {
      std::lock_guard<std::mutex> lock(mtx_);
      times_.push_back(std::chrono::steady_clock::now());
    }
    return zuvo::msgs::OK;
  }
  // Reports success with zero frames, so a reader of this client sees an idle bus.
  zuvo::msgs::ErrorCode receive(std::vector<CanFrame>*, int32_t* n) override {
    *n = 0;
    return zuvo::msgs::OK;
  }
  std::string getErrorString(int32_t) override { return ""; }
  // Returns a copy made under the lock, so the caller can walk it without holding mtx_.
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mtx_);
    return times_;
  }

 private:
  const uint32_t watched_;
  std::mutex mtx_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A message with a fixed period and a constant first byte. It serves both directions: with period
// 1000 it is sent, with period 0 it is registered for receiving, where the empty Parse keeps
// decoding work out of the measured CPU time.
class PeriodicCodec : public ProtocolData<Detail> {
 public:
  PeriodicCodec(uint32_t period, int32_t length) : ProtocolData<Detail>(length), period_(period) {}
  uint32_t GetPeriod() override { return period_; }
  void UpdateData(uint8_t* data) override { data[0] = 0x5A; }
  void Parse(const uint8_t*, int32_t, Detail*) override {}

 private:
  uint32_t period_;
};

void BM_SenderPacing(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  // The sender is given raw pointers to these codecs. The vector is declared outside the loop, so
  // they outlive the sender, which is destroyed at the end of the iteration.
  std::vector<std::unique_ptr<PeriodicCodec>> codecs;
  // With eight messages the watched id is the one added last, so its intervals also show the
  // effect of the seven others due in the same cycle.
  const uint32_t watched = messages == 1 ? 0x201 : kSyncId;
  TimingClient client(watched);
  std::vector<double> intervals;
  double elapsed_s = 0;
  size_t sends = 0;
  for (auto _ : state) {
    zuvo::device::CanSender<Detail> sender;
    sender.Init(&client, false);
    // Adds ids 0x201 up to 0x207 at most; for an argument of 8 the eighth message is the
    // zero-length SYNC added below.
    for (int i = 0; i < std::min(messages, 7); ++i) {
      codecs.push_back(std::make_unique<PeriodicCodec>(1000, 8));
      sender.AddMessage(0x201 + static_cast<uint32_t>(i), codecs.back().get());
    }
    if (messages == 8) {
      codecs.push_back(std::make_unique<PeriodicCodec>(1000, 0));
      sender.AddMessage(kSyncId, codecs.back().get());
    }
    const auto start = std::chrono::steady_clock::now();
    sender.Start();
    std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
    sender.Stop();
    const auto times = client.times();
    sends = times.size();
    if (sends >= 2) {
      // Time runs to the last send, not to the return of Stop, so the time spent stopping does not
      // count as missed periods. Fewer than two sends give no interval and leave intervals empty.
      elapsed_s = std::chrono::duration<double>(times.back() - start).count();
      for (size_t i = 1; i < times.size(); ++i) {
        intervals.push_back(
            std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
      }
    }
  }
  // Leaves before the statistics, which would otherwise index an empty vector and divide by a
  // nominal count of zero.
  if (intervals.empty()) {
    state.SkipWithError("no frames were sent");
    return;
  }
  std::sort(intervals.begin(), intervals.end());
  // Reads a quantile from the sorted intervals by truncating q * n, capped at the last index. With
  // 2999 intervals, 0.5 gives index 1499 and 0.99 gives index 2969.
  const auto at = [&](double q) {
    return intervals[std::min(intervals.size() - 1, static_cast<size_t>(q * intervals.size()))];
  };
  // One send is due per 1000 us: 2.5 s up to the last send makes 2500 nominal sends, and 2490
  // counted ones give a drift of -10, or -0.4 percent.
  const double nominal = elapsed_s * 1e6 / 1000.0;
  state.counters["sends"] = static_cast<double>(sends);
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = intervals.back();
  state.counters["nominal"] = nominal;
  state.counters["drift"] = static_cast<double>(sends) - nominal;
  state.counters["drift_pct"] = 100.0 * (static_cast<double>(sends) - nominal) / nominal;
}
// One iteration already lasts kRunSeconds, so the count is fixed at 1. Real time is used because
// the benchmark thread sleeps through the run and uses almost no CPU itself.
BENCHMARK(BM_SenderPacing)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CPU seconds used by all threads of the process together, so the work of the sender and receiver
// threads is included although another thread asks.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both clients are built from the same interface name and so meet on one bus. Eight ids at 1000
// sends per second give the nominal 8000 frames per second. Clients, manager and codecs are
// declared before the sender and receiver that use them, and so are destroyed after them.
void BM_VirtualBusTraffic(benchmark::State& state) {
  const XmlNode node = XmlNode::loadString("<G interface=\"virtual:bench_traffic\"/>");
  zuvo::device::SocketCanClientRaw host(node);
  zuvo::device::SocketCanClientRaw drive(node);
  host.init();
  drive.init();
  host.start();
  drive.start();
  zuvo::device::MessageManager<Detail> manager;
  std::vector<std::unique_ptr<PeriodicCodec>> codecs;
  zuvo::device::CanSender<Detail> sender;
  zuvo::device::CanReceiver<Detail> receiver;
  sender.Init(&host, false);
  receiver.Init(&drive, &manager, false);
  for (uint32_t i = 0; i < 8; ++i) {
    codecs.push_back(std::make_unique<PeriodicCodec>(1000, 8));
    sender.AddMessage(0x201 + i, codecs.back().get());
    // Registers the same id on the receiving side, so the manager has a codec for what the sender
    // puts on the bus.
    manager.AddRecvProtocolData(0x201 + i, std::make_unique<PeriodicCodec>(0, 8));
  }
  double cpu = 0;
  double wall = 0;
  uint64_t frames = 0;
  const auto bus = zuvo::device::VirtualCanBus::get("bench_traffic");
  for (auto _ : state) {
    // The bus counter keeps running, so the frames of this run are the difference of two readings.
    const uint64_t sent_before = bus->framesSent();
    const double cpu_start = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // The receiver starts first and stops last, so it is running for as long as frames are being
    // sent.
    receiver.Start();
    sender.Start();
    std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
    sender.Stop();
    receiver.Stop();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = processCpuSeconds() - cpu_start;
    frames = bus->framesSent() - sent_before;
  }
  state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
  // Can exceed 100, as several threads add up: 0.6 CPU seconds in 3 s of wall time is 20 percent.
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["dropped"] = static_cast<double>(bus->framesDropped());
}
BENCHMARK(BM_VirtualBusTraffic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame from one endpoint to another.
void BM_VirtualBusSendReceive(benchmark::State& state) {
  // A bus name of its own keeps these frames apart from the traffic benchmark's.
  auto bus = zuvo::device::VirtualCanBus::get("bench_pair");
  auto a = bus->join();
  auto b = bus->join();
  CanFrame frame;
  frame.id = 0x181;
  frame.len = 8;
  std::vector<CanFrame> out;
  // Reserved once; clear() keeps the capacity, so storing the single frame needs no new allocation
  // in the loop.
  out.reserve(1);
  for (auto _ : state) {
    a->send(frame);
    out.clear();
    b->receive(&out, 1, std::chrono::microseconds(0));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_VirtualBusSendReceive);

}  // namespace

BENCHMARK_MAIN();
