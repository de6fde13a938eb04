// /etc/os-release: the release this computer is, as the teacher's repository names its own.
#pragma once

#include <string>

namespace zorvan {

// VERSION_CODENAME, else VERSION_ID, of the os-release file at `path` (its quotes taken off);
// "unknown" where it names neither.
std::string ReleaseCodename(const std::string& path);

}  // namespace zorvan
