// The simulated CiA 402 drive, spoken to with raw frames on the virtual bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/canbus/include/virtual_can_bus.h"
#include "sim/include/sim_drive.h"
#include "tests/support/time_zone_pin.h"

namespace zuvo {
namespace sim {
namespace {

namespace co = zuvo::device::canopen;
using zuvo::device::CanFrame;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The drive's node ID. CANopen adds it to a base to form the frame IDs, so TPDO1 of this drive is
// 0x180 + 4 = 0x184.
constexpr uint8_t kNode = 4;

// Buses are looked up by name, so each test needs its own. The process ID separates test programs
// running side by side, and the counter separates tests within one program.
std::string busName() {
  static std::atomic<int> counter{0};
  return "simtest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Reads a little-endian field, the byte order of CANopen: the bytes 10 27 give 0x2710, which is
// 10000. The caller keeps offset + bytes within the frame and bytes at 4 or less.
uint32_t le(const CanFrame& f, int offset, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(f.data[offset + i]) << (8 * i);
  return v;
}

// A host on the bus that sends raw frames and waits for answers.
class RawHost {
 public:
  explicit RawHost(const std::string& bus)
      : endpoint_(zuvo::device::VirtualCanBus::get(bus)->join(65536)) {}

  void send(uint32_t id, std::vector<uint8_t> data) {
    CanFrame f;
    f.id = id;
    f.len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data);
    // A failed assertion returns from send() only. The test is marked as failed, but the caller
    // carries on.
    ASSERT_EQ(endpoint_->send(f), zuvo::msgs::OK);
  }
  void nmt(uint8_t command, uint8_t node = kNode) { send(co::kNmtId, {command, node}); }
  void sync() { send(co::kSyncId, {}); }

  // The first frame (from now on) for which `match` holds, within `timeout`.
  std::optional<CanFrame> await(const std::function<bool(const CanFrame&)>& match,
                                milliseconds timeout = milliseconds(500)) {
    // Receives in slices of 500 µs so that the deadline is checked often. When a frame matches,
    // the later frames of the same batch are not kept for the next call, so a test cannot await
    // two frames that may arrive together.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::vector<CanFrame> frames;
      endpoint_->receive(&frames, 64, std::chrono::microseconds(500));
      for (const auto& f : frames) {
        seen_.push_back(f);
        if (match(f)) return f;
      }
    }
    return std::nullopt;
  }
  // Every frame that arrives within `time`.
  std::vector<CanFrame> collect(milliseconds time) {
    std::vector<CanFrame> out;
    // Unlike await(), this runs for the full time even if nothing arrives, which is what tests for
    // the absence of frames need.
    const auto deadline = Clock::now() + time;
    while (Clock::now() < deadline) {
      std::vector<CanFrame> frames;
      endpoint_->receive(&frames, 64, std::chrono::microseconds(500));
      out.insert(out.end(), frames.begin(), frames.end());
    }
    return out;
  }
  void drain() { collect(milliseconds(5)); }

