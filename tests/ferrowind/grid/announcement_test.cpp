// Signed announcements: the exact message bytes, verification over the bytes as received,
// the refusal texts, and the replacement rules both introducer and client apply.

#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/crypto/error.hpp"
#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/util/base32.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ferrowind;
using grid::Announcement;
using grid::SignedAnnouncement;
namespace ed25519 = crypto::ed25519;

// The message an announcement with these values must produce, written out by hand from the
// format: ", " and ": " separators, keys in insertion order, everything outside printable
// ASCII escaped (DEL too), astral characters as surrogate pairs.
const std::string HAND_PACKED =
    R"({"version": 0, "nickname": "caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\u0001\u007f/", )"
    R"("app-versions": [], "my-version": "varno-pelm/1.18.0", "oldest-supported": "1.0.0", )"
    R"("service-name": "storage", "anonymous-storage-FURL": "pb://aaaa@tcp:127.0.0.1:1/bbbb", )"
    R"("permutation-seed-base32": "mfrggzdfmztwq2lknnwg23tpobyxe43uov3ho6dzpiytembrgi", )"
    R"("storage-options": [{"name": "p", "limit": -7, "ok": true, "none": null}], )"
    R"("seqnum": 3, "nonce": "n2"})";

// The fields are inserted in the same order as they appear in HAND_PACKED. The encoder keeps
// insertion order, so a different order here would change the bytes.
Announcement hand_announcement() {
  Announcement a = Announcement::object();
  a["version"] = 0;
  // This one text exercises each escape rule: a two-byte UTF-8 character, a four-byte one (written
  // as a surrogate pair), a quote, a backslash, a newline, a tab, 0x01 and DEL. The '/' stays
  // unescaped.
  a["nickname"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01\x7f/";
  a["app-versions"] = Announcement::array();
  a["my-version"] = "varno-pelm/1.18.0";
  a["oldest-supported"] = "1.0.0";
  a["service-name"] = "storage";
  a["anonymous-storage-FURL"] = "pb://aaaa@tcp:127.0.0.1:1/bbbb";
  a["permutation-seed-base32"] = "mfrggzdfmztwq2lknnwg23tpobyxe43uov3ho6dzpiytembrgi";
  Announcement option = Announcement::object();
  option["name"] = "p";
  option["limit"] = -7;
  option["ok"] = true;
  option["none"] = nullptr;
  a["storage-options"] = Announcement::array({option});
  a["seqnum"] = 3;
  a["nonce"] = "n2";
  return a;
}

// Signs `message` without the module under test: raw Ed25519 and base-32.
struct IndependentSigner {
  // Each signer makes a fresh key pair, so no two tests share keys.
  std::pair<ed25519::PrivateKey, ed25519::PublicKey> keys = ed25519::create_signing_keypair();
  std::string key_text() const {
    // This drops the first four characters of the library's text form. What remains is what
    // unsign_announcement reports as the key: "v0-" followed by 52 characters.
    return ed25519::string_from_verifying_key(keys.second).substr(4);
  }
  SignedAnnouncement sign(const std::string& message) const {
    // The signature is "v0-" plus the base-32 form of the raw Ed25519 signature over the exact
    // message bytes.
    return SignedAnnouncement{message, "v0-" + util::b2a(ed25519::sign_data(keys.first, message)),
                              key_text()};
  }
};

TEST(SignedAnnouncement, WriterProducesTheAgreedBytes) {
  EXPECT_EQ(grid::encode_announcement(hand_announcement()), HAND_PACKED);
}

TEST(SignedAnnouncement, HandPackedAndSignedAnnouncementIsAccepted) {
  IndependentSigner signer;
  // HAND_PACKED is signed directly, not produced by the encoder, so acceptance shows that bytes
  // written elsewhere verify.
  auto result = grid::unsign_announcement(signer.sign(HAND_PACKED));
  EXPECT_EQ(result.key, signer.key_text());
  EXPECT_TRUE(result.key.starts_with("v0-"));
  EXPECT_EQ(result.key.size(), 3u + 52u);
  EXPECT_TRUE(grid::announcements_equal(result.announcement, hand_announcement()));
  EXPECT_EQ(grid::service_name_of(result.announcement), "storage");
}

TEST(SignedAnnouncement, SigningMatchesAnIndependentVerifier) {
  IndependentSigner signer;
  // Signing with the same private key must give exactly HAND_PACKED and the same key text. Its
  // signature must also pass the raw library check below.
  SignedAnnouncement signed_announcement = grid::sign_announcement(hand_announcement(), signer.keys.first);
  EXPECT_EQ(signed_announcement.message, HAND_PACKED);
  EXPECT_EQ(signed_announcement.key, signer.key_text());
  ASSERT_TRUE(signed_announcement.signature.starts_with("v0-"));
  // Stripping "v0-" and decoding base-32 must give exactly SIGNATURE_SIZE bytes.
  auto raw = util::try_a2b(signed_announcement.signature.substr(3));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), ed25519::SIGNATURE_SIZE);
  EXPECT_NO_THROW(ed25519::verify_signature(signer.keys.second, *raw, HAND_PACKED));
}

