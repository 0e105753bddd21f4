#include "data_center/include/motors_info.h"

#include <glog/logging.h>

#include <cctype>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "devices/canbus/include/socket_can_client_raw.h"
#include "devices/canbus/include/virtual_can_bus.h"
#include "devices/motor/ti5_motor/ti5_motor.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

namespace zuvo {

// References to the members of one bus group.
struct MotorsInfo::Group {
  const char* element;  // group element below CanManger
  const char* name;     // name in log lines
  bool& enabled;
  std::vector<XmlNode>& motor_cfgs;
  std::shared_ptr<device::AbstractCanbus>& client;
  std::shared_ptr<Sender>& sender;
  std::shared_ptr<Receiver>& receiver;
  std::shared_ptr<Manager>& message_manager;
  std::shared_ptr<device::MotorProtocolInterface>& protocol;
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool readEnable(const XmlNode& group) {
  const std::string value = group.getAttrString("enable");
  return value == "true" || value == "1";
}

// CAN clients that had to outlive shutdown because a sender still bound to
// them is kept alive by motors in use elsewhere. Closed, and never destroyed,
// so such a sender can only get an error from them.
std::vector<std::shared_ptr<device::AbstractCanbus>>& retiredClients() {
  static auto* clients = new std::vector<std::shared_ptr<device::AbstractCanbus>>();
  return *clients;
}

// Lets the protocol decode every configured drive of the bus from the start:
// while the group's motors are brought up one after the other, the drives
// further down the list already send heartbeats. Ids the protocol would
// refuse are left to the motor's own start-up, which reports them.
void announceNodes(device::MotorProtocolInterface& protocol, const std::vector<XmlNode>& motors) {
  for (const XmlNode& motor : motors) {
    const int node =
        static_cast<int>(static_cast<unsigned int>(motor.getAttrDefault("id", -1)) & 0xFFu);
    if (device::canopen::validNodeId(node)) {
      protocol.initNode(static_cast<uint8_t>(node));
    }
  }
}

// The name of a group's bus in the protocol's texts: "left_arm" for LEFT_ARM.
std::string busName(const std::string& limb) {
  std::string name = limb;
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace

MotorsInfo::MotorsInfo() = default;

MotorsInfo::~MotorsInfo() { shutdown(); }

MotorsInfo* MotorsInfo::getInstance() {
  // The instance closes its virtual buses when it is destroyed at exit, which
  // needs the virtual bus registry: making a bus first ensures the registry is
  // built before the instance and so destroyed after it.
  static const bool bus_registry_ready = [] {
    device::VirtualCanBus::get("zuvo.motors_info.registry_probe");
    return true;
  }();
  (void)bus_registry_ready;
  static MotorsInfo instance;
  return &instance;
}

std::vector<MotorsInfo::Group> MotorsInfo::groups() {
  return {
      {"WaistCan", "WAIST", waist_enabled_, waist_motors_cfg_, waist_can_client_, waist_can_sender_,
       waist_can_receiver_, waist_message_manager_, waist_protocol_},
      {"LeftArmCan", "LEFT_ARM", left_arm_enabled_, l_motors_cfg_, l_can_client_, l_can_sender_,
       l_can_receiver_, l_message_manager_, l_protocol_},
      {"RightArmCan", "RIGHT_ARM", right_arm_enabled_, r_motors_cfg_, r_can_client_, r_can_sender_,
       r_can_receiver_, r_message_manager_, r_protocol_},
      {"HeadCan", "HEAD", head_enabled_, head_motors_cfg_, head_can_client_, head_can_sender_,
       head_can_receiver_, head_message_manager_, head_protocol_},
  };
}

bool MotorsInfo::isInitialized() const {
  std::lock_guard<std::mutex> lock(state_mtx_);
  return initialized_;
}

std::shared_ptr<device::MotorManager> MotorsInfo::getMotorManager() const {
  std::lock_guard<std::mutex> lock(state_mtx_);
  return motor_manager_;
}

void MotorsInfo::init(const XmlNode& cfg) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mtx_);
  if (isInitialized()) {
    LOG(ERROR) << "MotorsInfo is already initialised: call shutdown() before init() again.";
    return;
  }

