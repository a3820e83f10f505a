#pragma once
// Remote interface schemas: an interface has a fixed name and named methods; each method
// has positional arguments with constraints and a result constraint.

#include "remote/constraint.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace remote {

class Value;

struct Argument {
  std::string name;
  Constraint constraint;
};

struct MethodSchema {
  std::string name;
  std::vector<Argument> arguments;
  Constraint result = Constraint::none();

  // Throws Violation when the count or a value does not fit ("write: argument offset:
  // expected integer, got bytes").
  void check_arguments(std::vector<Value>& args) const;
  void check_result(Value& result) const;
};

class InterfaceSchema {
 public:
  // Method names must be unique (a programming fault otherwise).
  InterfaceSchema(std::string name, std::vector<MethodSchema> methods);
  const std::string& name() const { return name_; }
  const std::vector<MethodSchema>& methods() const { return methods_; }
  // nullptr when the interface has no such method.
  const MethodSchema* find(std::string_view method) const;

 private:
  std::string name_;
  std::vector<MethodSchema> methods_;
};

}  // namespace remote
