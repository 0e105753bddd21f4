#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/time_zone_pin.h"

namespace zuvo {
namespace test {

// The receive loop's source file: its ERROR "Received N empty messages" says
// that a bus fell quiet, which also happens when the whole machine stood
// still for a moment, whatever the code under test did.
constexpr const char* kReceiveLoopFile = "can_receiver";

// Collects glog lines while alive.
class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char* base_filename, int,
            const google::LogMessageTime&, const char* message, size_t message_len) override {
    std::lock_guard<std::mutex> lock(mtx_);
    lines_.push_back({severity, std::string(message, message_len), base_filename});
  }

  // Lines of `severity` that contain `text`.
  std::vector<std::string> lines(google::LogSeverity severity, const std::string& text = "") const {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.severity == severity && line.text.find(text) != std::string::npos) {
        out.push_back(line.text);
      }
    }
    return out;
  }
  size_t count(google::LogSeverity severity, const std::string& text = "") const {
    return lines(severity, text).size();
  }
  // Lines of `severity` written from source files whose name does not begin
  // with `file_prefix`: say, every ERROR but the receive loop's report of a
  // bus that fell quiet while the machine stood still.
  size_t countNotFrom(google::LogSeverity severity, const std::string& file_prefix) const {
    std::lock_guard<std::mutex> lock(mtx_);
    size_t n = 0;
    for (const auto& line : lines_) {
      if (line.severity == severity && line.file.rfind(file_prefix, 0) != 0) ++n;
    }
    return n;
  }
  size_t total() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return lines_.size();
  }

 private:
  mutable std::mutex mtx_;
  struct Line {
    google::LogSeverity severity;
    std::string text;
    std::string file;
  };
  std::vector<Line> lines_;
};

}  // namespace test
}  // namespace zuvo
