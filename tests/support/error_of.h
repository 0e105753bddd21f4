#pragma once

// The text a command fails with, for tests that compare error texts.

#include <functional>
#include <stdexcept>
#include <string>

namespace zuvo {
namespace test {

// The message of the std::runtime_error that `run` throws ("" when none).
inline std::string errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace test
}  // namespace zuvo
