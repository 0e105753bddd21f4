/*
 * Stateless helpers that probe a path through the kernel and cut strings by a left-to-right
 * search.
 */
#include "utils/base/include/os.h"

#include <sys/stat.h>

namespace zuvo {

bool pathExists(const std::string& path) {
  // A path with an embedded NUL would silently name its own prefix.
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  // Any failure counts as absent, including a dangling symlink or a denied directory.
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> splitString(const std::string& pattern, const std::string& delimiter) {
  // An empty delimiter matches at every position without advancing begin, so the loop would never
  // end.
  if (delimiter.empty()) return {pattern};
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (std::string::size_type at = pattern.find(delimiter, begin); at != std::string::npos;
       at = pattern.find(delimiter, begin)) {
    parts.push_back(pattern.substr(begin, at - begin));
    begin = at + delimiter.size();
  }
  // After a trailing delimiter begin equals the length, so "a," yields "a" and "".
  parts.push_back(pattern.substr(begin));
  return parts;
}

}  // namespace zuvo
