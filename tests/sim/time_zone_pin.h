#pragma once

#include <cstdlib>
#include <ctime>

namespace zuvo {
namespace test {

// glog stamps lines through mktime, which ThreadSanitizer sees racing on
// glibc's time-zone cache unless TZ is set and loaded before threads start.
inline const bool kTimeZonePinned = [] {
  setenv("TZ", "UTC", 0);
  std::tm t{};
  t.tm_year = 100;
  std::mktime(&t);
  return true;
}();

}  // namespace test
}  // namespace zuvo
