#pragma once

// The CANopen vocabulary of the master (CiA 301 communication profile, CiA 402
// drive profile): every COB-ID, object index, sub-index, SDO command
// specifier, NMT command and state, mode of operation and SDO abort code that
// the master, the simulated drives and the tests use, each spelled once here.
// The zuvo::msgs enumerations that carry the same numbers are checked against
// these by one static table (src/msgs_vocabulary.cpp).

#include <cstdint>

namespace zuvo {
namespace device {
namespace canopen {

// --- COB-IDs: function code + node id N -------------------------------------

constexpr uint32_t kNmtId = 0x000;          // NMT command {command, N} (N 0: every node)
constexpr uint32_t kSyncId = 0x080;         // SYNC, no data
constexpr uint32_t kEmcyBase = 0x080;       // 0x080 + N: EMCY {error code (LE16), register, ...}
constexpr uint32_t kTpdo1Base = 0x180;      // 0x180 + N: TPDO1, drive -> host
constexpr uint32_t kTpdo2Base = 0x280;      // 0x280 + N: TPDO2
constexpr uint32_t kTpdo3Base = 0x380;      // 0x380 + N: TPDO3
constexpr uint32_t kTpdo4Base = 0x480;      // 0x480 + N: TPDO4
constexpr uint32_t kRpdo1Base = 0x200;      // 0x200 + N: RPDO1, host -> drive
constexpr uint32_t kRpdo2Base = 0x300;      // 0x300 + N: RPDO2
constexpr uint32_t kRpdo3Base = 0x400;      // 0x400 + N: RPDO3
constexpr uint32_t kRpdo4Base = 0x500;      // 0x500 + N: RPDO4
constexpr uint32_t kSdoTxBase = 0x580;      // 0x580 + N: SDO reply, drive -> host
constexpr uint32_t kSdoRxBase = 0x600;      // 0x600 + N: SDO request, host -> drive
constexpr uint32_t kHeartbeatBase = 0x700;  // 0x700 + N: heartbeat and boot-up {NMT state}
constexpr uint32_t kNodeIdMask = 0x7F;      // the node id bits of a COB-ID
constexpr uint32_t kCobIdMask = 0x7FF;      // the 11 bits of a COB-ID

constexpr uint8_t kMinNodeId = 1;
constexpr uint8_t kMaxNodeId = 127;
// Node ids a master may address: 0 would address every drive, and ids above
// 127 collide with other nodes' frames.
constexpr bool validNodeId(int node_id) { return node_id >= kMinNodeId && node_id <= kMaxNodeId; }

// A PDO COB-ID with bit 31 set marks the PDO as not valid (switched off).
constexpr uint32_t kPdoInvalid = 0x80000000u;

// --- object indices ----------------------------------------------------------

// Communication profile (CiA 301).
constexpr uint16_t kDeviceType = 0x1000;
constexpr uint16_t kErrorRegister = 0x1001;
constexpr uint16_t kProducerHeartbeatTime = 0x1017;  // ms, 0: off
constexpr uint16_t kIdentity = 0x1018;
// PDO parameters, one object per PDO: RPDOn at 0x1400 + n - 1 (communication)
// and 0x1600 + n - 1 (mapping), TPDOn at 0x1800 + n - 1 and 0x1A00 + n - 1.
constexpr uint16_t kRpdoCommunication = 0x1400;
constexpr uint16_t kRpdoMapping = 0x1600;
constexpr uint16_t kTpdoCommunication = 0x1800;
constexpr uint16_t kTpdoMapping = 0x1A00;
constexpr uint16_t kPdoMappingOffset = 0x200;  // mapping object = communication object + 0x200
constexpr uint16_t kPdosPerDirection = 4;

// Drive profile (CiA 402).
constexpr uint16_t kErrorCode = 0x603F;
constexpr uint16_t kControlWord = 0x6040;
constexpr uint16_t kStatusWord = 0x6041;
constexpr uint16_t kModesOfOperation = 0x6060;
constexpr uint16_t kModesOfOperationDisplay = 0x6061;
constexpr uint16_t kPositionActual = 0x6064;
constexpr uint16_t kPositionWindow = 0x6067;
constexpr uint16_t kVelocityActual = 0x606C;
constexpr uint16_t kTorqueActual = 0x6077;
constexpr uint16_t kTargetPosition = 0x607A;
constexpr uint16_t kHomeOffset = 0x607C;
constexpr uint16_t kSoftwarePositionLimit = 0x607D;
constexpr uint16_t kMaxProfileVelocity = 0x607F;
constexpr uint16_t kProfileVelocity = 0x6081;
constexpr uint16_t kProfileAcceleration = 0x6083;
constexpr uint16_t kProfileDeceleration = 0x6084;
constexpr uint16_t kQuickStopDeceleration = 0x6085;
constexpr uint16_t kVelocityOffset = 0x60B1;
constexpr uint16_t kMaxAcceleration = 0x60C5;
constexpr uint16_t kMaxDeceleration = 0x60C6;
constexpr uint16_t kTargetVelocity = 0x60FF;
constexpr uint16_t kSupportedDriveModes = 0x6502;

// The first object index of the manufacturer and profile areas: objects
// below it are communication objects (reset by "reset communication").
constexpr uint16_t kManufacturerArea = 0x2000;
// The first object index of the drive profile area (mappable to PDOs here).
constexpr uint16_t kDriveProfileArea = 0x6000;

// --- sub-indices ---------------------------------------------------------------

constexpr uint8_t kValueSub = 0x00;             // a plain object's value; a record's entry count
constexpr uint8_t kPdoCobIdSub = 0x01;          // PDO communication: COB-ID
constexpr uint8_t kPdoTransmissionSub = 0x02;   // PDO communication: transmission type
constexpr uint8_t kPdoEventTimerSub = 0x05;     // PDO communication: event timer, ms
constexpr uint8_t kPositionLimitMinSub = 0x01;  // 0x607D: lower software position limit
constexpr uint8_t kPositionLimitMaxSub = 0x02;  // 0x607D: upper software position limit
constexpr uint8_t kMaxMappedObjects = 8;        // entries of a PDO mapping object

// PDO transmission types.
constexpr uint8_t kTransmissionEverySync = 1;            // synchronous, on every SYNC
constexpr uint8_t kTransmissionSyncMax = 240;            // 1..240: on every n-th SYNC
constexpr uint8_t kTransmissionEventManufacturer = 254;  // event-driven (event timer)
constexpr uint8_t kTransmissionEvent = 255;              // event-driven: an RPDO acts at receipt

// Entry of a PDO mapping object: index, sub-index, size in bits.
constexpr uint32_t mapEntry(uint16_t index, uint8_t sub_index, uint8_t bits) {
  return (static_cast<uint32_t>(index) << 16) | (static_cast<uint32_t>(sub_index) << 8) | bits;
}

// --- SDO command specifiers: byte 0 of an expedited SDO frame -----------------

constexpr uint8_t kCsWriteUnsized = 0x22;      // download (write), size not indicated
constexpr uint8_t kCsWriteFourBytes = 0x23;    // download of 4 bytes
constexpr uint8_t kCsWriteThreeBytes = 0x27;   // download of 3 bytes
constexpr uint8_t kCsWriteTwoBytes = 0x2B;     // download of 2 bytes
constexpr uint8_t kCsWriteOneByte = 0x2F;      // download of 1 byte
constexpr uint8_t kCsReadRequest = 0x40;       // upload (read) request
constexpr uint8_t kCsReadReplyUnsized = 0x42;  // upload reply, size not indicated
constexpr uint8_t kCsReadReplyFourBytes = 0x43;
constexpr uint8_t kCsReadReplyThreeBytes = 0x47;
constexpr uint8_t kCsReadReplyTwoBytes = 0x4B;
constexpr uint8_t kCsReadReplyOneByte = 0x4F;
constexpr uint8_t kCsWriteReply = 0x60;  // download confirmed
constexpr uint8_t kCsAbort = 0x80;       // transfer aborted, abort code in bytes 4..7
// Fields of the command byte of an expedited transfer.
constexpr uint8_t kCsCommandMask = 0xE0;  // the command: 0x20 download, 0x40 upload reply
constexpr uint8_t kCsDownload = 0x20;
constexpr uint8_t kCsUploadReply = 0x40;
constexpr uint8_t kCsExpedited = 0x02;
constexpr uint8_t kCsSizeIndicated = 0x01;
// Bytes of an expedited transfer whose size is indicated: 4 - bits 2..3.
constexpr uint8_t expeditedSize(uint8_t command) {
  return static_cast<uint8_t>(4 - ((command >> 2) & 0x03));
}

// --- NMT -----------------------------------------------------------------------

// Commands (byte 0 of a frame on 0x000).
constexpr uint8_t kNmtStartRemoteNode = 0x01;
constexpr uint8_t kNmtStopRemoteNode = 0x02;
constexpr uint8_t kNmtEnterPreOperational = 0x80;
constexpr uint8_t kNmtResetNode = 0x81;
constexpr uint8_t kNmtResetCommunication = 0x82;
// States a node reports in its heartbeat (byte 0 of 0x700 + N, bit 7 a toggle).
constexpr uint8_t kNmtStateBootUp = 0x00;
constexpr uint8_t kNmtStateStopped = 0x04;
constexpr uint8_t kNmtStateOperational = 0x05;
constexpr uint8_t kNmtStatePreOperational = 0x7F;
constexpr uint8_t kNmtStateMask = 0x7F;

// --- modes of operation (values of 0x6060 / 0x6061) ------------------------------

constexpr int8_t kModeNone = 0;
constexpr int8_t kModeProfilePosition = 1;
constexpr int8_t kModeProfileVelocity = 3;
constexpr int8_t kModeCyclicSyncPosition = 8;

// --- SDO abort codes -------------------------------------------------------------

constexpr uint32_t kAbortToggle = 0x05030000u;
constexpr uint32_t kAbortUnknownCommand = 0x05040001u;
constexpr uint32_t kAbortReadOnly = 0x06010002u;
constexpr uint32_t kAbortNoObject = 0x06020000u;
constexpr uint32_t kAbortCannotMap = 0x06040041u;
constexpr uint32_t kAbortPdoTooLong = 0x06040042u;
constexpr uint32_t kAbortLengthMismatch = 0x06070010u;
constexpr uint32_t kAbortNoSubIndex = 0x06090011u;
constexpr uint32_t kAbortValueRange = 0x06090030u;
constexpr uint32_t kAbortDeviceState = 0x08000022u;
constexpr uint32_t kAbortGeneral = 0x08000000u;

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
