#include "ferrowind/config/introducer_configuration.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/config_log.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace ferrowind::config {

using util::quote_output;
using util::is_valid_utf8;

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";

// A cursor over a scalar for the YAML 1.1 type patterns below; each pattern must consume
// the whole scalar. (Hand-written rather than std::regex: the regex engine recurses per
// character of untrusted input.)
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool next_is(auto predicate) const { return pos_ < text_.size() && predicate(text_[pos_]); }
  bool take(char c) { return take_if([c](char x) { return x == c; }); }
  bool take_if(auto predicate) {
    if (!next_is(predicate)) return false;
    ++pos_;
    return true;
  }
  // Takes as many as match; true when at least `minimum` did.
  bool take_run(auto predicate, std::size_t minimum = 0, std::size_t maximum = SIZE_MAX) {
    std::size_t count = 0;
    while (count < maximum && take_if(predicate)) ++count;
    return count >= minimum;
  }
  void take_sign() { take_if([](char c) { return c == '+' || c == '-'; }); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digit_or_underscore(char c) { return digit(c) || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// (:[0-5]?[0-9])+ : sexagesimal groups, as in "1:30:00".
bool take_sexagesimal(Scan& scan) {
  std::size_t groups = 0;
  while (scan.take(':')) {
    if (scan.peek() >= '0' && scan.peek() <= '5' && digit(scan.peek(1))) scan.take_run(digit, 2, 2);
    else if (!scan.take_if(digit)) return false;
    ++groups;
  }
  return groups > 0;
}

bool is_yaml_int(std::string_view text) {
  auto with_prefix = [&](char marker, auto body) {
    Scan scan(text);
    scan.take_sign();
    return scan.take('0') && scan.take(marker) && scan.take_run(body, 1) && scan.done();
  };
  if (with_prefix('b', [](char c) { return c == '0' || c == '1' || c == '_'; })) return true;
  if (with_prefix('x', [](char c) {
        return digit(c) || c == '_' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return true;
  }
  Scan octal(text);
  octal.take_sign();
  if (octal.take('0') && octal.take_run([](char c) { return (c >= '0' && c <= '7') || c == '_'; }, 1) &&
      octal.done()) {
    return true;
  }
  Scan decimal(text);
  decimal.take_sign();
  if (decimal.take('0')) return decimal.done();
  if (!decimal.take_if([](char c) { return c >= '1' && c <= '9'; })) return false;
  decimal.take_run(digit_or_underscore);
  if (decimal.done()) return true;
  return take_sexagesimal(decimal) && decimal.done();
}

bool is_yaml_float(std::string_view text) {
  auto exponent = [](Scan& scan) {
    Scan saved = scan;
    if (scan.take_if([](char c) { return c == 'e' || c == 'E'; }) &&
        scan.take_if([](char c) { return c == '+' || c == '-'; }) && scan.take_run(digit, 1)) {
      return;
    }
    scan = saved;
  };
  for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    std::string_view rest = text;
    if (!special.starts_with(".n") && !special.starts_with(".N") && !rest.empty() &&
        (rest.front() == '+' || rest.front() == '-')) {
      rest.remove_prefix(1);
    }
    if (rest == special) return true;
  }
  Scan leading_point(text);
  if (leading_point.take('.') && leading_point.take_run(digit, 1, 1)) {
    leading_point.take_run(digit_or_underscore);
    exponent(leading_point);
    if (leading_point.done()) return true;
  }
  Scan scan(text);
  scan.take_sign();
  if (!scan.take_run(digit, 1, 1)) return false;
  scan.take_run(digit_or_underscore);
  if (scan.next_is([](char c) { return c == ':'; }) && !take_sexagesimal(scan)) return false;
  if (!scan.take('.')) return false;
  scan.take_run(digit_or_underscore);
  exponent(scan);
  return scan.done();
}

bool is_yaml_timestamp(std::string_view text) {
  Scan scan(text);
  if (!(scan.take_run(digit, 4, 4) && scan.take('-'))) return false;
  Scan short_date = scan;
  if (scan.take_run(digit, 2, 2) && scan.take('-') && scan.take_run(digit, 2, 2) && scan.done()) {
    return true;
  }
  scan = short_date;
  if (!(scan.take_run(digit, 1, 2) && scan.take('-') && scan.take_run(digit, 1, 2))) return false;
  if (!scan.take_if([](char c) { return c == 'T' || c == 't'; }) && !scan.take_run(blank, 1)) {
    return false;
  }
  if (!(scan.take_run(digit, 1, 2) && scan.take(':') && scan.take_run(digit, 2, 2) &&
        scan.take(':') && scan.take_run(digit, 2, 2))) {
    return false;
  }
  if (scan.take('.')) scan.take_run(digit);
  scan.take_run(blank);
  if (scan.take('Z')) return scan.done();
  if (scan.take_if([](char c) { return c == '+' || c == '-'; })) {
    if (!scan.take_run(digit, 1, 2)) return false;
    if (scan.take(':') && !scan.take_run(digit, 2, 2)) return false;
  }
  return scan.done();
}

// True when a plain (unquoted, untagged) scalar is text under the YAML 1.1 rules that the
// introducer list is written to: null, booleans, integers, floats, timestamps, "<<" and
// "=" are other types.
bool plain_scalar_is_text(std::string_view scalar) {
  static constexpr std::string_view OTHER_WORDS[] = {
      "",     "~",    "null", "Null", "NULL", "yes", "Yes",   "YES",   "no",    "No",
      "NO",   "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",   "ON",
      "off",  "Off",  "OFF",  "<<",   "="};
  for (std::string_view word : OTHER_WORDS) {
    if (scalar == word) return false;
  }
  return !is_yaml_int(scalar) && !is_yaml_float(scalar) && !is_yaml_timestamp(scalar);
}

bool is_text(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == STR_TAG) return true;  // quoted, or tagged as text
  if (tag == "?") return plain_scalar_is_text(node.Scalar());
  return false;
}

// How a value that is not text is named in a failure text. Plain scalars that read as
// another type (numbers, booleans, null, dates) are shown as written; every other scalar
// inside the value may be (part of) a furl and is shown through furl_for_display. At most
// kDescribeNodes nodes of kDescribeDepth levels and kDescribeScalar bytes of each scalar are
// shown: aliases can make a small file describe a huge tree.
constexpr int kDescribeNodes = 32;
constexpr int kDescribeDepth = 8;
constexpr std::size_t kDescribeScalar = 80;

std::string shortened(std::string text) {
  if (text.size() > kDescribeScalar) text = text.substr(0, kDescribeScalar) + "...";
  return text;
}

void describe_into(const YAML::Node& node, int depth, int& budget, std::string& out) {
  if (--budget < 0 || depth > kDescribeDepth) {
    out += "...";
    return;
  }
  if (node.IsNull()) {
    out += "None";
  } else if (node.IsScalar()) {
    bool other_type = node.Tag() == "?" && !plain_scalar_is_text(node.Scalar());
    out += shortened(other_type ? node.Scalar() : furl_for_display(node.Scalar()));
  } else if (node.IsSequence()) {
    out += "[";
    bool first = true;
    for (const auto& item : node) {
      if (!first) out += ", ";
      first = false;
      describe_into(item, depth + 1, budget, out);
      if (budget < 0) break;
    }
    out += "]";
  } else if (node.IsMap()) {
    out += "{";
    bool first = true;
    for (const auto& entry : node) {
      if (!first) out += ", ";
      first = false;
      describe_into(entry.first, depth + 1, budget, out);
      out += ": ";
      describe_into(entry.second, depth + 1, budget, out);
      if (budget < 0) break;
    }
    out += "}";
  } else {
    out += "<undefined>";
  }
}

std::string describe(const YAML::Node& node) {
  std::string out;
  int budget = kDescribeNodes;
  describe_into(node, 0, budget, out);
  return out;
}

// The values of a list share one budget, so a file with many bad entries gives a short text.
std::string describe_list(const std::vector<YAML::Node>& nodes) {
  std::string out = "[";
  int budget = kDescribeNodes;
  for (std::size_t i = 0; i < nodes.size() && budget >= 0; ++i) {
    if (i > 0) out += ", ";
    describe_into(nodes[i], 0, budget, out);
  }
  return out + "]";
}

[[noreturn]] void refuse(std::string text) { throw ConfigValueError(std::move(text)); }

// Counts documents without building them.
class DocumentCounter final : public YAML::EventHandler {
 public:
  int documents = 0;
  void OnDocumentStart(const YAML::Mark&) override { ++documents; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// 0, 1 or 2 (meaning "more than one"). The parser is asked for at most two documents: on
// some malformed input it reports a new empty document on every call without ever ending,
// which is why YAML::LoadAll cannot be used on untrusted text.
int count_documents(std::string_view text) {
  std::istringstream input{std::string(text)};
  YAML::Parser parser(input);
  DocumentCounter counter;
  if (parser.HandleNextDocument(counter)) parser.HandleNextDocument(counter);
  return counter.documents;
}

}  // namespace

std::map<std::string, std::string> parse_introducers_yaml(std::string_view text,
                                                          std::string_view path) {
  const std::string where = "'" + std::string(path) + "'";
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  if (!is_valid_utf8(text)) refuse("Can't parse " + where + ": it is not UTF-8 text");

  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
    if (count_documents(text) > 1) {
      refuse("Can't parse " + where + ": it holds more than one document");
    }
  } catch (const YAML::Exception& error) {
    refuse("Can't parse " + where + ": " + error.what());
  }
  if (root.IsNull()) refuse("Can't read " + where);

  if (!root.IsMap()) refuse(where + " must be a mapping with the key 'introducers'");
  std::optional<YAML::Node> listed;
  for (const auto& entry : root) {
    if (is_text(entry.first) && entry.first.Scalar() == "introducers") listed = entry.second;
  }
  std::map<std::string, std::string> introducers;
  // An absent or empty "introducers:" lists none.
  if (!listed || listed->IsNull()) return introducers;
  if (!listed->IsMap()) refuse("'introducers' in " + where + " must map petnames to introducers");

  std::vector<YAML::Node> bad_petnames;
  std::vector<YAML::Node> bad_furls;
  for (const auto& entry : *listed) {
    const YAML::Node& petname = entry.first;
    const YAML::Node& settings = entry.second;
    // A petname is no secret, but a furl written where the petname belongs would be: a
    // petname with "/" and one that is not a scalar are shown with their furls redacted.
    std::string shown;
    if (!petname.IsScalar()) {
      shown = describe(petname);
    } else if (petname.Scalar().find('/') != std::string::npos) {
      shown = quote_output(furl_for_display(petname.Scalar()));
    } else {
      shown = quote_output(petname.Scalar());
    }
    std::optional<YAML::Node> furl;
    if (settings.IsMap()) {
      for (const auto& setting : settings) {
        if (is_text(setting.first) && setting.first.Scalar() == "furl") furl = setting.second;
      }
    }
    if (!furl) refuse("Introducer " + shown + " in " + where + " has no 'furl'");
    if (!is_text(petname)) {
      bad_petnames.push_back(petname);
      continue;
    }
    if (!is_text(*furl)) {
      bad_furls.push_back(*furl);
      continue;
    }
    // The petname becomes part of a file name in private/.
    if (petname.Scalar().find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      refuse("Introducer petname " + shown + " in " + where + " must not contain '/'");
    }
    introducers[petname.Scalar()] = furl->Scalar();
  }
  if (!bad_petnames.empty()) {
    refuse("Introducer petnames " + describe_list(bad_petnames) + " should have been str");
  }
  if (!bad_furls.empty()) {
    refuse("Introducer fURLs " + describe_list(bad_furls) + " should have been str");
  }
  return introducers;
}

IntroducerConfiguration read_introducer_configuration(const Config& config) {
  std::filesystem::path path = config.get_private_path("introducers.yaml");
  std::optional<std::string> text;
  try {
    text = util::read_file_if_exists(path);
  } catch (const std::filesystem::filesystem_error& error) {
    throw ConfigError("Can't read '" + path.string() + "': " + error.code().message());
  }
  std::map<std::string, std::string> introducers;
  if (text) {
    introducers = parse_introducers_yaml(*text, path.string());
    log_config_message("found " + std::to_string(introducers.size()) + " introducers in '" +
                       path.string() + "'");
  }

  std::optional<std::string> cfg_furl = config.try_get_config("client", "introducer.furl");
  if (cfg_furl == "None") {
    refuse("varno.cfg has invalid 'introducer.furl = None': to disable it omit the key entirely");
  }
  if (cfg_furl && !cfg_furl->empty()) {
    log_config_message(
        "varno.cfg [client]introducer.furl is deprecated; use private/introducers.yaml instead.",
        runtime::Level::UNUSUAL);
    if (introducers.contains("default")) {
      refuse("'default' introducer furl cannot be specified in varno.cfg and introducers.yaml;"
             " please fix impossible configuration.");
    }
    introducers["default"] = *cfg_furl;
  }

  IntroducerConfiguration result;
  for (auto& [petname, furl] : introducers) {
    result[petname] = IntroducerEntry{
        std::move(furl), config.get_private_path("introducer_" + petname + "_cache.yaml")};
  }
  return result;
}

}  // namespace ferrowind::config
