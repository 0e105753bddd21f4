/*
 * Decodes received CAN frames into one shared sensor data object and tracks how regularly watched
 * ids arrive. ParseAt finds the codec by id, runs it under sensor_data_mutex_, wakes waiters and
 * then records the arrival under protocol_data_mutex_. The two mutexes are taken one after the
 * other, never nested here. Codecs must be added before their frames arrive, since a frame with an
 * unknown id is dropped with a warning.
 */
#pragma once

// Template bodies of MessageManager, for the translation unit that
// instantiates it (and tests that instantiate it for their own types).

#include <glog/logging.h>

#include <chrono>
#include <exception>
#include <string>

#include "devices/canbus/can_comm/message_manager.h"
#include "devices/canbus/include/byte.h"

namespace zuvo {
namespace device {

template <typename SensorType>
MessageManager<SensorType>::MessageManager() : sensor_data_(), is_received_on_time_(false) {}

template <typename SensorType>
void MessageManager<SensorType>::Parse(uint32_t message_id, const uint8_t* data, int32_t length) {
  // A steady clock keeps wall-clock changes from looking like late frames. Direct callers of
  // ParseAt must use one clock for all arrivals of an id.
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  ParseAt(message_id, data, length, now_us);
}

template <typename SensorType>
void MessageManager<SensorType>::ParseAt(uint32_t message_id, const uint8_t* data, int32_t length,
                                         int64_t time_us) {
  // Null data with length 0 is accepted, as a frame may carry no bytes.
  if (data == nullptr && length > 0) {
    LOG(ERROR) << "Dropped frame of message_id:" << Byte::byte_to_hex(message_id)
               << ": no data for a length of " << length;
    return;
  }
  // Used after the map's lock is released. That holds because AddProtocolData only appends to the
  // owning lists, even when an id is added again.
  ProtocolData<SensorType>* protocol_data = GetMutableProtocolDataById(message_id);
  if (protocol_data == nullptr) {
    return;
  }
  bool failed = false;
  std::string reason;
  {
    // Held for the whole codec call, so readers never copy a half-applied frame. A codec must not
    // call GetSensorData or ClearSensorData, which lock the same mutex.
    std::lock_guard<std::mutex> lock(sensor_data_mutex_);
    try {
      protocol_data->Parse(data, length, &sensor_data_);
    } catch (const std::exception& e) {
      failed = true;
      reason = e.what();
    } catch (...) {
      failed = true;
      reason = "unknown exception";
    }
  }
  if (failed) {
    // A codec that throws on every frame would otherwise flood the log.
    LOG_EVERY_N(ERROR, 100) << "Dropped frame of message_id:" << Byte::byte_to_hex(message_id)
                            << ": its codec threw: " << reason << " (" << google::COUNTER
                            << " so far)";
    // A failed frame wakes nobody and is not recorded, so HasReceived and the period watch see
    // only decoded frames.
    return;
  }
  // Sent after the data lock is released, so a woken waiter can take that lock right away.
  cvar_.notify_all();

  std::lock_guard<std::mutex> lock(protocol_data_mutex_);
  received_ids_.insert(message_id);
  auto it = check_ids_.find(message_id);
  if (it == check_ids_.end()) {
    return;
  }
  CheckIdArg& arg = it->second;
  // The first arrival has no previous frame to be late after.
  if (arg.last_time > 0) {
    arg.real_period = time_us - arg.last_time;
    // With a period of 10000us and a multiplier of, say, 1.5, a gap of 15000 passes and 15001 is
    // late. error_count holds late arrivals in a row; a message that stops coming adds nothing
    // until it returns.
    if (static_cast<double>(arg.real_period) >
        kPeriodMultiplier * static_cast<double>(arg.period)) {
      ++arg.error_count;
    } else {
      arg.error_count = 0;
    }
  }
  arg.last_time = time_us;
}

template <typename SensorType>
ProtocolData<SensorType>* MessageManager<SensorType>::GetMutableProtocolDataById(
    uint32_t message_id) {
  {
    std::lock_guard<std::mutex> lock(protocol_data_mutex_);
    auto it = protocol_data_map_.find(message_id);
    if (it != protocol_data_map_.end()) {
      return it->second;
    }
  }
  LOG(WARNING) << "Unable to get protocol data because of invalid message_id:"
               << Byte::byte_to_hex(message_id);
  return nullptr;
}

template <typename SensorType>
ProtocolData<SensorType>* MessageManager<SensorType>::AddProtocolData(
    std::vector<std::unique_ptr<ProtocolData<SensorType>>>* owner, uint32_t message_id,
    std::unique_ptr<ProtocolData<SensorType>> data) {
  if (!data) {
    LOG(ERROR) << "Invalid protocol data for message_id:" << Byte::byte_to_hex(message_id);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(protocol_data_mutex_);
  // Taken before the move, which leaves data null.
  ProtocolData<SensorType>* raw = data.get();
  owner->push_back(std::move(data));
  // Send and receive codecs share this map, and the last one added for an id wins. A replaced
  // codec stays in its owner list, so pointers handed out earlier remain valid.
  protocol_data_map_[message_id] = raw;
  return raw;
}

template <typename SensorType>
ProtocolData<SensorType>* MessageManager<SensorType>::AddRecvProtocolData(
    uint32_t message_id, std::unique_ptr<ProtocolData<SensorType>> data) {
  return AddProtocolData(&recv_protocol_data_, message_id, std::move(data));
}

template <typename SensorType>
ProtocolData<SensorType>* MessageManager<SensorType>::AddSendProtocolData(
    uint32_t message_id, std::unique_ptr<ProtocolData<SensorType>> data) {
  return AddProtocolData(&send_protocol_data_, message_id, std::move(data));
}

template <typename SensorType>
void MessageManager<SensorType>::AddCheckId(uint32_t message_id, int64_t period_us) {
  if (period_us <= 0) {
    LOG(ERROR) << "Invalid watch period " << period_us
               << "us for message_id:" << Byte::byte_to_hex(message_id);
    return;
  }
  std::lock_guard<std::mutex> lock(protocol_data_mutex_);
  // A new record replaces any old one, so watching an id again discards its earlier measurements.
  CheckIdArg arg;
  arg.period = period_us;
  check_ids_[message_id] = arg;
}

template <typename SensorType>
bool MessageManager<SensorType>::GetCheckIdArg(uint32_t message_id, CheckIdArg* arg) const {
  std::lock_guard<std::mutex> lock(protocol_data_mutex_);
  auto it = check_ids_.find(message_id);
  // On false, the caller's arg is left unchanged.
  if (it == check_ids_.end() || arg == nullptr) {
    return false;
  }
  *arg = it->second;
  return true;
}

template <typename SensorType>
bool MessageManager<SensorType>::HasReceived(uint32_t message_id) const {
  std::lock_guard<std::mutex> lock(protocol_data_mutex_);
  return received_ids_.count(message_id) != 0;
}

template <typename SensorType>
std::set<uint32_t> MessageManager<SensorType>::ReceivedIds() const {
  std::lock_guard<std::mutex> lock(protocol_data_mutex_);
  return received_ids_;
}

template <typename SensorType>
zuvo::msgs::ErrorCode MessageManager<SensorType>::GetSensorData(SensorType* sensor_data) {
  if (sensor_data == nullptr) {
    LOG(ERROR) << "Failed to get sensor data: null argument.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  // The caller gets its own copy and can read it without holding the lock.
  std::lock_guard<std::mutex> lock(sensor_data_mutex_);
  *sensor_data = sensor_data_;
  return zuvo::msgs::OK;
}

template <typename SensorType>
void MessageManager<SensorType>::ClearSensorData() {
  std::lock_guard<std::mutex> lock(sensor_data_mutex_);
  sensor_data_ = SensorType();
}

template <typename SensorType>
std::condition_variable* MessageManager<SensorType>::GetMutableCVar() {
  // Wait on it with the mutex from GetMutableSensorDataMutex and test a condition on the data,
  // since wake-ups can be spurious or caused by other ids.
  return &cvar_;
}

template <typename SensorType>
std::mutex* MessageManager<SensorType>::GetMutableSensorDataMutex() {
  // GetSensorData and ClearSensorData take this mutex themselves, so calling them while holding it
  // would deadlock.
  return &sensor_data_mutex_;
}

template <typename SensorType>
void MessageManager<SensorType>::ResetSendMessages() {
  // Reset runs under this lock, so a codec's Reset must not call back into the manager's lookups.
  // Frames already stored in a sender change only at its next Update.
  std::lock_guard<std::mutex> lock(protocol_data_mutex_);
  for (auto& data : send_protocol_data_) {
    data->Reset();
  }
}

}  // namespace device
}  // namespace zuvo
