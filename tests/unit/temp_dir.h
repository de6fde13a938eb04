// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace zorvan::testing {

// Owns the folder from constructor to destructor. An empty path_ means that creation failed.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place, hence the writable copy; path_ is set only on
  // success.
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/zorvan-test-XXXXXX";
    if (::mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // FTW_DEPTH visits contents before their folder, so remove() finds it empty; FTW_PHYS removes
    // links without following them.
    if (path_.empty()) return;
    ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  // A copy would remove the same folder twice.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zorvan::testing
