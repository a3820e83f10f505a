/*
 * Checks how introducer references are read. parse_introducers_yaml turns YAML text into a map
 * from petname to fURL, and Config::get_introducer_configuration merges that file with the
 * deprecated introducer.furl key, pairing each entry with a cache path. Most tests compare exact
 * failure texts: these must name the bad petnames or values, never show the tail of a fURL, and
 * stay short however the YAML is built. The fixture writes files into a fresh TempNodeDir and
 * reads a Config from inline text.
 */
#include "ferrowind/config/config.hpp"
#include "ferrowind/config/introducer_configuration.hpp"

#include "temp_node_dir.hpp"

#include <gtest/gtest.h>

namespace ferrowind::config {
namespace {

using testing::failure_text;
using testing::TempNodeDir;
using Introducers = std::map<std::string, std::string>;

// The fixed path is what the failure texts below quote.
Introducers parse(std::string_view text) { return parse_introducers_yaml(text, "/n/private/introducers.yaml"); }

TEST(IntroducersYaml, PetnamesMapToReferences) {
  // Flow and block mappings and quoted petnames are accepted. Keys other than furl inside an
  // entry, and top-level keys other than introducers, are ignored.
  EXPECT_EQ(parse("introducers:\n"
                  "  one: {furl: 'pb://a@tcp:h:1/x'}\n"
                  "  \"two\":\n"
                  "    furl: pb://b@tcp:h:2/y\n"
                  "    other: ignored\n"
                  "unrelated: 1\n"),
            (Introducers{{"one", "pb://a@tcp:h:1/x"}, {"two", "pb://b@tcp:h:2/y"}}));
  EXPECT_EQ(parse("introducers: {}\n"), Introducers{});
  EXPECT_EQ(parse("something_else: 1\n"), Introducers{});
  // An introducers key with no value gives an empty map, like an empty mapping.
  EXPECT_EQ(parse("introducers:\n"), Introducers{});
}

TEST(IntroducersYaml, NonTextPetnamesAndReferencesAreNamed) {
  EXPECT_EQ(failure_text<ConfigValueError>([] {
              // Every bad petname is collected into one message in file order. yes resolves to a
              // boolean, so it is not text.
              parse("introducers:\n  1: {furl: x}\n  yes: {furl: y}\n  ok: {furl: z}\n");
            }),
            "Introducer petnames [1, yes] should have been str");
  EXPECT_EQ(failure_text<ConfigValueError>([] {
              // Integers, null (shown as None) and lists are refused, while the quoted '12' is
              // text and passes.
              parse("introducers:\n  a: {furl: 12}\n  b: {furl: ~}\n  c: {furl: [x]}\n  d: {furl: '12'}\n");
            }),
            "Introducer fURLs [12, None, [<redacted>]] should have been str");
  // An explicit !!str tag makes 12 text, and values that only resemble dates or hex numbers stay
  // text.
  EXPECT_EQ(parse("introducers:\n  '1': {furl: !!str 12}\n  2020-01-01x: {furl: 0x1g}\n"),
            (Introducers{{"1", "12"}, {"2020-01-01x", "0x1g"}}));
}

// A furl's swissnum is the authority to use the introducer: no failure text may show it,
// wherever in a malformed file it stands.
TEST(IntroducersYaml, FailureTextsNeverShowASwissnum) {
  const std::string secret = "w7aikyg5lz3ujhzchgwefud9ivtggvu1";
  const std::string furl = "pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/" + secret;
  struct Case {
    std::string yaml;
    std::string failure;  // the whole text
  };
  const Case cases[] = {
      {"introducers:\n  a: {furl: [" + furl + "]}\n",
       "Introducer fURLs [[pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/<redacted>]] "
       "should have been str"},
      {"introducers:\n  a: {furl: !custom " + furl + "}\n",
       "Introducer fURLs [pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/<redacted>] "
       "should have been str"},
      {"introducers:\n  a: {furl: {" + furl + ": 1}}\n",
       "Introducer fURLs [{pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/<redacted>: 1}] "
       "should have been str"},
      {"introducers:\n  a: {furl: [" + secret + "]}\n",
       "Introducer fURLs [[<redacted>]] should have been str"},
      {"introducers:\n  ? [" + furl + "]\n  : {furl: x}\n",
       "Introducer petnames [[pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/<redacted>]] "
       "should have been str"},
      {"introducers:\n  " + furl + ": 1\n",
       "Introducer 'pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/<redacted>' in "
       "'/n/private/introducers.yaml' has no 'furl'"},
      {"introducers:\n  " + furl + ": {furl: x}\n",
       "Introducer petname 'pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/<redacted>' "
       "in '/n/private/introducers.yaml' must not contain '/'"},
      {"introducers:\n  ? {x: " + furl + "}\n  : 1\n",
       "Introducer {<redacted>: pb://ie2xhlbkc5xqtvfdk3aeqbyoamp6gvfw@tcp:h.example:1234/<redacted>} in "
       "'/n/private/introducers.yaml' has no 'furl'"},
  };
  // Each case checks both that the secret is absent and the whole text, so a message that hides
  // more than the secret also fails.
  for (const Case& c : cases) {
    std::string text = failure_text<ConfigValueError>([&] { parse(c.yaml); });
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text, c.failure) << c.yaml;
  }
}

TEST(IntroducersYaml, DescribingABadValueIsBounded) {
  // Each level doubles the tree an alias-aware walk would visit: 2^30 leaves.
  std::string yaml = "l0: &a0 [pb://t@h/s, pb://t@h/s]\n";
  // Each alias level refers twice to the one before, so a description that followed every alias
  // would double with each level.
  for (int i = 1; i <= 30; ++i) {
    yaml += "l" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + "]\n";
  }
  yaml += "introducers:\n  a: {furl: *a30}\n  b: {furl: *a30}\n";
  std::string text = failure_text<ConfigValueError>([&] { parse(yaml); });
  // The failure for two such values must stay under 2000 characters and show none of the leaf
  // text.
  EXPECT_LT(text.size(), 2000u) << text;
  EXPECT_EQ(text.find("/s"), std::string::npos) << text;
}

TEST(IntroducersYaml, PlainScalarsThatReadAsOtherTypesAreNotText) {
  // These plain scalars resolve to null, booleans, integers in several bases, sexagesimal numbers,
  // floats, timestamps or special keys, so as petnames they are refused.
  for (const char* other : {"~", "null", "NO", "on", "0", "-12", "+0b101", "0x1F", "017", "1_000",
                            "1:30:00", "1.5", ".5e+3", "-1.5E-3", "1.", ".inf", "-.Inf", ".NaN", "1:30.5",
                            "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-1-2 3:04:05 Z",
                            "<<", "="}) {
    std::string text = std::string("introducers:\n  ") + other + ": {furl: x}\n";
    EXPECT_THROW(parse(text), ConfigValueError) << other;
  }
  // Near misses of those forms stay text and become petnames unchanged.
  for (const char* text_scalar : {"0x", "08", "1:75", "1.5e3", ".e1", "2001-12-14x", "nulls", "Yes!",
                                  "1:2:3a", "+", "inf", "2001-1-2", "-.5"}) {
    std::string text = std::string("introducers:\n  ") + text_scalar + ": {furl: x}\n";
    EXPECT_EQ(parse(text), (Introducers{{text_scalar, "x"}})) << text_scalar;
  }
}

TEST(IntroducersYaml, BadFilesGetClearFailures) {
  const std::string where = "'/n/private/introducers.yaml'";
  struct Case {
    const char* text;
    std::string failure;
  };
  for (const Case& c : {
           // Empty text, a lone comment and a null document all give "Can't read". A top level
           // that is not a mapping, or an introducers value that is not a mapping, each get their
           // own message.
           Case{"", "Can't read " + where},
           Case{"# only a comment\n", "Can't read " + where},
           Case{"~\n", "Can't read " + where},
           Case{"- a\n- b\n", where + " must be a mapping with the key 'introducers'"},
           Case{"introducers: [a]\n", "'introducers' in " + where + " must map petnames to introducers"},
           Case{"introducers:\n  a: pb://x\n", "Introducer 'a' in " + where + " has no 'furl'"},
           Case{"introducers:\n  a: {}\n", "Introducer 'a' in " + where + " has no 'furl'"},
           Case{"introducers:\n  ../../x: {furl: y}\n",
                "Introducer petname '../../<redacted>' in " + where + " must not contain '/'"},
           Case{"a: 1\n---\nb: 2\n", "Can't parse " + where + ": it holds more than one document"},
           Case{"introducers: \xff\n", "Can't parse " + where + ": it is not UTF-8 text"},
       }) {
    EXPECT_EQ(failure_text<ConfigValueError>([&] { parse(c.text); }), c.failure) << c.text;
  }
  // Unterminated flow syntax fails with the parse prefix, whatever detail follows.
  std::string text = failure_text<ConfigValueError>([] { parse("introducers: {a: [\n"); });
  EXPECT_EQ(text.rfind("Can't parse " + where + ": ", 0), 0u) << text;
  // 100000 nested openings still surface as ConfigValueError.
  std::string deep(100000, '[');
  EXPECT_THROW(parse(deep), ConfigValueError);
  // The YAML library reports endless empty documents for this one.
  EXPECT_THROW(parse(",,,,inintroducers:\ntroducers:\ntroducers:int"), ConfigValueError);
}

class IntroducerConfigurationTest : public ::testing::Test {
 protected:
  // Builds the Config from the temporary node directory and returns its introducer configuration.
  IntroducerConfiguration read(const std::string& cfg) {
    Config config = config_from_string(dir.path(), "client.port", cfg, client_valid_config());
    return config.get_introducer_configuration();
  }
  // Expected cache path for a petname, under private/ in the node directory.
  std::filesystem::path cache(const std::string& petname) {
    return dir.path() / "private" / ("introducer_" + petname + "_cache.yaml");
  }

