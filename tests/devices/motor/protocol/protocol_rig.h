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
#include "tests/support/bus_tap.h"
#include "tests/support/error_of.h"
#include "tests/support/time_zone_pin.h"

namespace zuvo {
namespace test {

using Detail = zuvo::msgs::RobotDetail;
using zuvo::device::CanFrame;
using zuvo::device::Ti5MotorCanopenProtocol;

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

  // The start-up of a CANopen joint motor, as Ti5Motor::init runs it.
  void startUp(uint8_t node) {
    protocol->initNode(node);
    protocol->startNode(node);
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

inline uint32_t le(const CanFrame& f, int offset, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(f.data[offset + i]) << (8 * i);
  return v;
}

}  // namespace test
}  // namespace zuvo
