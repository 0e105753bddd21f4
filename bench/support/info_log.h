#pragma once

// Sends glog's lines, INFO included, to files in a scratch directory while
// alive (a benchmark's main silences logging otherwise), so that benchmarks
// of commands measure their log lines as a host that logs would see them.

#include <glog/logging.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zuvo {
namespace bench {

class InfoLogToFile {
 public:
  InfoLogToFile() {
    std::string dir = (std::filesystem::temp_directory_path() / "zuvo_bench_log_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    for (google::LogSeverity severity :
         {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
      const std::string base = dir_ + "/" + google::GetLogSeverityName(severity) + ".";
      google::SetLogDestination(severity, base.c_str());
    }
    FLAGS_minloglevel = google::GLOG_INFO;
  }
  ~InfoLogToFile() {
    FLAGS_minloglevel = google::GLOG_FATAL;
    google::FlushLogFiles(google::GLOG_INFO);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  InfoLogToFile(const InfoLogToFile&) = delete;
  InfoLogToFile& operator=(const InfoLogToFile&) = delete;

 private:
  std::string dir_;
};

}  // namespace bench
}  // namespace zuvo
