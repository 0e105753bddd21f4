// The motor inventory end to end: CAN stacks on virtual buses, the CANopen
// protocol and simulated CiA 402 drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "data_center/include/motors_info.h"
#include "devices/canbus/include/virtual_can_bus.h"
#include "devices/motor/ti5_motor/ti5_motor.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"
#include "sim/include/sim_drive.h"
#include "tests/data_center/motors_info_test_support.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace {

using device::CanFrame;
using device::Ti5MotorCanopenProtocol;
using device::VirtualCanBus;
using sim::SimDriveGroup;
using sim::SimDriveOptions;
using test::config;
using test::kLeftArm;
using test::kRightArm;
using test::numbered;
using test::uniqueBus;

using Clock = std::chrono::steady_clock;

// Takes plain ints so that a test can write nodes({1, 2, 3}) without casts. Each id is narrowed to
// uint8_t, so the values must fit in 0 to 255.
std::vector<uint8_t> nodes(std::initializer_list<int> ids) {
  std::vector<uint8_t> out;
  for (int id : ids) {
    out.push_back(static_cast<uint8_t>(id));
  }
  return out;
}

class MotorsInfoEndToEnd : public ::testing::Test {
 protected:
  // The inventory is one instance for the whole process, so each test has to close it before the
  // next one calls init(). This also runs after a fatal assertion has left the test body early,
  // and a second time after the tests that call shutdown() themselves. The locals of the test
  // body, the simulated drives among them, are already destroyed by then.
  void TearDown() override { MotorsInfo::getInstance()->shutdown(); }

  MotorsInfo& inventory() { return *MotorsInfo::getInstance(); }
  // Asks the inventory again on each call. After shutdown() the result is null, so a test must not
  // dereference it from then on.
  std::shared_ptr<device::MotorManager> registry() { return inventory().getMotorManager(); }
};

