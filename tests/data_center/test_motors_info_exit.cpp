// A process that used the motor inventory exits cleanly, with and without an
// explicit shutdown(): every bus thread is stopped and joined before the
// objects it uses are released (AddressSanitizer checks the child too).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Runs the child with `args`; its exit status, or -1 when it was killed or
// did not end within `limit`.
int runChild(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    if (done < 0) {
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MotorsInfoExit, ShutdownThenExitIsClean) {
  EXPECT_EQ(
      runChild({MOTORS_INFO_EXIT_CHILD, "shutdown", "exit_child_a"}, std::chrono::seconds(60)), 0);
}

TEST(MotorsInfoExit, ExitWithoutShutdownIsClean) {
  EXPECT_EQ(runChild({MOTORS_INFO_EXIT_CHILD, "exit", "exit_child_b"}, std::chrono::seconds(60)),
            0);
}

}  // namespace
