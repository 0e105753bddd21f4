#pragma once

// A bounded wait for a condition, for tests and benchmarks.

#include <chrono>
#include <functional>
#include <thread>

namespace zuvo {
namespace test {

// Polls `done` every millisecond until it holds (true) or `limit` has passed
// (false).
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test
}  // namespace zuvo
