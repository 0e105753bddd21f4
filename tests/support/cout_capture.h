#pragma once

// Collects what is written to std::cout while alive, for tests of the
// device's tables; restores the stream's buffer and format afterwards.

#include <iostream>
#include <sstream>
#include <string>

namespace zuvo {
namespace test {

class CoutCapture {
 public:
  CoutCapture()
      : old_(std::cout.rdbuf(buffer_.rdbuf())),
        flags_(std::cout.flags()),
        precision_(std::cout.precision()) {}
  ~CoutCapture() {
    std::cout.rdbuf(old_);
    std::cout.flags(flags_);
    std::cout.precision(precision_);
  }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  std::string str() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
  std::ios::fmtflags flags_;
  std::streamsize precision_;
};

}  // namespace test
}  // namespace zuvo