  // An expedited SDO transfer; the reply's command byte and data, or nothing.
  std::optional<std::pair<uint8_t, uint32_t>> sdo(uint8_t cs, uint16_t index, uint8_t sub,
                                                  uint32_t value = 0,
                                                  milliseconds timeout = milliseconds(500),
                                                  uint8_t node = kNode) {
    // A late reply to an earlier request that timed out could carry the same index and sub-index
    // and be taken for the answer to this one, so old frames are thrown away first. Each transfer
    // therefore takes at least 5 ms.
    drain();
    send(co::kSdoRxBase + node,
         {cs, static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8), sub,
          static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
    auto reply = await(
        [&](const CanFrame& f) {
          // The reply repeats the index and sub-index of the request. The command byte is not
          // tested, so that an abort also counts as an answer and the caller can tell the two
          // apart.
          return f.id == co::kSdoTxBase + node && le(f, 1, 2) == index && f.data[3] == sub;
        },
        timeout);
    if (!reply) return std::nullopt;
    return std::make_pair(reply->data[0], le(*reply, 4, 4));
  }
  // SDO write expected to succeed; returns the abort code, 0 on success.
  uint32_t write(uint16_t index, uint8_t sub, uint32_t value, uint8_t size) {
    // Command bytes of an expedited download, indexed by the number of data bytes from 1 to 4. The
    // size is part of the command, which is how the drive can detect a wrong length.
    static const uint8_t kCs[5] = {0, 0x2F, 0x2B, 0x27, 0x23};
    auto reply = sdo(kCs[size], index, sub, value);
    if (!reply) {
      ADD_FAILURE() << "no SDO reply for " << std::hex << index;
      // Neither 0 nor one of the abort codes the tests expect, so a missing reply also fails the
      // caller's own comparison.
      return 0xFFFFFFFF;
    }
    return reply->first == co::kCsAbort ? reply->second : 0;
  }
  // The order matters, because the drive refuses mapping changes while the PDO is on or its entry
  // count is not 0. So the PDO is switched off, the count cleared, the entries written, the count
  // set and the PDO switched on again. Mapping records lie 0x200 above communication records:
  // 0x1800 goes with 0x1A00. An entry such as 0x60410010 means object 0x6041, sub-index 0, 16
  // bits.
  void mapPdo(uint16_t comm, uint32_t cob, uint8_t type, std::vector<uint32_t> entries) {
    const uint16_t mapping = static_cast<uint16_t>(comm + 0x200);
    EXPECT_EQ(write(comm, 1, cob | co::kPdoInvalid, 4), 0u);
    EXPECT_EQ(write(comm, 2, type, 1), 0u);
    EXPECT_EQ(write(mapping, 0, 0, 1), 0u);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(write(mapping, static_cast<uint8_t>(i + 1), entries[i], 4), 0u);
    }
    EXPECT_EQ(write(mapping, 0, static_cast<uint32_t>(entries.size()), 1), 0u);
    EXPECT_EQ(write(comm, 1, cob, 4), 0u);
  }
  // Brings the drive to "operation enabled" in `mode`.
  void enable(int8_t mode) {
    // The cast through uint8_t keeps a negative mode to one byte: -1 is sent as 0xFF, not
    // sign-extended to 32 bits.
    EXPECT_EQ(write(0x6060, 0, static_cast<uint8_t>(mode), 1), 0u);
    EXPECT_EQ(write(0x6040, 0, 6, 2), 0u);
    // Control word 15 goes from "ready to switch on" straight to "operation enabled", so 7 is not
    // needed in between. From "switch on disabled" it would be refused, hence the 6 before it.
    EXPECT_EQ(write(0x6040, 0, 15, 2), 0u);
  }

