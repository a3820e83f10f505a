/*
 * Turns announcements into the exact message bytes that get signed, and back again after checking.
 * encode_value walks the JSON tree and writes one fixed text form, and sign_announcement signs
 * those bytes. unsign_announcement checks the key and signature forms, verifies the signature over
 * the received bytes, and only then calls parse_announcement_message, which caps size and nesting
 * before parsing. judge_replacement uses announcements_equal and the seqnum helpers to decide
 * whether an arriving announcement displaces a stored one, and the remaining functions build short
 * texts for log lines.
 */
#include "ferrowind/grid/announcement.hpp"

#include "ferrowind/crypto/error.hpp"
#include "ferrowind/util/base32.hpp"

#include <cstdint>

namespace ferrowind::grid {

namespace ed25519 = crypto::ed25519;

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xf];
}

// Decodes one UTF-8 sequence at text[i], advancing i; nothing for a malformed sequence
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t first = byte(i);
  std::size_t length;
  std::uint32_t value;
  // The lead byte fixes the sequence length and supplies its payload bits: for C3 A9, the length
  // is 2 and the value starts at 3, giving (3 << 6) | 0x29 = 0xE9.
  if (first < 0x80) {
    ++i;
    return first;
  } else if ((first & 0xe0) == 0xc0) {
    length = 2;
    value = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3;
    value = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4;
    value = first & 0x07;
  } else {
    return std::nullopt;
  }
  // Refuses a sequence cut off by the end of the text; the caller keeps i below text.size(), so
  // the subtraction cannot wrap.
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i + k) & 0x3f);
  }
  // Holds the smallest value each length may encode, indexed by length: C0 80 decodes to 0, which
  // is below 0x80, so it is refused as overlong.
  static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < SMALLEST[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  i += length;
  return value;
}

// Each code point is decoded whole before it is escaped, so invalid UTF-8 anywhere in the text
// throws instead of being copied through.
void encode_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<std::uint32_t> code = next_code_point(text, i);
    if (!code) throw MalformedAnnouncementError("announcement text is not UTF-8");
    switch (*code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (*code >= 0x20 && *code <= 0x7e) {
          out += static_cast<char>(*code);
        } else if (*code < 0x10000) {
          append_u_escape(out, *code);
        } else {
          // Above the basic plane a surrogate pair is written: for U+1F600, v = 0xF600, the high
          // unit is 0xd800 + 0x3d = 0xd83d and the low unit is 0xdc00 + 0x200 = 0xde00.
          std::uint32_t v = *code - 0x10000;
          append_u_escape(out, 0xd800 + (v >> 10));
          append_u_escape(out, 0xdc00 + (v & 0x3ff));
        }
    }
  }
  out += '"';
}

void encode_value(std::string& out, const Announcement& value, std::size_t depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // The top object is written at depth 0, so containers at depths 0 to 15 pass and one opened
      // at depth 16 throws, which allows exactly sixteen levels.
      if (depth >= MAX_ANNOUNCEMENT_DEPTH) {
        throw MalformedAnnouncementError("announcement nests too deeply");
      }
      out += '{';
      bool first = true;
      // ordered_json iterates keys in insertion order, which is what makes the message bytes
      // depend on the order in which keys were set.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        encode_string(out, key);
        out += ": ";
        encode_value(out, item, depth + 1);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (depth >= MAX_ANNOUNCEMENT_DEPTH) {
        throw MalformedAnnouncementError("announcement nests too deeply");
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        encode_value(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      encode_string(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    default:
      // null, booleans and floats: nlohmann writes them as JSON does.
      out += value.dump();
      return;
  }
}

// The deepest nesting of arrays and objects in `text`, counting only brackets outside
// strings; stops counting once `limit` is passed. Cheap, and run before the parser so that
// no later recursion over the value can go deep.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns as soon as the limit is passed, so a deeply nested text costs one partial scan and
      // yields limit + 1.
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Objects match by key lookup, so key order is ignored, while arrays must match element by element
// in the same order.
bool equal_values(const Announcement& a, const Announcement& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, item] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !equal_values(item, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_values(a[i], b[i])) return false;
    }
    return true;
  }
  // A container never equals a scalar; two scalars fall back to nlohmann's comparison, under which
  // 1 equals 1.0.
  if (a.is_structured() || b.is_structured()) return false;
  return a == b;
}

