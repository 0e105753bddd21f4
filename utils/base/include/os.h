#pragma once

#include <string>
#include <vector>

namespace zuvo {

/// True when stat() reaches `path`: a file, a directory or anything else.
bool pathExists(const std::string& path);

/// Splits `pattern` at every occurrence of the whole `delimiter` string. Empty fields
/// are kept and nothing is trimmed; an empty delimiter gives `pattern` as the only
/// element.
std::vector<std::string> splitString(const std::string& pattern, const std::string& delimiter);

}  // namespace zuvo
