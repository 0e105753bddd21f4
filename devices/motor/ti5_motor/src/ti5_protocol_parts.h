#pragma once

// What the two sources of Ti5MotorCanopenProtocol share: the Ti5 drive's PDO
// layout, the record of a node, and the state that the parsers keep alive.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "devices/motor/canopen/master_bus.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

namespace zuvo {
namespace device {
namespace ti5 {

namespace co = canopen;

// Tries of the requests the operations make.
constexpr uint32_t kRequestTries = 10;

// The Ti5 drive's PDO layout (see the header): the objects each PDO maps.
struct PdoLayout {
  uint16_t communication;  // the mapping object is kPdoMappingOffset above it
  uint32_t cob_base;
  uint8_t transmission;
  uint8_t count;
  uint32_t entries[3];
};
constexpr PdoLayout kRpdos[] = {
    {co::kRpdoCommunication,
     co::kRpdo1Base,
     co::kTransmissionEvent,
     2,
     {co::mapEntry(co::kControlWord, 0, 16), co::mapEntry(co::kTargetPosition, 0, 32)}},
    {co::kRpdoCommunication + 1,
     co::kRpdo2Base,
     co::kTransmissionEvent,
     2,
     {co::mapEntry(co::kTargetPosition, 0, 32), co::mapEntry(co::kVelocityOffset, 0, 32)}},
    {co::kRpdoCommunication + 2,
     co::kRpdo3Base,
     co::kTransmissionEvent,
     1,
     {co::mapEntry(co::kTargetVelocity, 0, 32)}},
};
constexpr PdoLayout kTpdos[] = {
    {co::kTpdoCommunication,
     co::kTpdo1Base,
     co::kTransmissionEverySync,
     3,
     {co::mapEntry(co::kStatusWord, 0, 16), co::mapEntry(co::kPositionActual, 0, 32),
      co::mapEntry(co::kModesOfOperationDisplay, 0, 8)}},
    {co::kTpdoCommunication + 1,
     co::kTpdo2Base,
     co::kTransmissionEverySync,
     2,
     {co::mapEntry(co::kVelocityActual, 0, 32), co::mapEntry(co::kTorqueActual, 0, 16)}},
};
// Frame lengths of the layout.
constexpr uint8_t kRpdo1Length = 6;
constexpr uint8_t kRpdo2Length = 8;
constexpr uint8_t kRpdo3Length = 4;
constexpr int32_t kTpdo1Length = 7;
constexpr int32_t kTpdo2Length = 6;
constexpr uint8_t kSdoLength = 8;

// Whether a value in rad goes to the drive as counts.
enum class CountsFit { kFits, kNotFinite, kOutOfRange };
CountsFit toCounts(double rad, int32_t* counts);
// "refused <what> ..." for a value that does not fit.
std::string countsRefusal(CountsFit fit, double rad, const char* what);

}  // namespace ti5

// One node: its services and what the operations keep between calls.
struct Ti5MotorCanopenProtocol::Node {
  uint8_t id = 0;
  std::mutex op_mtx;  // one request to the node at a time
  canopen::SdoClient sdo;
  canopen::Cia402Drive drive;
  int32_t velocity_offset = 0;  // cyclic synchronous position: sent with the next position
};

// Everything the parsers reach, kept alive by them.
struct Ti5MotorCanopenProtocol::Shared : canopen::MasterBus::Decoder {
  Shared(CanSender<Detail>& sender, MessageManager<Detail>& manager, std::string bus_name)
      : bus(sender, manager, std::move(bus_name), static_cast<uint32_t>(kSyncPeriodUs)), nmt(bus) {
    for (uint8_t i = 0; i <= canopen::kMaxNodeId; ++i) {
      nodes[i].id = i;
      nodes[i].sdo.attach(&bus, i);
      nodes[i].drive.attach(&bus, i);
    }
  }
  void decode(uint32_t cob_id, const uint8_t* b, int32_t len, Detail* detail) override;

  canopen::MasterBus bus;
  canopen::NmtMaster nmt;
  Node nodes[canopen::kMaxNodeId + 1];
};

}  // namespace device
}  // namespace zuvo