TEST_F(MotorsInfoEndToEnd, FourteenDrivesComeUpEnabledAndReadable) {
  const std::string left = uniqueBus("left");
  const std::string right = uniqueBus("right");
  SimDriveOptions left_options;
  left_options.initial_position_rad = 0.2;
  SimDriveOptions right_options;
  right_options.initial_position_rad = -0.1;
  // The drives have to be on the bus before init() runs, because start-up resets each node and
  // waits for its boot-up. The two arms can share node ids 1 to 7 since each has a bus of its own.
  SimDriveGroup left_drives(left, nodes({1, 2, 3, 4, 5, 6, 7}), left_options);
  SimDriveGroup right_drives(right, nodes({1, 2, 3, 4, 5, 6, 7}), right_options);

  device::test::LogCapture log;
  inventory().init(config({{"LeftArmCan", "true", left, numbered(kLeftArm)},
                           {"RightArmCan", "true", right, numbered(kRightArm)}}));

  // One start-up task per group, each naming its thread; then the summary.
  const auto tasks = log.lines(google::GLOG_INFO, "Start initializing");
  ASSERT_EQ(tasks.size(), 2u);
  std::vector<std::string> limbs;
  for (const auto& line : tasks) {
    // "[Thread <id>] Start initializing <limb> motors..."
    const std::string head = "[Thread ";
    const std::string middle = "] Start initializing ";
    const std::string tail = " motors...";
    // For "[Thread 7] Start initializing LEFT_ARM motors..." head has 8 characters and close is 9,
    // so one character is left for the thread id. The limb starts at 9 + 21 = 30, and its length
    // is 48 - 10 - 9 - 21 = 8, which gives LEFT_ARM.
    const size_t close = line.find(middle);
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_GT(close, head.size()) << line;  // a thread id
    // Keeps the unsigned subtractions below from wrapping around when a line is shorter than its
    // fixed parts.
    ASSERT_GE(line.size(), close + middle.size() + tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    limbs.push_back(
        line.substr(close + middle.size(), line.size() - tail.size() - close - middle.size()));
  }
  // The groups start on separate threads, so the order of their log lines is not fixed. Sorting
  // makes the comparison independent of it.
  std::sort(limbs.begin(), limbs.end());
  EXPECT_EQ(limbs, (std::vector<std::string>{"LEFT_ARM", "RIGHT_ARM"}));
  EXPECT_EQ(log.lines(google::GLOG_INFO, "All enabled motors"),
            (std::vector<std::string>{"All enabled motors initialized successfully."}));
  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);

  ASSERT_EQ(registry()->size(), 14u);
  // Index i of an arm's name list belongs to node i + 1: entry 0 is node 1 and entry 6 is node 7.
  for (size_t i = 0; i < 7; ++i) {
    for (const auto* arm : {&kLeftArm, &kRightArm}) {
      const auto motor = registry()->getMotor((*arm)[i]);
      ASSERT_NE(motor, nullptr) << (*arm)[i];
      EXPECT_EQ(motor->nodeId(), i + 1);
      EXPECT_NEAR(motor->getQ(), arm == &kLeftArm ? 0.2 : -0.1, 1e-3) << (*arm)[i];
    }
    // The same start-up seen from the drives' side, so that the test does not rest on the host's
    // view alone. A refused transition would mean that a command arrived in a state that does not
    // accept it.
    for (auto* group : {&left_drives, &right_drives}) {
      const auto status = group->drive(static_cast<uint8_t>(i + 1)).status();
      EXPECT_EQ(status.power_state, sim::PowerState::OperationEnabled);
      EXPECT_EQ(status.nmt_state, device::canopen::kNmtStateOperational);
      EXPECT_EQ(status.refused_transitions, 0u);
    }
  }

  std::unordered_map<std::string, double> all;
  EXPECT_TRUE(inventory().getJointsQ(all));
  EXPECT_EQ(all.size(), 14u);

  // Two registered joints and an unknown one.
  std::unordered_map<std::string, double> by_name;
  // A false result does not mean that the output is empty. The known joints are still filled in
  // and the unknown one is NaN, so a caller has to check the result or each value.
  EXPECT_FALSE(inventory().getJointsQ({"L_ELBOW_R", "NO_SUCH_JOINT", "R_ELBOW_R"}, by_name));
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_NEAR(by_name.at("L_ELBOW_R"), 0.2, 1e-3);
  EXPECT_NEAR(by_name.at("R_ELBOW_R"), -0.1, 1e-3);
  EXPECT_TRUE(std::isnan(by_name.at("NO_SUCH_JOINT")));
  std::vector<double> in_order;
  // The vector form has no names in its output, so position is the only link to the request. The
  // joints are asked for in the reverse order here to show that index 0 follows the request and
  // not the registry.
  EXPECT_FALSE(inventory().getJointsQ({"R_ELBOW_R", "NO_SUCH_JOINT", "L_ELBOW_R"}, in_order));
  ASSERT_EQ(in_order.size(), 3u);
  EXPECT_NEAR(in_order[0], -0.1, 1e-3);
  EXPECT_TRUE(std::isnan(in_order[1]));
  EXPECT_NEAR(in_order[2], 0.2, 1e-3);
  EXPECT_TRUE(inventory().getJointsQ({"L_WRIST_R", "R_WRIST_R"}, in_order));
}

// One request of the host to node `node`, decoded: "NMT <command>" or
// "SDO <cmd byte> <index>:<sub>=<value>" for an expedited write.
std::vector<std::string> hostRequests(const std::vector<CanFrame>& frames, uint8_t node) {
  std::vector<std::string> out;
  char text[64];
  for (const auto& f : frames) {
    // An NMT frame has id 0 and carries the command, then the node. A broadcast addresses node 0
    // and is therefore not listed for any other node.
    if (f.id == 0x000 && f.len == 2 && f.data[1] == node) {
      std::snprintf(text, sizeof(text), "NMT %u", static_cast<unsigned>(f.data[0]));
      out.push_back(text);
    } else if (f.id == 0x600u + node && f.len == 8 && (f.data[0] & 0xE0) == 0x20) {
      // The test above keeps command bytes whose top three bits are 001, such as 23 for four bytes
      // and 2B for two; a read request, 40, is dropped. Index and value are little-endian: bytes
      // 40 60 give 6040.
      const unsigned index = f.data[1] | (f.data[2] << 8);
      // All four data bytes are read, even for a two-byte write, so "2B 6040:0=6" also implies
      // that the two unused bytes are zero. The top byte is widened before its shift because a
      // value of 0x80 or more would not fit a signed 32-bit int.
      const unsigned long value = f.data[4] | (f.data[5] << 8) | (f.data[6] << 16) |
                                  (static_cast<unsigned long>(f.data[7]) << 24);
      std::snprintf(text, sizeof(text), "SDO %02X %04X:%u=%lu", static_cast<unsigned>(f.data[0]),
                    index, static_cast<unsigned>(f.data[3]), value);
      out.push_back(text);
    }
  }
  return out;
}