 private:
  std::shared_ptr<zuvo::device::VirtualCanEndpoint> endpoint_;
  std::vector<CanFrame> seen_;
};

// Boot-up shares its ID with the heartbeat and differs by the state byte 0. Later heartbeats carry
// 4, 5 or 127.
bool bootUp(const CanFrame& f) {
  return f.id == co::kHeartbeatBase + kNode && f.len == 1 && f.data[0] == 0;
}

// Waits (bounded) for a drive status condition.
bool eventually(const std::function<bool()>& pred, milliseconds timeout = milliseconds(3000)) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One more look after the deadline, in case this thread was held up while the condition came
  // true. The predicate runs many times, and some tests use that to sample a peak value.
  return pred();
}

// The host joins the bus in the constructor, before start() creates the drive, so the boot-up
// frame cannot be missed. The order of members matters: bus is initialised before host, which
// needs the name, and drive is destroyed first, while the host is still on the bus.
class SimDriveTest : public ::testing::Test {
 protected:
  SimDriveTest() : bus(busName()), host(bus) {}
  void start(SimDriveOptions options = {}) {
    drive = std::make_unique<SimDrive>(bus, kNode, options);
  }
  void startAndBoot(SimDriveOptions options = {}) {
    start(options);
    ASSERT_TRUE(host.await(bootUp));
  }
  std::string bus;
  RawHost host;
  std::unique_ptr<SimDrive> drive;
};

TEST_F(SimDriveTest, BootUpHeartbeatAndNmtStates) {
  SimDriveOptions options;
  options.heartbeat_ms = 20;
  startAndBoot(options);
  // One every 20 ms: five of them come (later on a loaded machine), never more
  // than the period allows in the time they took.
  std::vector<CanFrame> beats;
  const auto beats_from = Clock::now();
  while (beats.size() < 5 && Clock::now() < beats_from + milliseconds(3000)) {
    for (const auto& f : host.collect(milliseconds(20))) {
      if (f.id == co::kHeartbeatBase + kNode) beats.push_back(f);
    }
  }
  ASSERT_GE(beats.size(), 5u);
  // Whole periods elapsed plus 2 for the edges of the window: after 100 ms at most 7 heartbeats
  // are accepted.
  EXPECT_LE(static_cast<long>(beats.size()), (Clock::now() - beats_from) / milliseconds(20) + 2);
  for (const auto& b : beats) EXPECT_EQ(b.data[0], co::kNmtStatePreOperational);

  struct Step {
    uint8_t command;
    uint8_t node;  // 0: all nodes
    uint8_t state;
  };
  // Each step starts from the state the previous one left. The last command stops node 5, so this
  // drive must ignore it and stay operational (5).
  for (const Step& s : {Step{1, kNode, 5}, Step{128, 0, 127}, Step{2, kNode, 4}, Step{1, 0, 5},
                        Step{2, kNode + 1, 5}}) {
    SCOPED_TRACE(static_cast<int>(s.command));
    host.nmt(s.command, s.node);
    EXPECT_TRUE(host.await([&](const CanFrame& f) {
      return f.id == co::kHeartbeatBase + kNode && f.data[0] == s.state;
    }));
    EXPECT_EQ(drive->status().nmt_state, s.state);
  }
  // Stopped: no SDO service.
  host.nmt(2);
  ASSERT_TRUE(eventually([&] { return drive->status().nmt_state == 4; }));
  // No reply is expected, so the short timeout is the time this check takes.
  EXPECT_FALSE(host.sdo(0x40, 0x1000, 0, 0, milliseconds(50)));
  // Reset communication: boot-up again, communication objects back to their defaults.
  host.nmt(130);
  ASSERT_TRUE(host.await(bootUp));
  // The changed period of 7 ms must be lost in the reset and return to the 20 ms given in the
  // options. The start and the two resets make three boot-ups.
  EXPECT_EQ(host.write(0x1017, 0, 7, 2), 0u);
  host.nmt(130);
  ASSERT_TRUE(host.await(bootUp));
  EXPECT_EQ(drive->readObject(0x1017, 0), 20u);
  EXPECT_EQ(drive->status().boot_count, 3u);
}

TEST_F(SimDriveTest, PowerStateMachineRefusesIllegalTransitions) {
  startAndBoot();
  using P = PowerState;
  struct Step {
    uint16_t cw;
    bool refused;
    P state;
  };
  // The steps form one sequence, so the order of the rows cannot be changed freely. A refused
  // control word must be answered with an abort and leave the state as it was.
  const std::vector<Step> steps = {
      {0x0F, true, P::SwitchOnDisabled},   // enable operation needs "ready to switch on"
      {0x07, true, P::SwitchOnDisabled},   // so does switch on
      {0x06, false, P::ReadyToSwitchOn},   // shutdown (2)
      {0x07, false, P::SwitchedOn},        // switch on (3)
      {0x0F, false, P::OperationEnabled},  // enable operation (4)
      {0x07, false, P::SwitchedOn},        // disable operation (5)
      {0x0F, false, P::OperationEnabled},
      {0x06, false, P::ReadyToSwitchOn},   // shutdown from enabled (8)
      {0x0F, false, P::OperationEnabled},  // switch on + enable (3, 4)
      {0x00, false, P::SwitchOnDisabled},  // disable voltage (9)
      {0x02, false, P::SwitchOnDisabled},  // quick stop there: stays
  };
  uint64_t refused = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cw);
    const uint32_t abort = host.write(0x6040, 0, s.cw, 2);
    EXPECT_EQ(abort, s.refused ? co::kAbortDeviceState : 0u);
    refused += s.refused ? 1 : 0;
    const auto status = drive->status();
    EXPECT_EQ(status.power_state, s.state);
    // The state is checked twice: as the drive reports it directly and as a master would decode it
    // from the status word.
    EXPECT_EQ(co::powerStateOf(status.status_word), s.state);
  }
  EXPECT_EQ(drive->status().refused_transitions, refused);

  // Quick stop from "operation enabled" ends in "switch on disabled".
  host.write(0x6040, 0, 0x06, 2);
  host.write(0x6040, 0, 0x0F, 2);
  EXPECT_EQ(host.write(0x6040, 0, 0x02, 2), 0u);
  // Polled, since the write may be answered before the stop has ended.
  ASSERT_TRUE(eventually([&] { return drive->status().power_state == P::SwitchOnDisabled; }));

  // Fault: only a fault reset leaves it.
  drive->injectFault(0x7500);
  auto emcy = host.await([](const CanFrame& f) { return f.id == co::kEmcyBase + kNode; });
  ASSERT_TRUE(emcy);
  EXPECT_EQ(le(*emcy, 0, 2), 0x7500u);
  ASSERT_TRUE(eventually([&] { return drive->status().power_state == P::Fault; }));
  EXPECT_EQ(drive->readObject(0x603F, 0), 0x7500u);
  EXPECT_EQ(host.write(0x6040, 0, 0x06, 2), co::kAbortDeviceState);
  // Bit 7 is the fault reset. It leads to "switch on disabled" and clears the error code, so the
  // drive has to be enabled again from the start.
  EXPECT_EQ(host.write(0x6040, 0, 0x80, 2), 0u);
  EXPECT_EQ(drive->status().power_state, P::SwitchOnDisabled);
  EXPECT_EQ(drive->readObject(0x603F, 0), 0u);
}

