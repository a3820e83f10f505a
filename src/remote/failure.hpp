#pragma once
// Failures of the remote-object protocol.
//
//  - RemoteFailure: the remote handler failed; carries the remote failure kind name (a
//    dotted name such as "ferrowind.storage.ConflictingWriteError") and its text.
//  - DeadReferenceError: the connection was lost before the answer arrived, or is gone.
//  - Violation: a value broke a constraint (checked before sending and after receiving),
//    or a reference could not be sent (a gift).
//  - BadFurlError: a furl that does not parse.
//  - ConnectionFailure: no connection could be made to any hint of a furl.

#include <exception>
#include <stdexcept>
#include <string>

namespace remote {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RemoteFailure : public Failure {
 public:
  RemoteFailure(std::string kind, std::string text);
  // The remote failure kind name, as the remote side named it.
  const std::string& kind() const { return kind_; }
  // The remote failure's message text.
  const std::string& text() const { return text_; }

 private:
  std::string kind_;
  std::string text_;
};

class DeadReferenceError : public Failure {
 public:
  explicit DeadReferenceError(const std::string& why) : Failure(why) {}
};

class Violation : public Failure {
 public:
  explicit Violation(const std::string& why) : Failure(why) {}
};

class BadFurlError : public Failure {
 public:
  explicit BadFurlError(const std::string& why) : Failure(why) {}
};

class ConnectionFailure : public Failure {
 public:
  explicit ConnectionFailure(const std::string& why) : Failure(why) {}
};

// The failure kind name sent to a caller for a failure thrown by a local handler: a
// RemoteFailure keeps its kind, anything else is the dotted form of its C++ class name
// ("ferrowind::storage::NoSpace" becomes "ferrowind.storage.NoSpace").
std::string failure_kind_name(const std::exception& failure);

}  // namespace remote
