#pragma once
// WebError: a failure of a web request that carries its own HTTP status and text. Endpoints
// throw it for bad arguments (400 unless stated otherwise); the error table answers it with
// exactly its status and text.

#include <stdexcept>
#include <string>

namespace ferrowind::web {

class WebError : public std::runtime_error {
 public:
  explicit WebError(const std::string& text, unsigned code = 400)
      : std::runtime_error(text), code_(code) {}
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// A request for an operation whose handle is missing ("ophandle=").
class NeedOperationHandleError : public WebError {
 public:
  using WebError::WebError;
};

}  // namespace ferrowind::web
