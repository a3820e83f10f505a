/*
 * Implements the value carried by remote calls as a variant-backed type. Factory functions fill
 * one `Storage` alternative. `kind()` maps the variant index back to a `Kind`: list, tuple and set
 * share the `Sequence` alternative and carry their own kind, while integers are split across an
 * int64 and a uint64 alternative. Each accessor checks for its alternative and otherwise throws
 * `Violation` through `wrong_kind`. Set and dict construction rejects unhashable or repeated keys
 * by sorting key pointers with `compare`. `operator==` gives deep equality, ignoring order for
 * sets and dicts.
 */
#include "remote/value.hpp"

#include "remote/failure.hpp"
#include "remote/referenceable.hpp"

#include <algorithm>
#include <limits>

namespace remote {

namespace {

// The message names only the two kinds, never the value. Being `[[noreturn]]` lets the accessors
// below end with this call and no `return`.
[[noreturn]] void wrong_kind(Value::Kind have, const char* want) {
  throw Violation(std::string("expected ") + want + ", got " + kind_name(have));
}

// Throws Violation when `items` holds a value twice (or an unhashable one).
template <class Key>
void require_unique(const std::vector<const Value*>& keys, const char* what) {
  // Every key is checked for hashability before any comparison, because `compare` treats all
  // unhashable kinds as equal. Without this check, two distinct lists would be reported as a
  // duplicate instead of as unhashable.
  for (const Value* key : keys) {
    if (!key->is_hashable()) throw Violation(std::string(what) + " holds an unhashable value");
  }
  // Sorts a copy of the pointers, so the caller's element order is kept. After sorting, equal keys
  // sit next to each other, so one pass over neighbours finds any repeat. For example, keys 3, 1,
  // 3 sort to 1, 3, 3, and the pair at positions 1 and 2 compares equal, so it throws.
  std::vector<const Value*> sorted = keys;
  std::sort(sorted.begin(), sorted.end(),
            [](const Value* a, const Value* b) { return compare(*a, *b) < 0; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (compare(*sorted[i - 1], *sorted[i]) == 0) {
      throw Violation(std::string(what) + " holds a duplicate");
    }
  }
}

}  // namespace

// The trailing "?" is reached only for an enum value outside the listed cases.
const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::None: return "none";
    case Value::Kind::Boolean: return "boolean";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Text: return "text";
    case Value::Kind::List: return "list";
    case Value::Kind::Tuple: return "tuple";
    case Value::Kind::Set: return "set";
    case Value::Kind::Dict: return "dict";
    case Value::Kind::Local: return "local reference";
    case Value::Kind::Remote: return "remote reference";
  }
  return "?";
}

Value Value::boolean(bool b) {
  Value v;
  v.storage_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.storage_ = i;
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  // Any value up to INT64_MAX is stored as int64, so each integer has exactly one representation:
  // 5 built by either factory is the int64 alternative, and only 2^63 and above use uint64.
  // `compare` and `as_int64` rely on this.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v.storage_ = static_cast<std::int64_t>(u);
  } else {
    v.storage_ = u;
  }
  return v;
}

Value Value::bytes(Bytes b) {
  Value v;
  v.storage_ = std::move(b);
  return v;
}

Value Value::text(std::string t) {
  Value v;
  v.storage_ = std::move(t);
  return v;
}

Value Value::list(std::vector<Value> items) {
  Value v;
  v.storage_ = Sequence{Kind::List, std::move(items)};
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  Value v;
  v.storage_ = Sequence{Kind::Tuple, std::move(items)};
  return v;
}

Value Value::set(std::vector<Value> items) {
  // Pointers into `items` are taken and checked before `items` is moved into the `Sequence`, so
  // they still point at live elements while `require_unique` runs.
  std::vector<const Value*> keys;
  keys.reserve(items.size());
  for (const Value& item : items) keys.push_back(&item);
  require_unique<Value>(keys, "set");
  Value v;
  v.storage_ = Sequence{Kind::Set, std::move(items)};
  return v;
}

Value Value::dict(Entries entries) {
  // Only the keys are checked for uniqueness and hashability; the values may be of any kind.
  std::vector<const Value*> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(&entry.first);
  require_unique<Value>(keys, "dict");
  Value v;
  v.storage_ = std::move(entries);
  return v;
}

Value Value::local(std::shared_ptr<Referenceable> object) {
  Value v;
  v.storage_ = std::move(object);
  return v;
}

Value Value::remote(RemoteReference reference) {
  Value v;
  v.storage_ = std::move(reference);
  return v;
}

Value::Kind Value::kind() const {
  // The case numbers follow the order of the `Storage` alternatives, so reordering `Storage` means
  // updating this switch. Indices 2 and 3 are the two integer forms. Index 6 reads the kind stored
  // in the `Sequence`.
  switch (storage_.index()) {
    case 0: return Kind::None;
    case 1: return Kind::Boolean;
    case 2:
    case 3: return Kind::Integer;
    case 4: return Kind::Bytes;
    case 5: return Kind::Text;
    case 6: return std::get<Sequence>(storage_).kind;
    case 7: return Kind::Dict;
    case 8: return Kind::Local;
    default: return Kind::Remote;
  }
}

bool Value::is_hashable() const {
  switch (kind()) {
    case Kind::None:
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::Bytes:
    case Kind::Text: return true;
    // A tuple is hashable only when every element is, checked recursively. For example, a tuple
    // holding a list is not hashable.
    case Kind::Tuple:
      return std::all_of(items().begin(), items().end(),
                         [](const Value& v) { return v.is_hashable(); });
    default: return false;
  }
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&storage_)) return *b;
  wrong_kind(kind(), "boolean");
}

