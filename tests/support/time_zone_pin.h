#pragma once

#include <cstdlib>
#include <ctime>

namespace zuvo {
namespace test {

// glog stamps every line through mktime, which re-reads TZ and, when TZ is
// unset, frees and copies glibc's cached zone name on every call: glibc locks
// that internally, but ThreadSanitizer cannot see the lock and reports a race
// whenever two threads log at once. With TZ set and the zone loaded once here,
// before any thread starts, later calls only compare the cached name. Every
// test binary whose threads log includes this header.
inline const bool kTimeZonePinned = [] {
  setenv("TZ", "UTC", 0);
  std::tm t{};
  t.tm_year = 100;
  std::mktime(&t);
  return true;
}();

}  // namespace test
}  // namespace zuvo
