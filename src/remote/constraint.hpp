#pragma once
// Constraints on the values of remote calls: kinds, byte-string and text lengths, integer
// bounds, container sizes, and the interface of references. Both sides check them, the
// sender before encoding and the receiver before any handler runs, so a handler only
// ever sees values that fit its method's declaration.
//
// A Constraint is an immutable tree, cheap to copy. A reference constraint names an
// InterfaceSchema that must outlive it (schemas are long-lived, usually function statics).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace remote {

class Value;
class InterfaceSchema;

class Constraint {
 public:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  // Any value (still bounded by the decoder's limits on size and nesting).
  static Constraint any();
  static Constraint none();
  static Constraint boolean();
  // Any integer the wire carries: [-2^63, 2^64 - 1].
  static Constraint integer();
  static Constraint integer(std::int64_t min, std::int64_t max);
  // A non-negative integer up to 2^64 - 1.
  static Constraint non_negative_integer();
  static Constraint bytes(std::size_t max_length = unlimited);
  static Constraint bytes(std::size_t min_length, std::size_t max_length);
  static Constraint bytes_exactly(std::size_t length);
  static Constraint text(std::size_t max_length = unlimited);
  static Constraint list_of(Constraint element, std::size_t max_size = unlimited);
  static Constraint set_of(Constraint element, std::size_t max_size = unlimited);
  static Constraint dict_of(Constraint key, Constraint value, std::size_t max_size = unlimited);
  static Constraint tuple_of(std::vector<Constraint> elements);
  // None, or a value that satisfies `inner`.
  static Constraint optional(Constraint inner);
  // A value that satisfies one of `alternatives`.
  static Constraint choice(std::vector<Constraint> alternatives);
  // A reference (local object or remote reference) to an object of that interface.
  static Constraint reference(const InterfaceSchema& interface);
  // A reference to an object of any interface.
  static Constraint any_reference();

  // Throws Violation naming the first place where `value` breaks the constraint. A remote
  // reference that passes a reference constraint learns that interface's schema, so
  // that calls on it are checked too.
  void check(Value& value) const;

  struct Node;

 private:
  explicit Constraint(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace remote
