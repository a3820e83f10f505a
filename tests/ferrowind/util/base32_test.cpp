#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/idlib.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferrowind::util {
namespace {

// RFC 4648 section 10 test vectors, lower-cased with the "=" padding removed.
struct Rfc4648Case {
  std::string bytes;
  std::string text;
};

class Rfc4648Vectors : public testing::TestWithParam<Rfc4648Case> {};

TEST_P(Rfc4648Vectors, EncodesAndDecodesLikeTheRfcWithoutPadding) {
  const Rfc4648Case& c = GetParam();
  EXPECT_EQ(b2a(c.bytes), c.text);
  EXPECT_TRUE(could_be_base32_encoded(c.text));
  EXPECT_TRUE(is_canonical_base32(c.text));
  EXPECT_TRUE(is_canonical_base32_of_size(c.text, c.bytes.size()));
  EXPECT_EQ(a2b(c.text), c.bytes);
  EXPECT_EQ(base32_encoded_length(c.bytes.size()), c.text.size());
}

INSTANTIATE_TEST_SUITE_P(Rfc, Rfc4648Vectors,
                         testing::Values(Rfc4648Case{"", ""}, Rfc4648Case{"f", "my"},
                                         Rfc4648Case{"fo", "mzxq"}, Rfc4648Case{"foo", "mzxw6"},
                                         Rfc4648Case{"foob", "mzxw6yq"},
                                         Rfc4648Case{"fooba", "mzxw6ytb"},
                                         Rfc4648Case{"foobar", "mzxw6ytboi"}));

TEST(Base32, OneZeroByteIsTwoLettersA) {
  EXPECT_EQ(b2a(std::string(1, '\0')), "aa");
  EXPECT_EQ(a2b("aa"), std::string(1, '\0'));
}

TEST(Base32, LengthsOfKeysHashesAndNodeIds) {
  EXPECT_EQ(b2a(std::string(16, '\xff')).size(), 26u);
  EXPECT_EQ(b2a(std::string(20, '\xff')).size(), 32u);
  EXPECT_EQ(b2a(std::string(32, '\xff')).size(), 52u);
}

TEST(Base32, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const std::string prefix = all.substr(0, n);
    EXPECT_EQ(a2b(b2a(prefix)), prefix) << n;
  }
}

TEST(Base32, DecodingIgnoresTheUnusedLowBitsOfTheLastCharacter) {
  // A 4-character tail carries 16 bits in 20: the loose check asks for a last value that is a
  // multiple of 8 ("a i q y"), the canonical form for a multiple of 16 ("a q"). "mzxi" passes
  // the loose check only: m z x i = 01100 11001 10111 01000 -> 0x66 0x6e ("fn"), with the
  // trailing 1000 dropped. "mzxq" (q = 10000) is the canonical encoding of "fo".
  EXPECT_TRUE(could_be_base32_encoded("mzxi"));
  EXPECT_FALSE(is_canonical_base32("mzxi"));
  EXPECT_EQ(a2b("mzxi"), "fn");
  EXPECT_FALSE(could_be_base32_encoded("mzxr"));  // r = 17 is no multiple of 8
}

TEST(Base32, CouldBeEncodedRefusesWhatCannotBeDecoded) {
  EXPECT_TRUE(could_be_base32_encoded(""));
  EXPECT_FALSE(could_be_base32_encoded("MY"));        // upper case
  EXPECT_FALSE(could_be_base32_encoded("my======"));  // padding
  EXPECT_FALSE(could_be_base32_encoded("m"));         // 1 modulo 8
  EXPECT_FALSE(could_be_base32_encoded("mzx"));       // 3 modulo 8
  EXPECT_FALSE(could_be_base32_encoded("mzxw6y"));    // 6 modulo 8
  EXPECT_FALSE(could_be_base32_encoded("mzxw6ytbm"));  // 9 = 1 modulo 8
  EXPECT_FALSE(could_be_base32_encoded("m1"));        // '1' is not in the alphabet
  EXPECT_FALSE(could_be_base32_encoded("mb"));        // b = 1 is odd: a 2-character tail needs even
  EXPECT_TRUE(could_be_base32_encoded("mc"));         // c = 2: loose test passes, not canonical
  EXPECT_FALSE(is_canonical_base32("mc"));
  EXPECT_FALSE(try_a2b("MY").has_value());
  EXPECT_EQ(try_a2b("my"), "f");
}

