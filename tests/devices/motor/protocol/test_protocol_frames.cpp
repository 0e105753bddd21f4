// The frames each protocol operation puts on the bus, decoded from a tap on
// the virtual bus, against simulated drives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <thread>

#include "tests/devices/motor/protocol/protocol_rig.h"

namespace zuvo {
namespace test {
namespace {

namespace co = zuvo::device::canopen;

// Runs protocol operations against one simulated drive, node 5, and compares what a bus tap
// recorded with frames written out by hand. Tapped frames are reduced to comparable values,
// SdoWrite for the start-up and HostFrame for single operations, and both reductions drop a
// request repeated directly after itself. The fixture does not start the node, so each test calls
// rig.startUp first. Tests that look at later traffic clear the tap before they act, since it
// still holds the start-up frames. Other checks read the simulated drive or the protocol's
// feedback instead of the bus.
constexpr uint8_t kNode = 5;

// Rx is named from the drive's side: these are the frames the host sends and the drive receives.
bool isSdoRequest(const CanFrame& f) { return f.id == co::kSdoRxBase + kNode; }

// One expedited SDO request. The command byte carries the data size (0x2F one byte, 0x2B two, 0x23
// four), so comparing it catches a write of the right value in the wrong width.
struct SdoWrite {
  uint8_t command;
  uint16_t index;
  uint8_t sub;
  uint32_t value;
  bool operator==(const SdoWrite& o) const {
    return command == o.command && index == o.index && sub == o.sub && value == o.value;
  }
};

// The int casts matter because a uint8_t would print as a character. std::hex sticks to the
// stream, hence the std::dec at the end.
std::ostream& operator<<(std::ostream& os, const SdoWrite& w) {
  return os << std::hex << "{cs 0x" << int(w.command) << ", 0x" << w.index << ":" << int(w.sub)
            << " = 0x" << w.value << "}" << std::dec;
}

// The SDO requests on the bus. A request repeated right away is a retry (a
// reply later than one try, on a loaded machine) and counts once.
std::vector<SdoWrite> sdoRequests(const BusTap& tap) {
  std::vector<SdoWrite> out;
  for (const auto& f : tap.frames(isSdoRequest)) {
    // Index and value travel low byte first: 2B 40 60 00 06 00 00 00 becomes {0x2B, 0x6040, 0, 6}.
    const SdoWrite w{f.data[0], static_cast<uint16_t>(le(f, 1, 2)), f.data[3], le(f, 4, 4)};
    // Compares with the previous entry alone, so an equal write later in the sequence is kept. An
    // expected list must therefore not hold the same write twice in a row.
    if (out.empty() || !(out.back() == w)) out.push_back(w);
  }
  return out;
}

// std::lround rounds halves away from zero, so counts(-x) equals -counts(x). Expected magnitudes
// of negative arguments rely on that symmetry.
int32_t counts(double rad) {
  return static_cast<int32_t>(std::lround(rad * Ti5MotorCanopenProtocol::kCountsPerRadian));
}

class ProtocolFrames : public ::testing::Test {
 protected:
  ProtocolFrames() : drives(rig.bus, {kNode}) {}
  // Must stay declared before drives: members are built in declaration order, and drives is
  // constructed from rig.bus.
  ProtocolRig rig;
  zuvo::sim::SimDriveGroup drives;
};

TEST_F(ProtocolFrames, StartUpSequenceDecoded) {
  rig.startUp(kNode);
  rig.tap.settle();
  const auto nmt = rig.tap.frames([](const CanFrame& f) { return f.id == co::kNmtId; });
  ASSERT_EQ(nmt.size(), 3u);
  // Reset communication, enter pre-operational, start. NMT and SDO frames are checked as two
  // separate lists, so their order relative to each other is not compared.
  const uint8_t expected_nmt[3] = {130, 128, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nmt[i].len, 2);
    EXPECT_EQ(nmt[i].data[0], expected_nmt[i]);
    EXPECT_EQ(nmt[i].data[1], kNode);
  }
  const uint32_t N = kNode;
  // Flag in a PDO's COB-ID that switches the PDO off. CANopen lets a mapping change only while its
  // PDO is off.
  const uint32_t inv = co::kPdoInvalid;
  // Each mapped PDO follows one pattern: switch off, set the transmission type, set the entry
  // count to 0, write the entries, set the count, switch on. A mapping entry packs index, subindex
  // and bit length: 0x60400010 is 0x6040, subindex 0, 16 bits. 0x1403, 0x1802 and 0x1803 are
  // switched off and stay off.
  const std::vector<SdoWrite> expected = {
      // RPDO1: controlword + target position
      {0x23, 0x1400, 1, (0x200 + N) | inv},
      {0x2F, 0x1400, 2, 255},
      {0x2F, 0x1600, 0, 0},
      {0x23, 0x1600, 1, 0x60400010},
      {0x23, 0x1600, 2, 0x607A0020},
      {0x2F, 0x1600, 0, 2},
      {0x23, 0x1400, 1, 0x200 + N},
      // RPDO2: target position + velocity offset
      {0x23, 0x1401, 1, (0x300 + N) | inv},
      {0x2F, 0x1401, 2, 255},
      {0x2F, 0x1601, 0, 0},
      {0x23, 0x1601, 1, 0x607A0020},
      {0x23, 0x1601, 2, 0x60B10020},
      {0x2F, 0x1601, 0, 2},
      {0x23, 0x1401, 1, 0x300 + N},
      // RPDO3: target velocity
      {0x23, 0x1402, 1, (0x400 + N) | inv},
      {0x2F, 0x1402, 2, 255},
      {0x2F, 0x1602, 0, 0},
      {0x23, 0x1602, 1, 0x60FF0020},
      {0x2F, 0x1602, 0, 1},
      {0x23, 0x1402, 1, 0x400 + N},
      {0x23, 0x1403, 1, (0x500 + N) | inv},
      // TPDO1: statusword + position actual + mode display, every SYNC
      {0x23, 0x1800, 1, (0x180 + N) | inv},
      {0x2F, 0x1800, 2, 1},
      {0x2F, 0x1A00, 0, 0},
      {0x23, 0x1A00, 1, 0x60410010},
      {0x23, 0x1A00, 2, 0x60640020},
      {0x23, 0x1A00, 3, 0x60610008},
      {0x2F, 0x1A00, 0, 3},
      {0x23, 0x1800, 1, 0x180 + N},
      // TPDO2: velocity actual + torque actual
      {0x23, 0x1801, 1, (0x280 + N) | inv},
      {0x2F, 0x1801, 2, 1},
      {0x2F, 0x1A01, 0, 0},
      {0x23, 0x1A01, 1, 0x606C0020},
      {0x23, 0x1A01, 2, 0x60770010},
      {0x2F, 0x1A01, 0, 2},
      {0x23, 0x1801, 1, 0x280 + N},
      {0x23, 0x1802, 1, (0x380 + N) | inv},
      {0x23, 0x1803, 1, (0x480 + N) | inv},
      // heartbeat
      {0x2B, 0x1017, 0, Ti5MotorCanopenProtocol::kHeartbeatPeriodMs},
      // profile
      {0x23, 0x6081, 0, 4000},
      {0x23, 0x6083, 0, 8000},
      {0x23, 0x6084, 0, 8000},
      // Shutdown, Switch on + Enable operation
      {0x2B, 0x6040, 0, 6},
      {0x2B, 0x6040, 0, 15},
      // speed limit 6 rad/s
      {0x23, 0x607F, 0, static_cast<uint32_t>(counts(6.0))},
  };
  EXPECT_EQ(sdoRequests(rig.tap), expected);
  const auto status = drives.drive(kNode).status();
  EXPECT_EQ(status.nmt_state, co::kNmtStateOperational);
  EXPECT_EQ(status.power_state, zuvo::sim::PowerState::OperationEnabled);
  // Feedback arrives from the bus in its own time, so it is waited for before the position is
  // read.
  EXPECT_TRUE(
      ProtocolRig::eventually([&] { return rig.protocol->nodeStatus(kNode).has_feedback; }));
  EXPECT_NEAR(rig.protocol->getQ(kNode), 0.0, 1e-9);
}

// Frames the host puts on the bus for the node (NMT, SDO requests, RPDOs).
struct HostFrame {
  uint32_t id;
  // Holds exactly the frame's length in bytes, so a frame that is too short or too long compares
  // unequal.
  std::vector<uint8_t> data;
  bool operator==(const HostFrame& o) const { return id == o.id && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const HostFrame& f) {
  os << std::hex << "0x" << f.id << " [";
  for (auto b : f.data) os << " " << int(b);
  return os << " ]" << std::dec;
}

// Drops SYNC and whatever the drive sends, which would otherwise land between the frames of an
// operation at unpredictable places.
std::vector<HostFrame> hostFrames(const BusTap& tap) {
  std::vector<HostFrame> out;
  for (const auto& f : tap.frames()) {
    const bool host = f.id == co::kNmtId || f.id == co::kSdoRxBase + kNode ||
                      f.id == co::kRpdo1Base + kNode || f.id == co::kRpdo2Base + kNode ||
                      f.id == co::kRpdo3Base + kNode;
    if (!host) continue;
    HostFrame frame{f.id, std::vector<uint8_t>(f.data, f.data + f.len)};
    // Limited to SDO requests, which are repeated when a reply is late. RPDOs and NMT commands get
    // no reply, so a second identical one is kept and fails the comparison.
    const bool retry = f.id == co::kSdoRxBase + kNode && !out.empty() && out.back() == frame;
    if (!retry) out.push_back(std::move(frame));
  }
  return out;
}

// Packs {value, width in bytes} pairs low byte first: {0x607C, 2} gives 7C 60. A width must not
// exceed 4, as a larger shift of a 32-bit value is undefined.
std::vector<uint8_t> bytes(std::initializer_list<std::pair<uint32_t, int>> fields) {
  std::vector<uint8_t> out;
  for (const auto& field : fields) {
    for (int i = 0; i < field.second; ++i) out.push_back((field.first >> (8 * i)) & 0xFF);
  }
  return out;
}

// The value field takes 4 bytes whatever size the command byte states, so the unused bytes are
// expected to be zero.
HostFrame sdoWrite(uint8_t cs, uint16_t index, uint8_t sub, uint32_t value) {
  return {co::kSdoRxBase + kNode, bytes({{cs, 1}, {index, 2}, {sub, 1}, {value, 4}})};
}
HostFrame sdoRead(uint16_t index, uint8_t sub) {
  return {co::kSdoRxBase + kNode, bytes({{0x40, 1}, {index, 2}, {sub, 1}, {0, 4}})};
}
// The field order and widths of the three RPDO helpers repeat the mappings written at start-up.
// Change both together.
HostFrame rpdo1(uint16_t cw, int32_t target) {
  return {co::kRpdo1Base + kNode, bytes({{cw, 2}, {static_cast<uint32_t>(target), 4}})};
}
HostFrame rpdo2(int32_t target, int32_t offset) {
  return {co::kRpdo2Base + kNode,
          bytes({{static_cast<uint32_t>(target), 4}, {static_cast<uint32_t>(offset), 4}})};
}
HostFrame rpdo3(int32_t velocity) {
  return {co::kRpdo3Base + kNode, bytes({{static_cast<uint32_t>(velocity), 4}})};
}
// Keeps the two's complement bits of a negative count: -1 becomes 0xFFFFFFFF.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// The cases share one drive and run in order, each starting from the mode and power state the
// earlier ones left. setQd, for instance, sends an SDO write in PP but an RPDO3 in PV, so moving a
// case can change its expected frames.
TEST_F(ProtocolFrames, EachOperationDecoded) {
  rig.startUp(kNode);
  auto& p = *rig.protocol;
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.nodeStatus(kNode).has_feedback; }));
  int32_t before = 0;
  struct Case {
    const char* name;
    std::function<void()> run;
    // A function, not a ready list, because it is called after run: the calibration case learns
    // its expected value only while running.
    std::function<std::vector<HostFrame>()> expected;
  };
  const std::vector<Case> cases = {
      {"setMode CSP", [&] { p.setMode(kNode, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION); },
       [] { return std::vector<HostFrame>{sdoWrite(0x2F, 0x6060, 0, 8)}; }},
      {"setQ CSP", [&] { p.setQ(kNode, 0.25); },
       [] { return std::vector<HostFrame>{rpdo2(counts(0.25), 0)}; }},
      {"setQd then setQ CSP: feed-forward rides with the position",
       [&] {
         // Sends no frame of its own in CSP. The velocity goes out with the next setQ, which is
         // why a single RPDO2 is expected for the two calls.
         p.setQd(kNode, -0.5);
         p.setQ(kNode, 0.3);
       },
       [] { return std::vector<HostFrame>{rpdo2(counts(0.3), counts(-0.5))}; }},
      {"set CSP", [&] { p.set(kNode, 0.2, 0.1); },
       [] { return std::vector<HostFrame>{rpdo2(counts(0.2), counts(0.1))}; }},
      {"setMode PP", [&] { p.setMode(kNode, zuvo::msgs::RUN_MODE_PROFILE_POSITION); },
       [] { return std::vector<HostFrame>{sdoWrite(0x2F, 0x6060, 0, 1)}; }},
      {"setQ PP: bit 4 handshake", [&] { p.setQ(kNode, 0.1); },
       [] {
         // 0x3F is enable operation (0x0F) plus bit 4, new set-point, and bit 5, change
         // immediately. 0x2F then clears bit 4, so that the next set-point again produces the
         // rising edge the drive reacts to.
         return std::vector<HostFrame>{rpdo1(0x3F, counts(0.1)), rpdo1(0x2F, counts(0.1))};
       }},
      {"setQd PP: profile velocity", [&] { p.setQd(kNode, -0.4); },
       [] { return std::vector<HostFrame>{sdoWrite(0x23, 0x6081, 0, u(counts(0.4)))}; }},
      {"setMode PV", [&] { p.setMode(kNode, zuvo::msgs::RUN_MODE_PROFILE_VELOCITY); },
       [] { return std::vector<HostFrame>{sdoWrite(0x2F, 0x6060, 0, 3)}; }},
      {"setQd PV: target velocity", [&] { p.setQd(kNode, -0.2); },
       [] { return std::vector<HostFrame>{rpdo3(counts(-0.2))}; }},
      {"brake PV, enabled: velocity 0", [&] { p.brake(kNode); },
       [] { return std::vector<HostFrame>{rpdo3(0)}; }},
      {"torqueOff: disable voltage", [&] { p.torqueOff(kNode); },
       [] { return std::vector<HostFrame>{sdoWrite(0x2B, 0x6040, 0, 0)}; }},
      {"brake from switch on disabled: shutdown, enable, hold", [&] { p.brake(kNode); },
       [] {
         // The previous case left the drive without voltage, so it has to climb through 6 and 15
         // before a velocity counts. The hold is an RPDO3 because the mode is still PV.
         return std::vector<HostFrame>{sdoWrite(0x2B, 0x6040, 0, 6), sdoWrite(0x2B, 0x6040, 0, 15),
                                       rpdo3(0)};
       }},
      {"setLimitQ", [&] { p.setLimitQ(kNode, 1.0, -1.0); },
       [] {
         // The call takes the upper bound first, while the lower one goes out first, as subindex
         // 1.
         return std::vector<HostFrame>{sdoWrite(0x23, 0x607D, 1, u(counts(-1.0))),
                                       sdoWrite(0x23, 0x607D, 2, u(counts(1.0)))};
       }},
      {"setLimitQdd", [&] { p.setLimitQdd(kNode, 3.0, -2.0); },
       [] {
         // The deceleration is passed as a negative number but written as a magnitude: -2.0 goes
         // out as counts(2.0).
         return std::vector<HostFrame>{sdoWrite(0x23, 0x60C5, 0, u(counts(3.0))),
                                       sdoWrite(0x23, 0x60C6, 0, u(counts(2.0)))};
       }},
      {"setQdd", [&] { p.setQdd(kNode, 1.5); },
       [] {
         return std::vector<HostFrame>{sdoWrite(0x23, 0x6083, 0, u(counts(1.5))),
                                       sdoWrite(0x23, 0x6084, 0, u(counts(1.5)))};
       }},
      {"setLimitQd", [&] { p.setLimitQd(kNode, 6.0); },
       [] { return std::vector<HostFrame>{sdoWrite(0x23, 0x607F, 0, u(counts(6.0)))}; }},
      {"calibrateZeroQ: read offset and position, write the shifted offset",
       [&] {
         before = p.nodeStatus(kNode).position_counts;  // held still
         EXPECT_TRUE(p.calibrateZeroQ(kNode));
         EXPECT_NEAR(p.getQ(kNode), 0.0, 1e-9);
       },
       [&] {
         // The new offset is the old one minus the position, with the old one 0 here. At 500
         // counts the write carries -500, which is 0xFFFFFE0C.
         return std::vector<HostFrame>{sdoRead(0x607C, 0), sdoRead(0x6064, 0),
                                       sdoWrite(0x23, 0x607C, 0, u(-before))};
       }},
      {"NMT stop", [&] { p.seedNmtRequest(kNode, zuvo::msgs::NMT_STOP_REMOTE_NODE, 10); },
       [] {
         // Has to stay the last case: a stopped CANopen node no longer handles SDOs or PDOs.
         return std::vector<HostFrame>{{co::kNmtId, {2, kNode}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Letting the bus go quiet before clearing keeps late frames of the previous case out of this
    // one.
    rig.tap.settle();
    rig.tap.clear();
    c.run();
    rig.tap.settle();
    EXPECT_EQ(hostFrames(rig.tap), c.expected());
  }
}

TEST_F(ProtocolFrames, FeedbackAndModeFollowTheDrive) {
  rig.startUp(kNode);
  auto& p = *rig.protocol;
  p.setQdd(kNode, 10.0);
  p.setMode(kNode, zuvo::msgs::RUN_MODE_PROFILE_POSITION);
  EXPECT_EQ(p.getMode(kNode), zuvo::msgs::RUN_MODE_PROFILE_POSITION);
  // In PP this writes the profile velocity, so it comes before setQ, which starts the move.
  p.setQd(kNode, 2.0);
  p.setQ(kNode, 0.2);
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.reachedTargetQ(kNode); }));
  EXPECT_NEAR(p.getQ(kNode), 0.2, Ti5MotorCanopenProtocol::kTargetWindowRad);
  // Asks the simulated drive itself, so a scaling error that cancels out between the host's
  // sending and reading still shows.
  EXPECT_NEAR(drives.drive(kNode).status().position_counts, counts(0.2), 21);
  p.setMode(kNode, zuvo::msgs::RUN_MODE_PROFILE_VELOCITY);
  p.setQd(kNode, 0.5);
  ASSERT_TRUE(ProtocolRig::eventually([&] { return std::fabs(p.getQd(kNode) - 0.5) < 1e-3; }));
  EXPECT_GT(p.getQ(kNode), 0.2);
  p.brake(kNode);
  // Exact comparison works because velocity feedback is an integer count, and zero counts scale to
  // exactly 0.0.
  ASSERT_TRUE(ProtocolRig::eventually([&] { return p.getQd(kNode) == 0.0; }));
}

TEST_F(ProtocolFrames, SyncEveryMillisecond) {
  rig.startUp(kNode);
  rig.tap.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto syncs =
      rig.tap.frames([](const CanFrame& f) { return f.id == co::kSyncId && f.len == 0; });
  // With 100 SYNCs the tolerance below is 2 + 0.1 * 100 = 12, so 88 to 112 of these pass.
  const auto tpdo1 =
      rig.tap.frames([](const CanFrame& f) { return f.id == co::kTpdo1Base + kNode; });
  // About 100; fewer when the machine is loaded, never more.
  EXPECT_GT(syncs.size(), 30u);
  // The margin above 100 covers a sleep that overruns by a few milliseconds.
  EXPECT_LE(syncs.size(), 110u);
  // One TPDO1 per SYNC (give or take the ones in flight at either end).
  EXPECT_NEAR(static_cast<double>(tpdo1.size()), static_cast<double>(syncs.size()),
              2.0 + 0.1 * static_cast<double>(syncs.size()));
  const auto detail = [&] {
    Detail d;
    rig.manager->GetSensorData(&d);
    return d;
  }();
  // Stops the test here if the node is missing, as at() below needs the entry to exist.
  ASSERT_EQ(detail.nodes().count(kNode), 1u);
  const auto& fb = detail.nodes().at(kNode);
  EXPECT_EQ(fb.nmt_state(), co::kNmtStateOperational);
  EXPECT_EQ(zuvo::device::canopen::powerStateOf(fb.status_word()),
            zuvo::device::canopen::PowerState::OperationEnabled);
  EXPECT_GT(fb.feedback_count(), 0u);
}

TEST_F(ProtocolFrames, ConcurrentRequestsToOneNodeNeverOverlap) {
  rig.startUp(kNode);
  auto& p = *rig.protocol;
  rig.tap.settle();
  rig.tap.clear();
  constexpr int kWrites = 40;
  auto writer = [&](uint16_t index) {
    // Values run from 1001 to 1040 without repeating, so two equal requests in a row can only be a
    // retry.
    for (int i = 1; i <= kWrites; ++i) p.sdoWrite(kNode, index, 0, 1000 + i, 4, 10);
  };
  std::thread other(writer, 0x6081);
  // Runs on the test's own thread while the other one writes, so the two compete for the same
  // node.
  writer(0x6083);
  other.join();
  EXPECT_EQ(drives.drive(kNode).readObject(0x6081, 0), 1000u + kWrites);
  EXPECT_EQ(drives.drive(kNode).readObject(0x6083, 0), 1000u + kWrites);
  rig.tap.settle();
  // On the bus every request is answered before the next one goes out.
  // (A copy of the unanswered request is a retry on a loaded machine.)
  int open_requests = 0;
  int requests = 0;
  CanFrame last{};
  for (const auto& f : rig.tap.frames()) {
    if (f.id == co::kSdoRxBase + kNode) {
      // The open request is part of the condition: an identical frame after the reply counts as a
      // new request and would push the total past 80. It also keeps last from being compared
      // before it is first set.
      const bool retry = open_requests == 1 && std::equal(f.data, f.data + 8, last.data);
      if (retry) continue;
      EXPECT_EQ(open_requests, 0) << "request sent while another was unanswered";
      ++open_requests;
      ++requests;
      last = f;
    } else if (f.id == co::kSdoTxBase + kNode) {
      // Set to zero, not decremented, because a retried request can draw two replies and the count
      // would drop below zero.
      open_requests = 0;
    }
  }
  EXPECT_EQ(requests, 2 * kWrites);
}

}  // namespace
}  // namespace test
}  // namespace zuvo
