// Values that go on the bus or into logs as numbers. The drive firmware and
// the hosts depend on them, so a change in the .proto files must not move
// them silently.
#include "msgs/canopen.pb.h"
#include "msgs/error_code.pb.h"

namespace zuvo {
namespace msgs {

// These checks run at compile time: a renumbered value stops the build here, and no run-time code
// is added. A new value that goes on the bus or into logs needs its own line.
static_assert(OK == 0);
static_assert(CANBUS_ERROR == 2000);
// Client errors are numbered upwards from this base, so a logged 2103 is base + 3, the failed
// send.
static_assert(CAN_CLIENT_ERROR_BASE == 2100);
static_assert(CAN_CLIENT_ERROR_OPEN_DEVICE_FAILED == 2101);
static_assert(CAN_CLIENT_ERROR_FRAME_NUM == 2102);
static_assert(CAN_CLIENT_ERROR_SEND_FAILED == 2103);
static_assert(CAN_CLIENT_ERROR_RECV_FAILED == 2104);
static_assert(MOTOR_ERROR == 3000);
static_assert(MOTOR_ERROR_SET_ZERO == 3001);

static_assert(RUN_MODE_UNSPECIFIED == 0);
static_assert(RUN_MODE_PROFILE_POSITION == 1);
static_assert(RUN_MODE_VELOCITY == 2);
static_assert(RUN_MODE_PROFILE_VELOCITY == 3);
static_assert(RUN_MODE_TORQUE == 4);
static_assert(RUN_MODE_HOMING == 5);
static_assert(RUN_MODE_INTERPOLATED_POSITION == 7);
static_assert(RUN_MODE_CYCLIC_SYNC_POSITION == 8);
static_assert(RUN_MODE_CYCLIC_SYNC_VELOCITY == 9);
static_assert(RUN_MODE_CYCLIC_SYNC_CURRENT == 10);

// Zero is kept for "not set", so a default-initialised command differs from every real one below.
static_assert(NMT_COMMAND_UNSPECIFIED == 0);
static_assert(NMT_START_REMOTE_NODE == 0x01);
static_assert(NMT_STOP_REMOTE_NODE == 0x02);
static_assert(NMT_ENTER_PRE_OPERATIONAL == 0x80);
static_assert(NMT_RESET_NODE == 0x81);
static_assert(NMT_RESET_COMMUNICATION == 0x82);

// States reported by a node, not commands sent to it: pre-operational is 0x7F here, but the
// command to enter it is 0x80.
static_assert(NMT_STATE_BOOT_UP == 0x00);
static_assert(NMT_STATE_STOPPED == 0x04);
static_assert(NMT_STATE_OPERATIONAL == 0x05);
static_assert(NMT_STATE_PRE_OPERATIONAL == 0x7F);

// In these SDO command bytes, bits 2 and 3 count the unused data bytes, so each unused byte adds
// 4: 0x23 + 2 * 4 = 0x2B for a two-byte write.
static_assert(CS_WRITE_FOUR_BYTES == 0x23);
static_assert(CS_WRITE_THREE_BYTES == 0x27);
static_assert(CS_WRITE_TWO_BYTES == 0x2B);
// The same value in decimal, as it appears in a log: 2 * 16 + 11 = 43.
static_assert(CS_WRITE_TWO_BYTES == 43);
static_assert(CS_WRITE_ONE_BYTE == 0x2F);
static_assert(CS_READ_REQUEST == 0x40);
// Read replies follow the same pattern from 0x43: three unused bytes give 0x43 + 12 = 0x4F.
static_assert(CS_READ_REPLY_FOUR_BYTES == 0x43);
static_assert(CS_READ_REPLY_TWO_BYTES == 0x4B);
static_assert(CS_READ_REPLY_ONE_BYTE == 0x4F);
static_assert(CS_WRITE_REPLY == 0x60);
// Numerically equal to NMT_ENTER_PRE_OPERATIONAL, so the byte can be interpreted only together
// with the kind of frame that carries it.
static_assert(CS_ABORT == 0x80);

// Each name ends in its object index in hex, so name and value must change together.
static_assert(CONTROL_WORD_6040 == 0x6040);
static_assert(STATUS_WORD_6041 == 0x6041);
static_assert(MODES_OF_OPERATION_6060 == 0x6060);
static_assert(MODES_OF_OPERATION_DISPLAY_6061 == 0x6061);
static_assert(POSITION_ACTUAL_VALUE_6064 == 0x6064);
static_assert(VELOCITY_ACTUAL_VALUE_606C == 0x606C);
static_assert(TARGET_POSITION_607A == 0x607A);
static_assert(PROFILE_VELOCITY_6081 == 0x6081);
static_assert(PROFILE_ACCELERATION_6083 == 0x6083);
static_assert(PROFILE_DECELERATION_6084 == 0x6084);
static_assert(TARGET_VELOCITY_60FF == 0x60FF);
static_assert(PRODUCER_HEARTBEAT_TIME_1017 == 0x1017);
// A PDO's mapping object lies 0x200 above its communication object: 0x1400 pairs with 0x1600, and
// 0x1800 with 0x1A00.
static_assert(RPDO1_COMMUNICATION_1400 == 0x1400);
static_assert(RPDO1_MAPPING_1600 == 0x1600);
static_assert(TPDO1_COMMUNICATION_1800 == 0x1800);
static_assert(TPDO1_MAPPING_1A00 == 0x1A00);

static_assert(SUB_INDEX_0 == 0);
static_assert(SUB_INDEX_1 == 1);
static_assert(SUB_INDEX_2 == 2);
static_assert(SUB_INDEX_3 == 3);
static_assert(SUB_INDEX_4 == 4);
static_assert(SUB_INDEX_5 == 5);
static_assert(SUB_INDEX_6 == 6);
static_assert(SUB_INDEX_7 == 7);

}  // namespace msgs
}  // namespace zuvo