TEST(SignedAnnouncement, VerifiesTheBytesAsReceivedNotARewrite) {
  // Same announcement, other spacing and key order: a different message with its own valid
  // signature is accepted as it is; the signature of one never covers the other.
  IndependentSigner signer;
  std::string compact = R"({"service-name":"storage","seqnum":3,"nickname":"x"})";
  auto result = grid::unsign_announcement(signer.sign(compact));
  EXPECT_EQ(result.announcement["seqnum"], 3);
  // This keeps the signature made over the compact bytes but swaps in spaced bytes with the same
  // values. Refusal shows the verifier checks the received text and does not re-encode it first.
  SignedAnnouncement mixed = signer.sign(compact);
  mixed.message = R"({"service-name": "storage", "seqnum": 3, "nickname": "x"})";
  EXPECT_THROW(grid::unsign_announcement(mixed), crypto::BadSignature);
}

TEST(SignedAnnouncement, EveryChangedByteIsRefused) {
  IndependentSigner signer;
  SignedAnnouncement good = signer.sign(HAND_PACKED);
  for (std::size_t i = 0; i < good.message.size(); ++i) {
    SignedAnnouncement bad = good;
    // Flipping the low bit changes every byte, including spaces and quotes. Each change must fail
    // verification.
    bad.message[i] = static_cast<char>(bad.message[i] ^ 0x01);
    EXPECT_THROW(grid::unsign_announcement(bad), crypto::BadSignature) << "message byte " << i;
  }
  // The loop starts at 3 to keep the "v0-" prefix, so the failure comes from checking the
  // signature and not from the prefix test. Swapping 'a' and 'b' keeps each character valid
  // base-32.
  for (std::size_t i = 3; i < good.signature.size(); ++i) {
    SignedAnnouncement bad = good;
    bad.signature[i] = bad.signature[i] == 'a' ? 'b' : 'a';
    EXPECT_THROW(grid::unsign_announcement(bad), crypto::BadSignature) << "signature byte " << i;
  }
  for (std::size_t i = 3; i < good.key.size(); ++i) {
    SignedAnnouncement bad = good;
    bad.key[i] = bad.key[i] == 'a' ? 'b' : 'a';
    // Only the wider CryptoError is required here. A changed key may fail either as a malformed
    // key or as a key that does not verify.
    EXPECT_THROW(grid::unsign_announcement(bad), crypto::CryptoError) << "key byte " << i;
  }
  // The untouched original still verifies, so the failures above came from the single changed
  // byte.
  EXPECT_NO_THROW(grid::unsign_announcement(good));
}

