#pragma once
// Failure kinds that reach the web gateway from directory and mutable-file operations, and
// the error table (`humanize_exception`) that turns any failure into an HTTP status and text.
//
// A failure whose kind has a row in the table is answered with that status and text; any
// other failure is a 500 that names the failure by its qualified type name (module path and
// class name joined by dots, as clients of the web API look for them).

#include "ferrowind/web/web_error.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace ferrowind::web {

// A path with an empty component ("a//b") where the web API forbids one.
class EmptyPathnameComponentError : public std::runtime_error {
 public:
  EmptyPathnameComponentError() : std::runtime_error("empty pathname component") {}
};

// A child exists and the request forbade replacing it.
class ExistingChildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A directory has no child of that name. `name` is shown without quote marks.
class NoSuchChildError : public std::runtime_error {
 public:
  explicit NoSuchChildError(std::string name) : std::runtime_error(name), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A mutable file or directory of which too few good shares were found.
class UnrecoverableFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A feature of the web API that this node does not offer yet: 501 naming it.
class NotImplementedYet : public WebError {
 public:
  explicit NotImplementedYet(const std::string& feature)
      : WebError(feature + " is not implemented by this node yet", 501) {}
};

struct HumanizedError {
  unsigned status = 500;
  std::string text;
};

// The row of the error table for `failure`, or none for a failure without a status.
std::optional<HumanizedError> humanize_exception(const std::exception_ptr& failure);

// The dotted qualified type name of the failure ("ferrowind.interfaces.NoServersError").
std::string qualified_type_name(const std::exception_ptr& failure);

// The text of a failure (what()), or a description for one that is no std::exception.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace ferrowind::web
