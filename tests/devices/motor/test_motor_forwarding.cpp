// The motor interface forwards every operation to its bus protocol with the
// motor's node id, and refuses to run without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/motor/abstract_motor.h"
#include "tests/devices/motor/recording_protocol.h"

namespace zuvo {
namespace device {
namespace {

using test::RecordingProtocol;

// The expected texts below contain this id, as in "getQ(7)".
constexpr uint8_t kNode = 7;

struct ForwardCase {
  const char* label;
  std::function<void(AbstractMotor&)> call;
  const char* expected;  // recorded protocol call
};

// One table serves all tests of forwarding, so a new motor operation is covered by adding a line
// here. Doubles are recorded in default stream format, which drops trailing zeros: setLimitQ(1.0,
// -1.0) gives "setLimitQ(7,1,-1)". A mode is recorded as its number.
std::vector<ForwardCase> forwardCases() {
  return {
      {"setMode", [](AbstractMotor& m) { m.setMode(zuvo::msgs::RUN_MODE_PROFILE_VELOCITY); },
       "setMode(7,3)"},
      {"getMode",
       [](AbstractMotor& m) { EXPECT_EQ(m.getMode(), zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION); },
       "getMode(7)"},
      {"setLimitQ", [](AbstractMotor& m) { m.setLimitQ(1.0, -1.0); }, "setLimitQ(7,1,-1)"},
      {"setLimitQd", [](AbstractMotor& m) { m.setLimitQd(2.5); }, "setLimitQd(7,2.5)"},
      {"setLimitQdd", [](AbstractMotor& m) { m.setLimitQdd(4.0, -3.0); }, "setLimitQdd(7,4,-3)"},
      {"brake", [](AbstractMotor& m) { m.brake(); }, "brake(7)"},
      {"setQ", [](AbstractMotor& m) { m.setQ(0.5); }, "setQ(7,0.5)"},
      {"set", [](AbstractMotor& m) { m.set(0.5, -0.25); }, "set(7,0.5,-0.25)"},
      {"calibrateZeroQ", [](AbstractMotor& m) { EXPECT_TRUE(m.calibrateZeroQ()); },
       "calibrateZeroQ(7)"},
      {"reachedTargetQ", [](AbstractMotor& m) { EXPECT_TRUE(m.reachedTargetQ()); },
       "reachedTargetQ(7)"},
      {"setQd", [](AbstractMotor& m) { m.setQd(-1.5); }, "setQd(7,-1.5)"},
      {"getQ", [](AbstractMotor& m) { EXPECT_EQ(m.getQ(), RecordingProtocol::kQ); }, "getQ(7)"},
      {"getQd", [](AbstractMotor& m) { EXPECT_EQ(m.getQd(), RecordingProtocol::kQd); }, "getQd(7)"},
      {"torqueOff", [](AbstractMotor& m) { m.torqueOff(); }, "torqueOff(7)"},
  };
}

TEST(MotorForwarding, EveryOperationReachesTheProtocolWithTheNodeId) {
  for (const auto& c : forwardCases()) {
    SCOPED_TRACE(c.label);
    // A new motor and protocol for each case, so the list holds just initNode and the call under
    // test.
    AbstractMotor motor(XmlNode(), kNode);
    auto protocol = std::make_shared<RecordingProtocol>();
    motor.setProtocol(protocol);
    c.call(motor);
    EXPECT_EQ(protocol->calls(), (std::vector<std::string>{"initNode(7)", c.expected}));
  }
}

TEST(MotorForwarding, WithoutProtocolEveryOperationThrowsAndReleasesTheLock) {
  for (const auto& c : forwardCases()) {
    SCOPED_TRACE(c.label);
    AbstractMotor motor(XmlNode(), kNode);
    try {
      c.call(motor);
      // Reached only if the call didn't throw.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Protocol not set for motor");
    }
    // The lock was released on the way out: a protocol can still be set and used.
    auto protocol = std::make_shared<RecordingProtocol>();
    // If the failed call had kept the motor lock, this would block forever rather than fail a
    // check.
    motor.setProtocol(protocol);
    c.call(motor);
    EXPECT_EQ(protocol->calls().back(), c.expected);
  }
}

TEST(MotorForwarding, SetProtocolAnnouncesTheNodeOnceAndRefusesNull) {
  AbstractMotor motor(XmlNode(), kNode);
  EXPECT_EQ(motor.jointName(), "");
  EXPECT_THROW(motor.setProtocol(nullptr), std::invalid_argument);
  // The refused null has to leave the motor without a protocol, not half set.
  EXPECT_EQ(motor.protocol(), nullptr);

  auto first = std::make_shared<RecordingProtocol>();
  motor.setProtocol(first);
  motor.setQ(0.5);
  EXPECT_EQ(first->calls(), (std::vector<std::string>{"initNode(7)", "setQ(7,0.5)"}));

  // A second protocol takes over; the first hears nothing more.
  auto second = std::make_shared<RecordingProtocol>();
  motor.setProtocol(second);
  motor.setQ(-0.5);
  // Still initNode and the first setQ; the second setQ must not add a third entry.
  EXPECT_EQ(first->calls().size(), 2u);
  EXPECT_EQ(second->calls(), (std::vector<std::string>{"initNode(7)", "setQ(7,-0.5)"}));
}

// A protocol whose setQ blocks until released, to see which operations wait
// for the motor lock.
class BlockingProtocol : public RecordingProtocol {
 public:
  // Reports that it has been entered, then waits, giving up its mutex meanwhile so that release()
  // can get in. The call is recorded only after the wait. The limit of 10 s keeps a failing test
  // from hanging.
  void setQ(uint8_t n, double q) override {
    std::unique_lock<std::mutex> lock(mtx_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    lock.unlock();
    RecordingProtocol::setQ(n, q);
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mtx_);
    // Returns false if setQ wasn't entered within the limit. The predicate also covers the case
    // that it was entered before this call.
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mtx_);
    // Stays set, so later setQ calls pass without blocking; the waiting operations below include
    // one.
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Separate from the base class's private mutex of the same name, which guards the list of calls.
  std::mutex mtx_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// One setQ is held inside the protocol while it owns the motor lock. Reads must finish meanwhile,
// and everything else must finish only after release().
TEST(MotorForwarding, CommandsWaitForTheMotorLockAndReadsDoNot) {
  AbstractMotor motor(XmlNode(), kNode);
  auto protocol = std::make_shared<BlockingProtocol>();
  motor.setProtocol(protocol);

  auto command = std::async(std::launch::async, [&] { motor.setQ(1.0); });
  // Without this wait the reads could run before setQ has taken the lock, and would prove nothing.
  ASSERT_TRUE(protocol->waitEntered());
  // setQ holds the motor lock; the reads run beside it.
  EXPECT_EQ(motor.getQ(), RecordingProtocol::kQ);
  EXPECT_EQ(motor.getQd(), RecordingProtocol::kQd);
  EXPECT_TRUE(motor.reachedTargetQ());
  EXPECT_EQ(motor.jointName(), "");

  // Every other operation, setProtocol included, waits for the first.
  const std::vector<std::string> lock_free = {"getQ", "getQd", "reachedTargetQ"};
  std::atomic<int> done{0};
  std::vector<std::future<void>> waiting;
  for (const auto& c : forwardCases()) {
    if (std::find(lock_free.begin(), lock_free.end(), c.label) != lock_free.end()) {
      continue;
    }
    // The call is copied into the lambda because the table is a temporary that is gone once the
    // loop ends, while the thread may run later.
    waiting.push_back(std::async(std::launch::async, [&motor, &done, call = c.call] {
      call(motor);
      ++done;
    }));
  }
  waiting.push_back(std::async(std::launch::async, [&] {
    motor.setProtocol(protocol);
    ++done;
  }));
  // Gives the threads time to reach the lock. An operation that didn't need it would have counted
  // itself by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done.load(), 0);
  protocol->release();
  command.get();
  for (auto& w : waiting) {
    // get() also rethrows an exception from the thread, so a failed call isn't lost.
    w.get();
  }
  EXPECT_EQ(done.load(), static_cast<int>(waiting.size()));
  // initNode, the three reads, the blocked command, then one call of each
  // operation that waited.
  const auto calls = protocol->calls();
  // 5 comes from initNode, three reads and the held setQ. Of the 14 operations in the table 11
  // wait, and setProtocol makes 12, so 17 calls are expected. jointName() isn't recorded.
  ASSERT_EQ(calls.size(), 5 + waiting.size());
  // The held call comes ahead of the waiting ones, as it records itself before it gives up the
  // motor lock.
  EXPECT_EQ(calls[4], "setQ(7,1)");
}

}  // namespace
}  // namespace device
}  // namespace zuvo