// Position of the first element of `wanted` in `seen` at or after `from`, or npos.
size_t findFrom(const std::vector<std::string>& seen, const std::string& wanted, size_t from) {
  // The clamp keeps the start iterator within the vector for any from. With npos the search begins
  // at the end and the result is npos again.
  const auto it =
      std::find(seen.begin() + static_cast<long>(std::min(from, seen.size())), seen.end(), wanted);
  return it == seen.end() ? std::string::npos : static_cast<size_t>(it - seen.begin());
}

TEST_F(MotorsInfoEndToEnd, StartUpFramesFollowTheMotorStartUpSequence) {
  const std::string bus_name = uniqueBus("frames");
  SimDriveGroup drives(bus_name, nodes({3}));
  // Joins before init() so that the recording starts with the first start-up frame.
  const auto snoop = VirtualCanBus::get(bus_name)->join(65536);

  inventory().init(config({{"LeftArmCan", "true", bus_name, {{3, "L_ELBOW_R"}}}}));

  std::vector<CanFrame> frames;
  // Waits for nothing and stops as soon as the queue is empty, which is enough because init() has
  // already returned. The loop needs receive() to append to frames, since they are decoded only
  // once, after it.
  while (snoop->receive(&frames, 4096, std::chrono::microseconds(0)) > 0) {
  }
  // Only NMT commands and expedited writes come out of this. The checks below say nothing about
  // reads or about requests to other nodes.
  const auto requests = hostRequests(frames, 3);
  ASSERT_FALSE(requests.empty());
  // Nothing before the reset of communication.
  EXPECT_EQ(requests.front(), "NMT 130");

  // The expected count comes from the protocol's own conversion, so this checks which object is
  // written and when, not the conversion itself.
  const std::string limit_qd =
      "SDO 23 607F:0=" + std::to_string(Ti5MotorCanopenProtocol::radToCounts(
                             device::Ti5Motor::kStartupLimitQd, "limit", 3));
  const std::vector<std::string> expected = {
      "NMT 130",             // reset communication
      "SDO 23 6081:0=4000",  // profile velocity
      "SDO 23 6083:0=8000",  // profile acceleration
      "SDO 23 6084:0=8000",  // profile deceleration
      "NMT 128",             // enter pre-operational
      "NMT 1",               // start remote node
      "SDO 2B 6040:0=6",     // Shutdown
      "SDO 2B 6040:0=15",    // Switch on + Enable operation
      limit_qd,              // joint speed limit 6 rad/s
  };
  size_t at = 0;
  std::vector<size_t> positions;
  for (const auto& step : expected) {
    // The search resumes at the last match, not after it. That works because all the expected
    // strings differ; a step listed twice in a row would match one request twice. Other requests
    // may lie between two steps.
    at = findFrom(requests, step, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step;
    positions.push_back(at);
  }
  // The PDO mapping is written between the reset and the motion profile.
  bool pdo_mapping = false;
  // positions[0] is the reset and positions[1] the profile velocity. Indexes 16xx and 1Axx hold
  // the receive and transmit PDO mappings, and one four-byte write to either range is enough.
  for (size_t i = positions[0] + 1; i < positions[1]; ++i) {
    pdo_mapping |= requests[i].rfind("SDO 23 16", 0) == 0 || requests[i].rfind("SDO 23 1A", 0) == 0;
  }
  EXPECT_TRUE(pdo_mapping);
  // The controlword is written exactly twice, by the two start-up commands.
  std::vector<std::string> controlwords;
  for (const auto& r : requests) {
    if (r.find(" 6040:") != std::string::npos) {
      controlwords.push_back(r);
    }
  }
  EXPECT_EQ(controlwords, (std::vector<std::string>{"SDO 2B 6040:0=6", "SDO 2B 6040:0=15"}));
}

TEST_F(MotorsInfoEndToEnd, MissingDriveFailsInitAfterTheOtherGroupsFinish) {
  const std::string left = uniqueBus("left");
  const std::string right = uniqueBus("right");
  SimDriveGroup left_drives(left, nodes({1, 2, 3, 4, 5, 6, 7}));
  SimDriveGroup right_drives(right, nodes({1, 2, 4, 5, 6, 7}));  // node 3 is missing

  try {
    inventory().init(config({{"LeftArmCan", "true", left, numbered(kLeftArm)},
                             {"RightArmCan", "true", right, numbered(kRightArm)}}));
    FAIL() << "init reported success without drive 3";
  } catch (const std::runtime_error& e) {
    // The message must name the node, the group's bus and the joint, so that an operator can find
    // the drive that did not answer.
    EXPECT_NE(
        std::string(e.what()).find("CANopen node 3 (bus right_arm, R_SHOULDER_Y): no boot-up"),
        std::string::npos)
        << e.what();
  }
  // The left arm finished; the right arm stopped at its third motor.
  for (const auto& name : kLeftArm) {
    EXPECT_NE(registry()->getMotor(name), nullptr) << name;
  }
  EXPECT_NE(registry()->getMotor("R_SHOULDER_P"), nullptr);
  EXPECT_NE(registry()->getMotor("R_SHOULDER_R"), nullptr);
  for (size_t i = 2; i < kRightArm.size(); ++i) {
    EXPECT_EQ(registry()->getMotor(kRightArm[i]), nullptr) << kRightArm[i];
  }
  // Seven left joints plus right nodes 1 and 2 make 9. Nodes 4 to 7 are simulated too, but a group
  // brings its motors up in order and stops at the first failure.
  EXPECT_EQ(registry()->size(), 9u);
}

TEST_F(MotorsInfoEndToEnd, FirstFailureInStartOrderIsTheOneRethrown) {
  const std::string waist = uniqueBus("waist");
  const std::string head = uniqueBus("head");
  // Both groups fail. The waist starts first but fails later, after bringing
  // up its first drive; its failure is the one reported.
  SimDriveGroup waist_drives(waist, nodes({8}));  // node 9 missing
  SimDriveGroup head_drives(head, nodes({2}));    // node 1 missing
  try {
    // The head is listed first and still is not the one reported, so the order of the
    // configuration does not decide which failure is rethrown.
    inventory().init(config({{"HeadCan", "true", head, {{1, "HEAD_Y"}, {2, "HEAD_P"}}},
                             {"WaistCan", "true", waist, {{8, "WAIST_P"}, {9, "WAIST_Y"}}}}));
    FAIL() << "init reported success without drives";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CANopen node 9 (bus waist, WAIST_Y): no boot-up"),
              std::string::npos)
        << e.what();
  }
  // Only node 8 got through. Node 2 of the head is present, but it comes after the missing node 1
  // and is not reached.
  EXPECT_EQ(registry()->size(), 1u);
  EXPECT_NE(registry()->getMotor("WAIST_P"), nullptr);
}

