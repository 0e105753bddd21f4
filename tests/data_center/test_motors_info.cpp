// The motor inventory without drives: which groups get a CAN stack, in which
// order, refusals, reads before init and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "data_center/include/motors_info.h"
#include "devices/canbus/include/virtual_can_bus.h"
#include "tests/data_center/motors_info_test_support.h"
#include "tests/devices/canbus/can_test_support.h"
#include "tests/devices/motor/recording_protocol.h"

namespace zuvo {
namespace {

using device::VirtualCanBus;
using device::test::LogCapture;
using test::config;
using test::GroupSetup;
using test::InventoryGuard;
using test::uniqueBus;

// The inventory is one instance shared by the whole process, so this test needs it not to be
// running. The tests that call init hold an InventoryGuard, which shuts it down again when they
// end.
TEST(MotorsInfo, ReadsBeforeInitGiveNaNAndFalse) {
  auto* inventory = MotorsInfo::getInstance();
  ASSERT_FALSE(inventory->isInitialized());
  EXPECT_EQ(inventory->getMotorManager(), nullptr);

  // The stale entry shows that the output map is replaced rather than added to: two requested
  // names must leave exactly two keys, even though the read fails.
  std::unordered_map<std::string, double> by_name{{"stale", 1.0}};
  EXPECT_FALSE(inventory->getJointsQ({"L_ELBOW_R", "R_ELBOW_R"}, by_name));
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_TRUE(std::isnan(by_name.at("L_ELBOW_R")));
  EXPECT_TRUE(std::isnan(by_name.at("R_ELBOW_R")));

  std::vector<double> in_order{1.0, 2.0};
  // The vector form keeps one slot per requested name, so a repeated name gives three values where
  // a map would hold two. The two old values must be gone as well.
  EXPECT_FALSE(inventory->getJointsQ({"L_ELBOW_R", "R_ELBOW_R", "L_ELBOW_R"}, in_order));
  ASSERT_EQ(in_order.size(), 3u);
  for (double q : in_order) {
    EXPECT_TRUE(std::isnan(q));
  }

  // Without a list of names there is nothing to fill with NaN, so the failed read leaves an empty
  // map.
  std::unordered_map<std::string, double> all{{"stale", 1.0}};
  EXPECT_FALSE(inventory->getJointsQ(all));
  EXPECT_TRUE(all.empty());

  // Shutting down what never started does nothing.
  inventory->shutdown();
  EXPECT_FALSE(inventory->isInitialized());
}

// A motor of the registry, named like a configured one.
class NamedMotor : public device::AbstractMotor {
 public:
  // The base class gets an element-less node, so the joint name comes from the argument and not
  // from configuration.
  NamedMotor(const std::string& name, uint8_t node) : AbstractMotor(XmlNode(), node) {
    info_.joint_name = name;
  }
};

// Every position read gives the next of 1, 2, 3, ...
class CountingProtocol : public device::test::RecordingProtocol {
 public:
  // The counter is incremented before it is returned, so the first read gives 1. Each result thus
  // tells how many reads came before it.
  double getQ(uint8_t) override { return ++reads_; }