  struct Limb {
    std::string name;
    bool enabled = false;
    std::shared_ptr<device::AbstractCanbus> client;
    std::shared_ptr<Sender> sender;
    std::shared_ptr<Receiver> receiver;
    std::shared_ptr<Manager> message_manager;
    std::vector<XmlNode> motor_cfgs;
  };
  std::vector<Group> all = groups();
  std::vector<Limb> limbs;
  std::shared_ptr<device::MotorManager> registry;

  // Bus start-up: every failure up to the motor tasks undoes the init.
  try {
    const XmlNode can_cfg = cfg.getChild("CanManger");
    // Groups are read in the order LeftArmCan, RightArmCan, WaistCan, HeadCan.
    for (size_t index : {1u, 2u, 0u, 3u}) {
      Group& group = all[index];
      const XmlNode element = can_cfg.getChild(group.element);
      group.enabled = readEnable(element);
      if (!group.enabled) {
        continue;
      }
      group.motor_cfgs = element.getChildren("Motor");
      group.client = std::make_shared<device::SocketCanClientRaw>(element);
      group.sender = std::make_shared<Sender>();
      group.receiver = std::make_shared<Receiver>();
      group.message_manager = std::make_shared<Manager>();
    }
    for (const Group& group : all) {
      limbs.push_back({group.name, group.enabled, group.client, group.sender, group.receiver,
                       group.message_manager, group.motor_cfgs});
    }
    registry = std::make_shared<device::MotorManager>();
    {
      std::lock_guard<std::mutex> lock(state_mtx_);
      motor_manager_ = registry;
      initialized_ = true;
    }
    for (size_t i = 0; i < limbs.size(); ++i) {
      Limb& limb = limbs[i];
      if (!limb.enabled) {
        continue;
      }
      if (limb.client) {
        LOG(INFO) << "Starting the " << limb.name << " CAN bus ("
                  << limb.client->getConfig().getAttrString("interface") << ").";
        limb.client->init();
      }
      if (limb.sender && limb.receiver && limb.client) {
        if (limb.sender->Init(limb.client.get(), false) != zuvo::msgs::OK) {
          LOG(ERROR) << "Failed to init " << limb.name << " CAN sender.";
        }
        if (limb.receiver->Init(limb.client.get(), limb.message_manager.get(), false) !=
            zuvo::msgs::OK) {
          LOG(ERROR) << "Failed to init " << limb.name << " CAN receiver.";
        }
        limb.client->start();
        if (limb.sender->Start() != zuvo::msgs::OK) {
          LOG(ERROR) << "Failed to start " << limb.name << " CAN sender.";
        }
        if (limb.receiver->Start() != zuvo::msgs::OK) {
          LOG(ERROR) << "Failed to start " << limb.name << " CAN receiver.";
        }
      }
      if (limb.sender && limb.message_manager) {
        all[i].protocol = std::make_shared<device::Ti5MotorCanopenProtocol>(
            limb.sender, limb.message_manager, busName(limb.name));
        announceNodes(*all[i].protocol, limb.motor_cfgs);
      }
    }
  } catch (...) {
    releaseAll();
    throw;
  }

