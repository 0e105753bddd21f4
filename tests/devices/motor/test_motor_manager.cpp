// The motor registry: by joint name, later registrations replace earlier ones,
// concurrent registration from the start-up tasks of several buses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/motor/abstract_motor.h"
#include "devices/motor/motor_manager.h"

namespace zuvo {
namespace device {
namespace {

// A motor with a joint name, as the configuration gives one.
class NamedMotor : public AbstractMotor {
 public:
  NamedMotor(const std::string& name, uint8_t node) : AbstractMotor(XmlNode(), node) {
    info_.joint_name = name;
  }
};

TEST(MotorManager, RegistersByJointNameAndReplacesDuplicates) {
  MotorManager registry;
  EXPECT_EQ(registry.getMotor("L_ELBOW_R"), nullptr);

  auto first = std::make_shared<NamedMotor>("L_ELBOW_R", 4);
  auto second = std::make_shared<NamedMotor>("L_ELBOW_R", 5);
  auto other = std::make_shared<NamedMotor>("R_ELBOW_R", 4);
  registry.addMotor(first);
  registry.addMotor(other);
  registry.addMotor(second);

  EXPECT_EQ(registry.getMotor("L_ELBOW_R"), second);
  EXPECT_EQ(registry.getMotor("R_ELBOW_R"), other);
  EXPECT_EQ(registry.getMotor("l_elbow_r"), nullptr);  // names are case-sensitive
  EXPECT_EQ(registry.getMotor("L_ELBOW"), nullptr);
  EXPECT_EQ(registry.motorsMap().size(), 2u);
  EXPECT_EQ(registry.motorsSnapshot().size(), 2u);

  // A null motor is refused and changes nothing.
  registry.addMotor(std::shared_ptr<AbstractMotor>());
  EXPECT_EQ(registry.size(), 2u);

  // The node-id index is separate and optional.
  EXPECT_EQ(registry.getMotor(uint8_t{4}), nullptr);
  registry.addMotor(uint8_t{4}, other);
  EXPECT_EQ(registry.getMotor(uint8_t{4}), other);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(MotorManager, ConcurrentRegistrationKeepsEveryMotor) {
  MotorManager registry;
  const std::vector<std::string> prefixes = {"WAIST_", "L_", "R_", "HEAD_"};
  std::vector<std::thread> tasks;
  for (const auto& prefix : prefixes) {
    tasks.emplace_back([&registry, prefix] {
      for (int i = 1; i <= 50; ++i) {
        registry.addMotor(std::make_shared<NamedMotor>(prefix + std::to_string(i), i));
        registry.getMotor(prefix + "1");
      }
    });
  }
  for (auto& t : tasks) {
    t.join();
  }
  EXPECT_EQ(registry.size(), 200u);
  for (const auto& prefix : prefixes) {
    ASSERT_NE(registry.getMotor(prefix + "50"), nullptr);
    EXPECT_EQ(registry.getMotor(prefix + "50")->nodeId(), 50);
  }
}

}  // namespace
}  // namespace device
}  // namespace zuvo
