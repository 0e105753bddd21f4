// The CANopen joint motor: its Motor element, and the start-up checks that
// need no bus (the start-up on a bus is covered end to end).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/motor/ti5_motor/ti5_motor.h"
#include "tests/devices/motor/recording_protocol.h"

namespace zuvo {
namespace device {
namespace {

using test::RecordingProtocol;

// The attribute text is spliced in raw, so callers bring their own quoting, and the element is the
// root of its own small document.
XmlNode motorElement(const std::string& attributes) {
  return XmlNode::loadString("<Motor " + attributes + "/>");
}

// The id keeps its full value while the node number is narrowed to eight bits: 300 - 256 = 44, and
// the -1 that stands for an absent id has all low bits set, which reads as 255.
TEST(Ti5Motor, ReadsItsMotorElement) {
  struct Case {
    const char* attributes;
    int id;
    int node;
    const char* joint;
    float limit_q;
    float limit_qd;
  };
  // Rows that leave out limitQ and limitQd expect the defaults 3.14 and 0.5; a row without
  // jointName expects an empty name, not a failure.
  const std::vector<Case> cases = {
      {R"(id="3" jointName="L_ELBOW_R")", 3, 3, "L_ELBOW_R", 3.14f, 0.5f},
      {R"(id="12" jointName="R_WRIST_P" limitQ="1.5" limitQd="2")", 12, 12, "R_WRIST_P", 1.5f,
       2.0f},
      // Without id the node becomes 255; ids beyond a byte keep their low eight bits.
      {R"(jointName="HEAD_Y")", -1, 255, "HEAD_Y", 3.14f, 0.5f},
      {R"(id="300" jointName="WAIST_Y")", 300, 44, "WAIST_Y", 3.14f, 0.5f},
      {R"(id="5")", 5, 5, "", 3.14f, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    Ti5Motor motor(motorElement(c.attributes));
    EXPECT_EQ(motor.id(), c.id);
    EXPECT_EQ(motor.nodeId(), c.node);
    EXPECT_EQ(motor.jointName(), c.joint);
    EXPECT_FLOAT_EQ(motor.info().limitQ, c.limit_q);
    EXPECT_FLOAT_EQ(motor.info().limitQd, c.limit_qd);
  }
}

// The root goes out of scope before the motor is read, so a motor that merely pointed into the
// document would fail here.
TEST(Ti5Motor, KeepsItsElementAfterTheDocumentIsDropped) {
  std::unique_ptr<Ti5Motor> motor;
  {
    const XmlNode root = XmlNode::loadString(R"(<G><Motor id="9" jointName="L_WRIST_R"/></G>)");
    motor = std::make_unique<Ti5Motor>(root.getChild("Motor"));
  }
  EXPECT_EQ(motor->getConfig().getAttrString("jointName"), "L_WRIST_R");
  EXPECT_EQ(motor->nodeId(), 9);
}

TEST(Ti5Motor, InitNeedsAProtocol) {
  Ti5Motor motor(motorElement(R"(id="3" jointName="L_ELBOW_R")"));
  try {
    motor.init();
    // FAIL ends the test by returning, so an init that comes back normally is reported and does
    // not reach the handler below.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Protocol not set for motor");
  }
}

TEST(Ti5Motor, InitWithACustomProtocolSendsNothing) {
  Ti5Motor motor(motorElement(R"(id="3" jointName="L_ELBOW_R")"));
  auto protocol = std::make_shared<RecordingProtocol>(MotorProtocolInterface::CUSTOM);
  motor.setProtocol(protocol);
  motor.init();
  // The whole call log is compared, so one further call after initNode would fail this.
  EXPECT_EQ(protocol->calls(), (std::vector<std::string>{"initNode(3)"}));
}

TEST(Ti5Motor, InitRefusesAProtocolThatClaimsCanopenWithoutBeingIt) {
  Ti5Motor motor(motorElement(R"(id="3" jointName="L_ELBOW_R")"));
  auto protocol = std::make_shared<RecordingProtocol>(MotorProtocolInterface::CANOPEN);
  motor.setProtocol(protocol);
  try {
    // The declared type alone must not satisfy init: the recording object reports CANOPEN but is
    // another class, and it is refused after initNode has been called.
    motor.init();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("L_ELBOW_R"), std::string::npos) << text;
    EXPECT_NE(text.find("not the CANopen motor protocol"), std::string::npos) << text;
  }
  // Nothing reached the drive.
  EXPECT_EQ(protocol->calls(), (std::vector<std::string>{"initNode(3)"}));
}

}  // namespace
}  // namespace device
}  // namespace zuvo
