#pragma once
// Capability strings ("caps"): the only names of stored objects. A cap is an ASCII string
// "URI:" + kind + ":"-separated fields that carries the key material to find, check and (by
// kind) read or change an object. A write cap yields its read cap, a read cap its verify cap,
// never the other way round.
//
// Every cap that enters the system (web API, directory entries, command line, aliases) passes
// through from_string, which never fails: it answers a cap object of the matching kind or an
// UnknownURI (carrying the constraint error, if a known kind was refused).
//
// Cap objects are immutable and shared: they live in std::shared_ptr<const Cap> (CapPtr), and
// get_readonly / get_verify_cap may answer the object itself. Construct them with
// std::make_shared only. Byte strings (keys, hashes, storage indexes, literal data) are
// std::string, as in ferrowind::util. Thread-safe: no object changes after construction.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrowind::caps {

// Markers a cap string may carry in front of "URI:": the cap was found where only read caps
// ("ro.") or only immutable objects ("imm.") may be, so it must not be taken for more.
inline constexpr std::string_view ALLEGED_READONLY_PREFIX = "ro.";
inline constexpr std::string_view ALLEGED_IMMUTABLE_PREFIX = "imm.";

// --- Failures ----------------------------------------------------------------------------

// A violated constraint on a cap. from_string returns these inside an UnknownURI; code that
// needs a known kind calls raise() on the stored error.
class CapConstraintError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Throws a copy of this error as its most derived type.
  [[noreturn]] virtual void raise() const = 0;
};

// A string with a known prefix that does not fit its grammar.
class BadURIError : public CapConstraintError {
 public:
  using CapConstraintError::CapConstraintError;
  [[noreturn]] void raise() const override { throw *this; }
};

// Base of the two errors that name the child the cap was found under.
class NamedCapConstraintError : public CapConstraintError {
 public:
  NamedCapConstraintError(const std::string& message, std::string name)
      : CapConstraintError(message), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A mutable or writable cap where only immutable ones may be.
class MustBeDeepImmutableError : public NamedCapConstraintError {
 public:
  using NamedCapConstraintError::NamedCapConstraintError;
  [[noreturn]] void raise() const override { throw *this; }
};

// A write cap where only read caps may be.
class MustBeReadonlyError : public NamedCapConstraintError {
 public:
  using NamedCapConstraintError::NamedCapConstraintError;
  [[noreturn]] void raise() const override { throw *this; }
};

// An unknown cap offered as the write cap of a directory child (raised by directory code).
class MustNotBeUnknownRWError : public NamedCapConstraintError {
 public:
  using NamedCapConstraintError::NamedCapConstraintError;
  [[noreturn]] void raise() const override { throw *this; }
};

// --- The cap kinds -----------------------------------------------------------------------

// One enumerator per class of cap, named after the class.
enum class CapKind {
  CHKFileURI,
  CHKFileVerifierURI,
  LiteralFileURI,
  WriteableSSKFileURI,
  ReadonlySSKFileURI,
  SSKVerifierURI,
  WriteableMDMFFileURI,
  ReadonlyMDMFFileURI,
  MDMFVerifierURI,
  DirectoryURI,
  ReadonlyDirectoryURI,
  DirectoryURIVerifier,
  ImmutableDirectoryURI,
  ImmutableDirectoryURIVerifier,
  LiteralDirectoryURI,
  MDMFDirectoryURI,
  ReadonlyMDMFDirectoryURI,
  MDMFDirectoryURIVerifier,
  UnknownURI,
};

// The class name of a kind ("CHKFileURI", ...), as error messages show it.
std::string_view class_name(CapKind kind);

class Cap;
using CapPtr = std::shared_ptr<const Cap>;

// Common base of every cap. Two caps are equal exactly when their strings are equal.
class Cap : public std::enable_shared_from_this<Cap> {
 public:
  virtual ~Cap() = default;

