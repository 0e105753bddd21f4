#pragma once

// A bus with the CAN stack of one group (client, sender, receiver, message
// manager), the CANopen protocol on it, simulated drives, and a tap endpoint
// that records every frame on the bus.

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "config/include/xml_parser.h"
#include "devices/canbus/can_comm/can_receiver.h"
#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "devices/canbus/include/socket_can_client_raw.h"
#include "devices/canbus/include/virtual_can_bus.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"
#include "sim/include/sim_drive.h"
#include "tests/support/time_zone_pin.h"

namespace zuvo {
namespace test {

using Detail = zuvo::msgs::RobotDetail;
using zuvo::device::CanFrame;
using zuvo::device::Ti5MotorCanopenProtocol;

inline std::string uniqueBusName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Records every frame on a bus (from a separate endpoint).
class BusTap {
 public:
  explicit BusTap(const std::string& bus)
      : endpoint_(zuvo::device::VirtualCanBus::get(bus)->join(65536)) {
    thread_ = std::thread([this] {
      std::vector<CanFrame> frames;
      while (running_) {
        frames.clear();
        endpoint_->receive(&frames, 256, std::chrono::milliseconds(2));
        const bool drained = endpoint_->pending() == 0;
        {
          std::lock_guard<std::mutex> lock(mtx_);
          frames_.insert(frames_.end(), frames.begin(), frames.end());
          for (const auto& f : frames) {
            if (f.id == zuvo::device::canopen::kSyncId && f.len == 0) ++syncs_;
          }
          if (drained) ++drains_;
        }
        cv_.notify_all();
      }
    });
  }
  ~BusTap() {
    running_ = false;
    thread_.join();
  }
  std::vector<CanFrame> frames() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return frames_;
  }
  // Forgets the frames so far, those still queued for the tap included.
  void clear() {
    std::unique_lock<std::mutex> lock(mtx_);
    waitDrained(lock, std::chrono::steady_clock::now() + kSettleBound);
    frames_.clear();
  }
  // Frames for which `keep` holds, in bus order.
  std::vector<CanFrame> frames(const std::function<bool(const CanFrame&)>& keep) const {
    std::vector<CanFrame> out;
    for (const auto& f : frames()) {
      if (keep(f)) out.push_back(f);
    }
    return out;
  }
  // Waits until the tap holds every frame sent so far, and every frame the
  // bus's sender had been handed so far: the sender has run full cycles since
  // (its SYNC of every cycle shows them), however late a loaded machine runs
  // its threads. Bounded by kSettleBound.
  void settle() const {
    std::unique_lock<std::mutex> lock(mtx_);
    const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
    waitDrained(lock, deadline);
    // The first SYNC counted now comes from a cycle that may have begun
    // before this call, the second from one that began after it; a frame
    // handed over before the call goes out in that cycle at the latest, and
    // the third SYNC comes after that cycle has ended.
    const uint64_t syncs = syncs_;
    cv_.wait_until(lock, deadline, [&] { return syncs_ >= syncs + 3; });
    waitDrained(lock, deadline);
  }

 private:
  static constexpr std::chrono::seconds kSettleBound{5};

  // Waits until the tap thread has found its queue empty after a receive
  // that began after this call (the second drain from now).
  void waitDrained(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline) const {
    const uint64_t drains = drains_;
    cv_.wait_until(lock, deadline, [&] { return drains_ >= drains + 2; });
  }

  std::shared_ptr<zuvo::device::VirtualCanEndpoint> endpoint_;
  std::atomic<bool> running_{true};
  mutable std::mutex mtx_;
  mutable std::condition_variable cv_;
  std::vector<CanFrame> frames_;
  uint64_t syncs_ = 0;
  uint64_t drains_ = 0;
  std::thread thread_;
};

// The CAN stack of one group on a fresh virtual bus, with the protocol.
class ProtocolRig {
 public:
  // `bus_label` is the bus's name in the protocol's texts ("" leaves it out).
  explicit ProtocolRig(const std::string& stem = "proto", const std::string& bus_label = "")
      : bus(uniqueBusName(stem)),
        cfg(XmlNode::loadString("<LeftArmCan enable=\"true\" interface=\"virtual:" + bus + "\"/>")),
        tap(bus) {
    client = std::make_shared<zuvo::device::SocketCanClientRaw>(cfg);
    sender = std::make_shared<zuvo::device::CanSender<Detail>>();
    receiver = std::make_shared<zuvo::device::CanReceiver<Detail>>();
    manager = std::make_shared<zuvo::device::MessageManager<Detail>>();
    client->init();
    client->start();
    CHECK_EQ(sender->Init(client.get(), false), zuvo::msgs::OK);
    CHECK_EQ(receiver->Init(client.get(), manager.get(), false), zuvo::msgs::OK);
    CHECK_EQ(sender->Start(), zuvo::msgs::OK);
    CHECK_EQ(receiver->Start(), zuvo::msgs::OK);
    protocol = std::make_shared<Ti5MotorCanopenProtocol>(sender, manager, bus_label);
  }
  ~ProtocolRig() {
    receiver->Stop();
    sender->Stop();
    client->stop();
  }

  // The start-up sequence of a CANopen joint motor.
  void startUp(uint8_t node) {
    protocol->initNode(node);
    protocol->seedNmtRequest(node, zuvo::msgs::NMT_RESET_COMMUNICATION, 10);
    protocol->configPdo(node);
    protocol->configProfile(node, 4000, 8000, 8000);
    protocol->seedNmtRequest(node, zuvo::msgs::NMT_ENTER_PRE_OPERATIONAL, 10);
    protocol->seedNmtRequest(node, zuvo::msgs::NMT_START_REMOTE_NODE, 10);
    protocol->seedSdoRequest(node, zuvo::msgs::CS_WRITE_TWO_BYTES, zuvo::msgs::CONTROL_WORD_6040,
                             zuvo::msgs::SUB_INDEX_0, 6, 10);
    protocol->seedSdoRequest(node, zuvo::msgs::CS_WRITE_TWO_BYTES, zuvo::msgs::CONTROL_WORD_6040,
                             zuvo::msgs::SUB_INDEX_0, 15, 10);
    protocol->setLimitQd(node, 6.0);
  }

  // Registers the node and waits (bounded) until the drive's boot-up at power-on has been
  // heard, so that it cannot stand for the answer to a reset sent later.
  bool awaitPowerOn(uint8_t node) {
    protocol->initNode(node);
    return eventually([&] { return protocol->nodeStatus(node).heard; });
  }

  // The start-up, then cyclic synchronous position.
  void startStreaming(uint8_t node) {
    startUp(node);
    protocol->setMode(node, zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  }

  // Waits (bounded) until `pred` holds; false on timeout.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }

  const std::string bus;
  XmlNode cfg;
  BusTap tap;
  std::shared_ptr<zuvo::device::SocketCanClientRaw> client;
  std::shared_ptr<zuvo::device::CanSender<Detail>> sender;
  std::shared_ptr<zuvo::device::CanReceiver<Detail>> receiver;
  std::shared_ptr<zuvo::device::MessageManager<Detail>> manager;
  std::shared_ptr<Ti5MotorCanopenProtocol> protocol;
};

// The message of the std::runtime_error that `run` throws ("" when none).
inline std::string errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

inline uint32_t le(const CanFrame& f, int offset, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(f.data[offset + i]) << (8 * i);
  return v;
}

}  // namespace test
}  // namespace zuvo
