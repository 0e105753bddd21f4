#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "devices/canbus/can_comm/protocol_data.h"
#include "msgs/error_code.pb.h"
#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace device {

// Arrival-period watch of one message id; times in microseconds, `last_time`
// on the steady clock (0 until the first arrival).
struct CheckIdArg {
  int64_t period = 0;
  int64_t real_period = 0;
  int64_t last_time = 0;
  int32_t error_count = 0;
};

// The message manager of one bus: owns the codecs of the bus's messages,
// hands each received frame by id to its codec, which decodes it into the
// bus's sensor data, and watches the arrival period of selected ids.
// Registration may happen while the receive loop runs.
template <typename SensorType>
class MessageManager {
 public:
  // A watched id is late when it arrives more than this many periods after
  // its previous frame.
  static constexpr double kPeriodMultiplier = 1.5;

  MessageManager();
  virtual ~MessageManager() = default;
  MessageManager(const MessageManager&) = delete;
  MessageManager& operator=(const MessageManager&) = delete;

  // Decodes one received frame with the codec registered for its id. An id
  // without a codec is logged and dropped; a codec that throws is logged and
  // the frame dropped.
  virtual void Parse(uint32_t message_id, const uint8_t* data, int32_t length);
  // Parse with the arrival time given (steady clock, microseconds).
  void ParseAt(uint32_t message_id, const uint8_t* data, int32_t length, int64_t time_us);

  // The codec registered for `message_id`, or null (with a WARNING).
  ProtocolData<SensorType>* GetMutableProtocolDataById(uint32_t message_id);

  // Takes ownership of a codec and registers it under `message_id` (a later
  // registration of the same id takes over parsing; the earlier codec stays
  // alive). Returns the codec, or null for a null argument.
  ProtocolData<SensorType>* AddRecvProtocolData(uint32_t message_id,
                                                std::unique_ptr<ProtocolData<SensorType>> data);
  ProtocolData<SensorType>* AddSendProtocolData(uint32_t message_id,
                                                std::unique_ptr<ProtocolData<SensorType>> data);
  // Watches the arrival period of `message_id` (microseconds, > 0).
  void AddCheckId(uint32_t message_id, int64_t period_us);
  // The watch of `message_id`; false when it is not watched.
  bool GetCheckIdArg(uint32_t message_id, CheckIdArg* arg) const;
  bool HasReceived(uint32_t message_id) const;
  std::set<uint32_t> ReceivedIds() const;

  // Copies the sensor data; CANBUS_ERROR for a null argument.
  zuvo::msgs::ErrorCode GetSensorData(SensorType* sensor_data);
  void ClearSensorData();
  // Notified after every decoded frame. Wait on it with the sensor-data mutex
  // (GetMutableSensorDataMutex), with a timeout, checking the data itself.
  std::condition_variable* GetMutableCVar();
  std::mutex* GetMutableSensorDataMutex();
  // Resets every codec of outgoing messages.
  void ResetSendMessages();

 protected:
  ProtocolData<SensorType>* AddProtocolData(
      std::vector<std::unique_ptr<ProtocolData<SensorType>>>* owner, uint32_t message_id,
      std::unique_ptr<ProtocolData<SensorType>> data);

  std::vector<std::unique_ptr<ProtocolData<SensorType>>> send_protocol_data_;
  std::vector<std::unique_ptr<ProtocolData<SensorType>>> recv_protocol_data_;
  std::unordered_map<uint32_t, ProtocolData<SensorType>*> protocol_data_map_;
  std::unordered_map<uint32_t, CheckIdArg> check_ids_;
  std::set<uint32_t> received_ids_;
  // Guards the codec containers, check_ids_ and received_ids_.
  mutable std::mutex protocol_data_mutex_;

  std::mutex sensor_data_mutex_;
  SensorType sensor_data_;
  bool is_received_on_time_ = false;
  std::condition_variable cvar_;
};

extern template class MessageManager<zuvo::msgs::RobotDetail>;

}  // namespace device
}  // namespace zuvo
