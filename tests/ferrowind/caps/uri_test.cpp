/*
 * Tests the parsing and rendering of capability strings against fixed expected text. A
 * parameterised suite takes each known kind through parsing, rendering back, read-only and verify
 * derivation, storage index, directory wrapping, and refusal by "ro."/"imm." markers or a
 * deep-immutable context. Further tests cover malformed strings becoming UnknownURI with a
 * BadURIError, unknown strings kept without error, the typed parsers that throw, construction from
 * fields, abbreviations, describe_cap, equality and prefix predicates. All expected encodings are
 * fixed constants, so the code under test is never used to check itself.
 */
#include "ferrowind/caps/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowind::caps {
namespace {

// Field values and their expected text, derived outside this code in python3 with
//   b32 = lambda b: base64.b32encode(b).decode().lower().rstrip("=")
//   ns  = lambda b: str(len(b)).encode() + b":" + b + b","
//   th  = lambda tag, v, t: sha256(sha256(ns(tag) + v).digest()).digest()[:t]
//
// KEY = bytes(range(16))          b32 -> aaaqeayeaudaocajbifqydiob4   (last: 4 = 28, 3-bit ok)
// UEB = bytes(range(32, 64))      b32 -> eaqseize...hy7q              (last: q = 16, 1-bit ok)
// FP  = bytes(range(64, 96))      b32 -> ibaueq2e...fpq
// CHK storage index = th(b"ferrowind_immutable_key_to_storage_index_v1", KEY, 16)
//                                 b32 -> 64zmyrsuobdyej2cmevjc7qw2i
// WK  = bytes(range(100, 116))    b32 -> mrswmz3infvgw3dnnzxxa4lsom
// RK  = th(b"ferrowind_mutable_writekey_to_readkey_v1", WK, 16)
//                                 b32 -> ozh7x6zojfsdhrkmpawbic7zsi
// MSI = th(b"ferrowind_mutable_readkey_to_storage_index_v1", RK, 16)
//                                 b32 -> c34k26iy4fprfxmoyh3hx3ybny
// b"hello"                        b32 -> nbswy3dp
const std::string KEY = "aaaqeayeaudaocajbifqydiob4";
// UEB and FP encode 32 bytes each: 256 bits are 51 full 5-bit groups plus one leftover bit, so 52
// characters.
const std::string UEB = "eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q";
const std::string FP = "ibaueq2eivdeoscjjjfuytkoj5ifcustkrkvmv2ylfnfwxc5lzpq";
const std::string CHK_SI = "64zmyrsuobdyej2cmevjc7qw2i";
const std::string WK = "mrswmz3infvgw3dnnzxxa4lsom";
const std::string RK = "ozh7x6zojfsdhrkmpawbic7zsi";
const std::string MSI = "c34k26iy4fprfxmoyh3hx3ybny";

// CHK fields are key, UEB hash, needed shares, total shares and size; the verifier form swaps the
// key for the storage index.
const std::string CHK_FIELDS = KEY + ":" + UEB + ":3:10:1234";
const std::string CHKV_FIELDS = CHK_SI + ":" + UEB + ":3:10:1234";

// Encodes the storage index as lower-case base-32 with no padding, giving "none" when the cap has
// none, so rows can compare it as text.
std::string si_text(const Cap& cap) {
  const auto si = cap.get_storage_index();
  if (!si) return "none";
  // b2a of the raw storage index; the expected values above are independent of this code.
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // buffer is never masked; older bits wrap away, which is defined for unsigned, and only the
  // lowest bits + 5 bits are read, at most 12.
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : *si) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      // Takes the highest five unread bits; bits stays below 5 after the inner loop.
      out.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  // Leftover bits are shifted up and zero-filled: a 16-byte index is 128 bits, 25 full groups plus
  // 3 bits, so 26 characters as in CHK_SI.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// What a kind is and derives. `refused` is the kind text of write and mutable read caps, which
// the "ro." / "imm." markers may refuse; empty for kinds that always parse.
struct KindCase {
  // The canonical cap text; every row expects to_string to give it back unchanged.
  std::string cap;
  CapKind kind;
  bool readonly;
  bool mutable_;
  std::string readonly_form;  // "self" or the expected string
  std::string verify_cap;     // "self", "none" or the expected string
  std::string storage_index;  // base-32, or "none"
  // The kind name as it appears in refusal messages, such as "URI:SSK file writecap"; every row
  // with a non-empty value is either a write cap or a mutable read cap.
  std::string refused;
  // True only for write caps, which every context in the marker test refuses.
  bool is_write;
};

// Lets gtest print a failing parameter as its cap string.
std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.cap; }

