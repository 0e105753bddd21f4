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

// The CANopen numbers (NMT commands and states, SDO command specifiers,
// object indices, sub-indices, the modes of operation the master drives) are
// checked against their one spelling, devices/motor/canopen/objects.h, by the
// table of devices/motor/canopen/src/msgs_vocabulary.cpp. These have no
// constant there:
static_assert(RUN_MODE_VELOCITY == 2);
static_assert(RUN_MODE_TORQUE == 4);
static_assert(RUN_MODE_HOMING == 5);
static_assert(RUN_MODE_INTERPOLATED_POSITION == 7);
static_assert(RUN_MODE_CYCLIC_SYNC_VELOCITY == 9);
static_assert(RUN_MODE_CYCLIC_SYNC_CURRENT == 10);
static_assert(NMT_COMMAND_UNSPECIFIED == 0);
static_assert(SUB_INDEX_3 == 3);
static_assert(SUB_INDEX_4 == 4);
static_assert(SUB_INDEX_6 == 6);
static_assert(SUB_INDEX_7 == 7);

}  // namespace msgs
}  // namespace zuvo
