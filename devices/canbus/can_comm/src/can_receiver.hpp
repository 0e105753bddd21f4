/*
 * Pulls frames from a CAN client in a loop and hands those of valid length to a message manager,
 * on a std::async thread or on the caller's own. Init must succeed first; both ways of starting go
 * through ClaimStart, which raises is_running_ under lifecycle_mtx_. Stop lowers the flag, wakes a
 * pausing loop and waits for the async one. loop_thread_ holds the id of the thread in the loop,
 * so calls made from inside it can be told apart and do not wait for themselves.
 */
#pragma once

// Template bodies of CanReceiver, for the translation unit that instantiates
// it (and tests that instantiate it for their own types).

#include <glog/logging.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <vector>

#include "devices/canbus/can_comm/can_receiver.h"

namespace zuvo {
namespace device {

template <typename SensorType>
CanReceiver<SensorType>::~CanReceiver() {
  // An async loop uses the members, so it has to end before they are destroyed.
  Stop();
}

template <typename SensorType>
zuvo::msgs::ErrorCode CanReceiver<SensorType>::Init(AbstractCanbus* can_client,
                                                    MessageManager<SensorType>* pt_manager,
                                                    bool enable_log) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mtx_);
  // The loop reads both pointers without a lock, so they may not change while it is marked as
  // running.
  if (is_running_) {
    LOG(ERROR) << "Cannot init a running can receiver.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  if (can_client == nullptr) {
    LOG(ERROR) << "Invalid can client.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  if (pt_manager == nullptr) {
    LOG(ERROR) << "Invalid protocol manager.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  can_client_ = can_client;
  pt_manager_ = pt_manager;
  enable_log_ = enable_log;
  is_init_ = true;
  return zuvo::msgs::OK;
}

// Passes the held lock back to the caller, so that Start() stores the new future under the same
// lock that claimed the start.
template <typename SensorType>
zuvo::msgs::ErrorCode CanReceiver<SensorType>::ClaimStart(std::unique_lock<std::mutex>* lifecycle) {
  // Checked before the lock: another thread's Stop may hold it while waiting
  // for this very loop.
  if (loop_thread_.load() == std::this_thread::get_id()) {
    LOG(ERROR) << "Canreceiver cannot start from its own loop.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  *lifecycle = std::unique_lock<std::mutex>(lifecycle_mtx_);
  if (!is_init_) {
    return zuvo::msgs::CANBUS_ERROR;
  }
  if (is_running_) {
    LOG(ERROR) << "Canreceiver has already started.";
    return zuvo::msgs::CANBUS_ERROR;
  }
  if (async_result_.valid()) {
    // Stop() was called from the loop itself, which then ends after its pass:
    // wait for it before the flag is raised again, or it would go on beside
    // the new loop.
    WaitForLoop();
  }
  is_running_ = true;
  return zuvo::msgs::OK;
}

template <typename SensorType>
zuvo::msgs::ErrorCode CanReceiver<SensorType>::Start() {
  std::unique_lock<std::mutex> lifecycle;
  const auto claimed = ClaimStart(&lifecycle);
  if (claimed != zuvo::msgs::OK) {
    return claimed;
  }
  try {
    // The explicit policy matters: a deferred task would not run until get() is called in
    // WaitForLoop.
    async_result_ = std::async(std::launch::async, &CanReceiver::RecvThreadFunc, this);
  } catch (const std::system_error& e) {
    // Undoes the claim, or each later Start would be refused as already started.
    is_running_ = false;
    LOG(ERROR) << "Cannot start the CAN receiver thread: " << e.what();
    return zuvo::msgs::CANBUS_ERROR;
  }
  return zuvo::msgs::OK;
}

template <typename SensorType>
int32_t CanReceiver<SensorType>::Start(bool is_blocked) {
  if (!is_blocked) {
    return Start();
  }
  {
    // This scope releases the lock before the loop runs. Held any longer, it would block a Stop
    // from another thread, and the loop would not end.
    std::unique_lock<std::mutex> lifecycle;
    const auto claimed = ClaimStart(&lifecycle);
    if (claimed != zuvo::msgs::OK) {
      return claimed;
    }
  }
  RecvThreadFunc();
  return zuvo::msgs::OK;
}

template <typename SensorType>
void CanReceiver<SensorType>::Stop() {
  if (loop_thread_.load() == std::this_thread::get_id()) {
    // Called from the loop itself (from a codec): it ends after this pass.
    // No lifecycle lock here: another thread's Stop may hold it while waiting
    // for this loop.
    is_running_ = false;
    return;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycle_mtx_);
  {
    // Changing the flag under pause_mtx_ keeps it from falling between PauseFor's test and its
    // wait, where the notification would be lost.
    std::lock_guard<std::mutex> lock(pause_mtx_);
    is_running_ = false;
  }
  pause_cv_.notify_all();
  // Only the async start leaves a future. After a blocking start, Stop returns while the loop may
  // still be finishing its pass.
  if (async_result_.valid()) {
    WaitForLoop();
  }
}

template <typename SensorType>
void CanReceiver<SensorType>::WaitForLoop() {
  try {
    // get() rethrows what escaped the loop and also makes the future invalid, so a second Stop
    // does not wait again.
    async_result_.get();
  } catch (const std::exception& e) {
    LOG(ERROR) << "CAN receiver loop ended with an exception: " << e.what();
  }
}

template <typename SensorType>
bool CanReceiver<SensorType>::IsRunning() const {
  return is_running_;
}

template <typename SensorType>
void CanReceiver<SensorType>::PauseFor(int64_t us) {
  std::unique_lock<std::mutex> lock(pause_mtx_);
  pause_cv_.wait_for(lock, std::chrono::microseconds(us), [this] { return !is_running_; });
}

template <typename SensorType>
void CanReceiver<SensorType>::RecvThreadFunc() {
  loop_thread_ = std::this_thread::get_id();
  LOG(INFO) << "Can client receiver thread starts.";
  int32_t receive_error_count = 0;
  int32_t receive_none_count = 0;
  std::vector<CanFrame> buf;
  while (IsRunning()) {
    buf.clear();
    int32_t frame_num = 1;
    // Preset to a failure, so a receive that throws takes the same path as one that returns an
    // error.
    zuvo::msgs::ErrorCode ret = zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED;
    try {
      ret = can_client_->receive(&buf, &frame_num);
    } catch (const std::exception& e) {
      LOG_EVERY_N(ERROR, 100) << "CAN client receive threw: " << e.what();
    }
    if (ret != zuvo::msgs::OK) {
      // The old count is compared, so the first ERROR_COUNT_MAX + 1 failures in a row stay quiet.
      if (receive_error_count++ > ERROR_COUNT_MAX) {
        LOG_EVERY_N(ERROR, 10) << "Received " << receive_error_count << " error messages.";
      }
      // Keeps a client that fails at once from turning this loop into a busy spin.
      PauseFor(kDefaultPeriod);
      continue;
    }
    receive_error_count = 0;
    // A mismatch is only logged: frame_num decides whether the pass counts as empty, but the
    // frames handled are those in buf.
    if (static_cast<int64_t>(buf.size()) != frame_num) {
      LOG_EVERY_N(ERROR, 100) << "Receiver buf size [" << buf.size()
                              << "] does not match can_client returned length[" << frame_num
                              << "].";
    }
    if (frame_num <= 0) {
      if (receive_none_count++ > ERROR_COUNT_MAX) {
        LOG_EVERY_N(ERROR, 10) << "Received " << receive_none_count << " empty messages.";
      }
      PauseFor(kDefaultPeriod);
      continue;
    }
    receive_none_count = 0;
    for (const auto& frame : buf) {
      if (frame.len > 8) {
        LOG_EVERY_N(ERROR, 100) << "Dropped a frame with an invalid length: "
                                << frame.CanFrameString();
        continue;
      }
      try {
        // ParseAt already catches what a codec throws. This catch covers the rest, such as a
        // failed allocation, so the remaining frames of the batch are still handled.
        pt_manager_->Parse(frame.id, frame.data, frame.len);
      } catch (const std::exception& e) {
        LOG_EVERY_N(ERROR, 100) << "Dropped a frame the message manager could not parse: "
                                << frame.CanFrameString() << " " << e.what();
      }
      if (enable_log_) {
        LOG(INFO) << "recv_can_frame#" << frame.CanFrameString();
      }
    }
    std::this_thread::yield();
  }
  LOG(INFO) << "Can client receiver thread stopped.";
  // After a blocking start the thread lives on; with its id left here, its next Start would be
  // refused as coming from the loop.
  loop_thread_ = std::thread::id();
}

}  // namespace device
}  // namespace zuvo
