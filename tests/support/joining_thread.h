#pragma once

#include <thread>
#include <utility>

namespace zuvo {
namespace test {

// A thread that is joined when it goes out of scope, so that a failed
// assertion or an exception between its start and its join cannot end the
// test binary through std::terminate.
class JoiningThread {
 public:
  template <typename F>
  explicit JoiningThread(F&& f) : thread_(std::forward<F>(f)) {}
  ~JoiningThread() { join(); }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace test
}  // namespace zuvo