const std::vector<KindCase>& kind_cases() {
  // Built once and returned by reference; ValuesIn copies the rows when the suite is instantiated.
  static const std::vector<KindCase> cases = {
      {"URI:CHK:" + CHK_FIELDS, CapKind::CHKFileURI, true, false, "self",
       "URI:CHK-Verifier:" + CHKV_FIELDS, CHK_SI, "", false},
      {"URI:CHK-Verifier:" + CHKV_FIELDS, CapKind::CHKFileVerifierURI, true, false, "self", "self",
       CHK_SI, "", false},
      {"URI:LIT:nbswy3dp", CapKind::LiteralFileURI, true, false, "self", "none", "none", "", false},
      {"URI:LIT:", CapKind::LiteralFileURI, true, false, "self", "none", "none", "", false},
      {"URI:SSK:" + WK + ":" + FP, CapKind::WriteableSSKFileURI, false, true,
       "URI:SSK-RO:" + RK + ":" + FP, "URI:SSK-Verifier:" + MSI + ":" + FP, MSI,
       "URI:SSK file writecap", true},
      {"URI:SSK-RO:" + RK + ":" + FP, CapKind::ReadonlySSKFileURI, true, true, "self",
       "URI:SSK-Verifier:" + MSI + ":" + FP, MSI, "URI:SSK-RO readcap to a mutable file", false},
      {"URI:SSK-Verifier:" + MSI + ":" + FP, CapKind::SSKVerifierURI, true, false, "self", "self",
       MSI, "", false},
      {"URI:MDMF:" + WK + ":" + FP, CapKind::WriteableMDMFFileURI, false, true,
       "URI:MDMF-RO:" + RK + ":" + FP, "URI:MDMF-Verifier:" + MSI + ":" + FP, MSI,
       "URI:MDMF file writecap", true},
      {"URI:MDMF-RO:" + RK + ":" + FP, CapKind::ReadonlyMDMFFileURI, true, true, "self",
       "URI:MDMF-Verifier:" + MSI + ":" + FP, MSI, "URI:MDMF-RO readcap to a mutable file", false},
      {"URI:MDMF-Verifier:" + MSI + ":" + FP, CapKind::MDMFVerifierURI, true, false, "self", "self",
       MSI, "", false},
      {"URI:DIR2:" + WK + ":" + FP, CapKind::DirectoryURI, false, true,
       "URI:DIR2-RO:" + RK + ":" + FP, "URI:DIR2-Verifier:" + MSI + ":" + FP, MSI,
       "URI:DIR2 directory writecap", true},
      {"URI:DIR2-RO:" + RK + ":" + FP, CapKind::ReadonlyDirectoryURI, true, true, "self",
       "URI:DIR2-Verifier:" + MSI + ":" + FP, MSI, "URI:DIR2-RO readcap to a mutable directory",
       false},
      {"URI:DIR2-Verifier:" + MSI + ":" + FP, CapKind::DirectoryURIVerifier, true, false, "self",
       "self", MSI, "", false},
      {"URI:DIR2-CHK:" + CHK_FIELDS, CapKind::ImmutableDirectoryURI, true, false, "self",
       "URI:DIR2-CHK-Verifier:" + CHKV_FIELDS, CHK_SI, "", false},
      {"URI:DIR2-CHK-Verifier:" + CHKV_FIELDS, CapKind::ImmutableDirectoryURIVerifier, true, false,
       "self", "self", CHK_SI, "", false},
      {"URI:DIR2-LIT:nbswy3dp", CapKind::LiteralDirectoryURI, true, false, "self", "none", "none",
       "", false},
      {"URI:DIR2-MDMF:" + WK + ":" + FP, CapKind::MDMFDirectoryURI, false, true,
       "URI:DIR2-MDMF-RO:" + RK + ":" + FP, "URI:DIR2-MDMF-Verifier:" + MSI + ":" + FP, MSI,
       "URI:DIR2-MDMF directory writecap", true},
      {"URI:DIR2-MDMF-RO:" + RK + ":" + FP, CapKind::ReadonlyMDMFDirectoryURI, true, true, "self",
       "URI:DIR2-MDMF-Verifier:" + MSI + ":" + FP, MSI,
       "URI:DIR2-MDMF-RO readcap to a mutable directory", false},
      {"URI:DIR2-MDMF-Verifier:" + MSI + ":" + FP, CapKind::MDMFDirectoryURIVerifier, true, false,
       "self", "self", MSI, "", false},
  };
  return cases;
}

