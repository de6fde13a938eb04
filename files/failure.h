// A failure the handlers do not expect: carries a Russian message for the unhandled failure box.
#pragma once

#include <stdexcept>
#include <string>

namespace zorvan {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zorvan