TEST_F(SimDriveTest, SdoServerAnswersAndAborts) {
  startAndBoot();
  auto read = host.sdo(0x40, 0x1018, 4);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, co::kCsReadReplyFourBytes);
  EXPECT_EQ(read->second, kNode);
  read = host.sdo(0x40, 0x1017, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, co::kCsReadReplyTwoBytes);
  struct Case {
    const char* name;
    uint8_t cs;
    uint16_t index;
    uint8_t sub;
    uint32_t value;
    uint32_t abort;
  };
  // An abort of 0 marks a write that must succeed. "Wrong size" announces one byte (0x2F) for the
  // 32-bit target position. The last row works because that PDO has not been switched on yet.
  const std::vector<Case> cases = {
      {"unknown object", 0x23, 0x2100, 0, 1, co::kAbortNoObject},
      {"unknown sub-index", 0x2B, 0x1017, 3, 1, co::kAbortNoSubIndex},
      {"read only", 0x2B, 0x6041, 0, 1, co::kAbortReadOnly},
      {"wrong size", 0x2F, 0x607A, 0, 1, co::kAbortLengthMismatch},
      {"unknown command", 0xE0, 0x6040, 0, 0, co::kAbortUnknownCommand},
      {"unsupported mode", 0x2F, 0x6060, 0, 4, co::kAbortValueRange},
      {"read of nothing", 0x40, 0x2100, 0, 0, co::kAbortNoObject},
      {"mapping of a switched-off PDO", 0x2F, 0x1600, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = host.sdo(c.cs, c.index, c.sub, c.value);
    ASSERT_TRUE(reply);
    if (c.abort == 0) {
      EXPECT_EQ(reply->first, co::kCsWriteReply);
    } else {
      EXPECT_EQ(reply->first, co::kCsAbort);
      EXPECT_EQ(reply->second, c.abort);
    }
  }
  // PDO mappings: only while the PDO is switched off, only mappable objects,
  // at most 64 bits.
  EXPECT_EQ(host.write(0x1A00, 1, 0x10170010, 4), 0u);
  EXPECT_EQ(host.write(0x1A00, 0, 1, 1), co::kAbortCannotMap);
  EXPECT_EQ(host.write(0x1A00, 1, 0x60640010, 4), 0u);  // wrong size
  EXPECT_EQ(host.write(0x1A00, 0, 1, 1), co::kAbortCannotMap);
  // Three 32-bit entries make 96 bits and are refused. Two make exactly 64, which still fits a CAN
  // frame.
  for (uint8_t s = 1; s <= 3; ++s) EXPECT_EQ(host.write(0x1A00, s, 0x60640020, 4), 0u);
  EXPECT_EQ(host.write(0x1A00, 0, 3, 1), co::kAbortPdoTooLong);
  EXPECT_EQ(host.write(0x1A00, 0, 2, 1), 0u);
  EXPECT_EQ(host.write(0x1A00, 1, 0x60410010, 4), co::kAbortDeviceState);  // sub 0 not 0
  EXPECT_EQ(host.write(0x1800, 1, 0x180 + kNode, 4), 0u);
  EXPECT_EQ(host.write(0x1A00, 0, 0, 1), co::kAbortDeviceState);  // switched on
  // The PDO is still on with ID 0x184, and a direct change to 0x194 must be refused.
  EXPECT_EQ(host.write(0x1800, 1, 0x190 + kNode, 4), co::kAbortValueRange);
}