// An integer seqnum as (negative, magnitude), so that signed and unsigned JSON integers
// compare without overflow.
struct Seqnum {
  bool negative;
  std::uint64_t magnitude;
};

std::optional<Seqnum> integer_seqnum(const Announcement& announcement) {
  auto it = announcement.find("seqnum");
  if (it == announcement.end()) return std::nullopt;
  if (it->is_number_unsigned()) return Seqnum{false, it->get<std::uint64_t>()};
  if (it->is_number_integer()) {
    std::int64_t v = it->get<std::int64_t>();
    if (v >= 0) return Seqnum{false, static_cast<std::uint64_t>(v)};
    // Negates v + 1 before widening so that INT64_MIN cannot overflow: -5 gives 4 + 1 = 5, and
    // INT64_MIN gives INT64_MAX + 1 = 2^63.
    return Seqnum{true, static_cast<std::uint64_t>(-(v + 1)) + 1};
  }
  return std::nullopt;
}

// At most `limit` bytes of `text` for a log line, anything outside printable ASCII as "?".
std::string printable(std::string_view text, std::size_t limit) {
  // Works on bytes, so each byte of a multibyte UTF-8 character becomes its own '?'.
  std::string out(text.substr(0, limit));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  if (text.size() > limit) out += "...";
  return out;
}

// Any non-negative seqnum beats any negative one; between two negatives the smaller magnitude is
// greater, so -3 beats -7.
bool greater(const Seqnum& a, const Seqnum& b) {
  if (a.negative != b.negative) return b.negative;
  return a.negative ? a.magnitude < b.magnitude : a.magnitude > b.magnitude;
}

}  // namespace

std::string encode_announcement(const Announcement& announcement) {
  std::string out;
  encode_value(out, announcement, 0);
  return out;
}

SignedAnnouncement sign_announcement(const Announcement& announcement,
                                     const ed25519::PrivateKey& signing_key) {
  std::string message = encode_announcement(announcement);
  // The limit is measured on the encoded bytes, the same measure parse_announcement_message
  // applies, so anything signed here also passes that size check on receipt.
  if (message.size() > MAX_ANNOUNCEMENT_MESSAGE_SIZE) {
    throw MalformedAnnouncementError("announcement of " + std::to_string(message.size()) +
                                     " bytes exceeds the limit of " +
                                     std::to_string(MAX_ANNOUNCEMENT_MESSAGE_SIZE));
  }
  std::string signature =
      std::string(V0_PREFIX) + util::b2a(ed25519::sign_data(signing_key, message));
  std::string public_text =
      ed25519::string_from_verifying_key(ed25519::verifying_key_from_signing_key(signing_key));
  // The key keeps whatever follows "pub-" in the public-key text; unsign_announcement puts "pub-"
  // back before decoding it.
  std::string key = public_text.substr(std::string_view("pub-").size());
  return SignedAnnouncement{std::move(message), std::move(signature), std::move(key)};
}

UnsignedAnnouncement unsign_announcement(const SignedAnnouncement& signed_announcement) {
  const std::string& signature = signed_announcement.signature;
  const std::string& key = signed_announcement.key;
  // Emptiness is tested before the prefixes, so a missing signature or key always gets this one
  // message.
  if (signature.empty() || key.empty()) {
    throw UnknownKeyError("only signed announcements recognized");
  }
  if (!signature.starts_with(V0_PREFIX)) throw UnknownKeyError("only v0- signatures recognized");
  if (!key.starts_with(V0_PREFIX)) throw UnknownKeyError("only v0- keys recognized");
  // Only the canonical base-32 forms: a text with other unused bits would name the same key
  // or signature under another spelling.
  std::string_view key_text = std::string_view(key).substr(V0_PREFIX.size());
  // The key form is checked before the signature form, so a message with both forms wrong reports
  // InvalidArgument.
  if (!util::is_canonical_base32_of_size(key_text, ed25519::KEY_SIZE)) {
    throw crypto::InvalidArgument("An Ed25519 public key is 32 bytes long, in canonical base-32");
  }
  ed25519::PublicKey public_key = ed25519::verifying_key_from_string("pub-" + key);
  std::string_view signature_text = std::string_view(signature).substr(V0_PREFIX.size());
  if (!util::is_canonical_base32_of_size(signature_text, ed25519::SIGNATURE_SIZE)) {
    throw crypto::BadSignature();
  }
  std::string signature_bytes = util::a2b(signature_text);
  // The signature is checked over the message bytes exactly as received, and parsing comes only
  // after it passes.
  ed25519::verify_signature(public_key, signature_bytes, signed_announcement.message);
  return UnsignedAnnouncement{parse_announcement_message(signed_announcement.message), key};
}