  virtual CapKind kind() const = 0;
  // The canonical string (for UnknownURI: the input exactly as given).
  virtual std::string to_string() const = 0;
  virtual bool is_readonly() const = 0;
  virtual bool is_mutable() const = 0;
  // The read-only form, or null when there is none (unknown caps).
  virtual CapPtr get_readonly() const = 0;
  // The verify cap, or null when there is none (literal and unknown caps).
  virtual CapPtr get_verify_cap() const = 0;
  // The 16-byte storage index, or nothing (literal and unknown caps).
  virtual std::optional<std::string> get_storage_index() const = 0;
  // Whether this is one of the verify kinds (file or directory).
  virtual bool is_verify_cap() const { return false; }

  bool operator==(const Cap& other) const { return to_string() == other.to_string(); }

 protected:
  CapPtr self() const { return shared_from_this(); }
};

// Hash functor for unordered containers of caps (the hash of the string).
struct CapHash {
  std::size_t operator()(const Cap& cap) const;
};

// Marker base of file caps (immutable, literal, mutable and their verify caps).
class FileCap : public Cap {};

// "URI:CHK:" key ":" uri_extension_hash ":" needed_shares ":" total_shares ":" size
class CHKFileURI final : public FileCap {
 public:
  // Preconditions: key 16 bytes, uri_extension_hash 32 bytes.
  CHKFileURI(std::string key, std::string uri_extension_hash, std::uint64_t needed_shares,
             std::uint64_t total_shares, std::uint64_t size);
  // Parses exactly this kind; throws BadURIError.
  static std::shared_ptr<const CHKFileURI> init_from_string(std::string_view cap);

  CapKind kind() const override { return CapKind::CHKFileURI; }
  std::string to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  CapPtr get_readonly() const override { return self(); }
  CapPtr get_verify_cap() const override;
  std::optional<std::string> get_storage_index() const override { return storage_index_; }

  const std::string& key() const { return key_; }
  const std::string& uri_extension_hash() const { return uri_extension_hash_; }
  std::uint64_t needed_shares() const { return needed_shares_; }
  std::uint64_t total_shares() const { return total_shares_; }
  std::uint64_t get_size() const { return size_; }

 private:
  std::string key_;
  std::string uri_extension_hash_;
  std::uint64_t needed_shares_;
  std::uint64_t total_shares_;
  std::uint64_t size_;
  std::string storage_index_;  // storage_index_hash(key)
};

// "URI:CHK-Verifier:" storage_index ":" uri_extension_hash ":" needed ":" total ":" size
class CHKFileVerifierURI final : public FileCap {
 public:
  // Preconditions: storage_index 16 bytes, uri_extension_hash 32 bytes.
  CHKFileVerifierURI(std::string storage_index, std::string uri_extension_hash,
                     std::uint64_t needed_shares, std::uint64_t total_shares, std::uint64_t size);
  static std::shared_ptr<const CHKFileVerifierURI> init_from_string(std::string_view cap);

  CapKind kind() const override { return CapKind::CHKFileVerifierURI; }
  std::string to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  CapPtr get_readonly() const override { return self(); }
  CapPtr get_verify_cap() const override { return self(); }
  std::optional<std::string> get_storage_index() const override { return storage_index_; }
  bool is_verify_cap() const override { return true; }

  const std::string& uri_extension_hash() const { return uri_extension_hash_; }
  std::uint64_t needed_shares() const { return needed_shares_; }
  std::uint64_t total_shares() const { return total_shares_; }
  std::uint64_t get_size() const { return size_; }

 private:
  std::string storage_index_;
  std::string uri_extension_hash_;
  std::uint64_t needed_shares_;
  std::uint64_t total_shares_;
  std::uint64_t size_;
};

// "URI:LIT:" base-32 of the whole file contents (the empty file is "URI:LIT:").
class LiteralFileURI final : public FileCap {
 public:
  explicit LiteralFileURI(std::string data);
  static std::shared_ptr<const LiteralFileURI> init_from_string(std::string_view cap);

  CapKind kind() const override { return CapKind::LiteralFileURI; }
  std::string to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  CapPtr get_readonly() const override { return self(); }
  CapPtr get_verify_cap() const override { return nullptr; }
  std::optional<std::string> get_storage_index() const override { return std::nullopt; }

  const std::string& data() const { return data_; }
  std::uint64_t get_size() const { return data_.size(); }