 private:
  std::atomic<int> reads_{0};
};

TEST(MotorsInfo, JointReadsKeepTheFirstValueOfARepeatedNameAndPassMotorErrorsOn) {
  InventoryGuard guard;
  auto* inventory = MotorsInfo::getInstance();
  // An empty section starts no bus and registers no motor, which leaves a live registry for the
  // test to fill by hand.
  inventory->init(XmlNode::loadString("<Config><CanManger/></Config>"));
  const auto registry = inventory->getMotorManager();
  ASSERT_NE(registry, nullptr);
  auto motor = std::make_shared<NamedMotor>("WAIST_Y", 1);
  motor->setProtocol(std::make_shared<CountingProtocol>());
  registry->addMotor(motor);

  std::unordered_map<std::string, double> by_name{{"stale", 0.0}};
  EXPECT_TRUE(inventory->getJointsQ({"WAIST_Y", "WAIST_Y"}, by_name));
  // One key remains and holds the first read, 1.0. A later read that overwrote it would leave 2.0.
  EXPECT_EQ(by_name, (std::unordered_map<std::string, double>{{"WAIST_Y", 1.0}}));

  std::vector<double> in_order;
  // No motor is called HEAD_Y yet. Its slot becomes NaN and the result false, but the names after
  // it are still read.
  EXPECT_FALSE(inventory->getJointsQ({"WAIST_Y", "HEAD_Y", "WAIST_Y"}, in_order));
  ASSERT_EQ(in_order.size(), 3u);
  // Only a lower bound is checked, because the map call above may have read the repeated name once
  // or twice, which makes this value 2 or 3.
  EXPECT_GT(in_order[0], 1.0);
  EXPECT_TRUE(std::isnan(in_order[1]));
  EXPECT_EQ(in_order[2], in_order[0] + 1.0);  // read again, in the order of the names

  std::unordered_map<std::string, double> all;
  EXPECT_TRUE(inventory->getJointsQ(all));
  // The single registered motor is read exactly once, so its value is one more than the last read
  // above.
  EXPECT_EQ(all, (std::unordered_map<std::string, double>{{"WAIST_Y", in_order[2] + 1.0}}));

  // A motor's own failure reaches the caller unchanged.
  registry->addMotor(std::make_shared<NamedMotor>("HEAD_Y", 2));  // no protocol
  try {
    // A name without a motor only gives NaN, but a registered motor that cannot be read throws.
    // The exact text checked below shows that the exception is not wrapped.
    inventory->getJointsQ({"WAIST_Y", "HEAD_Y"}, in_order);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Protocol not set for motor");
  }
}

TEST(MotorsInfo, EnableValueDecidesWhetherAGroupGetsItsBus) {
  struct Case {
    const char* enable;
    bool enabled;
  };
  const std::vector<Case> cases = {{"true", true}, {"1", true},       {"TRUE", false},
                                   {"yes", false}, {"false", false},  {"0", false},
                                   {"", false},    {"<none>", false}, {" true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("enable=") + c.enable);
    // Declared inside the loop so that every round ends with a shutdown; otherwise the next init
    // would be refused.
    InventoryGuard guard;
    const std::string bus_name = uniqueBus("enable");
    // The bus is obtained by name before init, so the test can count the endpoints that the
    // inventory attaches to that same bus.
    const auto bus = VirtualCanBus::get(bus_name);
    MotorsInfo::getInstance()->init(config({{"LeftArmCan", c.enable, bus_name, {}}}));
    ASSERT_TRUE(MotorsInfo::getInstance()->isInitialized());
    EXPECT_EQ(bus->endpointCount(), c.enabled ? 1u : 0u);
    // No motors, no registrations, whatever the group's state.
    ASSERT_NE(MotorsInfo::getInstance()->getMotorManager(), nullptr);
    EXPECT_EQ(MotorsInfo::getInstance()->getMotorManager()->size(), 0u);
    // Shuts down ahead of the guard so that the detached endpoint can be checked within the round.
    // The guard then repeats the call without effect.
    MotorsInfo::getInstance()->shutdown();
    EXPECT_EQ(bus->endpointCount(), 0u);
  }
}

TEST(MotorsInfo, StartsTheBusesWaistFirstThenArmsThenHead) {
  InventoryGuard guard;
  // Created before init so that it records the start-up messages, whose order is what the test
  // compares.
  LogCapture log;
  // Listed in another order than the start-up order.
  MotorsInfo::getInstance()->init(config({{"HeadCan", "true", uniqueBus("head"), {}},
                                          {"RightArmCan", "1", uniqueBus("right"), {}},
                                          {"LeftArmCan", "true", uniqueBus("left"), {}},
                                          {"WaistCan", "true", uniqueBus("waist"), {}}}));
  const auto starts = log.lines(google::GLOG_INFO, "Starting the ");
  // Fatal on a mismatch, because the lines below index four entries.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_NE(starts[0].find("WAIST"), std::string::npos);
  EXPECT_NE(starts[1].find("LEFT_ARM"), std::string::npos);
  EXPECT_NE(starts[2].find("RIGHT_ARM"), std::string::npos);
  EXPECT_NE(starts[3].find("HEAD"), std::string::npos);
  EXPECT_EQ(log.count(google::GLOG_INFO, "All enabled motors initialized successfully."), 1u);
  // No group has motors, so no start-up task ran.
  EXPECT_EQ(log.count(google::GLOG_INFO, "Start initializing"), 0u);
  // Once shut down, every thread has run.
  MotorsInfo::getInstance()->shutdown();
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client sender thread starts."), 4u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client receiver thread starts."), 4u);
  EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
}

TEST(MotorsInfo, MissingSectionOrGroupLeavesThoseGroupsDisabled) {
  InventoryGuard guard;
  LogCapture log;
  // There is no CanManger section at all. That is not an error: init succeeds with an empty
  // registry and still logs success.
  MotorsInfo::getInstance()->init(XmlNode::loadString("<Config/>"));
  EXPECT_TRUE(MotorsInfo::getInstance()->isInitialized());
  EXPECT_EQ(MotorsInfo::getInstance()->getMotorManager()->size(), 0u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Starting the "), 0u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "All enabled motors initialized successfully."), 1u);
}

TEST(MotorsInfo, SecondInitIsRefusedUntilShutdown) {
  InventoryGuard guard;
  auto* inventory = MotorsInfo::getInstance();
  const std::string first_bus = uniqueBus("first");
  const std::string second_bus = uniqueBus("second");
  const auto first = VirtualCanBus::get(first_bus);
  const auto second = VirtualCanBus::get(second_bus);
  inventory->init(config({{"WaistCan", "true", first_bus, {}}}));
  const auto registry = inventory->getMotorManager();

  // Started after the first init, so it records only what the refused second call logs.
  LogCapture log;
  // The refusal is logged, not thrown. The endpoint counts below show that the second bus was
  // never attached and the first was left running.
  inventory->init(config({{"WaistCan", "true", second_bus, {}}}));
  EXPECT_EQ(log.count(google::GLOG_ERROR, "already initialised"), 1u);
  // The running stacks and the registry are untouched.
  EXPECT_EQ(inventory->getMotorManager(), registry);
  EXPECT_EQ(first->endpointCount(), 1u);
  EXPECT_EQ(second->endpointCount(), 0u);

  inventory->shutdown();
  EXPECT_EQ(first->endpointCount(), 0u);
  EXPECT_EQ(inventory->getMotorManager(), nullptr);
  // The same configuration that was refused above is accepted after shutdown, and it brings a new
  // registry.
  inventory->init(config({{"WaistCan", "true", second_bus, {}}}));
  EXPECT_EQ(second->endpointCount(), 1u);
  EXPECT_NE(inventory->getMotorManager(), registry);
}

TEST(MotorsInfo, ShutdownStopsAndJoinsEveryBusThread) {
  InventoryGuard guard;
  auto* inventory = MotorsInfo::getInstance();
  inventory->init(config({{"LeftArmCan", "true", uniqueBus("left"), {}},
                          {"RightArmCan", "true", uniqueBus("right"), {}}}));
  LogCapture log;
  inventory->shutdown();
  EXPECT_FALSE(inventory->isInitialized());
  // Checked right after shutdown returns, without waiting. The lines can be relied on to be there
  // only because shutdown joins the threads: two buses, two lines of each kind.
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client sender thread stopped!"), 2u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client receiver thread stopped."), 2u);
  // A second shutdown has nothing left to do.
  inventory->shutdown();
  EXPECT_EQ(log.count(google::GLOG_INFO, "Can client sender thread stopped!"), 2u);
}

