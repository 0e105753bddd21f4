// The sender's real-time request, refused: one WARNING for the whole process,
// and the thread keeps sending at normal priority. A binary of its own, since
// the warning is given once per process.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devices/canbus/can_comm/can_sender.h"
#include "tests/devices/canbus/can_test_support.h"

namespace zuvo {
namespace device {
namespace {

using test::Detail;
using test::LogCapture;
using test::ScriptedCanClient;
using test::TestCodec;

// Drops CAP_SYS_NICE from the calling thread's effective set (threads it
// creates inherit that), so a privileged test run is refused as well.
bool dropSysNice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

// Notes the scheduling policy of the thread that sends.
class PolicyClient : public ScriptedCanClient {
 public:
  zuvo::msgs::ErrorCode sendSingleFrame(const std::vector<CanFrame>& frames) override {
    policy = sched_getscheduler(0);
    return ScriptedCanClient::sendSingleFrame(frames);
  }
  std::atomic<int> policy{-1};
};

TEST(CanSenderPriority, RefusedRequestWarnsOnceAndTheThreadStillSends) {
  LogCapture log;
  PolicyClient client;
  TestCodec codec(1000);
  std::thread host([&] {
    ASSERT_TRUE(dropSysNice());
    for (int run = 0; run < 2; ++run) {
      CanSender<Detail> sender;
      ASSERT_EQ(sender.Init(&client, false), zuvo::msgs::OK);
      sender.AddMessage(0x10, &codec);
      const size_t before = client.sent().size();
      ASSERT_EQ(sender.Start(), zuvo::msgs::OK);
      ASSERT_TRUE(test::waitFor([&] { return client.sent().size() >= before + 5; }));
      sender.Stop();
    }
  });
  host.join();
  EXPECT_EQ(client.policy, SCHED_OTHER);
  EXPECT_EQ(log.count(google::GLOG_WARNING,
                      "Cannot give the CAN sender thread real-time priority (SCHED_FIFO 99)"),
            1u);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "it runs at normal priority."), 1u);
}

}  // namespace
}  // namespace device
}  // namespace zuvo