 private:
  std::string data_;
};

// SDMF files use the "SSK" kinds, MDMF files the "MDMF" kinds; the two differ only in their
// prefixes and in MDMF accepting (and dropping) extra ":"-separated fields when parsed.
enum class MutableFormat { SDMF, MDMF };

// Read and write caps of mutable files (not their verify caps).
class MutableFileCap : public FileCap {
 public:
  MutableFormat format() const { return format_; }
  const std::string& readkey() const { return readkey_; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::optional<std::string> get_storage_index() const override { return storage_index_; }
  bool is_mutable() const override { return true; }
  CapPtr get_verify_cap() const override;
  // Base-32 of the first 5 bytes of the writekey (read caps: the readkey), 8 characters.
  virtual std::string abbrev() const = 0;
  // The first 5 characters of the base-32 storage index.
  std::string abbrev_si() const;

 protected:
  // Preconditions: readkey 16 bytes, fingerprint 32 bytes.
  MutableFileCap(MutableFormat format, std::string readkey, std::string fingerprint);

 private:
  MutableFormat format_;
  std::string readkey_;
  std::string fingerprint_;
  std::string storage_index_;  // ssk_storage_index_hash(readkey)
};

// "URI:SSK:" / "URI:MDMF:" writekey ":" fingerprint
class WriteableMutableFileCap : public MutableFileCap {
 public:
  CapKind kind() const override;
  std::string to_string() const override;
  bool is_readonly() const override { return false; }
  CapPtr get_readonly() const override;
  std::string abbrev() const override;
  const std::string& writekey() const { return writekey_; }

 protected:
  // Preconditions: writekey 16 bytes, fingerprint 32 bytes.
  WriteableMutableFileCap(MutableFormat format, std::string writekey, std::string fingerprint);

 private:
  std::string writekey_;
};

// "URI:SSK-RO:" / "URI:MDMF-RO:" readkey ":" fingerprint
class ReadonlyMutableFileCap : public MutableFileCap {
 public:
  CapKind kind() const override;
  std::string to_string() const override;
  bool is_readonly() const override { return true; }
  CapPtr get_readonly() const override { return self(); }
  std::string abbrev() const override;

 protected:
  ReadonlyMutableFileCap(MutableFormat format, std::string readkey, std::string fingerprint);
};

// "URI:SSK-Verifier:" / "URI:MDMF-Verifier:" storage_index ":" fingerprint. Answers "not
// mutable": a verify cap may stand where only immutable things are allowed.
class MutableVerifierCap : public FileCap {
 public:
  CapKind kind() const override;
  std::string to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  CapPtr get_readonly() const override { return self(); }
  CapPtr get_verify_cap() const override { return self(); }
  std::optional<std::string> get_storage_index() const override { return storage_index_; }
  bool is_verify_cap() const override { return true; }
  MutableFormat format() const { return format_; }
  const std::string& fingerprint() const { return fingerprint_; }

 protected:
  // Preconditions: storage_index 16 bytes, fingerprint 32 bytes.
  MutableVerifierCap(MutableFormat format, std::string storage_index, std::string fingerprint);

