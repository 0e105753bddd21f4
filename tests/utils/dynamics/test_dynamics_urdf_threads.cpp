// The URDF loader shares nothing between calls: several threads may load at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utils/dynamics/include/robot_configuration.h"

namespace zuvo {
namespace dyn {
namespace {

// Six threads each load ten URDF files and ten inline strings while the others do the same, so
// state shared between calls could show up as a wrong base link or a missing exception. The
// counters are atomic because all threads raise them.
TEST(DynamicsUrdfThreads, ConcurrentLoadsAreIndependent) {
  const std::vector<std::string> files = {"arm_7dof.urdf", "dual_arm_14dof.urdf",
                                          "upper_body_20dof.urdf"};
  std::atomic<int> loaded{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The offset (t + i) % 3 makes threads start on different files: thread 1 begins with
        // index 1, then 2, then 0.
        const std::string path = std::string(ZUVO_TEST_DATA_DIR) + "/" + files[(t + i) % 3];
        const RobotConfiguration rc = LoadRobotFromURDF(path, "PELVIS_S");
        if (rc.base_link && rc.base_link->GetName() == "PELVIS_S") ++loaded;
        try {
          LoadRobotFromURDFData("<robot><link name=\"A\"/></robot>", "B");
        } catch (const std::runtime_error&) {
          ++refused;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(loaded.load(), 60);
  EXPECT_EQ(refused.load(), 60);
}

}  // namespace
}  // namespace dyn
}  // namespace zuvo