  // Motor start-up, one task per group with motors.
  std::vector<std::future<void>> tasks;
  std::exception_ptr launch_error;
  try {
    for (size_t i = 0; i < limbs.size(); ++i) {
      const Limb& limb = limbs[i];
      if (!limb.enabled || limb.motor_cfgs.empty()) {
        continue;
      }
      std::shared_ptr<device::MotorProtocolInterface> protocol = all[i].protocol;
      tasks.push_back(std::async(std::launch::async, [&limb, protocol, registry] {
        std::ostringstream thread_id;
        thread_id << std::this_thread::get_id();
        LOG(INFO) << "[Thread " << thread_id.str() << "] Start initializing " << limb.name
                  << " motors...";
        for (const XmlNode& motor_cfg : limb.motor_cfgs) {
          auto motor = std::make_shared<device::Ti5Motor>(motor_cfg);
          if (protocol) {
            motor->setProtocol(protocol);
          }
          motor->init();
          registry->addMotor(motor);
        }
      }));
    }
  } catch (...) {
    // A task could not be launched: the ones running still have to end.
    launch_error = std::current_exception();
  }

  std::exception_ptr first_error;
  for (auto& task : tasks) {
    try {
      task.get();
    } catch (...) {
      if (!first_error) {
        first_error = std::current_exception();
      }
    }
  }
  if (!first_error) {
    first_error = launch_error;
  }
  if (first_error) {
    std::rethrow_exception(first_error);
  }
  LOG(INFO) << "All enabled motors initialized successfully.";
}

void MotorsInfo::shutdown() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mtx_);
  if (!isInitialized()) {
    return;
  }
  releaseAll();
  LOG(INFO) << "Motor inventory shut down.";
}

void MotorsInfo::releaseAll() {
  std::vector<Group> all = groups();
  // Motors still held elsewhere (a host thread streaming to them) must fail
  // from now on instead of answering from the last feedback.
  for (Group& group : all) {
    if (auto canopen = std::dynamic_pointer_cast<device::Ti5MotorCanopenProtocol>(group.protocol)) {
      canopen->shutDown();
    }
  }
  // No thread may touch a bus object from here on.
  for (Group& group : all) {
    if (group.sender) {
      group.sender->Stop();
    }
    if (group.receiver) {
      group.receiver->Stop();
    }
    if (group.client) {
      group.client->stop();
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_mtx_);
    motor_manager_.reset();
    initialized_ = false;
  }
  for (Group& group : all) {
    std::weak_ptr<Sender> sender = group.sender;
    group.protocol.reset();
    group.receiver.reset();
    group.sender.reset();
    group.message_manager.reset();
    if (group.client && !sender.expired()) {
      // Motors still held elsewhere keep the protocol, and with it the
      // sender, which points at this client.
      LOG(WARNING) << "The " << group.name
                   << " CAN client stays allocated (closed): motors of that bus are still in use.";
      retiredClients().push_back(group.client);
    }
    group.client.reset();
    group.motor_cfgs.clear();
    group.enabled = false;
  }
}

bool MotorsInfo::getJointsQ(const std::vector<std::string>& joints_name,
                            std::unordered_map<std::string, double>& joint_qs) const {
  joint_qs.clear();
  std::vector<double> values;
  const bool all_found = getJointsQ(joints_name, values);
  for (size_t i = 0; i < joints_name.size(); ++i) {
    joint_qs.emplace(joints_name[i], values[i]);  // a repeated name keeps its first value
  }
  return all_found;
}

bool MotorsInfo::getJointsQ(const std::vector<std::string>& joints_name,
                            std::vector<double>& joint_qs) const {
  joint_qs.clear();
  const auto registry = getMotorManager();
  bool all_found = true;
  for (const std::string& name : joints_name) {
    const auto motor = registry ? registry->getMotor(name) : nullptr;
    if (!motor) {
      joint_qs.push_back(kNaN);
      all_found = false;
      continue;
    }
    joint_qs.push_back(motor->getQ());
  }
  return all_found;
}

bool MotorsInfo::getJointsQ(std::unordered_map<std::string, double>& joint_qs) const {
  joint_qs.clear();
  const auto registry = getMotorManager();
  if (!registry) {
    return false;
  }
  for (const auto& entry : registry->motorsSnapshot()) {
    joint_qs.emplace(entry.second->jointName(), entry.second->getQ());
  }
  return true;
}

}  // namespace zuvo