class EveryKind : public testing::TestWithParam<KindCase> {};

TEST_P(EveryKind, ParsesRendersBackAndDerivesItsWeakerForms) {
  const KindCase& c = GetParam();
  const CapPtr cap = from_string(c.cap);
  // ASSERT stops here on a wrong kind, because the later checks would only add noise; class_name
  // shows which kind was parsed.
  ASSERT_EQ(cap->kind(), c.kind) << class_name(cap->kind());
  EXPECT_EQ(cap->to_string(), c.cap);
  EXPECT_EQ(cap->is_readonly(), c.readonly);
  EXPECT_EQ(cap->is_mutable(), c.mutable_);
  EXPECT_EQ(si_text(*cap), c.storage_index);

  const CapPtr ro = cap->get_readonly();
  ASSERT_NE(ro, nullptr);
  // "self" means the cap already is its own read-only form, as for every read-only or verify kind.
  EXPECT_EQ(ro->to_string(), c.readonly_form == "self" ? c.cap : c.readonly_form);
  EXPECT_TRUE(ro->is_readonly());
  EXPECT_EQ(si_text(*ro), c.storage_index);

  const CapPtr verify = cap->get_verify_cap();
  // Only literal caps have no verify cap, since they carry their data and no storage index.
  if (c.verify_cap == "none") {
    EXPECT_EQ(verify, nullptr);
  } else {
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->to_string(), c.verify_cap == "self" ? c.cap : c.verify_cap);
    EXPECT_TRUE(verify->is_verify_cap());
    EXPECT_FALSE(verify->is_mutable());
    EXPECT_EQ(si_text(*verify), c.storage_index);
    // A verify cap's verify cap is an equal cap, and the derived forms parse back to themselves.
    EXPECT_EQ(verify->get_verify_cap()->to_string(), verify->to_string());
    EXPECT_EQ(from_string(verify->to_string())->to_string(), verify->to_string());
  }
  // A cap counts as a verify cap exactly when its verify form is itself.
  EXPECT_EQ(cap->is_verify_cap(), c.verify_cap == "self");
  EXPECT_EQ(from_string(ro->to_string())->kind(), ro->kind());
}

TEST_P(EveryKind, DirectoryCapsWrapTheFileCapWithTheInnerPrefix) {
  const KindCase& c = GetParam();
  const CapPtr cap = from_string(c.cap);
  const auto* dir = dynamic_cast<const DirectoryCap*>(cap.get());
  // rfind with position 0 is a prefix test; non-directory kinds must not cast to DirectoryCap.
  if (c.cap.rfind("URI:DIR2", 0) != 0) {
    EXPECT_EQ(dir, nullptr);
    return;
  }
  ASSERT_NE(dir, nullptr);
  // "URI:DIR2:" <-> "URI:SSK:", "URI:DIR2-CHK-Verifier:" <-> "URI:CHK-Verifier:", ...
  std::string inner = c.cap;
  // The search starts at index 4 to skip the colon in "URI:"; for "URI:DIR2-MDMF-RO:..." it finds
  // index 16, so inner_kind is the 12 characters "DIR2-MDMF-RO".
  const std::size_t colon = inner.find(':', 4);
  std::string inner_kind = inner.substr(4, colon - 4);  // e.g. "DIR2-MDMF-RO"
  if (inner_kind == "DIR2") inner_kind = "SSK";
  else if (inner_kind == "DIR2-RO") inner_kind = "SSK-RO";
  else if (inner_kind == "DIR2-Verifier") inner_kind = "SSK-Verifier";
  else inner_kind = inner_kind.substr(5);  // "DIR2-CHK" -> "CHK", "DIR2-MDMF-RO" -> "MDMF-RO"
  // substr(colon) keeps the colon and all fields, so only the kind text changes.
  inner = "URI:" + inner_kind + inner.substr(colon);
  EXPECT_EQ(dir->get_filenode_cap()->to_string(), inner);
  // Rows with verify_cap "self" are the verify kinds, which wrap_dirnode_cap refuses.
  if (c.verify_cap != "self") {  // verify caps cannot be wrapped
    EXPECT_EQ(wrap_dirnode_cap(dir->get_filenode_cap())->to_string(), c.cap);
  }
}

