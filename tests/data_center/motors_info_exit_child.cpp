// Child process of the clean-exit test: brings two simulated arms up through
// the motor inventory, reads them, and leaves with or without shutdown().
//   motors_info_exit_child shutdown|exit <bus-stem>
// Exit status 0 on success, 1 on a failure, 2 on bad arguments.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "data_center/include/motors_info.h"
#include "sim/include/sim_drive.h"
#include "tests/data_center/motors_info_test_support.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "shutdown" && std::string(argv[1]) != "exit")) {
    std::fprintf(stderr, "usage: %s shutdown|exit <bus-stem>\n", argv[0]);
    return 2;
  }
  const bool explicit_shutdown = std::string(argv[1]) == "shutdown";
  const std::string left = std::string(argv[2]) + "_left";
  const std::string right = std::string(argv[2]) + "_right";
  try {
    zuvo::sim::SimDriveGroup left_drives(left, {1, 2, 3, 4, 5, 6, 7});
    zuvo::sim::SimDriveGroup right_drives(right, {1, 2, 3, 4, 5, 6, 7});
    auto* inventory = zuvo::MotorsInfo::getInstance();
    inventory->init(zuvo::test::config(
        {{"LeftArmCan", "true", left, zuvo::test::numbered(zuvo::test::kLeftArm)},
         {"RightArmCan", "true", right, zuvo::test::numbered(zuvo::test::kRightArm)}}));
    std::vector<double> q;
    if (!inventory->getJointsQ(zuvo::test::kLeftArm, q)) {
      std::fprintf(stderr, "left arm not readable\n");
      return 1;
    }
    if (explicit_shutdown) {
      inventory->shutdown();
    }
    // Otherwise the inventory's destructor shuts it down at exit, after the
    // drives are gone.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