 private:
  MutableFormat format_;
  std::string storage_index_;
  std::string fingerprint_;
};

class WriteableSSKFileURI final : public WriteableMutableFileCap {
 public:
  WriteableSSKFileURI(std::string writekey, std::string fingerprint)
      : WriteableMutableFileCap(MutableFormat::SDMF, std::move(writekey), std::move(fingerprint)) {}
  static std::shared_ptr<const WriteableSSKFileURI> init_from_string(std::string_view cap);
};

class ReadonlySSKFileURI final : public ReadonlyMutableFileCap {
 public:
  ReadonlySSKFileURI(std::string readkey, std::string fingerprint)
      : ReadonlyMutableFileCap(MutableFormat::SDMF, std::move(readkey), std::move(fingerprint)) {}
  static std::shared_ptr<const ReadonlySSKFileURI> init_from_string(std::string_view cap);
};

class SSKVerifierURI final : public MutableVerifierCap {
 public:
  SSKVerifierURI(std::string storage_index, std::string fingerprint)
      : MutableVerifierCap(MutableFormat::SDMF, std::move(storage_index), std::move(fingerprint)) {}
  static std::shared_ptr<const SSKVerifierURI> init_from_string(std::string_view cap);
};

class WriteableMDMFFileURI final : public WriteableMutableFileCap {
 public:
  WriteableMDMFFileURI(std::string writekey, std::string fingerprint)
      : WriteableMutableFileCap(MutableFormat::MDMF, std::move(writekey), std::move(fingerprint)) {}
  static std::shared_ptr<const WriteableMDMFFileURI> init_from_string(std::string_view cap);
};

class ReadonlyMDMFFileURI final : public ReadonlyMutableFileCap {
 public:
  ReadonlyMDMFFileURI(std::string readkey, std::string fingerprint)
      : ReadonlyMutableFileCap(MutableFormat::MDMF, std::move(readkey), std::move(fingerprint)) {}
  static std::shared_ptr<const ReadonlyMDMFFileURI> init_from_string(std::string_view cap);
};

class MDMFVerifierURI final : public MutableVerifierCap {
 public:
  MDMFVerifierURI(std::string storage_index, std::string fingerprint)
      : MutableVerifierCap(MutableFormat::MDMF, std::move(storage_index), std::move(fingerprint)) {}
  static std::shared_ptr<const MDMFVerifierURI> init_from_string(std::string_view cap);
};

// --- Directory caps ----------------------------------------------------------------------

// A directory cap wraps the cap of the file that stores the directory (its filenode cap).
// Its string is the inner cap's string with the inner prefix replaced by the directory prefix
// ("URI:SSK:" -> "URI:DIR2:", "URI:CHK:" -> "URI:DIR2-CHK:", ...).
class DirectoryCap : public Cap {
 public:
  CapKind kind() const override { return kind_; }
  std::string to_string() const override;
  bool is_readonly() const override;
  // True except for the immutable, literal and verify directory kinds.
  bool is_mutable() const override;
  CapPtr get_readonly() const override;
  CapPtr get_verify_cap() const override;
  std::optional<std::string> get_storage_index() const override;
  bool is_verify_cap() const override;

  const std::shared_ptr<const FileCap>& get_filenode_cap() const { return filenode_; }
  // The first 5 characters of the third ":"-separated field of the inner cap's string.
  std::string abbrev() const;
  // The first 5 characters of the inner base-32 storage index, or "<LIT>".
  std::string abbrev_si() const;

 protected:
  // Precondition: `filenode` is of the inner kind of `kind` (a read-only inner cap for a
  // read-write directory kind, or the reverse, is a programming fault).
  DirectoryCap(CapKind kind, std::shared_ptr<const FileCap> filenode);

 private:
  CapKind kind_;
  std::shared_ptr<const FileCap> filenode_;
};

// Directory kinds, each wrapping the file kind named in its constructor. init_from_string
// parses exactly that kind and throws BadURIError.
#define FERROWIND_URI_DIRECTORY_KIND(Name, Inner)                                   \
  class Name final : public DirectoryCap {                                          \
   public:                                                                          \
    explicit Name(std::shared_ptr<const Inner> filenode)                            \
        : DirectoryCap(CapKind::Name, std::move(filenode)) {}                       \
    static std::shared_ptr<const Name> init_from_string(std::string_view cap);      \
  };
FERROWIND_URI_DIRECTORY_KIND(DirectoryURI, WriteableSSKFileURI)
FERROWIND_URI_DIRECTORY_KIND(ReadonlyDirectoryURI, ReadonlySSKFileURI)
FERROWIND_URI_DIRECTORY_KIND(DirectoryURIVerifier, SSKVerifierURI)
FERROWIND_URI_DIRECTORY_KIND(ImmutableDirectoryURI, CHKFileURI)
FERROWIND_URI_DIRECTORY_KIND(ImmutableDirectoryURIVerifier, CHKFileVerifierURI)
FERROWIND_URI_DIRECTORY_KIND(LiteralDirectoryURI, LiteralFileURI)
FERROWIND_URI_DIRECTORY_KIND(MDMFDirectoryURI, WriteableMDMFFileURI)
FERROWIND_URI_DIRECTORY_KIND(ReadonlyMDMFDirectoryURI, ReadonlyMDMFFileURI)
FERROWIND_URI_DIRECTORY_KIND(MDMFDirectoryURIVerifier, MDMFVerifierURI)
#undef FERROWIND_URI_DIRECTORY_KIND

// --- Unknown caps ------------------------------------------------------------------------

// A string that is not a known cap, or a known cap that broke a constraint (then get_error
// says which). Nothing is known about it: it is neither read-only nor mutable as far as this
// version can tell, and has no weaker forms and no storage index.
class UnknownURI final : public Cap {
 public:
  explicit UnknownURI(std::string cap, std::shared_ptr<const CapConstraintError> error = nullptr)
      : cap_(std::move(cap)), error_(std::move(error)) {}

