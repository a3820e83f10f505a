/*
 * Decodes CBOR message bodies into Values and encodes Values into length-prefixed frames. The
 * Decoder walks one body with a position and a running item count, bounded by DecodeLimits for
 * nesting depth and total items, and turns the reference tags into objects through the
 * ReferenceCodec. The Encoder appends heads and small data to a growing chunk and sets large byte
 * strings aside as separate pieces that keep their own storage. finish writes the body length into
 * header bytes reserved at the start. check_sendable lets a caller refuse an unsendable value
 * before encoding begins.
 */
#include "remote/cbor.hpp"

#include "remote/failure.hpp"
#include "remote/referenceable.hpp"
#include "remote/value.hpp"
#include "remote/interface.hpp"

#include <algorithm>
#include <limits>

namespace remote {

namespace {

constexpr int major_unsigned = 0;
constexpr int major_negative = 1;
constexpr int major_bytes = 2;
constexpr int major_text = 3;
constexpr int major_array = 4;
constexpr int major_map = 5;
constexpr int major_tag = 6;
constexpr int major_simple = 7;

// CBOR's one-byte encodings of false, true and null, all in major type 7.
constexpr std::uint8_t simple_false = 0xf4;
constexpr std::uint8_t simple_true = 0xf5;
constexpr std::uint8_t simple_null = 0xf6;

class Decoder {
 public:
  Decoder(const Bytes& body, ReferenceCodec& codec, const DecodeLimits& limits)
      : body_(body), codec_(codec), limits_(limits) {}

  Value top() {
    Value v = item(0);
    if (pos_ != body_.size()) throw DecodeError("trailing bytes after the message");
    return v;
  }

 private:
  std::uint8_t next_byte() {
    if (pos_ >= body_.size()) throw DecodeError("truncated data item");
    return body_.data()[pos_++];
  }

  // Reads the initial byte's argument; indefinite lengths and reserved values are refused.
  std::uint64_t argument(std::uint8_t info) {
    // Example: info 25 reads the next two bytes big-endian, so 0x19 0x01 0x2c gives 300; info 28
    // to 31 throws.
    if (info < 24) return info;
    int length = 0;
    switch (info) {
      case 24: length = 1; break;
      case 25: length = 2; break;
      case 26: length = 4; break;
      case 27: length = 8; break;
      default: throw DecodeError("indefinite length or reserved additional information");
    }
    std::uint64_t n = 0;
    for (int i = 0; i < length; ++i) n = (n << 8) | next_byte();
    return n;
  }

  // A length that must fit in what is left of the frame (each element takes a byte).
  std::size_t length(std::uint64_t n) {
    // pos_ never exceeds the body size, so the subtraction cannot wrap; the check also bounds n
    // before the narrowing cast.
    if (n > body_.size() - pos_) throw DecodeError("length exceeds the frame");
    return static_cast<std::size_t>(n);
  }

  // An element count: each element is at least one more item, so a count beyond the
  // remaining item budget is refused before anything is reserved for it.
  std::size_t element_count(std::uint64_t n, std::uint64_t items_per_element = 1) {
    // The min keeps the budget from wrapping once items_ has reached the limit. For a map each
    // element is a key and a value: with max_items 1000 and 10 items already read, 600 pairs
    // exceed 990 / 2 = 495 and are refused.
    std::size_t budget = limits_.max_items - std::min(items_, limits_.max_items);
    if (n > budget / items_per_element) throw DecodeError("too many data items in one frame");
    return length(n);
  }

  void count_item() {
    // Every initial byte read counts as one item, including the heads of tag contents and the
    // parts of a reference.
    if (++items_ > limits_.max_items) throw DecodeError("too many data items in one frame");
  }

  std::string text_body(std::size_t n) {
    std::string text(reinterpret_cast<const char*>(body_.data()) + pos_, n);
    pos_ += n;
    if (!valid_utf8(text)) throw DecodeError("text is not UTF-8");
    return text;
  }

  std::uint64_t unsigned_item() {
    std::uint8_t initial = next_byte();
    count_item();
    if ((initial >> 5) != major_unsigned) throw DecodeError("expected an unsigned integer");
    return argument(initial & 0x1f);
  }

  std::vector<Value> elements(std::size_t n, std::size_t depth) {
    std::vector<Value> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(item(depth + 1));
    return out;
  }