TEST_F(MotorsInfoEndToEnd, FailureIsReportedOnceEveryOtherGroupHasFinished) {
  const std::string waist = uniqueBus("waist");
  const std::string left = uniqueBus("left");
  SimDriveGroup left_drives(left, nodes({1, 2, 3, 4, 5, 6, 7}));
  // The waist's motor has no id and fails at once; the left arm takes longer.
  try {
    // An id of -1 narrowed to an unsigned byte is 256 - 1 = 255, the number that appears in the
    // message. The waist needs no simulated drive because the id is rejected before any drive
    // could answer.
    inventory().init(config({{"WaistCan", "true", waist, {{-1, "WAIST_Y"}}},
                             {"LeftArmCan", "true", left, numbered(kLeftArm)}}));
    FAIL() << "init reported success with a motor without id";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid CANopen node id 255"), std::string::npos)
        << e.what();
  }
  // Had init() rethrown at once, the left arm would still be starting and some of its seven motors
  // would be absent here.
  EXPECT_EQ(registry()->size(), kLeftArm.size());
  for (const auto& name : kLeftArm) {
    EXPECT_NE(registry()->getMotor(name), nullptr) << name;
  }
}

TEST_F(MotorsInfoEndToEnd, DriveInFaultFailsItsStartUp) {
  const std::string bus_name = uniqueBus("fault");
  SimDriveGroup drives(bus_name, nodes({1, 2, 3}));
  // The fault is set before init(), and start-up has to report it instead of resetting it. Node 3
  // is healthy but follows node 2 in the same group, so it is not registered either.
  drives.drive(2).injectFault(0x2310);
  EXPECT_THROW(
      inventory().init(config({{"LeftArmCan",
                                "true",
                                bus_name,
                                {{1, "L_SHOULDER_P"}, {2, "L_SHOULDER_R"}, {3, "L_SHOULDER_Y"}}}})),
      std::runtime_error);
  EXPECT_NE(registry()->getMotor("L_SHOULDER_P"), nullptr);
  EXPECT_EQ(registry()->getMotor("L_SHOULDER_R"), nullptr);
  EXPECT_EQ(registry()->getMotor("L_SHOULDER_Y"), nullptr);
  // The faulty drive was never enabled.
  EXPECT_NE(drives.drive(2).status().power_state, sim::PowerState::OperationEnabled);
}