TEST_P(EveryKind, MarkersAndDeepImmutableRefuseOnlyWhatTheyForbid) {
  const KindCase& c = GetParam();
  struct Context {
    // Each context pairs an input, with or without a marker, with the deep-immutable flag and what
    // that combination forbids.
    std::string input;
    bool deep_immutable;
    bool forbids_write;
    bool forbids_mutable;
  };
  // "ro." forbids only write caps, while "imm." and a deep-immutable context forbid write and
  // mutable caps alike.
  const Context contexts[] = {
      {"ro." + c.cap, false, true, false},
      {"imm." + c.cap, false, true, true},
      {c.cap, true, true, true},
      {"ro." + c.cap, true, true, true},
  };
  for (const Context& ctx : contexts) {
    SCOPED_TRACE(ctx.input);
    const CapPtr cap = from_string(ctx.input, ctx.deep_immutable, "kid");
    // Write caps are refused in all four contexts; mutable read caps only where mutable is
    // forbidden; kinds with an empty refused text never. For example, URI:SSK-RO under "ro." is
    // accepted.
    const bool refused = c.is_write ? ctx.forbids_write : (!c.refused.empty() && ctx.forbids_mutable);
    if (!refused) {
      EXPECT_EQ(cap->kind(), c.kind);
      EXPECT_EQ(cap->to_string(), c.cap);  // the marker is dropped
      continue;
    }
    ASSERT_EQ(cap->kind(), CapKind::UnknownURI);
    EXPECT_EQ(cap->to_string(), ctx.input);  // the marker is kept
    const auto& error = static_cast<const UnknownURI&>(*cap).get_error();
    ASSERT_NE(error, nullptr);
    // When both apply, the immutable error is expected: a write cap under "imm." reports "used in
    // an immutable context".
    if (ctx.forbids_mutable) {
      ASSERT_NE(dynamic_cast<const MustBeDeepImmutableError*>(error.get()), nullptr);
      EXPECT_EQ(error->what(), c.refused + " used in an immutable context");
    } else {
      ASSERT_NE(dynamic_cast<const MustBeReadonlyError*>(error.get()), nullptr);
      EXPECT_EQ(error->what(), c.refused + " used in a read-only context");
    }
    // The name passed to from_string above is carried into the error.
    EXPECT_EQ(static_cast<const NamedCapConstraintError&>(*error).name(), "kid");
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, EveryKind, testing::ValuesIn(kind_cases()));

// --- Strings that break a grammar ----------------------------------------------------------

void expect_bad_uri(const std::string& input, const std::string& message) {
  // A malformed cap still parses: it comes back as UnknownURI holding the error and keeping the
  // input text.
  const CapPtr cap = from_string(input);
  ASSERT_EQ(cap->kind(), CapKind::UnknownURI) << input;
  EXPECT_EQ(cap->to_string(), input);
  const auto& error = static_cast<const UnknownURI&>(*cap).get_error();
  ASSERT_NE(error, nullptr) << input;
  ASSERT_NE(dynamic_cast<const BadURIError*>(error.get()), nullptr) << input;
  // An empty expected message checks only the error type.
  if (!message.empty()) {
    EXPECT_EQ(error->what(), message);
  }
}

TEST(BadCaps, BrokenKeysGiveBadURIError) {
  // 27 key characters.
  expect_bad_uri("URI:CHK:" + KEY + "a:" + UEB + ":3:10:1234",
                 "'URI:CHK:" + KEY + "a:" + UEB + ":3:10:1234' doesn't look like a CHKFileURI cap");
  // An upper-case letter.
  expect_bad_uri("URI:CHK:A" + KEY.substr(1) + ":" + UEB + ":3:10:1234", "");
  // A last key character outside "aeimquy4": "5" is 29, not a multiple of 4.
  expect_bad_uri("URI:CHK:" + KEY.substr(0, 25) + "5:" + UEB + ":3:10:1234", "");
  // A last hash character outside "aq": "y" is 24, not a multiple of 16.
  expect_bad_uri("URI:SSK:" + WK + ":" + FP.substr(0, 51) + "y", "");
  // 25 key characters.
  expect_bad_uri("URI:SSK-RO:" + RK.substr(1) + ":" + FP, "");
  // Missing or empty numbers, signs, and a size beyond 64 bits.
  expect_bad_uri("URI:CHK:" + KEY + ":" + UEB + ":3:10", "");
  // An empty middle number.
  expect_bad_uri("URI:CHK:" + KEY + ":" + UEB + ":3::1234", "");
  // A sign before a number.
  expect_bad_uri("URI:CHK:" + KEY + ":" + UEB + ":+3:10:1234", "");
  // One more than the largest 64-bit unsigned value.
  expect_bad_uri("URI:CHK:" + KEY + ":" + UEB + ":3:10:18446744073709551616", "");
  // A literal whose base-32 is not canonical (1 character modulo 8; "mz" has unused bits set).
  expect_bad_uri("URI:LIT:m", "'URI:LIT:m' doesn't look like a LiteralFileURI cap");
  expect_bad_uri("URI:LIT:mz", "");
  // Directory kinds name themselves.
  expect_bad_uri("URI:DIR2:" + WK, "'URI:DIR2:" + WK + "' doesn't look like a DirectoryURI cap");
}

TEST(BadCaps, TailsAreIgnoredOnlyWhereTheGrammarAllows) {
  // A CHK verify cap is not anchored at its end: the tail is dropped.
  EXPECT_EQ(from_string("URI:CHK-Verifier:" + CHKV_FIELDS + "junk")->to_string(),
            "URI:CHK-Verifier:" + CHKV_FIELDS);
  // The tail is dropped here too, colon included.
  EXPECT_EQ(from_string("URI:DIR2-CHK-Verifier:" + CHKV_FIELDS + ":x")->to_string(),
            "URI:DIR2-CHK-Verifier:" + CHKV_FIELDS);
  // The same tail on a CHK read cap is refused.
  expect_bad_uri("URI:CHK:" + CHK_FIELDS + "junk", "");
  // MDMF caps accept ":" and anything after the fingerprint and write back the two fields.
  EXPECT_EQ(from_string("URI:MDMF:" + WK + ":" + FP + ":3:131073")->to_string(),
            "URI:MDMF:" + WK + ":" + FP);
  // A single trailing colon with nothing after it is accepted and dropped.
  EXPECT_EQ(from_string("URI:DIR2-MDMF-RO:" + RK + ":" + FP + ":")->to_string(),
            "URI:DIR2-MDMF-RO:" + RK + ":" + FP);
  // ... but SSK caps do not, and MDMF needs the colon.
  expect_bad_uri("URI:SSK:" + WK + ":" + FP + ":3:131073", "");
  expect_bad_uri("URI:SSK-RO:" + RK + ":" + FP + ":x", "");
  expect_bad_uri("URI:DIR2-Verifier:" + MSI + ":" + FP + ":x", "");
  // Text straight after the fingerprint with no colon is refused.
  expect_bad_uri("URI:MDMF:" + WK + ":" + FP + "x", "");
  // The end is the end of the string: a trailing newline is not ignored.
  expect_bad_uri("URI:CHK:" + CHK_FIELDS + "\n", "");
}

TEST(BadCaps, LeadingZerosAreAcceptedAndNotWritten) {
  // Numbers are read as decimal, ignoring leading zeros.
  const CapPtr cap = from_string("URI:CHK:" + KEY + ":" + UEB + ":003:010:0001234");
  ASSERT_EQ(cap->kind(), CapKind::CHKFileURI);
  // The rendered text is canonical, so here it differs from the input string.
  EXPECT_EQ(cap->to_string(), "URI:CHK:" + CHK_FIELDS);
  const auto& chk = static_cast<const CHKFileURI&>(*cap);
  EXPECT_EQ(chk.needed_shares(), 3u);
  EXPECT_EQ(chk.total_shares(), 10u);
  EXPECT_EQ(chk.get_size(), 1234u);
}

TEST(BadCaps, MessagesQuoteControlAndNonAsciiBytes) {
  // The explicit length of 13 covers every byte; the message quotes the input with control and
  // non-ASCII bytes as \x escapes, quote and backslash escaped, and newline as \n.
  expect_bad_uri(std::string("URI:LIT:\x01\xff'\\\n", 13),
                 "'URI:LIT:\\x01\\xff\\'\\\\\\n' doesn't look like a LiteralFileURI cap");
}

// --- Unknown caps --------------------------------------------------------------------------

TEST(UnknownCaps, StringsWithoutAKnownPrefixAreKeptUnchangedWithoutError) {
  // The list includes lower-case "uri:", a truncated kind, "ro.imm." (markers are looked through
  // only once) and future-test kinds in contexts their flags allow.
  for (const std::string& input : std::vector<std::string>{"", "URI:", "URI:NEWKIND:abc", "URI:CHK", "uri:CHK:" + CHK_FIELDS, "hello",
        "ro.URI:NEWKIND:x", "ro.imm.URI:CHK:" + CHK_FIELDS, "x-varno-future-test-writeable:x",
        "x-varno-future-test-mutable:x", "ro.x-varno-future-test-mutable:x"}) {
    const CapPtr cap = from_string(input);
    ASSERT_EQ(cap->kind(), CapKind::UnknownURI) << input;
    EXPECT_EQ(cap->to_string(), input);
    EXPECT_EQ(static_cast<const UnknownURI&>(*cap).get_error(), nullptr) << input;
    // Unknown caps derive nothing.
    EXPECT_EQ(cap->get_readonly(), nullptr);
    EXPECT_EQ(cap->get_verify_cap(), nullptr);
    EXPECT_FALSE(cap->get_storage_index().has_value());
  }
}

TEST(UnknownCaps, FutureTestKindsAreRefusedWhereTheirFlagIsCleared) {
  const struct {
    std::string input;
    bool deep_immutable;
    std::string message;
  } cases[] = {
      {"ro.x-varno-future-test-writeable:x", false,
       "x-varno-future-test-writeable: testing cap used in a read-only context"},
      {"imm.x-varno-future-test-writeable:x", false,
       "x-varno-future-test-writeable: testing cap used in an immutable context"},
      {"imm.x-varno-future-test-mutable:x", false,
       "x-varno-future-test-mutable: testing cap used in an immutable context"},
      {"x-varno-future-test-mutable:x", true,
       "x-varno-future-test-mutable: testing cap used in an immutable context"},
  };
  for (const auto& c : cases) {
    const CapPtr cap = from_string(c.input, c.deep_immutable);
    ASSERT_EQ(cap->kind(), CapKind::UnknownURI);
    EXPECT_EQ(cap->to_string(), c.input);
    const auto& error = static_cast<const UnknownURI&>(*cap).get_error();
    ASSERT_NE(error, nullptr) << c.input;
    EXPECT_EQ(error->what(), c.message);
    // With no name given to from_string, the error carries this default name.
    EXPECT_EQ(static_cast<const NamedCapConstraintError&>(*error).name(), "<unknown name>");
  }
}

TEST(UnknownCaps, StoredErrorsRaiseAsTheirOwnKind) {
  const CapPtr cap = from_string("ro.URI:SSK:" + WK + ":" + FP);
  const auto& error = static_cast<const UnknownURI&>(*cap).get_error();
  ASSERT_NE(error, nullptr);
  // raise throws the stored error as its own type, not as a base class.
  EXPECT_THROW(error->raise(), MustBeReadonlyError);
}

// --- Typed parsers -------------------------------------------------------------------------

TEST(TypedParsers, AcceptTheirKindsAndRefuseOthersWithANamedError) {
  EXPECT_EQ(from_string_dirnode("URI:DIR2:" + WK + ":" + FP)->kind(), CapKind::DirectoryURI);
  EXPECT_EQ(from_string_dirnode("URI:DIR2-LIT:")->kind(), CapKind::LiteralDirectoryURI);
  EXPECT_EQ(from_string_filenode("URI:LIT:")->kind(), CapKind::LiteralFileURI);
  EXPECT_EQ(from_string_filenode("URI:CHK:" + CHK_FIELDS)->kind(), CapKind::CHKFileURI);
  // Mutable read caps carry a 16-byte readkey.
  EXPECT_EQ(from_string_mutable_filenode("URI:MDMF-RO:" + RK + ":" + FP)->readkey().size(), 16u);
  EXPECT_EQ(from_string_verifier("URI:DIR2-Verifier:" + MSI + ":" + FP)->kind(),
            CapKind::DirectoryURIVerifier);

  try {
    from_string_dirnode("URI:CHK:" + CHK_FIELDS);
    FAIL() << "a file cap is not a directory cap";
  } catch (const BadURIError& e) {
    // The typed parsers name the wanted family in the message, not the class of the input.
    EXPECT_EQ(std::string(e.what()), "'URI:CHK:" + CHK_FIELDS + "' doesn't look like a directory cap");
  }
  EXPECT_THROW(from_string_filenode("URI:SSK:" + WK + ":" + FP), BadURIError);
  EXPECT_THROW(from_string_filenode("URI:CHK-Verifier:" + CHKV_FIELDS), BadURIError);
  EXPECT_THROW(from_string_mutable_filenode("URI:SSK-Verifier:" + MSI + ":" + FP), BadURIError);
  EXPECT_THROW(from_string_verifier("URI:SSK-RO:" + RK + ":" + FP), BadURIError);
  EXPECT_THROW(from_string_dirnode("not a cap"), BadURIError);
  // A refused kind raises its own error, not a generic one.
  EXPECT_THROW(from_string_dirnode("ro.URI:DIR2:" + WK + ":" + FP), MustBeReadonlyError);
  // The second argument is the deep-immutable flag, so even a read-only directory is refused.
  EXPECT_THROW(from_string_dirnode("URI:DIR2-RO:" + RK + ":" + FP, true), MustBeDeepImmutableError);
  // A malformed cap of the right prefix raises its BadURIError with the kind's class name.
  try {
    from_string_dirnode("URI:DIR2:x");
    FAIL();
  } catch (const BadURIError& e) {
    EXPECT_STREQ(e.what(), "'URI:DIR2:x' doesn't look like a DirectoryURI cap");
  }
}

TEST(TypedParsers, InitFromStringParsesExactlyItsKind) {
  EXPECT_EQ(WriteableSSKFileURI::init_from_string("URI:SSK:" + WK + ":" + FP)->writekey().size(),
            16u);
  EXPECT_EQ(ImmutableDirectoryURI::init_from_string("URI:DIR2-CHK:" + CHK_FIELDS)->to_string(),
            "URI:DIR2-CHK:" + CHK_FIELDS);
  EXPECT_THROW(WriteableSSKFileURI::init_from_string("URI:SSK-RO:" + RK + ":" + FP), BadURIError);
  EXPECT_THROW(DirectoryURI::init_from_string("URI:SSK:" + WK + ":" + FP), BadURIError);
  // '1' is not in the base-32 alphabet, which has only a-z and 2-7.
  EXPECT_THROW(LiteralFileURI::init_from_string("URI:LIT:1"), BadURIError);
}

// --- Construction and other helpers --------------------------------------------------------

std::string bytes_from(int first, int count) {
  // Gives bytes first .. first+count-1, matching the bytes(range(...)) values above: KEY is
  // bytes_from(0, 16), UEB bytes_from(32, 32), FP bytes_from(64, 32), WK bytes_from(100, 16).
  std::string out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

TEST(Construction, FieldsBuildTheSameCapsAsTheirStrings) {
  const auto chk = std::make_shared<CHKFileURI>(bytes_from(0, 16), bytes_from(32, 32), 3, 10, 1234);
  EXPECT_EQ(chk->to_string(), "URI:CHK:" + CHK_FIELDS);
  const auto ssk = std::make_shared<WriteableSSKFileURI>(bytes_from(100, 16), bytes_from(64, 32));
  EXPECT_EQ(ssk->to_string(), "URI:SSK:" + WK + ":" + FP);
  EXPECT_EQ(std::make_shared<LiteralFileURI>("hello")->to_string(), "URI:LIT:nbswy3dp");
  EXPECT_EQ(std::make_shared<LiteralFileURI>("hello")->get_size(), 5u);
  EXPECT_EQ(wrap_dirnode_cap(ssk)->to_string(), "URI:DIR2:" + WK + ":" + FP);
  // Wrapping an immutable CHK cap gives the immutable directory kind.
  EXPECT_EQ(wrap_dirnode_cap(chk)->kind(), CapKind::ImmutableDirectoryURI);
}

TEST(ConstructionDeathTest, WrappingAVerifyCapOrAWrongInnerKindIsAProgrammingFault) {
  const auto verifier = SSKVerifierURI::init_from_string("URI:SSK-Verifier:" + MSI + ":" + FP);
  EXPECT_DEATH(wrap_dirnode_cap(verifier), "cannot interpret as a directory cap: SSKVerifierURI");
  // "short" is 5 bytes where a 16-byte key is needed, which the constructor treats as a
  // programming fault, not a BadURIError.
  EXPECT_DEATH(std::make_shared<CHKFileURI>("short", bytes_from(32, 32), 3, 10, 1),
               "programming fault");
}

TEST(Abbreviations, ShortFormsForLogsAndStatusPages) {
  // b32(WK[:5]) = mrswmz3i, b32(RK[:5]) = ozh7x6zo (python3, as above).
  const auto ssk = from_string_mutable_filenode("URI:SSK:" + WK + ":" + FP);
  // Mutable file caps abbreviate the key itself: 5 bytes are 40 bits, exactly 8 base-32
  // characters.
  EXPECT_EQ(ssk->abbrev(), "mrswmz3i");
  EXPECT_EQ(ssk->abbrev_si(), MSI.substr(0, 5));
  EXPECT_EQ(from_string_mutable_filenode("URI:MDMF-RO:" + RK + ":" + FP)->abbrev(), "ozh7x6zo");
  // Directory caps instead take the first 5 characters of the key text.
  EXPECT_EQ(from_string_dirnode("URI:DIR2:" + WK + ":" + FP)->abbrev(), WK.substr(0, 5));
  EXPECT_EQ(from_string_dirnode("URI:DIR2:" + WK + ":" + FP)->abbrev_si(), MSI.substr(0, 5));
  // Literal directories have no storage index, so a fixed marker stands in.
  EXPECT_EQ(from_string_dirnode("URI:DIR2-LIT:nbswy3dp")->abbrev_si(), "<LIT>");
  EXPECT_EQ(from_string_dirnode("URI:DIR2-LIT:nbswy3dp")->abbrev(), "nbswy");
}

// What failure texts show of a cap: never a key, the literal data or the input itself.
TEST(Abbreviations, DescribedCapsShowKindAndShortStorageIndexOnly) {
  const struct {
    std::string cap;
    std::string described;
  } cases[] = {
      {"URI:CHK:" + CHK_FIELDS, "a CHKFileURI cap (storage index " + CHK_SI.substr(0, 5) + ")"},
      {"URI:DIR2:" + WK + ":" + FP, "a DirectoryURI cap (storage index " + MSI.substr(0, 5) + ")"},
      {"ro.URI:SSK-RO:" + RK + ":" + FP,
       "a ReadonlySSKFileURI cap (storage index " + MSI.substr(0, 5) + ")"},
      {"URI:LIT:nbswy3dp", "a LiteralFileURI cap"},
      {"URI:CHK:" + KEY + "a:" + UEB + ":3:10:1234", "a malformed cap"},
      {"imm.URI:SSK:" + WK + ":" + FP, "a malformed cap"},
      {"pb://secret", "an unrecognised string"},
      {"", "an unrecognised string"},
  };
  for (const auto& c : cases) {
    const std::string described = describe_cap(c.cap);
    EXPECT_EQ(described, c.described) << c.cap;
    // None of the key texts or literal data may appear in any description.
    for (const std::string& secret : {KEY, WK, RK, std::string("nbswy3dp")}) {
      EXPECT_EQ(described.find(secret), std::string::npos) << c.cap;
    }
  }
}

TEST(Equality, CapsAreEqualExactlyWhenTheirStringsAre) {
  const CapPtr a = from_string("URI:MDMF:" + WK + ":" + FP + ":extra");
  const CapPtr b = from_string("URI:MDMF:" + WK + ":" + FP);
  const CapPtr c = from_string("URI:DIR2-MDMF:" + WK + ":" + FP);
  // The ":extra" tail is dropped by parsing, so both render the same text and compare equal.
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  // CapHash must agree with equality, so equal caps hash alike.
  EXPECT_EQ(CapHash{}(*a), CapHash{}(*b));
}

TEST(PrefixTests, MarkersAreLookedThroughOnce) {
  const struct {
    std::string input;
    bool has_uri;
    bool literal;
  } cases[] = {
      {"URI:LIT:", true, true},        {"ro.URI:LIT:abc", true, true},
      {"imm.URI:LIT:", true, true},    {"ro.imm.URI:LIT:", false, false},
      {"URI:CHK:x", true, false},      {"imm.URI:", true, false},
      {"uri:LIT:", false, false},      {"", false, false},
      {"URI", false, false},           {"x-varno-future-test-mutable:", false, false},
  };
  for (const auto& c : cases) {
    // "ro.imm." is not looked through, and "imm.URI:" has the prefix but is not literal.
    EXPECT_EQ(has_uri_prefix(c.input), c.has_uri) << c.input;
    EXPECT_EQ(is_literal_file_uri(c.input), c.literal) << c.input;
  }
}

}  // namespace
}  // namespace ferrowind::caps