  Value item(std::size_t depth) {
    // Depth 0 is the top item; each element of a list, map, set or tuple is decoded one level
    // deeper.
    if (depth > limits_.max_depth) throw DecodeError("values nested too deeply");
    std::uint8_t initial = next_byte();
    count_item();
    int major = initial >> 5;
    std::uint8_t info = initial & 0x1f;
    if (major == major_simple) {
      // Only these three simple values are accepted; floats and every other major-7 byte are
      // refused.
      switch (initial) {
        case simple_false: return Value::boolean(false);
        case simple_true: return Value::boolean(true);
        case simple_null: return Value::none();
        default: throw DecodeError("unsupported simple value or float");
      }
    }
    std::uint64_t arg = argument(info);
    switch (major) {
      case major_unsigned: return Value::unsigned_integer(arg);
      case major_negative:
        // CBOR stores -1 - n, so n = 0 is -1 and n = 2^63 - 1 gives the int64 minimum; any larger
        // n cannot be represented.
        if (arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw DecodeError("negative integer out of range");
        }
        return Value::integer(-1 - static_cast<std::int64_t>(arg));
      case major_bytes: {
        std::size_t n = length(arg);
        // The byte string is a slice of the frame and shares its storage instead of copying it.
        Bytes b = body_.slice(pos_, n);
        pos_ += n;
        return Value::bytes(std::move(b));
      }
      case major_text: return Value::text(text_body(length(arg)));
      case major_array: return Value::list(elements(element_count(arg), depth));
      case major_map: {
        std::size_t n = element_count(arg, 2);
        Value::Entries entries;
        entries.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          Value key = item(depth + 1);
          Value val = item(depth + 1);
          entries.emplace_back(std::move(key), std::move(val));
        }
        // Value::dict may refuse the entries with a Violation, which is reported here as a
        // malformed message.
        try {
          return Value::dict(std::move(entries));
        } catch (const Violation& v) {
          throw DecodeError(v.what());
        }
      }
      case major_tag: return tagged(arg, depth);
    }
    throw DecodeError("unknown major type");
  }

  Value tagged(std::uint64_t tag, std::size_t depth) {
    // This tag wraps a bare unsigned id instead of an array; the codec maps the id back to an
    // object through returned_object.
    if (tag == tag_your_reference) return codec_.returned_object(unsigned_item());
    // The array counts one level below the tag's depth, and its elements are decoded one level
    // further still.
    if (depth + 1 > limits_.max_depth) throw DecodeError("values nested too deeply");
    std::uint8_t initial = next_byte();
    count_item();
    if ((initial >> 5) != major_array) throw DecodeError("tag content must be an array");
    std::size_t n = element_count(argument(initial & 0x1f));
    switch (tag) {
      case tag_set:
        try {
          return Value::set(elements(n, depth + 1));
        } catch (const Violation& v) {
          throw DecodeError(v.what());
        }
      case tag_tuple: return Value::tuple(elements(n, depth + 1));
      case tag_my_reference: {
        if (n != 2) throw DecodeError("a reference is [object id, interface name]");
        std::uint64_t id = unsigned_item();
        std::uint8_t head = next_byte();
        count_item();
        if ((head >> 5) != major_text) throw DecodeError("interface name must be text");
        std::size_t len = length(argument(head & 0x1f));
        // The name's length is capped before its bytes are copied and checked as UTF-8.
        if (len > max_interface_name) throw DecodeError("interface name too long");
        return codec_.import_object(id, text_body(len));
      }
      default: throw DecodeError("unknown tag " + std::to_string(tag));
    }
  }

  const Bytes& body_;
  ReferenceCodec& codec_;
  const DecodeLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
};

}  // namespace

// The frame starts with frame_header_size placeholder bytes, which finish overwrites with the body
// length.
Encoder::Encoder(std::size_t bulk_threshold) : bulk_threshold_(bulk_threshold) {
  current_.reserve(256);
  current_.resize(frame_header_size);
}

// Uses the shortest form: n below 24 fits in the initial byte, otherwise 1, 2, 4 or 8 big-endian
// bytes follow. Example: a 300-byte text gives 0x79 0x01 0x2c.
void Encoder::head(int major, std::uint64_t n) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    current_.push_back(m | static_cast<std::uint8_t>(n));
    return;
  }
  int bytes;
  if (n <= 0xff) {
    current_.push_back(m | 24);
    bytes = 1;
  } else if (n <= 0xffff) {
    current_.push_back(m | 25);
    bytes = 2;
  } else if (n <= 0xffffffffu) {
    current_.push_back(m | 26);
    bytes = 4;
  } else {
    current_.push_back(m | 27);
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) current_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void Encoder::byte_string(const Bytes& bytes) {
  head(major_bytes, bytes.size());
  // The head goes into current_ first, then flush closes that chunk so the large string follows it
  // as its own uncopied piece; frame_.size still counts its bytes.
  if (bytes.size() >= bulk_threshold_) {
    flush();
    chunks_.emplace_back(bytes);
    frame_.size += bytes.size();
  } else {
    current_.insert(current_.end(), bytes.data(), bytes.data() + bytes.size());
  }
}

void Encoder::text_string(std::string_view text) {
  head(major_text, text.size());
  current_.insert(current_.end(), text.begin(), text.end());
}

