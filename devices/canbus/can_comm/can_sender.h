#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/canbus/abstract_canbus.h"
#include "devices/canbus/can_comm/protocol_data.h"
#include "msgs/error_code.pb.h"
#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace device {

// One outgoing message of a bus: its codec, its period and the frame the
// sender puts on the bus. The protocol library prepares `can_frame_to_update_`
// through the codec; Update() publishes it as `can_frame_to_send_` under the
// class-wide mutex, which the sender takes to copy the frame.
template <typename SensorType>
class SenderMessage {
 public:
  // Period used for a codec that asks for 0 (or for no codec), in microseconds.
  static constexpr int32_t kDefaultPeriod = 1000;
  // Shortest period a message gets, so no message can make the sender spin.
  static constexpr int32_t kMinPeriod = 100;

  SenderMessage(uint32_t message_id, ProtocolData<SensorType>* protocol_data);
  SenderMessage(uint32_t message_id, ProtocolData<SensorType>* protocol_data, bool send_once);
  SenderMessage(const SenderMessage& other);
  SenderMessage& operator=(const SenderMessage&) = delete;
  virtual ~SenderMessage() = default;

  // Counts the message down by `period_delta`; a countdown that reaches 0 or
  // less reloads the full period.
  void UpdateCurrPeriod(int32_t period_delta);
  // Lets the codec write the frame's data and publishes the frame.
  void Update();
  // A copy of the frame to send, taken under the class-wide mutex.
  ::zuvo::device::CanFrame CanFrame();

  uint32_t message_id() const { return message_id_; }
  int32_t period() const { return period_; }
  int32_t curr_period() const { return curr_period_; }
  bool send_once() const { return send_with_once_; }
  void set_send_once(bool send_once) { send_with_once_ = send_once; }
  bool has_sent() const { return has_sent_; }
  void mark_as_sent() {
    has_sent_ = true;
    standby_ = false;
  }
  // A send-once message that waits: it does not go out (it counts as sent)
  // until mark_as_unsent, and has not gone out before.
  void mark_as_standby() { has_sent_ = standby_ = true; }
  bool standby() const { return standby_; }
  // A send-once message goes out once more.
  void mark_as_unsent() { has_sent_ = standby_ = false; }

 private:
  static int32_t NormalisePeriod(uint32_t period);

  uint32_t message_id_ = 0;
  ProtocolData<SensorType>* protocol_data_ = nullptr;
  int32_t period_ = kDefaultPeriod;
  int32_t curr_period_ = kDefaultPeriod;

 public:
  // One lock for the frames of every message of every bus in the process.
  inline static std::mutex mutex_;

 private:
  ::zuvo::device::CanFrame can_frame_to_send_;
  ::zuvo::device::CanFrame can_frame_to_update_;
  bool send_with_once_ = false;
  bool has_sent_ = false;
  bool standby_ = false;
};

// The periodic sender of one bus: a real-time thread that wakes at least once
// a millisecond and puts every registered message on the bus when its period
// has run down (a send-once message in the first cycle after it was added).
// Every operation may be called from any thread while the sender runs; the
// table of messages is guarded by a per-sender lock that is taken before the
// class-wide frame mutex.
template <typename SensorType>
class CanSender {
 public:
  // Longest cycle of the sending loop, in microseconds.
  static constexpr int32_t INIT_PERIOD = 1000;
  // CANopen SYNC object.
  static constexpr uint32_t kSyncId = 0x080;

  CanSender() = default;
  virtual ~CanSender();
  CanSender(const CanSender&) = delete;
  CanSender& operator=(const CanSender&) = delete;

  // Binds the bus's client (not owned; it must outlive the sender's thread).
  zuvo::msgs::ErrorCode Init(AbstractCanbus* can_client, bool enable_log);
  // Starts the sending thread; refused before Init and while it runs.
  zuvo::msgs::ErrorCode Start();
  // Ends and joins the sending thread (within about one cycle); the sender can
  // be started again afterwards. Does nothing when it does not run. Called
  // from the sending thread itself (from the client), it only ends the loop
  // after the current cycle; a later Start waits for that end.
  void Stop();
  bool IsRunning() const;
  bool enable_log() const { return enable_log_; }

