#pragma once

// The body of a benchmark's main(): glog set up and held at `min_log_level`
// (FATAL by default, so that the commands measured do not write their log
// lines to stderr meanwhile; a benchmark that wants the lines turns them on
// itself, see InfoLogToFile), then the benchmarks named on the command line.

#include <benchmark/benchmark.h>
#include <glog/logging.h>

namespace zuvo {
namespace bench {

inline int runBenchmarks(int argc, char** argv,
                         google::LogSeverity min_log_level = google::GLOG_FATAL) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = min_log_level;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace zuvo
