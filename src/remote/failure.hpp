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
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>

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

// Failure kinds whose text may reach a caller. A handler failure of a declared class (or of
// a class derived from one) is sent with its own text; any other failure is sent with its
// kind name and `undeclared_failure_text`, its own text going only to the local log, since
// the texts of library failures hold paths and other local detail. RemoteFailure,
// Violation and DeadReferenceError are declared from the start. Declarations are
// process-wide and meant for start-up (a module declares the failures its interfaces
// raise); declaring a class twice is harmless.
template <class T>
void declare_failure_kind();

inline constexpr const char* undeclared_failure_text =
    "the remote handler failed (the details are in its node's log)";

// The text to send to a caller for a failure thrown by a local handler.
std::string failure_text_for_peer(const std::exception& failure);

namespace detail {
void declare_failure_kind(std::type_index type,
                          std::function<bool(const std::exception&)> matches);
}

template <class T>
void declare_failure_kind() {
  static_assert(std::is_base_of_v<std::exception, T>, "failures derive from std::exception");
  detail::declare_failure_kind(typeid(T), [](const std::exception& failure) {
    return dynamic_cast<const T*>(&failure) != nullptr;
  });
}

}  // namespace remote
