// The zuvo::msgs enumerations carry CANopen numbers too (the message library
// and the protocol's interface use them): one table checks every one of them
// that names a number of objects.h against it, when this file compiles.

#include "devices/motor/canopen/objects.h"
#include "msgs/canopen.pb.h"

namespace zuvo {
namespace device {
namespace canopen {
namespace {

// One pair to compare. Both sides are widened to long, so enumerators and constants of differing
// integer types fit one table and are compared as plain numbers, without mixed enum or signedness
// comparisons.
struct Same {
  // The number as the message library's enumerator gives it.
  long msgs;
  // The number as objects.h gives it, either a constant or a sum of constants.
  long canopen;
};

// A new enumerator is checked only once it has a row here. Order has no effect on the result, only
// on the reported row number. An enumerator that appears twice ties two expressions together: the
// RPDO1 mapping rows require kRpdoMapping to equal kRpdoCommunication + kPdoMappingOffset, and the
// TPDO1 rows do the same for the transmit side. The rows with + 1 to + 3 check that the objects of
// the four PDOs follow each other without gaps, which code that computes an index from a PDO
// number depends on.
constexpr Same kVocabulary[] = {
    // NMT commands and states.
    {zuvo::msgs::NMT_START_REMOTE_NODE, kNmtStartRemoteNode},
    {zuvo::msgs::NMT_STOP_REMOTE_NODE, kNmtStopRemoteNode},
    {zuvo::msgs::NMT_ENTER_PRE_OPERATIONAL, kNmtEnterPreOperational},
    {zuvo::msgs::NMT_RESET_NODE, kNmtResetNode},
    {zuvo::msgs::NMT_RESET_COMMUNICATION, kNmtResetCommunication},
    {zuvo::msgs::NMT_STATE_BOOT_UP, kNmtStateBootUp},
    {zuvo::msgs::NMT_STATE_STOPPED, kNmtStateStopped},
    {zuvo::msgs::NMT_STATE_OPERATIONAL, kNmtStateOperational},
    {zuvo::msgs::NMT_STATE_PRE_OPERATIONAL, kNmtStatePreOperational},
    // SDO command specifiers.
    {zuvo::msgs::CS_WRITE_UNSIZED, kCsWriteUnsized},
    {zuvo::msgs::CS_WRITE_FOUR_BYTES, kCsWriteFourBytes},
    {zuvo::msgs::CS_WRITE_THREE_BYTES, kCsWriteThreeBytes},
    {zuvo::msgs::CS_WRITE_TWO_BYTES, kCsWriteTwoBytes},
    {zuvo::msgs::CS_WRITE_ONE_BYTE, kCsWriteOneByte},
    {zuvo::msgs::CS_READ_REQUEST, kCsReadRequest},
    {zuvo::msgs::CS_READ_REPLY_UNSIZED, kCsReadReplyUnsized},
    {zuvo::msgs::CS_READ_REPLY_FOUR_BYTES, kCsReadReplyFourBytes},
    {zuvo::msgs::CS_READ_REPLY_THREE_BYTES, kCsReadReplyThreeBytes},
    {zuvo::msgs::CS_READ_REPLY_TWO_BYTES, kCsReadReplyTwoBytes},
    {zuvo::msgs::CS_READ_REPLY_ONE_BYTE, kCsReadReplyOneByte},
    {zuvo::msgs::CS_WRITE_REPLY, kCsWriteReply},
    {zuvo::msgs::CS_ABORT, kCsAbort},
    // Object indices.
    {zuvo::msgs::DEVICE_TYPE_1000, kDeviceType},
    {zuvo::msgs::ERROR_REGISTER_1001, kErrorRegister},
    {zuvo::msgs::PRODUCER_HEARTBEAT_TIME_1017, kProducerHeartbeatTime},
    {zuvo::msgs::IDENTITY_OBJECT_1018, kIdentity},
    {zuvo::msgs::RPDO1_COMMUNICATION_1400, kRpdoCommunication},
    {zuvo::msgs::RPDO2_COMMUNICATION_1401, kRpdoCommunication + 1},
    {zuvo::msgs::RPDO3_COMMUNICATION_1402, kRpdoCommunication + 2},
    {zuvo::msgs::RPDO4_COMMUNICATION_1403, kRpdoCommunication + 3},
    {zuvo::msgs::RPDO1_MAPPING_1600, kRpdoMapping},
    {zuvo::msgs::RPDO1_MAPPING_1600, kRpdoCommunication + kPdoMappingOffset},
    {zuvo::msgs::RPDO4_MAPPING_1603, kRpdoMapping + 3},
    {zuvo::msgs::TPDO1_COMMUNICATION_1800, kTpdoCommunication},
    {zuvo::msgs::TPDO4_COMMUNICATION_1803, kTpdoCommunication + 3},
    {zuvo::msgs::TPDO1_MAPPING_1A00, kTpdoMapping},
    {zuvo::msgs::TPDO1_MAPPING_1A00, kTpdoCommunication + kPdoMappingOffset},
    {zuvo::msgs::TPDO4_MAPPING_1A03, kTpdoMapping + 3},
    {zuvo::msgs::ERROR_CODE_603F, kErrorCode},
    {zuvo::msgs::CONTROL_WORD_6040, kControlWord},
    {zuvo::msgs::STATUS_WORD_6041, kStatusWord},
    {zuvo::msgs::MODES_OF_OPERATION_6060, kModesOfOperation},
    {zuvo::msgs::MODES_OF_OPERATION_DISPLAY_6061, kModesOfOperationDisplay},
    {zuvo::msgs::POSITION_ACTUAL_VALUE_6064, kPositionActual},
    {zuvo::msgs::POSITION_WINDOW_6067, kPositionWindow},
    {zuvo::msgs::VELOCITY_ACTUAL_VALUE_606C, kVelocityActual},
    {zuvo::msgs::TORQUE_ACTUAL_VALUE_6077, kTorqueActual},
    {zuvo::msgs::TARGET_POSITION_607A, kTargetPosition},
    {zuvo::msgs::HOME_OFFSET_607C, kHomeOffset},
    {zuvo::msgs::SOFTWARE_POSITION_LIMIT_607D, kSoftwarePositionLimit},
    {zuvo::msgs::MAX_PROFILE_VELOCITY_607F, kMaxProfileVelocity},
    {zuvo::msgs::PROFILE_VELOCITY_6081, kProfileVelocity},
    {zuvo::msgs::PROFILE_ACCELERATION_6083, kProfileAcceleration},
    {zuvo::msgs::PROFILE_DECELERATION_6084, kProfileDeceleration},
    {zuvo::msgs::QUICK_STOP_DECELERATION_6085, kQuickStopDeceleration},
    {zuvo::msgs::MAX_ACCELERATION_60C5, kMaxAcceleration},
    {zuvo::msgs::MAX_DECELERATION_60C6, kMaxDeceleration},
    {zuvo::msgs::TARGET_VELOCITY_60FF, kTargetVelocity},
    {zuvo::msgs::SUPPORTED_DRIVE_MODES_6502, kSupportedDriveModes},
    // Sub-indices.
    {zuvo::msgs::SUB_INDEX_0, kValueSub},
    {zuvo::msgs::SUB_INDEX_1, kPdoCobIdSub},
    {zuvo::msgs::SUB_INDEX_1, kPositionLimitMinSub},
    {zuvo::msgs::SUB_INDEX_2, kPdoTransmissionSub},
    {zuvo::msgs::SUB_INDEX_2, kPositionLimitMaxSub},
    {zuvo::msgs::SUB_INDEX_5, kPdoEventTimerSub},
    // Modes of operation.
    {zuvo::msgs::RUN_MODE_UNSPECIFIED, kModeNone},
    {zuvo::msgs::RUN_MODE_PROFILE_POSITION, kModeProfilePosition},
    {zuvo::msgs::RUN_MODE_PROFILE_VELOCITY, kModeProfileVelocity},
    {zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION, kModeCyclicSyncPosition},
};

// The row of the first pair that differs, -1 when none does.
constexpr int firstDifference() {
  // Counts from zero over the pairs alone, not the group comments: row 0 is NMT_START_REMOTE_NODE
  // and row 9, the first after the nine NMT pairs, is CS_WRITE_UNSIZED.
  int row = 0;
  // The loop runs during constant evaluation, so the function must stay constexpr and the table
  // must hold constant expressions only.
  for (const Same& pair : kVocabulary) {
    if (pair.msgs != pair.canopen) {
      // Stops at the first mismatch; further ones show up only after this one is resolved.
      return row;
    }
    // Reached only for equal pairs, so `row` is also the number of pairs that have matched so far.
    ++row;
  }
  // No row can have the number -1, so this result cannot be mistaken for a mismatch in row 0.
  return -1;
}

// Comparing the row with -1, instead of testing a bool, keeps the row number part of the failed
// condition. The check costs nothing at run time, and a mismatch stops the build before any wrong
// number can reach a drive.
static_assert(firstDifference() == -1,
              "a zuvo::msgs enumerator and its objects.h constant differ (the row is in the "
              "message above)");

}  // namespace
}  // namespace canopen
}  // namespace device
}  // namespace zuvo