TEST_F(SimDriveTest, PdosOnSyncOnTimerAndOnlyWhenOperational) {
  startAndBoot();
  // The transmission type sets the trigger: 1 sends on every SYNC, 2 on every second one, and 255
  // on events, here the timer in sub-index 5.
  host.mapPdo(0x1800, 0x180 + kNode, 1, {0x60410010, 0x60640020});
  host.mapPdo(0x1801, 0x280 + kNode, 2, {0x606C0020});
  host.mapPdo(0x1802, 0x380 + kNode, 255, {0x60610008});
  EXPECT_EQ(host.write(0x1802, 5, 5, 2), 0u);  // event timer 5 ms
  host.mapPdo(0x1402, 0x400 + kNode, 255, {0x60FF0020});
  const auto count = [](const std::vector<CanFrame>& frames, uint32_t id) {
    return std::count_if(frames.begin(), frames.end(),
                         [id](const CanFrame& f) { return f.id == id; });
  };
  // Pre-operational: no PDOs, RPDOs ignored.
  for (int i = 0; i < 4; ++i) host.sync();
  // The bytes are 10000 in little-endian order. The same frame is sent again once the drive is
  // operational, so the node state is what makes the difference.
  host.send(0x400 + kNode, {0x10, 0x27, 0, 0});
  auto frames = host.collect(milliseconds(30));
  EXPECT_EQ(count(frames, 0x180 + kNode), 0);
  EXPECT_EQ(drive->status().target_velocity, 0);

  host.nmt(1);
  ASSERT_TRUE(eventually([&] { return drive->status().nmt_state == 5; }));
  // Timer PDOs may already have arrived since the state change. They are thrown away so that the
  // counts start near zero.
  host.drain();
  for (int i = 0; i < 6; ++i) host.sync();
  // TPDO1 answers every SYNC, TPDO2 every second one, TPDO3 its 5 ms event
  // timer: collect until all have come (later on a loaded machine), then a
  // little longer for any extra.
  frames.clear();
  const auto pdo_from = Clock::now();
  while ((count(frames, 0x180 + kNode) < 6 || count(frames, 0x280 + kNode) < 3 ||
          count(frames, 0x380 + kNode) < 10) &&
         Clock::now() < pdo_from + milliseconds(3000)) {
    const auto more = host.collect(milliseconds(10));
    frames.insert(frames.end(), more.begin(), more.end());
  }
  const auto extra = host.collect(milliseconds(20));
  frames.insert(frames.end(), extra.begin(), extra.end());
  // Exact counts: six SYNCs give six and three frames, and the 20 ms of extra listening would show
  // surplus ones. The timer PDO keeps running meanwhile, so it gets a range instead.
  EXPECT_EQ(count(frames, 0x180 + kNode), 6);
  EXPECT_EQ(count(frames, 0x280 + kNode), 3);
  EXPECT_GE(count(frames, 0x380 + kNode), 10);
  EXPECT_LE(count(frames, 0x380 + kNode), (Clock::now() - pdo_from) / milliseconds(5) + 2);
  const auto tpdo1 = std::find_if(frames.begin(), frames.end(),
                                  [](const CanFrame& f) { return f.id == 0x180 + kNode; });
  ASSERT_NE(tpdo1, frames.end());
  // Two bytes of status word and four of position.
  EXPECT_EQ(tpdo1->len, 6);
  EXPECT_EQ(co::powerStateOf(static_cast<uint16_t>(le(*tpdo1, 0, 2))),
            PowerState::SwitchOnDisabled);

  host.send(0x400 + kNode, {0x10, 0x27, 0, 0});
  ASSERT_TRUE(eventually([&] { return drive->status().target_velocity == 10000; }));
  // The count of 1 also shows that the frame sent before the start was not counted.
  EXPECT_EQ(drive->status().rpdos, 1u);
  host.send(0x400 + kNode, {0x10, 0x27});  // shorter than the mapping: ignored
  host.collect(milliseconds(10));
  EXPECT_EQ(drive->status().rpdos, 1u);
}