Announcement parse_announcement_message(std::string_view message) {
  if (message.size() > MAX_ANNOUNCEMENT_MESSAGE_SIZE) {
    throw MalformedAnnouncementError("announcement message of " + std::to_string(message.size()) +
                                     " bytes exceeds the limit");
  }
  // Size and depth are settled on the raw text first, so neither the parser nor later recursive
  // walks such as equal_values go deeper than sixteen levels.
  if (nesting_depth(message, MAX_ANNOUNCEMENT_DEPTH) > MAX_ANNOUNCEMENT_DEPTH) {
    throw MalformedAnnouncementError("announcement message nests too deeply");
  }
  // With allow_exceptions false, nlohmann returns a discarded value instead of throwing on bad
  // JSON, and that value is turned into the named error below.
  Announcement announcement = Announcement::parse(message, nullptr, /*allow_exceptions=*/false);
  if (announcement.is_discarded()) {
    throw MalformedAnnouncementError("announcement message is not JSON text");
  }
  if (!announcement.is_object()) {
    throw MalformedAnnouncementError("announcement message is not a JSON object");
  }
  auto service = announcement.find("service-name");
  if (service == announcement.end() || !service->is_string()) {
    throw MalformedAnnouncementError("announcement has no text 'service-name'");
  }
  return announcement;
}

bool announcements_equal(const Announcement& a, const Announcement& b) {
  return equal_values(a, b);
}

const std::string& service_name_of(const Announcement& announcement) {
  return announcement.at("service-name").get_ref<const std::string&>();
}

std::optional<std::string> text_field(const Announcement& announcement, std::string_view key) {
  if (!announcement.is_object()) return std::nullopt;
  auto it = announcement.find(key);
  if (it == announcement.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Equality is tested before seqnums, so an exact replay counts as Duplicate rather than OldSeqnum.
// With a stored seqnum of 5, an incoming 5 gives OldSeqnum and an incoming 6 gives Update; when
// the stored one has no seqnum, any different incoming one gives Update.
Replacement judge_replacement(const Announcement* stored, const Announcement& incoming) {
  if (!stored) return Replacement::New;
  if (announcements_equal(*stored, incoming)) return Replacement::Duplicate;
  if (!stored->contains("seqnum")) return Replacement::Update;
  std::optional<Seqnum> fresh = integer_seqnum(incoming);
  // Reached only when the stored announcement has a "seqnum" of some type, so an incoming one
  // without an integer seqnum cannot show that it is newer.
  if (!fresh) return Replacement::NoSeqnum;
  std::optional<Seqnum> old = integer_seqnum(*stored);
  // A stored seqnum that is not an integer cannot be compared with: any integer replaces it.
  if (old && !greater(*fresh, *old)) return Replacement::OldSeqnum;
  return Replacement::Update;
}

std::string seqnum_text(const Announcement& announcement) {
  auto it = announcement.find("seqnum");
  if (it == announcement.end()) return "";
  // Texts are quoted and cut to 40 bytes, arrays and objects show only their type name, and other
  // scalars are dumped as JSON.
  if (it->is_string()) return "'" + printable(it->get_ref<const std::string&>(), 40) + "'";
  if (it->is_structured()) return std::string("<") + it->type_name() + ">";
  return it->dump();
}

std::string describe_announcement(const Announcement& announcement, std::string_view key) {
  std::string nickname = printable(text_field(announcement, "nickname").value_or(""), 40);
  // The key is cut to "v0-" plus 8 characters, 11 in all, so printable never appends "..." to it.
  return "'" + nickname + "' " + printable(key.substr(0, V0_PREFIX.size() + 8), 11);
}

std::string describe_signed(const SignedAnnouncement& signed_announcement) {
  // Only the first 11 characters of the key are shown, and the message appears only as its byte
  // count.
  std::string key = printable(std::string_view(signed_announcement.key).substr(0, 11), 11);
  return "key " + key + ", " + std::to_string(signed_announcement.message.size()) +
         " message bytes";
}

}  // namespace ferrowind::grid
