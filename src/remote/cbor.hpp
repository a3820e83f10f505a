#pragma once
// The CBOR encoding of values (RFC 8949 subset; the grammar is in docs/architecture.md).
//
// Our own codec rather than a general JSON/CBOR library: byte strings must decode as
// slices of the received frame and encode straight from the caller's storage (bulk data
// is never copied by the protocol), and decoding untrusted input must bound nesting depth
// and item counts without recursion limits of the platform's stack.

#include "remote/bytes.hpp"
#include "remote/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace remote {

class Value;
class Referenceable;
class RemoteReference;

// CBOR tags of the value grammar.
constexpr std::uint64_t tag_set = 258;
constexpr std::uint64_t tag_tuple = 6000;
constexpr std::uint64_t tag_my_reference = 6001;    // [object id, interface name]
constexpr std::uint64_t tag_your_reference = 6002;  // object id in the receiver's exports
constexpr std::size_t max_interface_name = 200;

struct DecodeLimits {
  std::size_t max_depth = 32;       // nesting of arrays, maps and tags
  std::size_t max_items = 100000;   // data items in one frame
};

// How references become wire values and back; implemented by the connection.
class ReferenceCodec {
 public:
  virtual ~ReferenceCodec() = default;
  // Encoding. The id under which the peer will know `object` (counted as one more send).
  virtual std::uint64_t export_object(const std::shared_ptr<Referenceable>& object) = 0;
  // The peer's id of `reference` when the peer holds the object it names; nullopt when
  // another tub holds it (a gift).
  virtual std::optional<std::uint64_t> returned_id(const RemoteReference& reference) = 0;
  // Decoding (may throw DecodeError). A reference the peer sends to one of its objects.
  virtual Value import_object(std::uint64_t id, const std::string& interface_name) = 0;
  // One of our exported objects that the peer sends back.
  virtual Value returned_object(std::uint64_t id) = 0;
};

class Encoder {
 public:
  // Byte strings of at least `bulk_threshold` bytes become pieces of their own.
  explicit Encoder(std::size_t bulk_threshold = 8192);
  void head(int major, std::uint64_t argument);
  void byte_string(const Bytes& bytes);
  void text_string(std::string_view text);
  void simple(std::uint8_t byte) { current_.push_back(byte); }
  // Throws Violation for a gift, leaving nothing exported: call check_sendable first when
  // a value may hold references to other tubs.
  void value(const Value& value, ReferenceCodec& codec);
  // The frame: 4-byte header with the body length, then the body.
  OutgoingFrame finish();

 private:
  void flush();
  std::size_t bulk_threshold_;
  std::vector<std::uint8_t> current_;
  std::vector<std::variant<std::vector<std::uint8_t>, Bytes>> chunks_;
  OutgoingFrame frame_;  // only its size is used until finish()
};

// Throws Violation when `value` holds a remote reference the peer does not hold (a gift).
void check_sendable(const Value& value, ReferenceCodec& codec);

// Decodes the single data item that makes up `body`; byte strings share its storage.
// DecodeError for anything outside the grammar, over the limits, or trailing bytes.
Value decode_value(const Bytes& body, ReferenceCodec& codec, const DecodeLimits& limits);

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace remote
