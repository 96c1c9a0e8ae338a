// The one exception type of merl: a fatal error that ends the running command with no
// outcome. Its text is a fixed message, ": " and the description of the underlying error.
// Only the front end catches it; in the test executable it fails the running case.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace merl {

class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view cause)
      : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}
};

}  // namespace merl
