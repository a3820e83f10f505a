/*
 * Parses cap strings into immutable Cap objects and writes them back in canonical form.
 * from_string strips at most one alleged marker, finds the KINDS row whose prefix runs up to the
 * first ':' after "URI:", refuses write and mutable-read roles the flags forbid, and parses the
 * body with a Cursor. A directory kind's body is parsed as its inner file kind and then wrapped by
 * make_directory. from_string reports a refusal or a malformed body as an UnknownURI carrying an
 * error, while the per-class init_from_string parsers and the from_string_* wrappers throw.
 */
#include "ferrowind/caps/uri.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"

#include <array>
#include <cstdlib>
#include <functional>
#include <limits>

namespace ferrowind::caps {

namespace {

using util::b2a;

// Keys, writekeys, readkeys and storage indexes are 16 bytes; UEB hashes and fingerprints are 32
// bytes.
constexpr std::size_t KEY_SIZE = 16;
constexpr std::size_t HASH_SIZE = 32;

// What the markers and deep_immutable allow a kind to be parsed as.
enum class Role {
  kImmutable,    // CHK, LIT and their directory forms: always parsed
  kVerify,       // every verify cap: always parsed
  kWrite,        // needs the writeable flag
  kMutableRead,  // needs the mutable flag
};

// One row per known kind. The role decides whether from_string refuses the kind before parsing.
// refused_text is empty for the immutable and verify roles because those are never refused.
struct KindInfo {
  CapKind kind;
  std::string_view class_name;
  std::string_view prefix;
  Role role;
  // How a refused write or mutable read cap is named in the error.
  std::string_view refused_text;
};

// In the order from_string tries the prefixes (which matters only for documentation: every
// prefix ends at the first ":" after "URI:", so at most one can match).
constexpr std::array<KindInfo, 18> KINDS = {{
    {CapKind::CHKFileURI, "CHKFileURI", "URI:CHK:", Role::kImmutable, ""},
    {CapKind::CHKFileVerifierURI, "CHKFileVerifierURI", "URI:CHK-Verifier:", Role::kVerify, ""},
    {CapKind::LiteralFileURI, "LiteralFileURI", "URI:LIT:", Role::kImmutable, ""},
    {CapKind::WriteableSSKFileURI, "WriteableSSKFileURI", "URI:SSK:", Role::kWrite,
     "URI:SSK file writecap"},
    {CapKind::ReadonlySSKFileURI, "ReadonlySSKFileURI", "URI:SSK-RO:", Role::kMutableRead,
     "URI:SSK-RO readcap to a mutable file"},
    {CapKind::SSKVerifierURI, "SSKVerifierURI", "URI:SSK-Verifier:", Role::kVerify, ""},
    {CapKind::WriteableMDMFFileURI, "WriteableMDMFFileURI", "URI:MDMF:", Role::kWrite,
     "URI:MDMF file writecap"},
    {CapKind::ReadonlyMDMFFileURI, "ReadonlyMDMFFileURI", "URI:MDMF-RO:", Role::kMutableRead,
     "URI:MDMF-RO readcap to a mutable file"},
    {CapKind::MDMFVerifierURI, "MDMFVerifierURI", "URI:MDMF-Verifier:", Role::kVerify, ""},
    {CapKind::DirectoryURI, "DirectoryURI", "URI:DIR2:", Role::kWrite,
     "URI:DIR2 directory writecap"},
    {CapKind::ReadonlyDirectoryURI, "ReadonlyDirectoryURI", "URI:DIR2-RO:", Role::kMutableRead,
     "URI:DIR2-RO readcap to a mutable directory"},
    {CapKind::DirectoryURIVerifier, "DirectoryURIVerifier", "URI:DIR2-Verifier:", Role::kVerify,
     ""},
    {CapKind::ImmutableDirectoryURI, "ImmutableDirectoryURI", "URI:DIR2-CHK:", Role::kImmutable,
     ""},
    {CapKind::ImmutableDirectoryURIVerifier, "ImmutableDirectoryURIVerifier",
     "URI:DIR2-CHK-Verifier:", Role::kVerify, ""},
    {CapKind::LiteralDirectoryURI, "LiteralDirectoryURI", "URI:DIR2-LIT:", Role::kImmutable, ""},
    {CapKind::MDMFDirectoryURI, "MDMFDirectoryURI", "URI:DIR2-MDMF:", Role::kWrite,
     "URI:DIR2-MDMF directory writecap"},
    {CapKind::ReadonlyMDMFDirectoryURI, "ReadonlyMDMFDirectoryURI", "URI:DIR2-MDMF-RO:",
     Role::kMutableRead, "URI:DIR2-MDMF-RO readcap to a mutable directory"},
    {CapKind::MDMFDirectoryURIVerifier, "MDMFDirectoryURIVerifier", "URI:DIR2-MDMF-Verifier:",
     Role::kVerify, ""},
}};

// Linear search over the 18 rows. Only UnknownURI has no row, so asking for it trips the assert,
// and abort keeps the function from ever returning without a reference.
const KindInfo& info(CapKind kind) {
  for (const KindInfo& k : KINDS) {
    if (k.kind == kind) return k;
  }
  FERROWIND_ASSERT_MSG(false, "no kind information for UnknownURI");
  std::abort();
}

// Exact comparison including the trailing colon, so "URI:DIR2-RO:" finds only its own row; an
// unlisted prefix gives nullptr.
const KindInfo* find_by_prefix(std::string_view prefix) {
  for (const KindInfo& k : KINDS) {
    if (k.prefix == prefix) return &k;
  }
  return nullptr;
}

// The inner file kind that a directory kind wraps.
CapKind inner_kind(CapKind directory_kind) {
  // The default branch also covers every file kind, so UnknownURI here means "not a directory
  // kind", which is the test is_directory_kind relies on.
  switch (directory_kind) {
    case CapKind::DirectoryURI: return CapKind::WriteableSSKFileURI;
    case CapKind::ReadonlyDirectoryURI: return CapKind::ReadonlySSKFileURI;
    case CapKind::DirectoryURIVerifier: return CapKind::SSKVerifierURI;
    case CapKind::ImmutableDirectoryURI: return CapKind::CHKFileURI;
    case CapKind::ImmutableDirectoryURIVerifier: return CapKind::CHKFileVerifierURI;
    case CapKind::LiteralDirectoryURI: return CapKind::LiteralFileURI;
    case CapKind::MDMFDirectoryURI: return CapKind::WriteableMDMFFileURI;
    case CapKind::ReadonlyMDMFDirectoryURI: return CapKind::ReadonlyMDMFFileURI;
    case CapKind::MDMFDirectoryURIVerifier: return CapKind::MDMFVerifierURI;
    default: return CapKind::UnknownURI;
  }
}

bool is_directory_kind(CapKind kind) { return inner_kind(kind) != CapKind::UnknownURI; }

// The offending string as error messages quote it: in single quotes, with backslash, quote
// and every byte outside printable ASCII escaped, so that a cap from outside cannot put
// control characters into a terminal or a log line.
std::string quote(std::string_view s) {
  // Example: the three bytes a, 0x01 and a single quote become 'a\x01\'' with the surrounding
  // quotes. A byte of 0x7f or above is hex-escaped as well, because c is unsigned.
  static const char digits[] = "0123456789abcdef";
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "'";
  return out;
}

// Quotes the whole offending string and names the class or kind that was expected.
std::string bad_uri_message(std::string_view cap, std::string_view what) {
  return quote(cap) + " doesn't look like a " + std::string(what) + " cap";
}

// Reads the fields of a cap body from left to right; every read either consumes exactly what
// the grammar allows or answers nothing.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // Consumes only on a full match; when fewer bytes remain, substr returns a shorter view that
  // cannot compare equal.
  bool literal(std::string_view expected) {
    if (rest_.substr(0, expected.size()) != expected) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // The canonical base-32 form of exactly `nbytes` bytes (B128 for 16, B256 for 32).
  std::optional<std::string> base32_value(std::size_t nbytes) {
    // Takes exactly the encoded length of nbytes and nothing more. What follows is left for the
    // caller's literal(":") or at_end check, and on failure nothing is consumed.
    const std::size_t length = util::base32_encoded_length(nbytes);
    const std::string_view text = rest_.substr(0, length);
    if (!util::is_canonical_base32_of_size(text, nbytes)) return std::nullopt;
    rest_.remove_prefix(length);
    return util::a2b(text);
  }

  // One or more decimal digits (leading zeros allowed). Values beyond 64 bits are refused:
  // no object this system stores can have such a size or share count.
  std::optional<std::uint64_t> number() {
    // Stops at the first non-digit without consuming it, so the caller's next literal or at_end
    // check decides whether that character is allowed.
    std::size_t i = 0;
    std::uint64_t value = 0;
    while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(rest_[i] - '0');
      // This test is equivalent to value*10+digit > max without overflowing. With value
      // 1844674407370955161, digit 5 passes and gives the maximum, while digit 6 is refused
      // because (max-6)/10 is 1844674407370955160.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++i;
    }
    // With no digits at all, nothing is consumed and nothing is returned.
    if (i == 0) return std::nullopt;
    rest_.remove_prefix(i);
    return value;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// --- Body parsers: the part of a cap string after its prefix; null when it does not fit ----

struct ChkFields {
  std::string first;  // key (read cap) or storage index (verify cap)
  std::string uri_extension_hash;
  std::uint64_t needed_shares, total_shares, size;
};

// B128 ":" B256 ":" NUM ":" NUM ":" NUM, then the end unless `ignore_tail`.
std::optional<ChkFields> parse_chk_fields(std::string_view body, bool ignore_tail) {
  // The first field may be a key or a storage index; both are 16 bytes, so one grammar serves the
  // read cap and the verify cap. With ignore_tail, "...:3:10:1234:extra" parses and the tail is
  // dropped. A read cap must end right after the size, so "1234abc" fails at_end.
  Cursor c(body);
  auto first = c.base32_value(KEY_SIZE);
  if (!first || !c.literal(":")) return std::nullopt;
  auto ueb = c.base32_value(HASH_SIZE);
  if (!ueb || !c.literal(":")) return std::nullopt;
  auto k = c.number();
  if (!k || !c.literal(":")) return std::nullopt;
  auto n = c.number();
  if (!n || !c.literal(":")) return std::nullopt;
  auto size = c.number();
  if (!size || (!ignore_tail && !c.at_end())) return std::nullopt;
  return ChkFields{std::move(*first), std::move(*ueb), *k, *n, *size};
}

struct MutableFields {
  std::string key;  // writekey, readkey or storage index
  std::string fingerprint;
};

// B128 ":" B256, then the end, or (MDMF only) ":" followed by anything, which is dropped.
std::optional<MutableFields> parse_mutable_fields(std::string_view body, MutableFormat format) {
  // The key is a writekey, readkey or storage index according to the kind. An SDMF body must end
  // after the fingerprint. An MDMF body may instead continue with ':' and anything at all, which
  // is never read, while a non-colon tail fails for both formats.
  Cursor c(body);
  auto key = c.base32_value(KEY_SIZE);
  if (!key || !c.literal(":")) return std::nullopt;
  auto fingerprint = c.base32_value(HASH_SIZE);
  if (!fingerprint) return std::nullopt;
  if (!c.at_end() && !(format == MutableFormat::MDMF && c.literal(":"))) return std::nullopt;
  return MutableFields{std::move(*key), std::move(*fingerprint)};
}

// Called only with file kinds; parse_body maps each directory kind to its inner kind first. CHK
// and LIT are handled in the first switch, and every other kind falls through to the mutable-field
// grammar.
std::shared_ptr<const FileCap> parse_file_body(CapKind kind, std::string_view body) {
  switch (kind) {
    case CapKind::CHKFileURI:
    case CapKind::CHKFileVerifierURI: {
      const bool verifier = kind == CapKind::CHKFileVerifierURI;
      auto f = parse_chk_fields(body, /*ignore_tail=*/verifier);
      if (!f) return nullptr;
      if (verifier) {
        return std::make_shared<CHKFileVerifierURI>(std::move(f->first),
                                                    std::move(f->uri_extension_hash),
                                                    f->needed_shares, f->total_shares, f->size);
      }
      return std::make_shared<CHKFileURI>(std::move(f->first), std::move(f->uri_extension_hash),
                                          f->needed_shares, f->total_shares, f->size);
    }
    case CapKind::LiteralFileURI:
      // The whole remainder must be canonical base-32; its decoded bytes become the literal file's
      // data.
      if (!util::is_canonical_base32(body)) return nullptr;
      return std::make_shared<LiteralFileURI>(util::a2b(body));
    default: break;
  }
  // The three SSK kinds select SDMF, which allows no tail; the three MDMF kinds select MDMF.
  const bool sdmf = kind == CapKind::WriteableSSKFileURI || kind == CapKind::ReadonlySSKFileURI ||
                    kind == CapKind::SSKVerifierURI;
  const MutableFormat format = sdmf ? MutableFormat::SDMF : MutableFormat::MDMF;
  auto f = parse_mutable_fields(body, format);
  if (!f) return nullptr;
  switch (kind) {
    case CapKind::WriteableSSKFileURI:
      return std::make_shared<WriteableSSKFileURI>(std::move(f->key), std::move(f->fingerprint));
    case CapKind::ReadonlySSKFileURI:
      return std::make_shared<ReadonlySSKFileURI>(std::move(f->key), std::move(f->fingerprint));
    case CapKind::SSKVerifierURI:
      return std::make_shared<SSKVerifierURI>(std::move(f->key), std::move(f->fingerprint));
    case CapKind::WriteableMDMFFileURI:
      return std::make_shared<WriteableMDMFFileURI>(std::move(f->key), std::move(f->fingerprint));
    case CapKind::ReadonlyMDMFFileURI:
      return std::make_shared<ReadonlyMDMFFileURI>(std::move(f->key), std::move(f->fingerprint));
    case CapKind::MDMFVerifierURI:
      return std::make_shared<MDMFVerifierURI>(std::move(f->key), std::move(f->fingerprint));
    // Reached only if a non-file kind was passed in.
    default:
      FERROWIND_ASSERT_MSG(false, "not a file kind");
      return nullptr;
  }
}

// Wraps a file cap of exactly the inner kind of `directory_kind`.
std::shared_ptr<const DirectoryCap> make_directory(CapKind directory_kind,
                                                   std::shared_ptr<const FileCap> inner) {
  using std::static_pointer_cast;
  // The casts are unchecked. The DirectoryCap constructor's assert is what ties the inner object's
  // kind to inner_kind(directory_kind), so callers must pass the matching file kind.
  switch (directory_kind) {
    case CapKind::DirectoryURI:
      return std::make_shared<DirectoryURI>(static_pointer_cast<const WriteableSSKFileURI>(inner));
    case CapKind::ReadonlyDirectoryURI:
      return std::make_shared<ReadonlyDirectoryURI>(
          static_pointer_cast<const ReadonlySSKFileURI>(inner));
    case CapKind::DirectoryURIVerifier:
      return std::make_shared<DirectoryURIVerifier>(static_pointer_cast<const SSKVerifierURI>(inner));
    case CapKind::ImmutableDirectoryURI:
      return std::make_shared<ImmutableDirectoryURI>(static_pointer_cast<const CHKFileURI>(inner));
    case CapKind::ImmutableDirectoryURIVerifier:
      return std::make_shared<ImmutableDirectoryURIVerifier>(
          static_pointer_cast<const CHKFileVerifierURI>(inner));
    case CapKind::LiteralDirectoryURI:
      return std::make_shared<LiteralDirectoryURI>(static_pointer_cast<const LiteralFileURI>(inner));
    case CapKind::MDMFDirectoryURI:
      return std::make_shared<MDMFDirectoryURI>(
          static_pointer_cast<const WriteableMDMFFileURI>(inner));
    case CapKind::ReadonlyMDMFDirectoryURI:
      return std::make_shared<ReadonlyMDMFDirectoryURI>(
          static_pointer_cast<const ReadonlyMDMFFileURI>(inner));
    case CapKind::MDMFDirectoryURIVerifier:
      return std::make_shared<MDMFDirectoryURIVerifier>(
          static_pointer_cast<const MDMFVerifierURI>(inner));
    default:
      FERROWIND_ASSERT_MSG(false, "not a directory kind");
      return nullptr;
  }
}

// Parses the body of any known kind; a directory body is exactly its inner kind's body.
CapPtr parse_body(CapKind kind, std::string_view body) {
  // Example: for "URI:DIR2:<key>:<fp>" the body "<key>:<fp>" is parsed as a WriteableSSKFileURI
  // body and wrapped in a DirectoryURI, so directory bodies inherit the inner grammar, including
  // the MDMF tail rule.
  if (!is_directory_kind(kind)) return parse_file_body(kind, body);
  auto inner = parse_file_body(inner_kind(kind), body);
  if (!inner) return nullptr;
  return make_directory(kind, std::move(inner));
}

// The class-level parser of one kind.
template <typename T>
std::shared_ptr<const T> init_kind(CapKind kind, std::string_view cap) {
  // Unlike from_string, no marker is stripped and no role is checked. A wrong prefix or a body
  // that does not parse both throw BadURIError naming the class. The cast to T matches because
  // parse_body built exactly `kind`.
  const KindInfo& k = info(kind);
  CapPtr parsed;
  if (cap.substr(0, k.prefix.size()) == k.prefix) {
    parsed = parse_body(kind, cap.substr(k.prefix.size()));
  }
  if (!parsed) throw BadURIError(bad_uri_message(cap, k.class_name));
  return std::static_pointer_cast<const T>(parsed);
}

// Removes at most one marker, trying the immutable one first, so a second marker stays in place.
// Used only by the prefix tests at the end of the file.
std::string_view strip_one_marker(std::string_view cap) {
  for (std::string_view marker : {ALLEGED_IMMUTABLE_PREFIX, ALLEGED_READONLY_PREFIX}) {
    if (cap.substr(0, marker.size()) == marker) return cap.substr(marker.size());
  }
  return cap;
}

// Returns its argument so it can sit inside member initializer lists while checking the size.
std::string require_size(std::string value, std::size_t size, const char* what) {
  FERROWIND_ASSERT_MSG(value.size() == size, what);
  return value;
}

// The readkey is a hash of the writekey, so writeable and read-only caps of one file share a
// readkey and, from it, a storage index.
std::string readkey_of(const std::string& writekey) {
  FERROWIND_ASSERT_MSG(writekey.size() == KEY_SIZE, "a writekey is 16 bytes");
  return util::ssk_readkey_hash(writekey);
}

// Picks the SDMF or MDMF spelling of a prefix for the mutable caps' to_string.
std::string_view mutable_prefix(MutableFormat format, std::string_view sdmf, std::string_view mdmf) {
  return format == MutableFormat::SDMF ? sdmf : mdmf;
}

}  // namespace

// UnknownURI is answered here because info has no row for it.
std::string_view class_name(CapKind kind) {
  if (kind == CapKind::UnknownURI) return "UnknownURI";
  return info(kind).class_name;
}

// from_string never returns null on the paths above, so the dereference holds. An UnknownURI with
// an error was a known prefix with a bad body or a refusal; one without an error had no known
// prefix.
std::string describe_cap(std::string_view cap) {
  const CapPtr parsed = from_string(cap);
  if (parsed->kind() == CapKind::UnknownURI) {
    return static_cast<const UnknownURI&>(*parsed).get_error() ? "a malformed cap"
                                                               : "an unrecognised string";
  }
  std::string text = "a " + std::string(class_name(parsed->kind())) + " cap";
  if (const std::optional<std::string> si = parsed->get_storage_index()) {
    // Only the first five base-32 characters of the storage index are shown, and only when the cap
    // has a storage index.
    text += " (storage index " + b2a(*si).substr(0, 5) + ")";
  }
  return text;
}

// Hashes the canonical string, so equal caps hash equally whatever object holds them; an MDMF cap
// parsed with a tail hashes like the same cap without one.
std::size_t CapHash::operator()(const Cap& cap) const {
  return std::hash<std::string>{}(cap.to_string());
}

// --- CHK ---------------------------------------------------------------------------------

CHKFileURI::CHKFileURI(std::string key, std::string uri_extension_hash,
                       std::uint64_t needed_shares, std::uint64_t total_shares,
                       std::uint64_t size)
    : key_(require_size(std::move(key), KEY_SIZE, "a CHK key is 16 bytes")),
      uri_extension_hash_(
          require_size(std::move(uri_extension_hash), HASH_SIZE, "a UEB hash is 32 bytes")),
      needed_shares_(needed_shares),
      total_shares_(total_shares),
      size_(size),
      storage_index_(util::storage_index_hash(key_)) {}

// Throws BadURIError unless the whole string is a CHK read cap.
std::shared_ptr<const CHKFileURI> CHKFileURI::init_from_string(std::string_view cap) {
  return init_kind<CHKFileURI>(CapKind::CHKFileURI, cap);
}

// Numbers are written without leading zeros, so a cap parsed from "…:03:…" comes back as "…:3:…".
std::string CHKFileURI::to_string() const {
  return "URI:CHK:" + b2a(key_) + ":" + b2a(uri_extension_hash_) + ":" +
         std::to_string(needed_shares_) + ":" + std::to_string(total_shares_) + ":" +
         std::to_string(size_);
}

// The verifier carries the storage index derived from the key in the constructor, in place of the
// key, plus the same hash, share counts and size.
CapPtr CHKFileURI::get_verify_cap() const {
  return std::make_shared<CHKFileVerifierURI>(storage_index_, uri_extension_hash_, needed_shares_,
                                              total_shares_, size_);
}

// The storage index is taken as given here, whereas a CHK read cap derives it from its key.
CHKFileVerifierURI::CHKFileVerifierURI(std::string storage_index, std::string uri_extension_hash,
                                       std::uint64_t needed_shares, std::uint64_t total_shares,
                                       std::uint64_t size)
    : storage_index_(
          require_size(std::move(storage_index), KEY_SIZE, "a storage index is 16 bytes")),
      uri_extension_hash_(
          require_size(std::move(uri_extension_hash), HASH_SIZE, "a UEB hash is 32 bytes")),
      needed_shares_(needed_shares),
      total_shares_(total_shares),
      size_(size) {}

std::shared_ptr<const CHKFileVerifierURI> CHKFileVerifierURI::init_from_string(
    std::string_view cap) {
  return init_kind<CHKFileVerifierURI>(CapKind::CHKFileVerifierURI, cap);
}

// Any tail dropped at parse time does not reappear.
std::string CHKFileVerifierURI::to_string() const {
  return "URI:CHK-Verifier:" + b2a(storage_index_) + ":" + b2a(uri_extension_hash_) + ":" +
         std::to_string(needed_shares_) + ":" + std::to_string(total_shares_) + ":" +
         std::to_string(size_);
}

// --- LIT ---------------------------------------------------------------------------------

LiteralFileURI::LiteralFileURI(std::string data) : data_(std::move(data)) {}

// Throws BadURIError unless the string is "URI:LIT:" followed by canonical base-32.
std::shared_ptr<const LiteralFileURI> LiteralFileURI::init_from_string(std::string_view cap) {
  return init_kind<LiteralFileURI>(CapKind::LiteralFileURI, cap);
}

// Re-encodes the stored data, so the output is the canonical form.
std::string LiteralFileURI::to_string() const { return "URI:LIT:" + b2a(data_); }

// --- Mutable files -----------------------------------------------------------------------

MutableFileCap::MutableFileCap(MutableFormat format, std::string readkey, std::string fingerprint)
    : format_(format),
      readkey_(require_size(std::move(readkey), KEY_SIZE, "a readkey is 16 bytes")),
      fingerprint_(require_size(std::move(fingerprint), HASH_SIZE, "a fingerprint is 32 bytes")),
      storage_index_(util::ssk_storage_index_hash(readkey_)) {}

// The storage index comes from the readkey, so a writeable cap and its read-only cap yield
// verifiers with equal fields.
CapPtr MutableFileCap::get_verify_cap() const {
  if (format_ == MutableFormat::SDMF) {
    return std::make_shared<SSKVerifierURI>(storage_index_, fingerprint_);
  }
  return std::make_shared<MDMFVerifierURI>(storage_index_, fingerprint_);
}

// Cuts the encoded storage index to its first five characters.
std::string MutableFileCap::abbrev_si() const { return b2a(storage_index_).substr(0, 5); }

// The base class is initialized first, so readkey_of reads writekey before writekey_ moves it;
// reversing that dependency would derive the readkey from a moved-from string.
WriteableMutableFileCap::WriteableMutableFileCap(MutableFormat format, std::string writekey,
                                                 std::string fingerprint)
    : MutableFileCap(format, readkey_of(writekey), std::move(fingerprint)),
      writekey_(std::move(writekey)) {}

// One class serves both formats, and the stored format decides the kind.
CapKind WriteableMutableFileCap::kind() const {
  return format() == MutableFormat::SDMF ? CapKind::WriteableSSKFileURI
                                         : CapKind::WriteableMDMFFileURI;
}

// Rebuilt from the key and fingerprint, so an MDMF tail accepted at parse time is not kept.
std::string WriteableMutableFileCap::to_string() const {
  return std::string(mutable_prefix(format(), "URI:SSK:", "URI:MDMF:")) + b2a(writekey_) + ":" +
         b2a(fingerprint());
}

// Keeps the format and fingerprint and hands over the readkey derived at construction.
CapPtr WriteableMutableFileCap::get_readonly() const {
  if (format() == MutableFormat::SDMF) {
    return std::make_shared<ReadonlySSKFileURI>(readkey(), fingerprint());
  }
  return std::make_shared<ReadonlyMDMFFileURI>(readkey(), fingerprint());
}

// Encodes the first five bytes of the writekey, whereas abbrev_si cuts the encoded text.
std::string WriteableMutableFileCap::abbrev() const { return b2a(writekey_.substr(0, 5)); }

ReadonlyMutableFileCap::ReadonlyMutableFileCap(MutableFormat format, std::string readkey,
                                               std::string fingerprint)
    : MutableFileCap(format, std::move(readkey), std::move(fingerprint)) {}

// The stored format picks between the SSK and MDMF read-only kinds.
CapKind ReadonlyMutableFileCap::kind() const {
  return format() == MutableFormat::SDMF ? CapKind::ReadonlySSKFileURI
                                         : CapKind::ReadonlyMDMFFileURI;
}

std::string ReadonlyMutableFileCap::to_string() const {
  return std::string(mutable_prefix(format(), "URI:SSK-RO:", "URI:MDMF-RO:")) + b2a(readkey()) +
         ":" + b2a(fingerprint());
}

// Like the writeable abbrev, but over the readkey's first five bytes.
std::string ReadonlyMutableFileCap::abbrev() const { return b2a(readkey().substr(0, 5)); }

// The storage index is stored as given rather than derived from a key.
MutableVerifierCap::MutableVerifierCap(MutableFormat format, std::string storage_index,
                                       std::string fingerprint)
    : format_(format),
      storage_index_(
          require_size(std::move(storage_index), KEY_SIZE, "a storage index is 16 bytes")),
      fingerprint_(require_size(std::move(fingerprint), HASH_SIZE, "a fingerprint is 32 bytes")) {}

// The stored format picks between the SSK and MDMF verifier kinds.
CapKind MutableVerifierCap::kind() const {
  return format_ == MutableFormat::SDMF ? CapKind::SSKVerifierURI : CapKind::MDMFVerifierURI;
}

// Like the other mutable caps, this writes only the two fields, so no MDMF tail survives.
std::string MutableVerifierCap::to_string() const {
  return std::string(mutable_prefix(format_, "URI:SSK-Verifier:", "URI:MDMF-Verifier:")) +
         b2a(storage_index_) + ":" + b2a(fingerprint_);
}

// Each mutable class parser runs init_kind with its own kind and throws on a mismatch.
std::shared_ptr<const WriteableSSKFileURI> WriteableSSKFileURI::init_from_string(
    std::string_view cap) {
  return init_kind<WriteableSSKFileURI>(CapKind::WriteableSSKFileURI, cap);
}
std::shared_ptr<const ReadonlySSKFileURI> ReadonlySSKFileURI::init_from_string(
    std::string_view cap) {
  return init_kind<ReadonlySSKFileURI>(CapKind::ReadonlySSKFileURI, cap);
}
std::shared_ptr<const SSKVerifierURI> SSKVerifierURI::init_from_string(std::string_view cap) {
  return init_kind<SSKVerifierURI>(CapKind::SSKVerifierURI, cap);
}
std::shared_ptr<const WriteableMDMFFileURI> WriteableMDMFFileURI::init_from_string(
    std::string_view cap) {
  return init_kind<WriteableMDMFFileURI>(CapKind::WriteableMDMFFileURI, cap);
}
std::shared_ptr<const ReadonlyMDMFFileURI> ReadonlyMDMFFileURI::init_from_string(
    std::string_view cap) {
  return init_kind<ReadonlyMDMFFileURI>(CapKind::ReadonlyMDMFFileURI, cap);
}
std::shared_ptr<const MDMFVerifierURI> MDMFVerifierURI::init_from_string(std::string_view cap) {
  return init_kind<MDMFVerifierURI>(CapKind::MDMFVerifierURI, cap);
}

// --- Directories -------------------------------------------------------------------------

DirectoryCap::DirectoryCap(CapKind kind, std::shared_ptr<const FileCap> filenode)
    : kind_(kind), filenode_(std::move(filenode)) {
  // Guarantees that filenode_ is non-null and of exactly inner_kind(kind_), which to_string,
  // abbrev and the casts in the getters rely on.
  FERROWIND_ASSERT_MSG(filenode_ != nullptr && filenode_->kind() == inner_kind(kind_),
                       "a directory cap wraps exactly its own inner kind");
}

// Example: the inner cap "URI:SSK:K:F" loses "URI:SSK:" and gains "URI:DIR2:", which gives
// "URI:DIR2:K:F".
std::string DirectoryCap::to_string() const {
  const std::string inner = filenode_->to_string();
  return std::string(info(kind_).prefix) + inner.substr(info(filenode_->kind()).prefix.size());
}

// Only the two writeable directory kinds are writable; immutable, literal and verifier directories
// all count as read-only.
bool DirectoryCap::is_readonly() const {
  return kind_ != CapKind::DirectoryURI && kind_ != CapKind::MDMFDirectoryURI;
}

// Verifier directories of mutable files are not counted as mutable.
bool DirectoryCap::is_mutable() const {
  return kind_ == CapKind::DirectoryURI || kind_ == CapKind::ReadonlyDirectoryURI ||
         kind_ == CapKind::MDMFDirectoryURI || kind_ == CapKind::ReadonlyMDMFDirectoryURI;
}

// Delegates to the wrapped file cap.
bool DirectoryCap::is_verify_cap() const { return filenode_->is_verify_cap(); }

// Past the first check the kind is DirectoryURI or MDMFDirectoryURI, and the inner cap's
// get_readonly returns the matching read-only file kind for make_directory.
CapPtr DirectoryCap::get_readonly() const {
  if (is_readonly()) return self();
  const auto inner = std::static_pointer_cast<const FileCap>(filenode_->get_readonly());
  return make_directory(kind_ == CapKind::DirectoryURI ? CapKind::ReadonlyDirectoryURI
                                                       : CapKind::ReadonlyMDMFDirectoryURI,
                        inner);
}

// Mutable inner caps give SSK or MDMF verifiers, and a CHK inner cap gives a CHK verifier, which
// the default branch wraps.
CapPtr DirectoryCap::get_verify_cap() const {
  if (is_verify_cap()) return self();
  const auto inner = std::static_pointer_cast<const FileCap>(filenode_->get_verify_cap());
  if (!inner) return nullptr;  // literal directories have none
  switch (inner->kind()) {
    case CapKind::SSKVerifierURI: return make_directory(CapKind::DirectoryURIVerifier, inner);
    case CapKind::MDMFVerifierURI: return make_directory(CapKind::MDMFDirectoryURIVerifier, inner);
    default: return make_directory(CapKind::ImmutableDirectoryURIVerifier, inner);
  }
}

// A directory's storage index is that of the file cap it wraps.
std::optional<std::string> DirectoryCap::get_storage_index() const {
  return filenode_->get_storage_index();
}

// Takes the field between the second and third colons of the inner string. For "URI:SSK:K:F" that
// is K, and for "URI:LIT:D" there is no third colon, so all of D is used; the first five
// characters are kept.
std::string DirectoryCap::abbrev() const {
  const std::string inner = filenode_->to_string();
  const std::size_t first = inner.find(':');
  const std::size_t second = inner.find(':', first + 1);
  const std::size_t third = inner.find(':', second + 1);
  const std::string field = inner.substr(second + 1, third == std::string::npos
                                                         ? std::string::npos
                                                         : third - second - 1);
  return field.substr(0, 5);
}

// Returns "<LIT>" when the inner cap has no storage index.
std::string DirectoryCap::abbrev_si() const {
  const auto si = get_storage_index();
  if (!si) return "<LIT>";
  return b2a(*si).substr(0, 5);
}

// Defines each directory class's init_from_string through init_kind with the same-named kind.
#define FERROWIND_URI_DIRECTORY_PARSER(Name)                                         \
  std::shared_ptr<const Name> Name::init_from_string(std::string_view cap) {         \
    return init_kind<Name>(CapKind::Name, cap);                                      \
  }
FERROWIND_URI_DIRECTORY_PARSER(DirectoryURI)
FERROWIND_URI_DIRECTORY_PARSER(ReadonlyDirectoryURI)
FERROWIND_URI_DIRECTORY_PARSER(DirectoryURIVerifier)
FERROWIND_URI_DIRECTORY_PARSER(ImmutableDirectoryURI)
FERROWIND_URI_DIRECTORY_PARSER(ImmutableDirectoryURIVerifier)
FERROWIND_URI_DIRECTORY_PARSER(LiteralDirectoryURI)
FERROWIND_URI_DIRECTORY_PARSER(MDMFDirectoryURI)
FERROWIND_URI_DIRECTORY_PARSER(ReadonlyMDMFDirectoryURI)
FERROWIND_URI_DIRECTORY_PARSER(MDMFDirectoryURIVerifier)
#undef FERROWIND_URI_DIRECTORY_PARSER

std::shared_ptr<const DirectoryCap> wrap_dirnode_cap(const std::shared_ptr<const FileCap>& filecap) {
  // Verifier file caps are not accepted; only the six read or write file kinds map to a directory
  // kind.
  FERROWIND_ASSERT(filecap != nullptr);
  switch (filecap->kind()) {
    case CapKind::WriteableSSKFileURI: return make_directory(CapKind::DirectoryURI, filecap);
    case CapKind::ReadonlySSKFileURI: return make_directory(CapKind::ReadonlyDirectoryURI, filecap);
    case CapKind::CHKFileURI: return make_directory(CapKind::ImmutableDirectoryURI, filecap);
    case CapKind::LiteralFileURI: return make_directory(CapKind::LiteralDirectoryURI, filecap);
    case CapKind::WriteableMDMFFileURI: return make_directory(CapKind::MDMFDirectoryURI, filecap);
    case CapKind::ReadonlyMDMFFileURI:
      return make_directory(CapKind::ReadonlyMDMFDirectoryURI, filecap);
    default:
      FERROWIND_ASSERT_MSG(false, "cannot interpret as a directory cap: " +
                                      std::string(class_name(filecap->kind())));
      return nullptr;
  }
}

// --- from_string -------------------------------------------------------------------------

CapPtr from_string(std::string_view cap, bool deep_immutable, std::string_view name) {
  // deep_immutable turns off both permissions. A marker can only narrow them further, and only one
  // marker is stripped, with the immutable one checked first.
  bool can_be_writeable = !deep_immutable;
  bool can_be_mutable = !deep_immutable;
  std::string_view s = cap;
  if (s.substr(0, ALLEGED_IMMUTABLE_PREFIX.size()) == ALLEGED_IMMUTABLE_PREFIX) {
    can_be_writeable = can_be_mutable = false;
    s.remove_prefix(ALLEGED_IMMUTABLE_PREFIX.size());
  } else if (s.substr(0, ALLEGED_READONLY_PREFIX.size()) == ALLEGED_READONLY_PREFIX) {
    can_be_writeable = false;
    s.remove_prefix(ALLEGED_READONLY_PREFIX.size());
  }

  // The error type follows the stricter of the two limits. The UnknownURI keeps the original
  // string, marker included.
  const auto refused = [&](std::string_view kind_text) -> CapPtr {
    std::shared_ptr<const CapConstraintError> error;
    if (!can_be_mutable) {
      error = std::make_shared<MustBeDeepImmutableError>(
          std::string(kind_text) + " used in an immutable context", std::string(name));
    } else {
      error = std::make_shared<MustBeReadonlyError>(
          std::string(kind_text) + " used in a read-only context", std::string(name));
    }
    return std::make_shared<UnknownURI>(std::string(cap), std::move(error));
  };

  const KindInfo* kind = nullptr;
  // Example: for "URI:DIR2-RO:abc" the colon after index 4 is at 11, so the lookup key is
  // "URI:DIR2-RO:".
  if (s.substr(0, 4) == "URI:") {
    const std::size_t colon = s.find(':', 4);
    if (colon != std::string_view::npos) kind = find_by_prefix(s.substr(0, colon + 1));
  }
  // With no known prefix, only the two future-test prefixes can be refused, and only under the
  // matching limit. Anything else becomes an UnknownURI without an error.
  if (kind == nullptr) {
    constexpr std::string_view future_writeable = "x-varno-future-test-writeable:";
    constexpr std::string_view future_mutable = "x-varno-future-test-mutable:";
    if (!can_be_writeable && s.substr(0, future_writeable.size()) == future_writeable) {
      return refused("x-varno-future-test-writeable: testing cap");
    }
    if (!can_be_mutable && s.substr(0, future_mutable.size()) == future_mutable) {
      return refused("x-varno-future-test-mutable: testing cap");
    }
    return std::make_shared<UnknownURI>(std::string(cap));
  }

  // The role is checked before the body, so a forbidden cap reports the refusal even when its body
  // is malformed.
  if ((kind->role == Role::kWrite && !can_be_writeable) ||
      (kind->role == Role::kMutableRead && !can_be_mutable)) {
    return refused(kind->refused_text);
  }
  // A malformed body yields an UnknownURI with a BadURIError; the message quotes the string after
  // the marker, while the stored cap keeps the marker.
  if (CapPtr parsed = parse_body(kind->kind, s.substr(kind->prefix.size()))) return parsed;
  return std::make_shared<UnknownURI>(
      std::string(cap), std::make_shared<BadURIError>(bad_uri_message(s, kind->class_name)));
}

namespace {

// from_string, then a kind test; see the header for what a mismatch throws.
template <typename T>
std::shared_ptr<const T> from_string_requiring(std::string_view cap, bool deep_immutable,
                                               std::string_view name, std::string_view what,
                                               const std::function<bool(const Cap&)>& accepts) {
  // Order of outcomes: an accepted cap is cast and returned; an UnknownURI that carries an error
  // raises that error; any other result throws BadURIError naming `what`. Example: a well-formed
  // "URI:SSK:" cap passed to from_string_filenode reaches the final throw.
  CapPtr parsed = from_string(cap, deep_immutable, name);
  if (accepts(*parsed)) return std::static_pointer_cast<const T>(parsed);
  if (parsed->kind() == CapKind::UnknownURI) {
    const auto& error = static_cast<const UnknownURI&>(*parsed).get_error();
    if (error) error->raise();
  }
  throw BadURIError(bad_uri_message(cap, what));
}

}  // namespace

// Accepts any of the nine directory kinds.
std::shared_ptr<const DirectoryCap> from_string_dirnode(std::string_view cap, bool deep_immutable,
                                                        std::string_view name) {
  return from_string_requiring<DirectoryCap>(
      cap, deep_immutable, name, "directory",
      [](const Cap& c) { return is_directory_kind(c.kind()); });
}

// Accepts only CHK and LIT read caps, never the CHK verifier.
std::shared_ptr<const FileCap> from_string_filenode(std::string_view cap, bool deep_immutable,
                                                    std::string_view name) {
  return from_string_requiring<FileCap>(cap, deep_immutable, name, "immutable file",
                                        [](const Cap& c) {
                                          return c.kind() == CapKind::CHKFileURI ||
                                                 c.kind() == CapKind::LiteralFileURI;
                                        });
}

// Accepts the four read or write mutable file kinds, never their verifiers.
std::shared_ptr<const MutableFileCap> from_string_mutable_filenode(std::string_view cap,
                                                                   bool deep_immutable,
                                                                   std::string_view name) {
  return from_string_requiring<MutableFileCap>(
      cap, deep_immutable, name, "mutable file", [](const Cap& c) {
        switch (c.kind()) {
          case CapKind::WriteableSSKFileURI:
          case CapKind::ReadonlySSKFileURI:
          case CapKind::WriteableMDMFFileURI:
          case CapKind::ReadonlyMDMFFileURI: return true;
          default: return false;
        }
      });
}

// Accepts any verify cap, directory verifiers included, so the result is a plain Cap.
CapPtr from_string_verifier(std::string_view cap, bool deep_immutable, std::string_view name) {
  return from_string_requiring<Cap>(cap, deep_immutable, name, "verify",
                                    [](const Cap& c) { return c.is_verify_cap(); });
}

// A prefix test only; the body is not parsed. "URI:DIR2-LIT:" does not match.
bool is_literal_file_uri(std::string_view cap) {
  return strip_one_marker(cap).substr(0, 8) == "URI:LIT:";
}

// True for any "URI:" string, known kind or not, after at most one marker.
bool has_uri_prefix(std::string_view cap) { return strip_one_marker(cap).substr(0, 4) == "URI:"; }

}  // namespace ferrowind::caps
