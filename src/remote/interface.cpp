/*
 * Checks call arguments and results against a method's constraints, prefixing each Violation with
 * the method name and, for arguments, the argument name. It also finds methods by name within an
 * interface.
 */
#include "remote/interface.hpp"

#include "ferrowind/util/assert.hpp"
#include "remote/failure.hpp"
#include "remote/value.hpp"


namespace remote {

void MethodSchema::check_arguments(std::vector<Value>& args) const {
  if (args.size() != arguments.size()) {
    throw Violation(name + ": takes " + std::to_string(arguments.size()) + " arguments, got " +
                    std::to_string(args.size()));
  }
  // The count is checked first, so every index below is in range for both vectors; the first
  // failing argument ends the check.
  for (std::size_t i = 0; i < args.size(); ++i) {
    try {
      arguments[i].constraint.check(args[i]);
    } catch (const Violation& v) {
      throw Violation(name + ": argument " + arguments[i].name + ": " + v.what());
    }
  }
}

void MethodSchema::check_result(Value& value) const {
  try {
    result.check(value);
  } catch (const Violation& v) {
    throw Violation(name + ": result: " + v.what());
  }
}

InterfaceSchema::InterfaceSchema(std::string name, std::vector<MethodSchema> methods)
    : name_(std::move(name)), methods_(std::move(methods)) {
  // Pairwise comparison over all methods; a duplicate name fails the assertion at construction.
  for (std::size_t i = 0; i < methods_.size(); ++i) {
    for (std::size_t j = i + 1; j < methods_.size(); ++j) {
      FERROWIND_ASSERT_MSG(methods_[i].name != methods_[j].name, "duplicate method name");
    }
  }
}

const MethodSchema* InterfaceSchema::find(std::string_view method) const {
  for (const auto& m : methods_) {
    if (m.name == method) return &m;
  }
  return nullptr;
}

}  // namespace remote
