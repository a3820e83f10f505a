#pragma once
// Signed announcements: how a node tells the grid about a service it offers.
//
// An announcement is a JSON object (kept as nlohmann::ordered_json, so the order in which
// keys were set is the order in which they are written). A signed announcement is the
// triple (message, signature, key) of byte strings:
//
//   message   = the announcement as JSON text: separators ", " and ": ", keys in their
//               order, every character outside printable ASCII escaped ("\u00e9", surrogate
//               pairs beyond the basic plane), UTF-8
//   signature = "v0-" base32(Ed25519 signature of the message bytes)
//   key       = "v0-" base32(32-byte Ed25519 public key)    (the public-key text less "pub-")
//
// The key text names the announcing node everywhere in the grid (the storage broker files
// servers under it). Signatures are checked over the message bytes exactly as received, so
// nothing about the JSON writer matters to a verifier; the writer is fixed so that signers
// agree byte for byte.
//
// Everything here is pure and may run on any thread. Messages come from untrusted peers:
// their size and nesting depth meet the limits below before they are parsed, and every
// failure is one of the named kinds, never a crash.

#include "ferrowind/crypto/ed25519.hpp"

#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ferrowind::grid {

using Announcement = nlohmann::ordered_json;

// Largest announcement message accepted or produced. Storage announcements (a nickname,
// versions, a furl, a seed and a few plugin entries) are well below 4 KiB.
inline constexpr std::size_t MAX_ANNOUNCEMENT_MESSAGE_SIZE = 16 * 1024;
// Largest signature and key texts carried ("v0-" and 103 or 52 base-32 characters).
inline constexpr std::size_t MAX_ANNOUNCEMENT_SIGNATURE_SIZE = 200;
inline constexpr std::size_t MAX_ANNOUNCEMENT_KEY_SIZE = 200;
// Deepest nesting of arrays and objects in a message (the announcement object is level 1).
inline constexpr std::size_t MAX_ANNOUNCEMENT_DEPTH = 16;

inline constexpr std::string_view V0_PREFIX = "v0-";

struct SignedAnnouncement {
  std::string message;
  std::string signature;
  std::string key;

  friend auto operator<=>(const SignedAnnouncement&, const SignedAnnouncement&) = default;
};

// Base of the failures of unsign_announcement other than the signature check itself.
class AnnouncementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The signature or key is not of the one recognised form. Texts: "only signed announcements
// recognized" (either is empty), "only v0- signatures recognized", "only v0- keys
// recognized".
class UnknownKeyError : public AnnouncementError {
 public:
  using AnnouncementError::AnnouncementError;
};

// The signature held but the message is not an announcement: too large, nested too deeply,
// not JSON, not an object, or without a text "service-name".
class MalformedAnnouncementError : public AnnouncementError {
 public:
  using AnnouncementError::AnnouncementError;
};

// The message bytes of `announcement`, as described above. Throws
// MalformedAnnouncementError when it nests deeper than MAX_ANNOUNCEMENT_DEPTH or holds text
// that is not UTF-8.
std::string encode_announcement(const Announcement& announcement);

// Signs `announcement` (its message must stay within MAX_ANNOUNCEMENT_MESSAGE_SIZE, else
// MalformedAnnouncementError).
SignedAnnouncement sign_announcement(const Announcement& announcement,
                                     const crypto::ed25519::PrivateKey& signing_key);

struct UnsignedAnnouncement {
  Announcement announcement;
  std::string key;  // "v0-..."
};

// Checks a signed announcement from outside and returns the announcement and its key.
// Failures, in the order checked: UnknownKeyError; crypto::InvalidArgument when the key is
// not the canonical base-32 of a 32-byte public key; crypto::BadSignature when the signature
// is not the canonical base-32 of 64 bytes or does not verify over the message bytes;
// MalformedAnnouncementError.
UnsignedAnnouncement unsign_announcement(const SignedAnnouncement& signed_announcement);

// Parses a message whose signature has been checked (the last step of unsign_announcement).
Announcement parse_announcement_message(std::string_view message);

// Same keys with equal values, whatever their order (1 and 1.0 are equal, as in JSON).
// Both must nest no deeper than MAX_ANNOUNCEMENT_DEPTH (parsed ones never do).
bool announcements_equal(const Announcement& a, const Announcement& b);

// The text "service-name" of a checked announcement.
const std::string& service_name_of(const Announcement& announcement);

// The text of `key` in `announcement`, or nothing when it is absent or not text.
std::optional<std::string> text_field(const Announcement& announcement, std::string_view key);

// What one side does with an announcement that arrives for an index (service name, key)
// that may already hold one.
enum class Replacement {
  New,          // nothing stored: store it
  Duplicate,    // equal to the stored one: drop it
  NoSeqnum,     // the stored one has "seqnum", the new one no integer "seqnum": drop it
  OldSeqnum,    // the new "seqnum" is not above the stored one: drop it (replay)
  Update,       // replaces the stored one
};

// The rule both the introducer and its clients apply. `stored` is null when the index is
// empty.
Replacement judge_replacement(const Announcement* stored, const Announcement& incoming);

// The "seqnum" of an announcement as decimal text ("" when absent), for log lines.
std::string seqnum_text(const Announcement& announcement);

// A short description of an announcement for log lines: its nickname and the short form of
// its key. Never includes furls.
std::string describe_announcement(const Announcement& announcement, std::string_view key);

// A short description of a signed announcement that may not have been checked: the first
// characters of its key and the message size.
std::string describe_signed(const SignedAnnouncement& signed_announcement);

}  // namespace ferrowind::grid
