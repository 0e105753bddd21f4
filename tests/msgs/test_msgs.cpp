/*
 * Pins the behaviour of the generated protobuf messages that the rest of the code relies on:
 * presence of nested parts, independent copies, a full round trip through the wire format, and
 * enum names and numbers. The round-trip test fills one node entry with a nested reply, serialises
 * it, parses it into a fresh message and compares field by field.
 */
#include <gtest/gtest.h>

#include <string>

#include "msgs/canopen.pb.h"
#include "msgs/error_code.pb.h"
#include "msgs/pose.pb.h"
#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace msgs {
namespace {

TEST(MsgsPoseTest, UnsetPartsReadAsZerosAndMutableAccessMarksThemPresent) {
  Pose3d pose;
  EXPECT_FALSE(pose.has_position());
  EXPECT_FALSE(pose.has_quaternion());
  EXPECT_FALSE(pose.has_euler());
  // Reading an unset part returns a shared default instance and does not create the part, so the
  // zeros alone cannot tell unset from set to zero; the has_ calls can.
  EXPECT_EQ(pose.position().x(), 0.0);
  EXPECT_EQ(pose.quaternion().w(), 0.0);
  EXPECT_EQ(pose.euler().rz(), 0.0);

  pose.mutable_position()->set_z(0.4);
  pose.mutable_euler()->set_rx(-1.5);
  EXPECT_TRUE(pose.has_position());
  EXPECT_TRUE(pose.has_euler());
  EXPECT_FALSE(pose.has_quaternion());

  // Poses travel by value: a copy is independent of its source.
  Pose3d copy(pose);
  // The source moves from 0.4 to 9.0 after the copy was taken, so a shared sub-message would show
  // 9.0 below.
  pose.mutable_position()->set_z(9.0);
  EXPECT_EQ(copy.position().z(), 0.4);
  EXPECT_EQ(copy.euler().rx(), -1.5);
  EXPECT_FALSE(copy.has_quaternion());
}

TEST(MsgsRobotDetailTest, PerNodeFeedbackSurvivesSerialisation) {
  RobotDetail detail;
  // Indexing the map creates the entry for key 5; the node id inside the entry is a separate field
  // and has to be set as well.
  NodeFeedback& node = (*detail.mutable_nodes())[5];
  node.set_node_id(5);
  // A negative position checks that the sign survives encoding.
  node.set_position_actual(-123456);
  node.set_velocity_actual(789);
  node.set_status_word(0x1237);
  node.set_mode_display(RUN_MODE_CYCLIC_SYNC_POSITION);
  node.set_nmt_state(NMT_STATE_OPERATIONAL);
  node.set_feedback_stamp_ns(42);
  SdoReply* sdo = node.mutable_last_sdo();
  sdo->set_command(CS_ABORT);
  sdo->set_index(CONTROL_WORD_6040);
  sdo->set_sub_index(SUB_INDEX_0);
  sdo->set_data(0x06090011u);
  sdo->set_sequence(3);

  std::string wire;
  ASSERT_TRUE(detail.SerializeToString(&wire));
  RobotDetail back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.nodes().count(5), 1u);
  const NodeFeedback& got = back.nodes().at(5);
  EXPECT_EQ(got.position_actual(), -123456);
  EXPECT_EQ(got.velocity_actual(), 789);
  EXPECT_EQ(got.status_word(), 0x1237u);
  EXPECT_EQ(got.mode_display(), RUN_MODE_CYCLIC_SYNC_POSITION);
  EXPECT_EQ(got.nmt_state(), static_cast<uint32_t>(NMT_STATE_OPERATIONAL));
  EXPECT_EQ(got.feedback_stamp_ns(), 42);
  EXPECT_EQ(got.last_sdo().command(), static_cast<uint32_t>(CS_ABORT));
  // The field was set from the enumerator and is compared with the number, which also ties
  // CONTROL_WORD_6040 to 0x6040.
  EXPECT_EQ(got.last_sdo().index(), 0x6040u);
  EXPECT_EQ(got.last_sdo().data(), 0x06090011u);
  EXPECT_EQ(got.last_sdo().sequence(), 3u);
  // A node that never reported reads as all zeros.
  EXPECT_EQ(back.nodes().count(6), 0u);
  EXPECT_EQ(NodeFeedback().last_sdo().sequence(), 0u);
}

// Enumerator names appear in log lines; they must match the values.
TEST(MsgsEnumTest, NamesAndValidity) {
  EXPECT_EQ(ErrorCode_Name(CANBUS_ERROR), "CANBUS_ERROR");
  EXPECT_EQ(RunMode_Name(RUN_MODE_PROFILE_VELOCITY), "RUN_MODE_PROFILE_VELOCITY");
  // The value 6 lies within the range of modes but names none of them, so validity is not a simple
  // range check.
  EXPECT_FALSE(RunMode_IsValid(6));
  EXPECT_EQ(ObIndex_Name(TARGET_VELOCITY_60FF), "TARGET_VELOCITY_60FF");
  // Starting from another value shows that the 8 below was written by the parse.
  RunMode mode = RUN_MODE_UNSPECIFIED;
  ASSERT_TRUE(RunMode_Parse("RUN_MODE_CYCLIC_SYNC_POSITION", &mode));
  EXPECT_EQ(mode, 8);
}

}  // namespace
}  // namespace msgs
}  // namespace zuvo
