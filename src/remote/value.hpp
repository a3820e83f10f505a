#pragma once
// Value: an argument or result of a remote call.
//
// The kinds are the ones the wire carries: none, booleans, integers in
// [-2^63, 2^64 - 1] (at most 8 bytes of magnitude), byte strings, text, lists, tuples,
// sets, maps (dicts, keys of any hashable kind), references to local objects
// (Referenceable, sent as a new reference) and remote references (sent back to the tub
// that holds the object; any other tub is a gift and refused).
//
// Accessors throw Violation when the value is of another kind, so a handler that reads
// an argument of the wrong kind refuses the call instead of crashing. After the method's
// constraints were checked, handlers may rely on the kinds the constraints fix.

#include "remote/bytes.hpp"
#include "remote/remote_reference.hpp"

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace remote {

class Referenceable;

class Value {
 public:
  enum class Kind { None, Boolean, Integer, Bytes, Text, List, Tuple, Set, Dict, Local, Remote };
  using Entries = std::vector<std::pair<Value, Value>>;

  Value() = default;  // none
  static Value none() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value bytes(Bytes b);
  static Value bytes(std::string_view b) { return bytes(Bytes::copy_of(b)); }
  static Value text(std::string t);
  static Value list(std::vector<Value> items);
  static Value tuple(std::vector<Value> items);
  // Duplicate elements are a Violation.
  static Value set(std::vector<Value> items);
  // Duplicate keys are a Violation; keys must be hashable (see is_hashable).
  static Value dict(Entries entries);
  static Value local(std::shared_ptr<Referenceable> object);
  static Value remote(RemoteReference reference);

  Kind kind() const;
  bool is_none() const { return kind() == Kind::None; }
  // None, booleans, integers, byte strings, text and tuples of hashable values.
  bool is_hashable() const;

  bool as_bool() const;
  // Integer accessors throw Violation when the value does not fit the result type.
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  const Bytes& as_bytes() const;
  const std::string& as_text() const;
  // Elements of a list, tuple or set.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const Entries& entries() const;
  Entries& entries();
  const std::shared_ptr<Referenceable>& as_local() const;
  const RemoteReference& as_remote() const;
  RemoteReference& as_remote();

  // Integers: true when negative (only int64 values can be).
  bool integer_is_negative() const;

  // Deep equality; references compare by identity.
  friend bool operator==(const Value& a, const Value& b);
  // A total order over hashable values (kinds first), used for set and dict uniqueness.
  friend std::strong_ordering compare(const Value& a, const Value& b);

 private:
  struct Sequence {
    Kind kind;
    std::vector<Value> items;
  };
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, Bytes,
                               std::string, Sequence, Entries, std::shared_ptr<Referenceable>,
                               RemoteReference>;
  Storage storage_;
};

// The kind's name for messages ("bytes", "dict", ...); never the value itself.
const char* kind_name(Value::Kind kind);

}  // namespace remote