TEST_F(SimDriveTest, MotionKeepsItsLimits) {
  startAndBoot();
  // Control word and target position travel in one frame, so the edge of bit 4 and its target
  // reach the drive together.
  host.mapPdo(0x1400, 0x200 + kNode, 255, {0x60400010, 0x607A0020});
  host.nmt(1);
  ASSERT_TRUE(eventually([&] { return drive->status().nmt_state == 5; }));
  constexpr double kV = 20000.0;
  EXPECT_EQ(host.write(0x6081, 0, 20000, 4), 0u);
  EXPECT_EQ(host.write(0x6083, 0, 200000, 4), 0u);
  EXPECT_EQ(host.write(0x6084, 0, 200000, 4), 0u);
  host.enable(co::kModeProfilePosition);
  const auto rpdo1 = [&](uint16_t cw, int32_t target) {
    const auto t = static_cast<uint32_t>(target);
    host.send(0x200 + kNode, {static_cast<uint8_t>(cw), static_cast<uint8_t>(cw >> 8),
                              static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8),
                              static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 24)});
  };
  // Profile position: the set-point is taken on the rising edge of bit 4.
  rpdo1(0x0F, 10000);
  // Gives the frame time to take effect, since the next check is that nothing happened: 0x0F has
  // bit 4 clear.
  host.collect(milliseconds(10));
  EXPECT_EQ(drive->status().set_points, 0u);
  rpdo1(0x1F, 10000);
  ASSERT_TRUE(eventually([&] { return drive->status().set_points == 1; }));
  EXPECT_NE(drive->status().status_word & co::kSwSetPointAck, 0);
  // Clearing bit 4 lets the drive withdraw its acknowledgement, which is checked after the move.
  rpdo1(0x0F, 10000);
  double peak = 0.0;
  const auto start = Clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        const auto s = drive->status();
        peak = std::max(peak, std::fabs(s.velocity_counts));
        // Both conditions are read from one snapshot. The exact comparison requires the drive to
        // land on the target, not merely close to it.
        return (s.status_word & co::kSwTargetReached) != 0 && s.position_counts == 10000.0;
      },
      milliseconds(10000)));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Cruises at the profile velocity, never faster. Trapezoid: d / v + v / a =
  // 0.5 s + 0.1 s of drive time (a loaded machine only stretches it).
  EXPECT_NEAR(peak, kV, 1e-6);
  // The limit is below the ideal 0.6 s because the clock starts after the drive has already begun
  // to move.
  EXPECT_GT(seconds, 0.5);
  EXPECT_EQ(drive->status().status_word & co::kSwSetPointAck, 0);

  // Profile velocity: ramps to the target velocity, capped by 0x607F.
  EXPECT_EQ(host.write(0x607F, 0, 15000, 4), 0u);
  EXPECT_EQ(host.write(0x6060, 0, 3, 1), 0u);
  EXPECT_EQ(host.write(0x60FF, 0, 50000, 4), 0u);
  ASSERT_TRUE(eventually([&] { return drive->status().velocity_counts == 15000.0; }));
  // Back to standstill, so that the position read below is at rest when the next part builds on
  // it.
  EXPECT_EQ(host.write(0x60FF, 0, 0, 4), 0u);
  ASSERT_TRUE(eventually([&] { return drive->status().velocity_counts == 0.0; }));

  // Cyclic synchronous position: a jump of the target is followed no faster
  // than the velocity limit, and not beyond the software limit.
  const double here = drive->status().position_counts;
  // The upper software limit is set before the mode and the target, so it is already in force when
  // the jump arrives.
  EXPECT_EQ(host.write(0x607D, 2, static_cast<uint32_t>(here + 3000), 4), 0u);
  EXPECT_EQ(host.write(0x6060, 0, 8, 1), 0u);
  EXPECT_EQ(host.write(0x607A, 0, static_cast<uint32_t>(here + 50000), 4), 0u);
  // Still 20000 from the first move, which would break the 15000 bound below.
  peak = 0.0;
  ASSERT_TRUE(eventually([&] {
    const auto s = drive->status();
    peak = std::max(peak, std::fabs(s.velocity_counts));
    return std::fabs(s.position_counts - (here + 3000)) < 0.5 && s.velocity_counts == 0.0;
  }));
  EXPECT_LE(peak, 15000.0 + 1e-6);
  EXPECT_NE(drive->status().status_word & 0x0800, 0);  // internal limit active
}

