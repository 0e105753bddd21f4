#pragma once

// Percentile counters of a benchmark's samples.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zuvo {
namespace bench {

// p50, p99 and max of `values` as counters `name`_p50, `name`_p99 and
// `name`_max, in the values' unit; nothing for no values.
inline void percentiles(benchmark::State& state, const std::string& name,
                        std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  auto at = [&](double p) {
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
  };
  state.counters[name + "_p50"] = at(0.50);
  state.counters[name + "_p99"] = at(0.99);
  state.counters[name + "_max"] = values.back();
}

}  // namespace bench
}  // namespace zuvo