  CapKind kind() const override { return CapKind::UnknownURI; }
  std::string to_string() const override { return cap_; }
  bool is_readonly() const override { return false; }
  bool is_mutable() const override { return false; }
  CapPtr get_readonly() const override { return nullptr; }
  CapPtr get_verify_cap() const override { return nullptr; }
  std::optional<std::string> get_storage_index() const override { return std::nullopt; }
  // The error that refused a known kind, or null.
  const std::shared_ptr<const CapConstraintError>& get_error() const { return error_; }

 private:
  std::string cap_;
  std::shared_ptr<const CapConstraintError> error_;
};

// --- Parsing -----------------------------------------------------------------------------

inline constexpr std::string_view UNKNOWN_NAME = "<unknown name>";

// Parses any byte string from outside; never throws a cap error and never returns null.
// `deep_immutable` says the cap was found where only immutable objects may be; `name` is the
// child name that constraint errors carry. One "imm." or "ro." marker is honoured and
// dropped. Immutable kinds and verify caps parse whatever the markers say; write caps need
// neither marker nor deep_immutable, mutable read caps need no "imm." and no deep_immutable.
// Refused kinds give an UnknownURI of the input with MustBeDeepImmutableError /
// MustBeReadonlyError; a known prefix with a bad body an UnknownURI with BadURIError; any other
// string an UnknownURI without error.
CapPtr from_string(std::string_view cap, bool deep_immutable = false,
                   std::string_view name = UNKNOWN_NAME);

// from_string, then require a kind. A result of another kind throws: the stored error of an
// UnknownURI when it has one, else BadURIError "'<cap>' doesn't look like a <what> cap" (what:
// "directory", "immutable file", "mutable file", "verify").
std::shared_ptr<const DirectoryCap> from_string_dirnode(std::string_view cap,
                                                        bool deep_immutable = false,
                                                        std::string_view name = UNKNOWN_NAME);
// CHK or LIT.
std::shared_ptr<const FileCap> from_string_filenode(std::string_view cap,
                                                    bool deep_immutable = false,
                                                    std::string_view name = UNKNOWN_NAME);
// SSK, SSK-RO, MDMF or MDMF-RO.
std::shared_ptr<const MutableFileCap> from_string_mutable_filenode(
    std::string_view cap, bool deep_immutable = false, std::string_view name = UNKNOWN_NAME);
// Any file or directory verify cap.
CapPtr from_string_verifier(std::string_view cap, bool deep_immutable = false,
                            std::string_view name = UNKNOWN_NAME);

// The directory cap for a file cap of kind SSK, SSK-RO, CHK, LIT, MDMF or MDMF-RO; any other
// kind is a programming fault.
std::shared_ptr<const DirectoryCap> wrap_dirnode_cap(const std::shared_ptr<const FileCap>& filecap);

// Whether `cap` begins with "URI:LIT:", directly or after one "ro." or "imm." marker.
bool is_literal_file_uri(std::string_view cap);
// Whether `cap` begins with "URI:", directly or after one "ro." or "imm." marker.
bool has_uri_prefix(std::string_view cap);

// A cap as a failure text or a log may show it, since the cap itself is the authority to use
// the object: its kind and the first 5 characters of its base-32 storage index ("a
// CHKFileURI cap (storage index abcde)"); "a LiteralFileURI cap" (a literal cap holds the data
// itself); "a malformed cap" for a known prefix with a bad body or a refused kind; "an
// unrecognised string" for anything else. Never throws.
std::string describe_cap(std::string_view cap);

}  // namespace ferrowind::caps