  // Registers the message `message_id` built by `protocol_data` (not owned;
  // it must outlive the sender), or replaces the one registered under that
  // id: a replaced send-once message goes out again in the next cycle.
  void AddMessage(uint32_t message_id, ProtocolData<SensorType>* protocol_data,
                  bool send_once = false);
  // Registers (or replaces) a send-once message that waits: nothing goes out
  // until Resend.
  void AddStandbyMessage(uint32_t message_id, ProtocolData<SensorType>* protocol_data);
  // Rebuilds the frame of the send-once message `message_id` from its codec
  // and sends it once more, in the next cycle (a later Resend before that
  // cycle replaces the frame). For a message sent again and again: unlike
  // AddMessage it registers nothing and allocates nothing. False, and nothing
  // changes, when no send-once message is registered under that id.
  bool Resend(uint32_t message_id);
  // Rebuilds the frames of every message (Update) or of one message.
  void Update();
  void Update(uint32_t message_id);
  // Puts the current frame of a registered message on the bus now, on the
  // calling thread; a send-once message then counts as sent.
  zuvo::msgs::ErrorCode SendImmediately(uint32_t message_id);
  // Puts a CANopen SYNC frame (id 0x080, no data) on the bus now.
  zuvo::msgs::ErrorCode SendSync();

  bool NeedSend(const SenderMessage<SensorType>& msg, int32_t delta_period);
  // One pass of the sending loop over the message table, given the planned
  // length of the cycle that has just passed; returns the length of the next
  // cycle. The thread runs exactly this; tests drive it one cycle at a time.
  int32_t SendCycle(int32_t delta_period);

  // The sending thread's own pace, for whoever judges the silence of the bus
  // from it: `due_us` is when its next cycle is due (CLOCK_MONOTONIC
  // microseconds; 0 while the thread does not run), and `stalled_us` adds up
  // every time a cycle started more than kStallSlackUs after it was due, so
  // the thread, and as a rule the whole process, did not run.
  struct Pace {
    int64_t due_us = 0;
    int64_t stalled_us = 0;
  };
  static constexpr int64_t kStallSlackUs = 20000;
  Pace GetPace() const;

  size_t MessageCount() const;
  bool HasMessage(uint32_t message_id) const;
  // Whether the send-once message registered under `message_id` has gone out
  // (handed to the client, whatever its answer); false for periodic messages,
  // unknown ids and standby messages never resent.
  bool HasSent(uint32_t message_id) const;

 private:
  void PowerSendThreadFunc();
  // AddMessage and AddStandbyMessage.
  void Register(uint32_t message_id, ProtocolData<SensorType>* protocol_data, bool send_once,
                bool standby);
  // A cycle due at `due_us` starts at `start_us`.
  void NoteCycleStart(int64_t due_us, int64_t start_us);
  zuvo::msgs::ErrorCode SendFrame(const CanFrame& frame);

  bool is_init_ = false;
  std::atomic<bool> is_running_{false};
  AbstractCanbus* can_client_ = nullptr;
  std::map<uint32_t, SenderMessage<SensorType>> send_messages_;
  std::unique_ptr<std::thread> thread_;
  bool enable_log_ = false;
  // The one frame handed to the client, kept so a send allocates nothing
  // (guarded by table_mtx_, like every send).
  std::vector<CanFrame> frame_to_client_ = std::vector<CanFrame>(1);

  mutable std::mutex table_mtx_;                // send_messages_
  std::mutex lifecycle_mtx_;                    // Init, Start, Stop
  std::atomic<std::thread::id> loop_thread_{};  // the sending thread while it runs
  // Pace: `stalled_us_` is written before `due_us_`, so a reader that sees a
  // cycle's due time also sees the stall that came before it.
  std::atomic<int64_t> due_us_{0};
  std::atomic<int64_t> stalled_us_{0};
};

extern template class SenderMessage<zuvo::msgs::RobotDetail>;
extern template class CanSender<zuvo::msgs::RobotDetail>;

}  // namespace device
}  // namespace zuvo
