// The frames each protocol operation puts on the bus, decoded from a tap on
// the virtual bus, against simulated drives.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/devices/motor/protocol/protocol_rig.h"

namespace zuvo {
namespace test {
namespace {

namespace co = zuvo::device::canopen;

constexpr uint8_t kNode = 5;

bool isSdoRequest(const CanFrame& f) { return f.id == co::kSdoRxBase + kNode; }

struct SdoWrite {
  uint8_t command;
  uint16_t index;
  uint8_t sub;
  uint32_t value;
  bool operator==(const SdoWrite& o) const {
    return command == o.command && index == o.index && sub == o.sub && value == o.value;
  }
};

std::ostream& operator<<(std::ostream& os, const SdoWrite& w) {
  return os << std::hex << "{cs 0x" << int(w.command) << ", 0x" << w.index << ":" << int(w.sub)
            << " = 0x" << w.value << "}" << std::dec;
}

// The SDO requests on the bus, each once (a retried request shows up again,
// which none of these tests expect).
std::vector<SdoWrite> sdoRequests(const BusTap& tap) {
  std::vector<SdoWrite> out;
  for (const auto& f : tap.frames(isSdoRequest)) {
    out.push_back({f.data[0], static_cast<uint16_t>(le(f, 1, 2)), f.data[3], le(f, 4, 4)});
  }
  return out;
}

int32_t counts(double rad) {
  return static_cast<int32_t>(std::lround(rad * Ti5MotorCanopenProtocol::kCountsPerRadian));
}

class ProtocolFrames : public ::testing::Test {
 protected:
  ProtocolFrames() : drives(rig.bus, {kNode}) {}
  ProtocolRig rig;
  zuvo::sim::SimDriveGroup drives;
};

TEST_F(ProtocolFrames, StartUpSequenceDecoded) {
  rig.startUp(kNode);
  rig.tap.settle();
  const auto nmt = rig.tap.frames([](const CanFrame& f) { return f.id == co::kNmtId; });
  ASSERT_EQ(nmt.size(), 3u);
  const uint8_t expected_nmt[3] = {130, 128, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nmt[i].len, 2);
    EXPECT_EQ(nmt[i].data[0], expected_nmt[i]);
    EXPECT_EQ(nmt[i].data[1], kNode);
  }
  const uint32_t N = kNode;
  const uint32_t inv = co::kPdoInvalid;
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
  EXPECT_EQ(status.nmt_state, zuvo::msgs::NMT_STATE_OPERATIONAL);
  EXPECT_EQ(status.power_state, zuvo::sim::PowerState::OperationEnabled);
  EXPECT_TRUE(
      ProtocolRig::eventually([&] { return rig.protocol->nodeStatus(kNode).has_feedback; }));
  EXPECT_NEAR(rig.protocol->getQ(kNode), 0.0, 1e-9);
}

}  // namespace
}  // namespace test
}  // namespace zuvo