std::int64_t Value::as_int64() const {
  if (auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  // The uint64 alternative only ever holds values above INT64_MAX, so it cannot fit and is refused
  // as out of range rather than as a wrong kind.
  if (std::holds_alternative<std::uint64_t>(storage_)) throw Violation("integer out of range");
  wrong_kind(kind(), "integer");
}

std::uint64_t Value::as_uint64() const {
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&storage_)) {
    // A negative int64 has no uint64 equivalent; zero and positive values convert unchanged.
    if (*i < 0) throw Violation("integer out of range");
    return static_cast<std::uint64_t>(*i);
  }
  wrong_kind(kind(), "integer");
}

bool Value::integer_is_negative() const {
  auto* i = std::get_if<std::int64_t>(&storage_);
  // Returns false for any non-integer, and for any uint64-stored value.
  return i != nullptr && *i < 0;
}

const Bytes& Value::as_bytes() const {
  if (auto* b = std::get_if<Bytes>(&storage_)) return *b;
  wrong_kind(kind(), "bytes");
}

const std::string& Value::as_text() const {
  if (auto* t = std::get_if<std::string>(&storage_)) return *t;
  wrong_kind(kind(), "text");
}

const std::vector<Value>& Value::items() const {
  if (auto* s = std::get_if<Sequence>(&storage_)) return s->items;
  wrong_kind(kind(), "list, tuple or set");
}

std::vector<Value>& Value::items() {
  if (auto* s = std::get_if<Sequence>(&storage_)) return s->items;
  wrong_kind(kind(), "list, tuple or set");
}

const Value::Entries& Value::entries() const {
  if (auto* e = std::get_if<Entries>(&storage_)) return *e;
  wrong_kind(kind(), "dict");
}

Value::Entries& Value::entries() {
  if (auto* e = std::get_if<Entries>(&storage_)) return *e;
  wrong_kind(kind(), "dict");
}

const std::shared_ptr<Referenceable>& Value::as_local() const {
  if (auto* l = std::get_if<std::shared_ptr<Referenceable>>(&storage_)) return *l;
  wrong_kind(kind(), "local reference");
}

const RemoteReference& Value::as_remote() const {
  if (auto* r = std::get_if<RemoteReference>(&storage_)) return *r;
  wrong_kind(kind(), "remote reference");
}

RemoteReference& Value::as_remote() {
  if (auto* r = std::get_if<RemoteReference>(&storage_)) return *r;
  wrong_kind(kind(), "remote reference");
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::None: return true;
    case Value::Kind::Boolean: return a.as_bool() == b.as_bool();
    // Integers go through `compare`, which handles the int64 and uint64 split.
    case Value::Kind::Integer: return compare(a, b) == 0;
    case Value::Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Value::Kind::Text: return a.as_text() == b.as_text();
    case Value::Kind::List:
    case Value::Kind::Tuple: return a.items() == b.items();
    // Sets match when their sizes are equal and every element of `a` is found in `b`, in any
    // order. The search uses `operator==` recursively.
    case Value::Kind::Set: {
      if (a.items().size() != b.items().size()) return false;
      for (const Value& item : a.items()) {
        if (std::find(b.items().begin(), b.items().end(), item) == b.items().end()) return false;
      }
      return true;
    }
    case Value::Kind::Dict: {
      if (a.entries().size() != b.entries().size()) return false;
      for (const auto& entry : a.entries()) {
        // Each entry is compared as a whole pair, so both the key and the value must match.
        if (std::find(b.entries().begin(), b.entries().end(), entry) == b.entries().end()) {
          return false;
        }
      }
      return true;
    }
    // `shared_ptr` equality compares the pointers, so two local references are equal only when
    // they refer to the same object.
    case Value::Kind::Local: return a.as_local() == b.as_local();
    case Value::Kind::Remote: return a.as_remote() == b.as_remote();
  }
  return false;
}

std::strong_ordering compare(const Value& a, const Value& b) {
  // Values of different kinds order by the declaration order of `Kind`, for example any boolean
  // before any integer.
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case Value::Kind::None: return std::strong_ordering::equal;
    case Value::Kind::Boolean: return a.as_bool() <=> b.as_bool();
    case Value::Kind::Integer: {
      // Because uint64 storage only holds values above INT64_MAX, any uint64-stored value is
      // larger than any int64-stored one, and `false < true` expresses that. For example, 2^63
      // against -1 gives `a_big` true, so `a` is greater.
      bool a_big = std::holds_alternative<std::uint64_t>(a.storage_);
      bool b_big = std::holds_alternative<std::uint64_t>(b.storage_);
      if (a_big != b_big) return a_big <=> b_big;
      if (a_big) return a.as_uint64() <=> b.as_uint64();
      return a.as_int64() <=> b.as_int64();
    }
    case Value::Kind::Bytes: return a.as_bytes() <=> b.as_bytes();
    case Value::Kind::Text: return a.as_text() <=> b.as_text();
    // Tuples compare element by element; when one is a prefix of the other, the shorter comes
    // first. So (1,2) < (1,2,0) < (1,3).
    case Value::Kind::Tuple: {
      const auto& x = a.items();
      const auto& y = b.items();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        auto c = compare(x[i], y[i]);
        if (c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    default:
      // Unhashable kinds never take part in set or dict keys; equal by convention.
      return std::strong_ordering::equal;
  }
}

}  // namespace remote