TEST(SignedAnnouncement, UnrecognisedSignatureAndKeyForms) {
  IndependentSigner signer;
  SignedAnnouncement good = signer.sign(HAND_PACKED);
  struct Case {
    std::string signature;
    std::string key;
    std::string text;
  };
  // An empty signature or key gives "only signed announcements recognized". A missing or other
  // prefix gives the v0- text for whichever part has it.
  const Case cases[] = {
      {"", good.key, "only signed announcements recognized"},
      {good.signature, "", "only signed announcements recognized"},
      {"", "", "only signed announcements recognized"},
      {"v1-" + good.signature.substr(3), good.key, "only v0- signatures recognized"},
      {good.signature.substr(3), good.key, "only v0- signatures recognized"},
      {good.signature, "pub-" + good.key, "only v0- keys recognized"},
      {good.signature, good.key.substr(3), "only v0- keys recognized"},
  };
  for (const Case& c : cases) {
    try {
      grid::unsign_announcement(SignedAnnouncement{good.message, c.signature, c.key});
      // This is reached only if nothing was thrown. Exceptions of other types are not caught here
      // and fail the test.
      ADD_FAILURE() << "accepted signature '" << c.signature << "' key '" << c.key << "'";
    } catch (const grid::UnknownKeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(SignedAnnouncement, MalformedKeyOrSignatureTextIsACryptoFailure) {
  IndependentSigner signer;
  SignedAnnouncement good = signer.sign(HAND_PACKED);
  // Key text that cannot be decoded, or that decodes to the wrong length, is InvalidArgument. The
  // same faults in the signature, including a bare "v0-", are BadSignature.
  EXPECT_THROW(grid::unsign_announcement({good.message, good.signature, "v0-!!"}),
               crypto::InvalidArgument);
  EXPECT_THROW(grid::unsign_announcement({good.message, good.signature, "v0-" + util::b2a("short")}),
               crypto::InvalidArgument);
  EXPECT_THROW(grid::unsign_announcement({good.message, "v0-!!", good.key}), crypto::BadSignature);
  EXPECT_THROW(grid::unsign_announcement({good.message, "v0-" + util::b2a("short"), good.key}),
               crypto::BadSignature);
  EXPECT_THROW(grid::unsign_announcement({good.message, "v0-", good.key}), crypto::BadSignature);
}

TEST(SignedAnnouncement, SignedMessagesThatAreNotAnnouncements) {
  IndependentSigner signer;
  // Twenty nested lists plus the outer map go past the 16-level limit.
  std::string deep = R"({"service-name": "storage", "x": )" + std::string(20, '[') +
                     std::string(20, ']') + "}";
  // The string alone is MAX_ANNOUNCEMENT_MESSAGE_SIZE bytes, so the whole message is over the
  // limit.
  std::string large = R"({"service-name": "storage", "x": ")" +
                      std::string(grid::MAX_ANNOUNCEMENT_MESSAGE_SIZE, 'a') + "\"}";
  // Each message is correctly signed, so refusal must come from parsing. The cases are: not JSON,
  // not a map, service-name missing or not text, truncated, invalid UTF-8, too deep, too large.
  const std::string messages[] = {
      "",
      "not json",
      "[1, 2]",
      "\"storage\"",
      "17",
      "null",
      "{}",
      R"({"service-name": 5})",
      R"({"service-name": ["storage"]})",
      R"({"service-name": null})",
      R"({"service-name": "storage")",
      "{\"service-name\": \"st\xff\xfeorage\"}",
      deep,
      large,
  };
  for (const std::string& message : messages) {
    EXPECT_THROW(grid::unsign_announcement(signer.sign(message)), grid::MalformedAnnouncementError)
        << message.substr(0, 80);
  }
  // Brackets inside strings do not count as nesting; 16 levels are allowed.
  std::string quoted = R"({"service-name": "[[[[[[[[[[[[[[[[[[[[[[[[", "x": )" + std::string(15, '[') +
                       std::string(15, ']') + "}";
  EXPECT_NO_THROW(grid::unsign_announcement(signer.sign(quoted)));
}

TEST(SignedAnnouncement, SigningRefusesWhatCannotBeSent) {
  IndependentSigner signer;
  // Size and UTF-8 are checked before signing, so an announcement that cannot be sent never gets a
  // signature.
  Announcement large = Announcement::object();
  large["service-name"] = "storage";
  large["x"] = std::string(grid::MAX_ANNOUNCEMENT_MESSAGE_SIZE, 'a');
  EXPECT_THROW(grid::sign_announcement(large, signer.keys.first), grid::MalformedAnnouncementError);
  Announcement not_utf8 = Announcement::object();
  not_utf8["service-name"] = "\xff";
  EXPECT_THROW(grid::sign_announcement(not_utf8, signer.keys.first),
               grid::MalformedAnnouncementError);
}

// A discarded value leaves seqnum out entirely. The nonce lets announcements that are otherwise
// equal differ.
Announcement with_seqnum(const Announcement& seqnum, const std::string& nonce = "n") {
  Announcement a = Announcement::object();
  a["service-name"] = "storage";
  if (!seqnum.is_discarded()) a["seqnum"] = seqnum;
  a["nonce"] = nonce;
  return a;
}

TEST(Replacement, SeqnumAndDuplicateRules) {
  using grid::Replacement;
  // The discarded value marks "no seqnum", since null would be stored as a real seqnum value.
  const Announcement none(Announcement::value_t::discarded);
  struct Case {
    const char* what;
    std::optional<Announcement> stored;
    Announcement incoming;
    Replacement expected;
  };
  // Same keys and values, inserted in another order. It is judged Duplicate, so the duplicate
  // check compares values, not encoded bytes.
  Announcement reordered = Announcement::object();
  reordered["nonce"] = "n";
  reordered["seqnum"] = 5;
  reordered["service-name"] = "storage";
  // Equal content is Duplicate. A different announcement with the same or a lower seqnum is
  // OldSeqnum, and a higher one is Update. An incoming seqnum that is missing or not an integer is
  // NoSeqnum. If the stored seqnum is missing or not an integer, a valid incoming one is Update.
  // 2^63 fits unsigned but not signed.
  const Case cases[] = {
      {"nothing stored", std::nullopt, with_seqnum(5), Replacement::New},
      {"identical", with_seqnum(5), with_seqnum(5), Replacement::Duplicate},
      {"same keys in another order", with_seqnum(5), reordered, Replacement::Duplicate},
      {"same seqnum, new nonce", with_seqnum(5), with_seqnum(5, "other"), Replacement::OldSeqnum},
      {"older seqnum", with_seqnum(5), with_seqnum(4, "other"), Replacement::OldSeqnum},
      {"negative seqnum", with_seqnum(5), with_seqnum(-6, "other"), Replacement::OldSeqnum},
      {"newer seqnum", with_seqnum(5), with_seqnum(6, "other"), Replacement::Update},
      {"huge seqnum", with_seqnum(5), with_seqnum(std::uint64_t{1} << 63), Replacement::Update},
      {"no seqnum", with_seqnum(5), with_seqnum(none, "other"), Replacement::NoSeqnum},
      {"text seqnum", with_seqnum(5), with_seqnum("6"), Replacement::NoSeqnum},
      {"float seqnum", with_seqnum(5), with_seqnum(6.5), Replacement::NoSeqnum},
      {"boolean seqnum", with_seqnum(5), with_seqnum(true), Replacement::NoSeqnum},
      {"stored without seqnum", with_seqnum(none), with_seqnum(none, "other"), Replacement::Update},
      {"stored text seqnum", with_seqnum("9"), with_seqnum(1), Replacement::Update},
  };
  for (const Case& c : cases) {
    // A null pointer stands for nothing stored.
    const Announcement* stored = c.stored ? &*c.stored : nullptr;
    EXPECT_EQ(grid::judge_replacement(stored, c.incoming), c.expected) << c.what;
  }
}

TEST(AnnouncementText, DescriptionsKeepSecretsAndControlCharactersOut) {
  Announcement a = hand_announcement();
  std::string description = grid::describe_announcement(a, "v0-abcdefghijklmnop");
  EXPECT_EQ(description.find("pb://"), std::string::npos);
  EXPECT_NE(description.find("v0-abcdefgh"), std::string::npos);
  EXPECT_EQ(description.find('\n'), std::string::npos);
  // The key text holds a newline and byte 0x01, which describe_signed must not let through.
  SignedAnnouncement s{HAND_PACKED, "v0-x", "v0-\n\x01zzzzzzzzzzzzzzzz"};
  std::string shown = grid::describe_signed(s);
  EXPECT_EQ(shown.find("pb://"), std::string::npos);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
}

}  // namespace
