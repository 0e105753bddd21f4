#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/time_zone_pin.h"

namespace zuvo {
namespace test {

// Collects glog lines while alive.
class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t message_len) override {
    std::lock_guard<std::mutex> lock(mtx_);
    lines_.push_back({severity, std::string(message, message_len)});
  }

  // Lines of `severity` that contain `text`.
  std::vector<std::string> lines(google::LogSeverity severity, const std::string& text = "") const {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.first == severity && line.second.find(text) != std::string::npos) {
        out.push_back(line.second);
      }
    }
    return out;
  }
  size_t count(google::LogSeverity severity, const std::string& text = "") const {
    return lines(severity, text).size();
  }
  size_t total() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return lines_.size();
  }

 private:
  mutable std::mutex mtx_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

}  // namespace test
}  // namespace zuvo
