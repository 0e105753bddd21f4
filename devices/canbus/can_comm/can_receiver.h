#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "devices/canbus/abstract_canbus.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "msgs/error_code.pb.h"

namespace zuvo {
namespace device {

// The receiver of one bus: a loop on its own thread that takes frames from the
// bus's client and hands each one by id to the message manager.
template <typename SensorType>
class CanReceiver {
 public:
  static constexpr int32_t ERROR_COUNT_MAX = 10;
  // Pause after a failed or empty receive, in microseconds.
  static constexpr int64_t kDefaultPeriod = 10000;

  CanReceiver() = default;
  virtual ~CanReceiver();
  CanReceiver(const CanReceiver&) = delete;
  CanReceiver& operator=(const CanReceiver&) = delete;

  // Binds client and manager (neither owned; both must outlive the loop).
  // Both are checked before anything is stored; refused while the loop runs.
  zuvo::msgs::ErrorCode Init(AbstractCanbus* can_client, MessageManager<SensorType>* pt_manager,
                             bool enable_log);
  // Starts the receive loop on a thread of its own; refused before Init and
  // while the loop runs.
  zuvo::msgs::ErrorCode Start();
  // With is_blocked the loop runs on the calling thread until Stop() is called
  // from another one; otherwise as Start().
  int32_t Start(bool is_blocked);
  // Ends the loop and waits for it (bounded by one receive call of the client).
  // The receiver can be started again afterwards. Called from the loop itself
  // (from a codec), it only ends the loop after the current pass; a later
  // Start waits for that end.
  void Stop();
  bool IsRunning() const;

 private:
  // Checks that the receiver may start and marks it running; on return
  // `lifecycle` holds the lifecycle lock unless the call came from the loop.
  zuvo::msgs::ErrorCode ClaimStart(std::unique_lock<std::mutex>* lifecycle);
  void RecvThreadFunc();
  // Waits for the loop task to end (lifecycle lock held, not on the loop).
  void WaitForLoop();
  // Waits `us` microseconds or until Stop().
  void PauseFor(int64_t us);

  std::atomic<bool> is_running_{false};
  AbstractCanbus* can_client_ = nullptr;
  MessageManager<SensorType>* pt_manager_ = nullptr;
  bool enable_log_ = false;
  bool is_init_ = false;
  std::future<void> async_result_;

  std::mutex lifecycle_mtx_;  // Init, Start, Stop
  std::mutex pause_mtx_;
  std::condition_variable pause_cv_;
  std::atomic<std::thread::id> loop_thread_{};
};

extern template class CanReceiver<zuvo::msgs::RobotDetail>;

}  // namespace device
}  // namespace zuvo