  // Each test gets its own directory, removed when the fixture is destroyed.
  TempNodeDir dir;
};

TEST_F(IntroducerConfigurationTest, YamlAndDeprecatedCfgKeyCombine) {
  // Without the YAML file and without the key, the configuration is empty.
  EXPECT_EQ(read(""), IntroducerConfiguration{});
  dir.write("private/introducers.yaml", "introducers:\n  yaml: {furl: pb://y}\n");
  testing::LogCapture log;
  // The deprecated key adds an entry named default beside the YAML entries, each paired with its
  // cache path.
  EXPECT_EQ(read("[client]\nintroducer.furl = pb://d\n"),
            (IntroducerConfiguration{{"yaml", {"pb://y", cache("yaml")}},
                                     {"default", {"pb://d", cache("default")}}}));
  // Reading logs the count of YAML introducers first, then the deprecation notice.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "found 1 introducers in '" + (dir.path() / "private/introducers.yaml").string() + "'",
                "varno.cfg [client]introducer.furl is deprecated; use private/introducers.yaml "
                "instead."}));
  EXPECT_EQ(read("[client]\nintroducer.furl =\n").size(), 1u);  // empty means none
}

TEST_F(IntroducerConfigurationTest, ImpossibleCombinations) {
  // The literal None is refused rather than read as disabled.
  EXPECT_EQ(failure_text<ConfigValueError>([&] { read("[client]\nintroducer.furl = None\n"); }),
            "varno.cfg has invalid 'introducer.furl = None': to disable it omit the key entirely");
  dir.write("private/introducers.yaml", "introducers:\n  default: {furl: pb://y}\n");
  EXPECT_EQ(read("")["default"].furl, "pb://y");
  // A default entry in the YAML file conflicts with the deprecated key.
  EXPECT_EQ(failure_text<ConfigValueError>([&] { read("[client]\nintroducer.furl = pb://d\n"); }),
            "'default' introducer furl cannot be specified in varno.cfg and introducers.yaml; please "
            "fix impossible configuration.");
  EXPECT_THROW(read("[client]\nintroducer.furl = pb://d#x\n"), UnescapedHashError);
  const std::string secret = "w7aikyg5lz3ujhzchgwefud9ivtggvu1";
  std::string text = failure_text<UnescapedHashError>(
      [&] { read("[client]\nintroducer.furl = pb://t@tcp:h:1/" + secret + "#old\n"); });
  // The message shows the entry with everything after the last '/', including the # part, replaced
  // by <redacted>.
  EXPECT_EQ(text, "The configuration entry '[client]introducer.furl = pb://t@tcp:h:1/<redacted>' "
                  "contained an unescaped '#' character.");
  // An empty YAML file fails the same way as in the standalone parser tests.
  dir.write("private/introducers.yaml", "");
  EXPECT_EQ(failure_text<ConfigValueError>([&] { read(""); }),
            "Can't read '" + (dir.path() / "private/introducers.yaml").string() + "'");
}

}  // namespace
}  // namespace ferrowind::config