TEST_F(MotorsInfoEndToEnd, LaterMotorOfTheSameJointNameStaysRegistered) {
  const std::string bus_name = uniqueBus("dup");
  SimDriveGroup drives(bus_name, nodes({1, 2}));
  inventory().init(config({{"WaistCan", "true", bus_name, {{1, "WAIST_Y"}, {2, "WAIST_Y"}}}}));
  // The registry is keyed by joint name, so the two entries end up as one and the motor on node 2
  // replaces the one on node 1.
  EXPECT_EQ(registry()->size(), 1u);
  ASSERT_NE(registry()->getMotor("WAIST_Y"), nullptr);
  EXPECT_EQ(registry()->getMotor("WAIST_Y")->nodeId(), 2);
}

TEST_F(MotorsInfoEndToEnd, MotorsHeldPastShutdownFailCleanly) {
  const std::string bus_name = uniqueBus("held");
  SimDriveGroup drives(bus_name, nodes({1}));
  inventory().init(config({{"HeadCan", "true", bus_name, {{1, "HEAD_Y"}}}}));
  const auto motor = registry()->getMotor("HEAD_Y");
  ASSERT_NE(motor, nullptr);
  // Shows that the handle answers while the bus is open, and leaves a feedback value that a later
  // getQ() could wrongly return.
  motor->getQ();

  inventory().shutdown();
  EXPECT_EQ(inventory().getMotorManager(), nullptr);
  // The buses are closed: no operation answers from the last feedback or
  // queues frames that nothing sends; each says why, nothing crashes.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"getQ", [&] { motor->getQ(); }},
      {"getQd", [&] { motor->getQd(); }},
      {"getMode", [&] { motor->getMode(); }},
      {"reachedTargetQ", [&] { motor->reachedTargetQ(); }},
      {"setQ", [&] { motor->setQ(0.1); }},
      {"setQd", [&] { motor->setQd(0.1); }},
      {"set", [&] { motor->set(0.1, 0.0); }},
      {"setMode", [&] { motor->setMode(zuvo::msgs::RUN_MODE_PROFILE_VELOCITY); }},
      {"brake", [&] { motor->brake(); }},
      {"torqueOff", [&] { motor->torqueOff(); }},
      {"calibrateZeroQ", [&] { motor->calibrateZeroQ(); }},
      {"setLimitQd", [&] { motor->setLimitQd(1.0); }},
  };
  // A missing exception is recorded without ending the loop, so one run reports every operation
  // that fails to throw. The trace adds the operation's name to each failure.
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    try {
      run();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "CANopen node 1 on bus head: the bus is shut down");
    }
  }
  // The drive still has no mode selected, so the setMode() above did not reach it.
  EXPECT_EQ(drives.drive(1).status().mode, zuvo::msgs::RUN_MODE_UNSPECIFIED);
}

