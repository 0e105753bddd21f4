/*
 * Runs a bus's outgoing traffic: a codec fills a message's frame, the frame is published under a
 * class-wide mutex, and a thread passes it to the CAN client when its countdown ends. Callers
 * register messages and refresh frames from their own threads, and may also send directly; these
 * paths and the loop meet at the table lock, which stays held during the client call. Locks are
 * taken in the order lifecycle, table, frame. Init must succeed before Start, and Stop joins the
 * thread without holding the table lock.
 */
#pragma once

// Template bodies of SenderMessage and CanSender. Included by the translation
// unit that instantiates them for the bus's sensor type (and by tests that
// instantiate them for their own types).

#include <glog/logging.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <vector>

#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/include/byte.h"

namespace zuvo {
namespace device {
namespace sender_detail {

inline int64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened before the multiplication so a narrow time_t cannot overflow; 12 s and
  // 345678901 ns give 12345678.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps until the absolute CLOCK_MONOTONIC time `until_us`, so pacing errors
// do not add up from one cycle to the next.
inline void sleepUntilMicros(int64_t until_us) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(until_us / 1000000);
  // The remainder is below 1000000, so tv_nsec stays below the one second the call accepts:
  // 12345678 becomes 12 s and 345678000 ns.
  ts.tv_nsec = static_cast<long>((until_us % 1000000) * 1000);
  // A signal handler can end the sleep early. As the target is absolute, the same `ts` is simply
  // used again, and a time already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace sender_detail

// Yields a period from kMinPeriod up to the int32_t maximum: 0 and 3000000000 both give 1000, 50
// gives 100, and 5000 stays 5000. The range check must precede the signed cast.
template <typename SensorType>
int32_t SenderMessage<SensorType>::NormalisePeriod(uint32_t period) {
  // Periods that read as 0 or less in the signed field get the default.
  if (period == 0 || period > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return kDefaultPeriod;
  }
  return std::max(static_cast<int32_t>(period), kMinPeriod);
}

template <typename SensorType>
SenderMessage<SensorType>::SenderMessage(uint32_t message_id,
                                         ProtocolData<SensorType>* protocol_data)
    : SenderMessage(message_id, protocol_data, false) {}

template <typename SensorType>
SenderMessage<SensorType>::SenderMessage(uint32_t message_id,
                                         ProtocolData<SensorType>* protocol_data, bool send_once)
    : message_id_(message_id), protocol_data_(protocol_data), send_with_once_(send_once) {
  can_frame_to_update_.id = message_id;
  if (protocol_data_ != nullptr) {
    // The clamp keeps `len` within the 8-byte data array. Id and length are set only here; later
    // updates rewrite just the data bytes.
    can_frame_to_update_.len = static_cast<uint8_t>(std::clamp(protocol_data_->GetLength(), 0, 8));
    period_ = NormalisePeriod(protocol_data_->GetPeriod());
  }
  // The countdown starts full, so a 5000 us message first goes out in the fifth 1000 us cycle.
  curr_period_ = period_;
  // Publishes a first frame, so a message never enters the table with an empty frame while its
  // codec has data.
  Update();
}

template <typename SensorType>
SenderMessage<SensorType>::SenderMessage(const SenderMessage& other)
    : message_id_(other.message_id_),
      protocol_data_(other.protocol_data_),
      period_(other.period_),
      curr_period_(other.curr_period_),
      can_frame_to_update_(other.can_frame_to_update_),
      send_with_once_(other.send_with_once_),
      has_sent_(other.has_sent_),
      standby_(other.standby_) {
  // Only the published frame needs this lock. The other fields, including the frame under
  // preparation, rely on the caller keeping `other` unchanged during the copy, as Register does
  // with a local object.
  std::lock_guard<std::mutex> lock(mutex_);
  can_frame_to_send_ = other.can_frame_to_send_;
}

template <typename SensorType>
void SenderMessage<SensorType>::UpdateCurrPeriod(int32_t period_delta) {
  // The difference is taken in 64 bits so it cannot overflow. Overshoot is dropped, not carried
  // over: with period 300 and a delta of 1000 the countdown returns to 300.
  const int64_t left = static_cast<int64_t>(curr_period_) - period_delta;
  curr_period_ = left <= 0 ? period_ : static_cast<int32_t>(left);
}

template <typename SensorType>
void SenderMessage<SensorType>::Update() {
  if (protocol_data_ != nullptr) {
    // The codec runs before the frame mutex is taken, so slow encoding does not hold up other
    // buses. The buffer persists between calls: bytes the codec leaves alone keep their previous
    // value.
    protocol_data_->UpdateData(can_frame_to_update_.data);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  can_frame_to_send_ = can_frame_to_update_;
}

template <typename SensorType>
::zuvo::device::CanFrame SenderMessage<SensorType>::CanFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  return can_frame_to_send_;
}

template <typename SensorType>
CanSender<SensorType>::~CanSender() {
  // The loop uses this object's members, and destroying a joinable std::thread would terminate the
  // process, so the thread is joined first.
  Stop();
}

template <typename SensorType>
zuvo::msgs::ErrorCode CanSender<SensorType>::Init(AbstractCanbus* can_client, bool enable_log) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mtx_);
  if (is_init_) {
    LOG(ERROR) << "Duplicated Init request.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  if (can_client == nullptr) {
    LOG(ERROR) << "Invalid can client.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  // SendFrame reads the client under the table lock, and direct sends may come from other threads
  // before or during Init.
  std::lock_guard<std::mutex> table(table_mtx_);
  can_client_ = can_client;
  enable_log_ = enable_log;
  is_init_ = true;
  return zuvo::msgs::OK;
}

template <typename SensorType>
zuvo::msgs::ErrorCode CanSender<SensorType>::Start() {
  // Tested before locking: another thread's Stop may hold the lifecycle lock while joining this
  // one, and the join below would wait for itself.
  if (loop_thread_.load() == std::this_thread::get_id()) {
    LOG(ERROR) << "Cansender cannot start from its own thread.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycle_mtx_);
  if (is_running_) {
    LOG(ERROR) << "Cansender has already started.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  if (!is_init_) {
    LOG(ERROR) << "Cansender is not initialized: Init must succeed before Start.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  if (thread_ && thread_->joinable()) {
    // Stop() was called from the loop itself, which then ends on its own:
    // wait for it, so it neither keeps running beside the new thread nor is
    // left joinable when thread_ is replaced.
    thread_->join();
  }
  thread_.reset();
  // Set before the thread exists; otherwise the loop could read false on its first test and end
  // immediately.
  is_running_ = true;
  try {
    thread_ = std::make_unique<std::thread>(&CanSender::PowerSendThreadFunc, this);
  } catch (const std::system_error& e) {
    // Undone so that a later Start is not refused as already running.
    is_running_ = false;
    LOG(ERROR) << "Cannot start the CAN sender thread: " << e.what();
    return zuvo::msgs::CANBUS_ERROR;
  }
  return zuvo::msgs::OK;
}

template <typename SensorType>
void CanSender<SensorType>::Stop() {
  if (loop_thread_.load() == std::this_thread::get_id()) {
    // Called from the loop itself (through the client): it ends after this
    // cycle. No lock here: another thread's Stop may hold it while joining.
    is_running_ = false;
    return;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycle_mtx_);
  is_running_ = false;
  if (thread_ && thread_->joinable()) {
    // The table lock must not be held here, because the loop needs it to finish its cycle and the
    // join would never return.
    thread_->join();
  }
  thread_.reset();
}

template <typename SensorType>
bool CanSender<SensorType>::IsRunning() const {
  return is_running_;
}

template <typename SensorType>
void CanSender<SensorType>::AddMessage(uint32_t message_id, ProtocolData<SensorType>* protocol_data,
                                       bool send_once) {
  Register(message_id, protocol_data, send_once, false);
}

template <typename SensorType>
void CanSender<SensorType>::AddStandbyMessage(uint32_t message_id,
                                              ProtocolData<SensorType>* protocol_data) {
  Register(message_id, protocol_data, true, true);
}

template <typename SensorType>
void CanSender<SensorType>::Register(uint32_t message_id, ProtocolData<SensorType>* protocol_data,
                                     bool send_once, bool standby) {
  if (protocol_data == nullptr) {
    LOG(ERROR) << "Invalid protocol data for message_id:" << Byte::byte_to_hex(message_id);
    return;
  }
  // Built under the table lock like every other UpdateData call of the
  // sender, so a codec's frame is never written by two threads at once.
  std::lock_guard<std::mutex> table(table_mtx_);
  SenderMessage<SensorType> message(message_id, protocol_data, send_once);
  // Marked while the table lock is held and before insertion, so the loop cannot send the message
  // in between.
  if (standby) message.mark_as_standby();
  // `emplace` would keep an existing entry, so the old one goes first. Replacing a periodic
  // message therefore also restarts its countdown at the full period.
  send_messages_.erase(message_id);
  send_messages_.emplace(message_id, message);
}

template <typename SensorType>
bool CanSender<SensorType>::Resend(uint32_t message_id) {
  std::lock_guard<std::mutex> table(table_mtx_);
  auto it = send_messages_.find(message_id);
  if (it == send_messages_.end() || !it->second.send_once()) {
    return false;
  }
  // New data and the unsent mark appear together to the loop, since both happen under the table
  // lock. Several calls before the next cycle produce one frame, the latest.
  it->second.Update();
  it->second.mark_as_unsent();
  return true;
}

template <typename SensorType>
void CanSender<SensorType>::Update() {
  // Changes contents only: countdowns keep running, and a send-once message already sent does not
  // go out again. The sending loop waits while the codecs run.
  std::lock_guard<std::mutex> table(table_mtx_);
  for (auto& entry : send_messages_) {
    entry.second.Update();
  }
}

template <typename SensorType>
void CanSender<SensorType>::Update(uint32_t message_id) {
  std::lock_guard<std::mutex> table(table_mtx_);
  auto it = send_messages_.find(message_id);
  if (it == send_messages_.end()) {
    LOG(WARNING) << "Unable to update message because of invalid message_id:"
                 << Byte::byte_to_hex(message_id);
    return;
  }
  it->second.Update();
}

template <typename SensorType>
zuvo::msgs::ErrorCode CanSender<SensorType>::SendImmediately(uint32_t message_id) {
  std::unique_lock<std::mutex> table(table_mtx_);
  auto it = send_messages_.find(message_id);
  if (it == send_messages_.end()) {
    LOG(WARNING) << "Unable to send message because of invalid message_id:"
                 << Byte::byte_to_hex(message_id);
    return zuvo::msgs::CANBUS_ERROR;
  }
  const auto frame = it->second.CanFrame();
  // Marked before the client answers, so a failed send still counts as sent and is not repeated by
  // the loop. A periodic message keeps its countdown and still goes out on schedule.
  if (it->second.send_once()) {
    it->second.mark_as_sent();
  }
  return SendFrame(frame);
}

template <typename SensorType>
zuvo::msgs::ErrorCode CanSender<SensorType>::SendSync() {
  ::zuvo::device::CanFrame frame;
  frame.id = kSyncId;
  frame.len = 0;
  // The frame never enters the table, but the lock is still needed for the client pointer and the
  // shared one-frame vector.
  std::lock_guard<std::mutex> table(table_mtx_);
  return SendFrame(frame);
}

// Must be asked before the countdown is reduced, since UpdateCurrPeriod reloads a finished
// countdown and the message would no longer look due.
template <typename SensorType>
bool CanSender<SensorType>::NeedSend(const SenderMessage<SensorType>& msg, int32_t delta_period) {
  if (msg.send_once()) {
    return !msg.has_sent();
  }
  return delta_period >= msg.curr_period();
}

template <typename SensorType>
zuvo::msgs::ErrorCode CanSender<SensorType>::SendFrame(const ::zuvo::device::CanFrame& frame) {
  // Runs under table_mtx_, which also guards can_client_.
  if (can_client_ == nullptr) {
    LOG(ERROR) << "Invalid can client.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  // Starts as a failure so that a client that throws is reported like one that refuses the frame.
  auto result = zuvo::msgs::CAN_CLIENT_ERROR_SEND_FAILED;
  try {
    frame_to_client_[0] = frame;
    // The table lock is not recursive, so the client must not call back into methods that take it.
    // Stop from the sending thread works because it takes no lock there.
    result = can_client_->sendSingleFrame(frame_to_client_);
  } catch (const std::exception& e) {
    // A client that throws must not end the sending thread (and the process).
    LOG(ERROR) << "CAN client send threw: " << e.what();
  }
  if (result != zuvo::msgs::OK) {
    LOG(ERROR) << "Send msg failed:" << frame.CanFrameString();
  }
  if (enable_log()) {
    LOG(INFO) << "send_can_frame#" << frame.CanFrameString();
  }
  return result;
}

// Sends what is due in ascending id order and returns the smallest remaining countdown, at most
// 1000. With periods 1000 and 300 and a delta of 1000, both go out and 300 is returned. Three
// cycles of 300 then send the second message each time and leave the first at 100, so the next
// cycle lasts 100 and sends only the first.
template <typename SensorType>
int32_t CanSender<SensorType>::SendCycle(int32_t delta_period) {
  std::lock_guard<std::mutex> table(table_mtx_);
  int32_t new_delta_period = INIT_PERIOD;
  for (auto& entry : send_messages_) {
    auto& message = entry.second;
    const bool need_send = NeedSend(message, delta_period);
    // A send-once message has no schedule: it neither counts down nor sets
    // the length of the next cycle.
    if (!message.send_once()) {
      message.UpdateCurrPeriod(delta_period);
      new_delta_period = std::min(new_delta_period, message.curr_period());
    }
    if (need_send) {
      // The result is not used: a failed periodic frame waits for its next period, and a failed
      // send-once message still counts as sent.
      SendFrame(message.CanFrame());
      if (message.send_once()) {
        message.mark_as_sent();
      }
    }
  }
  return new_delta_period;
}

template <typename SensorType>
void CanSender<SensorType>::NoteCycleStart(int64_t due_us, int64_t start_us) {
  // The full lateness is added, not just the part above the limit: 25000 us late adds 25000, while
  // exactly 20000 adds nothing.
  const int64_t late = start_us - due_us;
  if (late > kStallSlackUs) {
    stalled_us_.fetch_add(late, std::memory_order_release);
  }
  // The cycle runs now: it is due until it has sent.
  due_us_.store(start_us, std::memory_order_release);
}

template <typename SensorType>
typename CanSender<SensorType>::Pace CanSender<SensorType>::GetPace() const {
  Pace pace;
  // Read before the stall total, the reverse of the writing order; reading the total first could
  // pair a new due time with an old total.
  pace.due_us = due_us_.load(std::memory_order_acquire);
  pace.stalled_us = stalled_us_.load(std::memory_order_acquire);
  return pace;
}

template <typename SensorType>
size_t CanSender<SensorType>::MessageCount() const {
  std::lock_guard<std::mutex> table(table_mtx_);
  return send_messages_.size();
}

template <typename SensorType>
bool CanSender<SensorType>::HasMessage(uint32_t message_id) const {
  std::lock_guard<std::mutex> table(table_mtx_);
  return send_messages_.count(message_id) != 0;
}

template <typename SensorType>
bool CanSender<SensorType>::HasSent(uint32_t message_id) const {
  std::lock_guard<std::mutex> table(table_mtx_);
  auto it = send_messages_.find(message_id);
  // Standby messages carry the sent mark too, only to hold them back, so they are excluded.
  // Periodic messages are never marked by the sender.
  return it != send_messages_.end() && it->second.has_sent() && !it->second.standby();
}

template <typename SensorType>
void CanSender<SensorType>::PowerSendThreadFunc() {
  // Recorded before the first cycle, so Start and Stop recognise calls the client makes from this
  // thread.
  loop_thread_ = std::this_thread::get_id();
  sched_param param{};
  param.sched_priority = 99;
  // Returns the error code instead of setting errno. Failure, typically from missing privileges,
  // leaves the loop running at its inherited priority.
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      LOG(WARNING) << "Cannot give the CAN sender thread real-time priority (SCHED_FIFO 99): "
                   << std::strerror(rc) << "; it runs at normal priority.";
    }
  }
  LOG(INFO) << "Can client sender thread starts.";
  int32_t delta_period = INIT_PERIOD;
  // Scheduled start of the current cycle; the next one is due delta_period later.
  int64_t cycle_start = sender_detail::monotonicMicros();
  NoteCycleStart(cycle_start, cycle_start);
  while (is_running_) {
    delta_period = SendCycle(delta_period);
    const int64_t next_start = cycle_start + delta_period;
    const int64_t tm_end = sender_detail::monotonicMicros();
    // An overrun restarts the schedule from now. With a start at 0, a 300 us cycle and an end at
    // 450, the next cycle starts at 450 but still counts down only 300, so missed time causes no
    // burst of frames.
    if (tm_end >= next_start) {
      LOG(WARNING) << "Too much time for calculation: " << (tm_end - cycle_start)
                   << "us is more than minimum period: " << delta_period << "us";
      NoteCycleStart(next_start, tm_end);
      cycle_start = tm_end;  // no catch-up of the missed time
    } else {
      // Published before sleeping, so a reader can notice that the due time has passed even while
      // this thread is not running.
      due_us_.store(next_start, std::memory_order_release);
      sender_detail::sleepUntilMicros(next_start);
      NoteCycleStart(next_start, sender_detail::monotonicMicros());
      // The planned time is kept, not the wake-up time: waking at 1060 for a start at 1000 still
      // makes the next 1000 us cycle due at 2000.
      cycle_start = next_start;
    }
  }
  due_us_.store(0, std::memory_order_release);
  LOG(INFO) << "Can client sender thread stopped!";
  // Cleared because the system may reuse a thread id, and a later thread would then be mistaken
  // for the loop.
  loop_thread_ = std::thread::id();
}

}  // namespace device
}  // namespace zuvo
