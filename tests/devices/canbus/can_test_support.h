/*
 * Lets CAN code run without a bus: a client plays back scripted replies and records what is sent,
 * and a small codec makes parsing and sending visible. A test queues replies with script(), hands
 * the client to the code under test and calls waitScriptDone() before it checks results. Each
 * receive() call uses up one reply. The client's state is behind one mutex and its getters return
 * copies, so a test may look while other threads send and receive.
 */
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/canbus/abstract_canbus.h"
#include "devices/canbus/can_comm/protocol_data.h"
#include "msgs/robot_detail.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/time_zone_pin.h"

namespace zuvo {
namespace device {
namespace test {

using Detail = zuvo::msgs::RobotDetail;

using zuvo::test::LogCapture;

// Copies at most eight bytes, but len keeps the size that was passed: ten bytes give len 10 with
// eight of them stored.
inline CanFrame makeFrame(uint32_t id, std::vector<uint8_t> bytes) {
  CanFrame frame;
  frame.id = id;
  frame.len = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 8), frame.data);
  return frame;
}

// A CAN client that records what it is asked to send and answers receive
// calls from a script. After the script it blocks briefly and returns one
// frame of kIdleId, so the receiver neither logs empty nor failed receives.
class ScriptedCanClient : public AbstractCanbus {
 public:
  static constexpr uint32_t kIdleId = 0x7EE;

  struct Reply {
    zuvo::msgs::ErrorCode code = zuvo::msgs::OK;
    std::vector<CanFrame> frames;
    // Lets a reply contradict itself, for example three frames reported as 2.
    int32_t reported = -1;  // frame count to report; -1: frames.size()
  };

  ScriptedCanClient() : AbstractCanbus(XmlNode()) {}

  zuvo::msgs::ErrorCode send(const std::vector<CanFrame>& frames, int32_t* frame_num) override {
    // Takes no lock here, because sendSingleFrame() locks the same non-recursive mutex for each
    // frame.
    for (const auto& f : frames) {
      sendSingleFrame({f});
    }
    *frame_num = static_cast<int32_t>(frames.size());
    return zuvo::msgs::OK;
  }

  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override {
    std::lock_guard<std::mutex> lock(mtx_);
    ++send_calls_;
    // A call with no frame or several is counted but not recorded. A frame is recorded even when
    // the configured result is an error.
    if (frames.size() == 1) {
      sent_.push_back(frames[0]);
      send_times_.push_back(std::chrono::steady_clock::now());
    }
    return send_result_;
  }

  zuvo::msgs::ErrorCode receive(std::vector<CanFrame>* frames, int32_t* frame_num) override {
    std::unique_lock<std::mutex> lock(mtx_);
    receive_times_.push_back(std::chrono::steady_clock::now());
    if (script_.empty()) {
      ++idle_replies_;
      // The wait releases the mutex, so script() can add replies meanwhile, and they are then
      // served by this same call. The 1 ms limit also keeps an idle receiver from spinning.
      cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return !script_.empty(); });
      if (script_.empty()) {
        frames->push_back(makeFrame(kIdleId, {}));
        *frame_num = 1;
        return zuvo::msgs::OK;
      }
    }
    Reply reply = std::move(script_.front());
    script_.pop_front();
    ++script_replies_;
    // Frames are appended to the caller's vector and delivered whatever the reply's code is.
    for (const auto& f : reply.frames) {
      frames->push_back(f);
    }
    *frame_num = reply.reported >= 0 ? reply.reported : static_cast<int32_t>(reply.frames.size());
    return reply.code;
  }

  std::string getErrorString(int32_t) override { return "scripted"; }

  void script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mtx_);
    for (auto& r : replies) {
      script_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  // Waits (bounded) until the script has been used up and one idle reply followed.
  bool waitScriptDone(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An empty script only shows that the last reply was handed out. A further idle reply shows
    // that the receiver came back for more. The count is read before the lock below because
    // idleReplies() takes the same mutex.
    const auto idle_before = idleReplies();
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mtx_);
        if (script_.empty() && idle_replies_ > idle_before) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void setSendResult(zuvo::msgs::ErrorCode code) {
    std::lock_guard<std::mutex> lock(mtx_);
    send_result_ = code;
  }
  std::vector<CanFrame> sent() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return sent_;
  }
  std::vector<std::chrono::steady_clock::time_point> sendTimes() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return send_times_;
  }
  std::vector<std::chrono::steady_clock::time_point> receiveTimes() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return receive_times_;
  }
  // Leaves send_calls_ alone, so sendCalls() covers the client's whole life.
  void clearSent() {
    std::lock_guard<std::mutex> lock(mtx_);
    sent_.clear();
    send_times_.clear();
  }
  int sendCalls() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return send_calls_;
  }
  int idleReplies() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return idle_replies_;
  }

 private:
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<CanFrame> sent_;
  std::vector<std::chrono::steady_clock::time_point> send_times_;
  std::vector<std::chrono::steady_clock::time_point> receive_times_;
  zuvo::msgs::ErrorCode send_result_ = zuvo::msgs::OK;
  int send_calls_ = 0;
  int idle_replies_ = 0;
  int script_replies_ = 0;
};

// A codec for tests. As an outgoing message it writes `fill` into every data
// byte; as an incoming one it stores the first data byte as the position of
// node `node` in the sensor data and counts the frames it parsed.
class TestCodec : public ProtocolData<Detail> {
 public:
  TestCodec(uint32_t period, int32_t length = 2, uint32_t node = 1)
      : ProtocolData<Detail>(length), period_(period), node_(node) {}

  uint32_t GetPeriod() override { return period_; }
  void UpdateData(uint8_t* data) override {
    // Writes GetLength() bytes, so data must have room for that many.
    std::memset(data, fill.load(), static_cast<size_t>(GetLength()));
  }
  void Parse(const uint8_t* bytes, int32_t length, Detail* sensor_data) override {
    // Throws before anything is stored or counted, so parsed covers only the frames that went
    // through. An empty frame is counted but leaves the position as it was.
    if (throw_on_parse) {
      throw std::runtime_error("bad frame");
    }
    if (length > 0) {
      (*sensor_data->mutable_nodes())[node_].set_position_actual(bytes[0]);
    }
    parsed.fetch_add(1);
  }

  std::atomic<uint8_t> fill{0};
  std::atomic<int> parsed{0};
  std::atomic<bool> throw_on_parse{false};

 private:
  uint32_t period_;
  uint32_t node_;
};

// Polls `done` every millisecond for at most `limit`.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test
}  // namespace device
}  // namespace zuvo