void Encoder::value(const Value& v, ReferenceCodec& codec) {
  switch (v.kind()) {
    case Value::Kind::None: simple(simple_null); return;
    case Value::Kind::Boolean: simple(v.as_bool() ? simple_true : simple_false); return;
    case Value::Kind::Integer:
      if (v.integer_is_negative()) {
        // For a negative x, ~x taken as unsigned equals -1 - x: -1 encodes as 0 and -500 as 499.
        head(major_negative, ~static_cast<std::uint64_t>(v.as_int64()));
      } else {
        head(major_unsigned, v.as_uint64());
      }
      return;
    case Value::Kind::Bytes: byte_string(v.as_bytes()); return;
    case Value::Kind::Text: text_string(v.as_text()); return;
    case Value::Kind::List:
    case Value::Kind::Tuple:
    case Value::Kind::Set:
      // Tuples and sets are arrays preceded by their tag; plain lists are bare arrays.
      if (v.kind() == Value::Kind::Tuple) head(major_tag, tag_tuple);
      if (v.kind() == Value::Kind::Set) head(major_tag, tag_set);
      head(major_array, v.items().size());
      for (const Value& item : v.items()) value(item, codec);
      return;
    case Value::Kind::Dict:
      head(major_map, v.entries().size());
      for (const auto& [key, item] : v.entries()) {
        value(key, codec);
        value(item, codec);
      }
      return;
    case Value::Kind::Local: {
      // The codec assigns the id; the receiver gets [id, interface name] and the Decoder passes
      // that to import_object.
      std::uint64_t id = codec.export_object(v.as_local());
      head(major_tag, tag_my_reference);
      head(major_array, 2);
      head(major_unsigned, id);
      text_string(v.as_local()->schema().name());
      return;
    }
    case Value::Kind::Remote: {
      auto id = codec.returned_id(v.as_remote());
      // Only a remote reference for which the codec has a returned id can be sent. Any other
      // throws, possibly after earlier items are already in the frame, which is why check_sendable
      // exists.
      if (!id) throw Violation("a reference to an object of a third tub cannot be sent (gift)");
      head(major_tag, tag_your_reference);
      head(major_unsigned, *id);
      return;
    }
  }
}

void Encoder::flush() {
  if (current_.empty()) return;
  frame_.size += current_.size();
  chunks_.emplace_back(std::move(current_));
  current_ = {};
}

OutgoingFrame Encoder::finish() {
  flush();
  // frame_.size includes the header, so subtracting it leaves the body length, which is written
  // big-endian into the first four bytes.
  std::size_t body = frame_.size - frame_header_size;
  // The first chunk always starts with the 4 bytes reserved for the header.
  auto& header = std::get<std::vector<std::uint8_t>>(chunks_.front());
  header[0] = static_cast<std::uint8_t>(body >> 24);
  header[1] = static_cast<std::uint8_t>(body >> 16);
  header[2] = static_cast<std::uint8_t>(body >> 8);
  header[3] = static_cast<std::uint8_t>(body);
  OutgoingFrame out;
  out.size = frame_.size;
  out.pieces.reserve(chunks_.size());
  for (auto& chunk : chunks_) {
    if (auto* owned = std::get_if<std::vector<std::uint8_t>>(&chunk)) {
      out.pieces.emplace_back(std::move(*owned));
    } else {
      out.pieces.push_back(std::move(std::get<Bytes>(chunk)));
    }
  }
  chunks_.clear();
  frame_ = {};
  return out;
}

// Walks the value the way value() does and raises the same Violation for an unsendable remote
// reference, but writes nothing and exports no local objects.
void check_sendable(const Value& v, ReferenceCodec& codec) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Tuple:
    case Value::Kind::Set:
      for (const Value& item : v.items()) check_sendable(item, codec);
      return;
    case Value::Kind::Dict:
      for (const auto& [key, item] : v.entries()) {
        check_sendable(key, codec);
        check_sendable(item, codec);
      }
      return;
    case Value::Kind::Remote:
      if (!codec.returned_id(v.as_remote())) {
        throw Violation("a reference to an object of a third tub cannot be sent (gift)");
      }
      return;
    default: return;
  }
}

Value decode_value(const Bytes& body, ReferenceCodec& codec, const DecodeLimits& limits) {
  return Decoder(body, codec, limits).top();
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      // Lead bytes 0x80 to 0xBF and 0xF8 to 0xFF end up here and are refused.
      return false;
    }
    // The lead byte needs extra continuation bytes after it; fewer left in the text means a
    // truncated sequence.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3f);
    }
    // Smallest code point for each sequence length: C0 80 decodes to 0, which is below 0x80, so it
    // is refused as overlong. Surrogates and values past 0x10FFFF are refused too.
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace remote