TEST(MotorsInfo, MotorWithoutIdFailsItsStartUp) {
  InventoryGuard guard;
  auto* inventory = MotorsInfo::getInstance();
  // Without id the motor would be node 255, which the CANopen protocol refuses.
  EXPECT_THROW(inventory->init(config({{"HeadCan", "true", uniqueBus("head"), {{-1, "HEAD_Y"}}}})),
               std::runtime_error);
  // The buses stay up and the (empty) registry stays readable until shutdown.
  EXPECT_TRUE(inventory->isInitialized());
  ASSERT_NE(inventory->getMotorManager(), nullptr);
  // A motor whose start-up failed is not registered, so looking it up by joint name gives null.
  EXPECT_EQ(inventory->getMotorManager()->getMotor("HEAD_Y"), nullptr);
}

TEST(MotorsInfo, BusThatCannotOpenFailsItsMotorsStartUp) {
  InventoryGuard guard;
  auto* inventory = MotorsInfo::getInstance();
  LogCapture log;
  // No interface at all: the client cannot open, the motor gets no answer.
  const XmlNode cfg = XmlNode::loadString(
      R"(<Config><CanManger><LeftArmCan enable="true"><Motor id="1" jointName="L_SHOULDER_P"/>)"
      R"(</LeftArmCan></CanManger></Config>)");
  try {
    inventory->init(cfg);
    FAIL() << "init reported success on a bus that is not open";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CANopen node 1 (bus left_arm, L_SHOULDER_P): "),
              std::string::npos)
        << e.what();
  }
  EXPECT_GE(log.count(google::GLOG_ERROR, "no interface configured"), 1u);
  EXPECT_EQ(log.count(google::GLOG_INFO, "All enabled motors initialized successfully."), 0u);
  EXPECT_EQ(inventory->getMotorManager()->size(), 0u);
}

}  // namespace
}  // namespace zuvo