TEST_F(SimDriveTest, FaultInjection) {
  SimDriveOptions options;
  options.silent = true;
  start(options);
  EXPECT_TRUE(host.collect(milliseconds(50)).empty());
  drive->setSilent(false);
  // The drive was silent when it started, so its boot-up never reached the host. The reset makes
  // it send a new one.
  host.nmt(130);
  ASSERT_TRUE(host.await(bootUp));

  drive->dropNextFrames(1);
  // The first request gets no answer and the second one does, so the drop ends after one frame.
  EXPECT_FALSE(host.sdo(0x40, 0x1000, 0, 0, milliseconds(50)));
  EXPECT_TRUE(host.sdo(0x40, 0x1000, 0));
  EXPECT_EQ(drive->status().frames_dropped, 1u);

  drive->setReplyDelay(milliseconds(60));
  const auto start = Clock::now();
  EXPECT_TRUE(host.sdo(0x40, 0x1000, 0));
  // Slightly under the 60 ms delay to leave room for timing. The measured time also includes the
  // drain at the start of sdo().
  EXPECT_GE(Clock::now() - start, milliseconds(55));
  drive->setReplyDelay(milliseconds(0));

  drive->setSilent(true);  // stops answering
  EXPECT_FALSE(host.sdo(0x40, 0x1000, 0, 0, milliseconds(50)));
  drive->stop();
  EXPECT_FALSE(drive->running());
}

TEST(SimDriveGroups, DrivesForTheVirtualGroupsOfAConfiguration) {
  const std::string left = busName();
  // Only the left arm qualifies: it is enabled with "true" and its interface starts with
  // "virtual:". The right arm shows that "TRUE" is not accepted, and the waist uses a different
  // kind of interface. Of the left arm's motors, the repeated 2, the IDs 0 and 200 and the motor
  // without an ID are dropped, leaving 1 and 2.
  const auto cfg = XmlNode::loadString(
      "<Root><CanManger>"
      "<LeftArmCan enable=\"true\" interface=\"virtual:" +
      left +
      "\">"
      "<Motor id=\"1\" jointName=\"A\"/><Motor id=\"2\"/><Motor id=\"2\"/><Motor id=\"0\"/>"
      "<Motor id=\"200\"/><Motor jointName=\"no id\"/></LeftArmCan>"
      "<RightArmCan enable=\"TRUE\" interface=\"virtual:x\"><Motor id=\"1\"/></RightArmCan>"
      "<WaistCan enable=\"1\" interface=\"can0\"><Motor id=\"1\"/></WaistCan>"
      "</CanManger></Root>");
  auto groups = startSimDrivesForConfig(cfg);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->bus(), left);
  EXPECT_EQ(groups[0]->nodeIds(), (std::vector<uint8_t>{1, 2}));
  EXPECT_THROW(groups[0]->drive(3), std::out_of_range);
  EXPECT_EQ(groups[0]->drive(2).nodeId(), 2);
  groups[0]->stop();
  // CANopen node IDs run from 1 to 127, and 0 addresses all nodes in NMT commands. The two values
  // tested lie just outside that range.
  EXPECT_THROW(SimDrive(left, 0), std::invalid_argument);
  EXPECT_THROW(SimDrive(left, 128), std::invalid_argument);
}

}  // namespace
}  // namespace sim
}  // namespace zuvo
