/*
 * Builds immutable constraint trees and checks call values against them. Each factory fills one
 * shared Node, and the node's type selects the branch that check() takes. Container, optional and
 * choice nodes hold their sub-constraints as children, so check() recurses down the tree alongside
 * the value. A failing sub-check throws Violation, and each container level it passes through
 * catches it and rethrows it with a prefix naming the element, key or value, so the final message
 * spells the path from the top. Passing a reference constraint also records the interface's schema
 * on a valid remote reference, which is why check() takes a non-const value.
 */
#include "remote/constraint.hpp"

#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/reference_table.hpp"
#include "remote/referenceable.hpp"
#include "remote/value.hpp"

namespace remote {

// One constraint's data; which fields matter depends on type. Children hold one element constraint
// for List, Set and Optional, the key then the value for Dict, one per position for Tuple, and the
// alternatives for Choice.
struct Constraint::Node {
  enum class Type {
    Any, None, Boolean, Integer, Bytes, Text, List, Set, Dict, Tuple, Optional, Choice,
    Reference, AnyReference
  };
  Type type = Type::Any;
  // Read only when integer_bounded is set; both ends are inclusive.
  std::int64_t min_int = 0;
  std::int64_t max_int = 0;
  bool integer_bounded = false;   // false: any wire integer
  // Rejects negative values without setting any upper bound below the wire maximum.
  bool integer_non_negative = false;
  // Read only by Bytes; every other kind has no minimum.
  std::size_t min_length = 0;
  // Upper bound on byte and text lengths and on list, set and dict sizes; unlimited leaves only
  // the decoder's limits.
  std::size_t max_length = unlimited;
  std::vector<Constraint> children;
  // Set only for Reference and not owned, so the schema must outlive every copy of the constraint.
  const InterfaceSchema* interface = nullptr;
};

namespace {

using Node = Constraint::Node;
using Type = Node::Type;

Node make_node(Type type) {
  Node n;
  n.type = type;
  return n;
}

// Builds the message for a value over its maximum: too_long("text length", 12, 10) gives "text
// length of 12 exceeds the limit of 10".
std::string too_long(const char* what, std::size_t have, std::size_t limit) {
  return std::string(what) + " of " + std::to_string(have) + " exceeds the limit of " +
         std::to_string(limit);
}

void expect_kind(const Value& value, Value::Kind kind) {
  if (value.kind() != kind) {
    throw Violation(std::string("expected ") + kind_name(kind) + ", got " +
                    kind_name(value.kind()));
  }
}

// Called only after the reference branch has confirmed that the value is Local or Remote.
std::string_view interface_of(const Value& value) {
  if (value.kind() == Value::Kind::Local) return value.as_local()->schema().name();
  return value.as_remote().interface_name();
}

}  // namespace

Constraint Constraint::any() { return Constraint(std::make_shared<Node>(make_node(Type::Any))); }
Constraint Constraint::none() { return Constraint(std::make_shared<Node>(make_node(Type::None))); }
Constraint Constraint::boolean() {
  return Constraint(std::make_shared<Node>(make_node(Type::Boolean)));
}
Constraint Constraint::integer() {
  return Constraint(std::make_shared<Node>(make_node(Type::Integer)));
}
// The bounds are stored as given and not reordered, so with min above max no integer passes.
Constraint Constraint::integer(std::int64_t min, std::int64_t max) {
  Node n = make_node(Type::Integer);
  n.integer_bounded = true;
  n.min_int = min;
  n.max_int = max;
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::non_negative_integer() {
  Node n = make_node(Type::Integer);
  n.integer_non_negative = true;
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::bytes(std::size_t max_length) { return bytes(0, max_length); }
Constraint Constraint::bytes(std::size_t min_length, std::size_t max_length) {
  Node n = make_node(Type::Bytes);
  n.min_length = min_length;
  n.max_length = max_length;
  return Constraint(std::make_shared<Node>(std::move(n)));
}
// Minimum and maximum are equal, so bytes_exactly(32) accepts only 32-byte strings.
Constraint Constraint::bytes_exactly(std::size_t length) { return bytes(length, length); }
Constraint Constraint::text(std::size_t max_length) {
  Node n = make_node(Type::Text);
  n.max_length = max_length;
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::list_of(Constraint element, std::size_t max_size) {
  Node n = make_node(Type::List);
  n.max_length = max_size;
  n.children.push_back(std::move(element));
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::set_of(Constraint element, std::size_t max_size) {
  Node n = make_node(Type::Set);
  n.max_length = max_size;
  n.children.push_back(std::move(element));
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::dict_of(Constraint key, Constraint value, std::size_t max_size) {
  Node n = make_node(Type::Dict);
  n.max_length = max_size;
  n.children.push_back(std::move(key));
  n.children.push_back(std::move(value));
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::tuple_of(std::vector<Constraint> elements) {
  Node n = make_node(Type::Tuple);
  n.children = std::move(elements);
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::optional(Constraint inner) {
  Node n = make_node(Type::Optional);
  n.children.push_back(std::move(inner));
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::choice(std::vector<Constraint> alternatives) {
  Node n = make_node(Type::Choice);
  n.children = std::move(alternatives);
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::reference(const InterfaceSchema& interface) {
  Node n = make_node(Type::Reference);
  n.interface = &interface;
  return Constraint(std::make_shared<Node>(std::move(n)));
}
Constraint Constraint::any_reference() {
  return Constraint(std::make_shared<Node>(make_node(Type::AnyReference)));
}

void Constraint::check(Value& value) const {
  const Node& n = *node_;
  switch (n.type) {
    case Type::Any: return;
    case Type::None: expect_kind(value, Value::Kind::None); return;
    case Type::Boolean: expect_kind(value, Value::Kind::Boolean); return;
    case Type::Integer: {
      expect_kind(value, Value::Kind::Integer);
      // Wire integers reach 2^64 - 1, beyond int64, so the sign is tested on the Value itself
      // before any conversion.
      if (n.integer_non_negative && value.integer_is_negative()) {
        throw Violation("integer must not be negative");
      }
      if (n.integer_bounded) {
        bool fits = false;
        // A non-negative value above INT64_MAX lies above every int64 maximum, so it fails without
        // converting. With bounds [0, 10], the value 2^63 takes this branch and gets "integer out
        // of range [0, 10]", while -3 converts and fails the lower bound.
        if (!value.integer_is_negative() && value.as_uint64() > static_cast<std::uint64_t>(
                                                                    INT64_MAX)) {
          fits = false;
        } else {
          std::int64_t i = value.as_int64();
          fits = i >= n.min_int && i <= n.max_int;
        }
        if (!fits) {
          throw Violation("integer out of range [" + std::to_string(n.min_int) + ", " +
                          std::to_string(n.max_int) + "]");
        }
      }
      return;
    }
    case Type::Bytes: {
      expect_kind(value, Value::Kind::Bytes);
      std::size_t size = value.as_bytes().size();
      // The maximum is checked before the minimum: for bytes_exactly(32), 33 bytes report the
      // limit and 31 bytes report being below 32.
      if (size > n.max_length) throw Violation(too_long("byte string length", size, n.max_length));
      if (size < n.min_length) {
        throw Violation("byte string length " + std::to_string(size) + " is below " +
                        std::to_string(n.min_length));
      }
      return;
    }
    case Type::Text: {
      expect_kind(value, Value::Kind::Text);
      std::size_t size = value.as_text().size();
      if (size > n.max_length) throw Violation(too_long("text length", size, n.max_length));
      return;
    }
    case Type::List:
    case Type::Set: {
      // List and Set share this branch: the kind must match the node, and every item must meet
      // children[0].
      expect_kind(value, n.type == Type::List ? Value::Kind::List : Value::Kind::Set);
      auto& items = value.items();
      if (items.size() > n.max_length) throw Violation(too_long("size", items.size(), n.max_length));
      for (std::size_t i = 0; i < items.size(); ++i) {
        try {
          // Items are checked in order and the first failure stops the walk; a failure two levels
          // down reads "element 1: element 2: ...".
          n.children[0].check(items[i]);
        } catch (const Violation& v) {
          throw Violation("element " + std::to_string(i) + ": " + v.what());
        }
      }
      return;
    }
    case Type::Dict: {
      expect_kind(value, Value::Kind::Dict);
      auto& entries = value.entries();
      if (entries.size() > n.max_length) {
        throw Violation(too_long("size", entries.size(), n.max_length));
      }
      // Each entry's key is checked before its value, and the prefix tells which of the two
      // failed.
      for (auto& [key, item] : entries) {
        try {
          n.children[0].check(key);
        } catch (const Violation& v) {
          throw Violation(std::string("key: ") + v.what());
        }
        try {
          n.children[1].check(item);
        } catch (const Violation& v) {
          throw Violation(std::string("value: ") + v.what());
        }
      }
      return;
    }
    case Type::Tuple: {
      expect_kind(value, Value::Kind::Tuple);
      auto& items = value.items();
      // Arity must match exactly: a two-element tuple constraint rejects three items before
      // checking any of them.
      if (items.size() != n.children.size()) {
        throw Violation("expected a tuple of " + std::to_string(n.children.size()) +
                        " elements, got " + std::to_string(items.size()));
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        try {
          n.children[i].check(items[i]);
        } catch (const Violation& v) {
          throw Violation("element " + std::to_string(i) + ": " + v.what());
        }
      }
      return;
    }
    case Type::Optional:
      // None passes without consulting the inner constraint.
      if (value.is_none()) return;
      n.children[0].check(value);
      return;
    case Type::Choice: {
      // Alternatives are tried in order and the first that passes wins. Their violations are
      // discarded, so the final message names only the value's kind, and an empty choice rejects
      // every value.
      for (const auto& alternative : n.children) {
        try {
          alternative.check(value);
          return;
        } catch (const Violation&) {
        }
      }
      throw Violation(std::string("no alternative accepts ") + kind_name(value.kind()));
    }
    case Type::Reference:
    case Type::AnyReference: {
      if (value.kind() != Value::Kind::Local && value.kind() != Value::Kind::Remote) {
        throw Violation(std::string("expected a reference, got ") + kind_name(value.kind()));
      }
      if (n.type == Type::AnyReference) return;
      // Interfaces are compared by name, so a local object and a remote reference both match when
      // their schema names agree.
      if (interface_of(value) != n.interface->name()) {
        throw Violation("expected a reference to " + n.interface->name() + ", got one to " +
                        std::string(interface_of(value)));
      }
      // Only a valid remote reference gets the schema; later calls through it are then checked
      // against this interface.
      if (value.kind() == Value::Kind::Remote && value.as_remote().valid()) {
        value.as_remote().imported()->schema = n.interface;
      }
      return;
    }
  }
}

}  // namespace remote
