#pragma once
// Errors of the zip reader and its decoders.
#include <stdexcept>
#include <string>

namespace halvo::overlay::zip {

// A damaged or unreadable archive or entry; what() is the reader's description.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A size or count limit was passed while reading; what() names the limit.
class LimitError : public Error {
 public:
  using Error::Error;
};

}  // namespace halvo::overlay::zip