TEST_F(MotorsInfoEndToEnd, StreamThatOutlivesTheInventoryFailsAtItsNextCall) {
  const std::string bus_name = uniqueBus("outlive");
  SimDriveGroup drives(bus_name, nodes({1}));
  inventory().init(config({{"LeftArmCan", "true", bus_name, {{1, "L_SHOULDER_P"}}}}));
  const auto motor = registry()->getMotor("L_SHOULDER_P");
  ASSERT_NE(motor, nullptr);
  motor->setMode(zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  const double q0 = motor->getQ();

  // Another thread streams (holding the joint) while the inventory shuts down.
  std::atomic<bool> shut_down{false};
  // This counter and error are plain variables: only the host thread writes them, and the test
  // reads them after join(). The values read while the thread runs are atomic.
  int calls_after_shutdown_that_returned = 0;
  std::atomic<int> calls{0};
  std::atomic<bool> failed{false};
  std::string error;
  std::thread host([&] {
    const auto start = Clock::now();
    // Bounds the thread to 20000 cycles of 1 ms, about 20 s, so that join() returns even if no
    // call ever fails.
    for (int k = 1; k <= 20000; ++k) {
      // Read before the calls. A cycle already under way when shutdown() ends may still succeed;
      // only one that began afterwards counts as an error.
      const bool after = shut_down;
      try {
        motor->set(q0, 0.0);
        motor->getQ();
        ++calls;
        calls_after_shutdown_that_returned += after ? 1 : 0;
      } catch (const std::runtime_error& e) {
        error = e.what();
        failed = true;
        return;
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(k));
    }
  });
  // Lets the stream get going before the shutdown. Checking failed as well ends the wait if the
  // thread stops before its twentieth cycle.
  while (calls < 20 && !failed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  inventory().shutdown();
  // Set only once shutdown() has returned, otherwise cycles that overlap it would be counted as
  // late.
  shut_down = true;
  host.join();
  EXPECT_EQ(error, "CANopen node 1 on bus left_arm: the bus is shut down");
  EXPECT_EQ(calls_after_shutdown_that_returned, 0);
  EXPECT_GE(calls, 20);
}

TEST_F(MotorsInfoEndToEnd, CspStreamIsFollowed) {
  const std::string bus_name = uniqueBus("csp");
  SimDriveOptions options;
  options.initial_position_rad = 0.1;
  SimDriveGroup drives(bus_name, nodes({1}), options);
  inventory().init(config({{"LeftArmCan", "true", bus_name, {{1, "L_SHOULDER_P"}}}}));
  const auto motor = registry()->getMotor("L_SHOULDER_P");
  ASSERT_NE(motor, nullptr);
  motor->setMode(zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  ASSERT_EQ(motor->getMode(), zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);

  // A smooth 0.3 rad move in 0.5 s, one set-point per millisecond. The
  // feedback trails the stream by the bus pipeline (sender cycle, drive cycle,
  // SYNC), which a loaded machine stretches: each sample is compared with the
  // nearest of the set-points of the last kLagWindow milliseconds.
  const double q0 = motor->getQ();
  const double amplitude = 0.3;
  const int steps = 500;
  // At the peak speed of about 0.94 rad/s the 0.01 rad tolerance is used up by a lag of some 11
  // ms, so comparing with the newest set-point alone would fail on a busy machine.
  constexpr int kLagWindow = 40;
  const double kPi = 3.14159265358979323846;
  std::vector<double> sent;
  std::vector<double> errors;
  double min_fb = q0, max_fb = q0;
  const auto start = Clock::now();
  for (int k = 1; k <= steps; ++k) {
    const double s = static_cast<double>(k) / steps;
    // A half cosine that starts and ends at rest: s = 0.5 gives q0 + 0.15 and s = 1 gives q0 +
    // 0.3.
    const double q = q0 + amplitude * 0.5 * (1.0 - std::cos(kPi * s));
    // The time derivative of q, with the 500 steps taken as 0.5 s. At k = 250 it peaks at 0.15 *
    // 3.1416 / 0.5 = 0.94 rad/s, below the 6 rad/s limit set at start-up.
    const double qd = amplitude * 0.5 * kPi * std::sin(kPi * s) / (steps * 1e-3);
    motor->setQd(qd);
    motor->setQ(q);
    sent.push_back(q);
    const double fb = motor->getQ();
    min_fb = std::min(min_fb, fb);
    max_fb = std::max(max_fb, fb);
    double error = std::abs(fb - q);
    // With 100 set-points sent, j runs from 60 to 99. The size test avoids an unsigned wrap while
    // fewer than 40 exist.
    for (size_t j = sent.size() > kLagWindow ? sent.size() - kLagWindow : 0; j < sent.size(); ++j) {
      error = std::min(error, std::abs(fb - sent[j]));
    }
    errors.push_back(error);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(k));
  }
  // Close to a recent set-point; a thread stalled longer than the window now
  // and then is allowed for 5 % of the samples, and no sample ever leaves the
  // range of the move.
  std::sort(errors.begin(), errors.end());
  // With 500 samples this is index 475 of the sorted errors, so the 24 samples above it may be
  // larger.
  EXPECT_LT(errors[errors.size() * 95 / 100], 0.01);
  EXPECT_GT(min_fb, q0 - 0.01);
  EXPECT_LT(max_fb, q0 + amplitude + 0.01);

  const double goal = q0 + amplitude;
  // The last set-point is still on its way when the stream ends. The wait is bounded, and a
  // timeout shows up as a failure of the check after it.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (std::abs(motor->getQ() - goal) > 1e-3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NEAR(motor->getQ(), goal, 1e-3);
  // Compares the drive's own position in counts, with the 1e-3 rad tolerance scaled to the same
  // unit.
  EXPECT_NEAR(drives.drive(1).status().position_counts,
              goal * Ti5MotorCanopenProtocol::kCountsPerRadian,
              1e-3 * Ti5MotorCanopenProtocol::kCountsPerRadian);
}

}  // namespace
}  // namespace zuvo