TEST(Base32, CharacterClassesOfTheCapabilityGrammars) {
  const auto members = [](int bits) {
    std::string out;
    for (char c : BASE32_ALPHABET) {
      if (is_base32_char_with_bits(c, bits)) out.push_back(c);
    }
    return out;
  };
  EXPECT_EQ(members(5), BASE32_ALPHABET);
  EXPECT_EQ(members(4), "acegikmoqsuwy246");
  EXPECT_EQ(members(3), "aeimquy4");
  EXPECT_EQ(members(2), "aiqy");
  EXPECT_EQ(members(1), "aq");
  EXPECT_FALSE(is_base32_char_with_bits('A', 5));
  EXPECT_FALSE(is_base32_char_with_bits('=', 5));
}

TEST(Base32, CanonicalOfSizeChecksLengthAndLastCharacter) {
  const std::string key26 = std::string(25, 'a') + "4";  // 4 = value 30, a multiple of 4
  EXPECT_TRUE(is_canonical_base32_of_size(key26, 16));
  EXPECT_FALSE(is_canonical_base32_of_size(std::string(25, 'a') + "5", 16));  // 31
  EXPECT_FALSE(is_canonical_base32_of_size(key26 + "a", 16));
  EXPECT_TRUE(is_canonical_base32_of_size(std::string(51, 'z') + "q", 32));
  EXPECT_FALSE(is_canonical_base32_of_size(std::string(51, 'z') + "i", 32));
}

TEST(Base32, StorageIndexText) {
  const std::string si(16, '\0');
  EXPECT_EQ(si_b2a(si), std::string(26, 'a'));
  EXPECT_EQ(si_a2b(std::string(26, 'a')), si);
  EXPECT_FALSE(try_si_a2b(std::string(25, 'a')).has_value());
  EXPECT_FALSE(try_si_a2b(std::string(25, 'a') + "b").has_value());
  // "c" decodes to the same 16 bytes as "a" (its set bit is beyond them): a twin text.
  ASSERT_EQ(a2b(std::string(25, 'a') + "c"), si);
  EXPECT_FALSE(try_si_a2b(std::string(25, 'a') + "c").has_value());
  EXPECT_EQ(try_si_a2b(std::string(26, 'a')), si);
}

// Texts that decode to the same bytes as a canonical one (the loose check passes them) are
// refused where the text names something: one value, one text.
TEST(Base32, DecodingOfSizeAcceptsOnlyTheOneTextOfEachValue) {
  struct Case {
    std::string text;
    std::size_t nbytes;
    bool accepted;
  };
  const std::string key = b2a(std::string(32, '\x5b'));
  ASSERT_EQ(key.back(), 'q');
  const Case cases[] = {
      {key, 32, true},
      {key.substr(0, 51) + "y", 32, false},  // twin: same 32 bytes
      {key.substr(0, 51) + "a", 32, true},   // another value, canonical
      {key.substr(0, 51) + "i", 32, false},
      {key, 31, false},
      {key + "aa", 32, false},
      {key.substr(0, 48), 32, false},
      {"", 0, true},
      {"mzxq", 2, true},
      {"mzxi", 2, false},
      {std::string(32, 'b'), 20, true},  // 20 bytes fill whole groups: no twins exist
      {std::string(32, 'B'), 20, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(could_be_base32_encoded(c.text) || !c.accepted) << c.text;
    std::optional<std::string> decoded = try_a2b_of_size(c.text, c.nbytes);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.text;
    if (decoded) {
      EXPECT_EQ(b2a(*decoded), c.text);
    }
  }
}

TEST(Base32, NodeIdText) {
  // Bytes 100..119; python3: base64.b32encode(bytes(range(100,120))).decode().lower()
  std::string nodeid;
  for (int i = 100; i < 120; ++i) nodeid.push_back(static_cast<char>(i));
  EXPECT_EQ(nodeid_b2a(nodeid), "mrswmz3infvgw3dnnzxxa4lson2hk5tx");
  EXPECT_EQ(shortnodeid_b2a(nodeid), "mrswmz3i");
}

TEST(Base32DeathTest, DecodingTextThatIsNotBase32IsAProgrammingFault) {
  EXPECT_DEATH(a2b("MY"), "programming fault");
  EXPECT_DEATH(si_b2a("short"), "programming fault");
}

}  // namespace
}  // namespace ferrowind::util
