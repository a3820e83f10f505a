/*
 * Builds and checks the JSON messages of the invite exchange. introduction_message announces one
 * ability, and introduction_problem checks that a peer's introduction offers it.
 * configuration_message serializes an Invitation and parse_invitation reads one back, throwing
 * std::runtime_error when a field has the wrong JSON type. invitation_problem then checks the
 * values themselves. Both checks return text for the first problem found, or nullopt when there is
 * none.
 */
#include "ferrowind/scripts/invitation_messages.hpp"

#include "ferrowind/util/quote_output.hpp"
#include "remote/furl.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace ferrowind::scripts {

using nlohmann::json;

namespace {

// Largest share count the erasure code allows.
constexpr long MAX_SHARES = 256;

std::optional<json> parse_object(const std::string& message) {
  // With no callback and exceptions turned off, malformed text yields a discarded value instead of
  // throwing.
  json value = json::parse(message, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A count as text: the sender may send text or a number.
std::optional<std::string> count_value(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // An integer is turned into decimal text (3 becomes "3"), so numbers and strings pass through
  // the same range check later. A negative value such as -3 becomes "-3" and is rejected there.
  if (it->is_number_integer()) return it->dump();
  throw std::runtime_error(std::string("the invitation's \"") + key + "\" is neither text nor an integer");
}

std::optional<std::string> text_value(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("the invitation's \"") + key + "\" is not text");
  return it->get<std::string>();
}

std::optional<long> count_in_range(const std::string& text) {
  // Allows digits only, and at most three of them. This rejects "+3", "-1", " 3" and "1000", and
  // keeps std::stol from overflowing. A value like "007" passes and reads as 7.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  long value = std::stol(text);
  // Values from 1 to MAX_SHARES are accepted; "0" and "300" are not.
  if (value < 1 || value > MAX_SHARES) return std::nullopt;
  return value;
}

// One line of printable UTF-8: no control characters (C0, DEL, C1) at all.
bool printable_line(const std::string& text) {
  if (!util::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls are U+0080..U+009F: the bytes C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

std::string introduction_message(const std::string& ability) {
  // For the ability "x" this produces {"abilities":{"x":{}}}.
  return json{{"abilities", json{{ability, json::object()}}}}.dump();
}

std::optional<std::string> introduction_problem(const std::string& message, const std::string& ability,
                                                const IntroductionTexts& texts) {
  auto value = parse_object(message);
  if (!value) return "The peer's introduction is not a JSON object.";
  auto abilities = value->find("abilities");
  // A missing or non-object "abilities" and a missing ability get different messages, and the
  // caller supplies both texts.
  if (abilities == value->end() || !abilities->is_object()) return texts.no_abilities;
  if (!abilities->contains(ability)) return texts.no_ability;
  return std::nullopt;
}

std::string configuration_message(const Invitation& invitation) {
  json config = json::object();
  auto put = [&config](const char* key, const std::optional<std::string>& value) {
    // Fields that are absent are left out rather than written as null. parse_invitation treats a
    // missing key and a null value the same way.
    if (value) config[key] = *value;
  };
  put("shares-needed", invitation.shares_needed);
  put("shares-total", invitation.shares_total);
  put("shares-happy", invitation.shares_happy);
  put("nickname", invitation.nickname);
  put("introducer", invitation.introducer);
  return config.dump();
}

Invitation parse_invitation(const std::string& message) {
  auto config = parse_object(message);
  if (!config) throw std::runtime_error("the invitation's configuration is not a JSON object");
  Invitation invitation;
  invitation.shares_needed = count_value(*config, "shares-needed");
  invitation.shares_total = count_value(*config, "shares-total");
  invitation.shares_happy = count_value(*config, "shares-happy");
  invitation.nickname = text_value(*config, "nickname");
  invitation.introducer = text_value(*config, "introducer");
  return invitation;
}

std::optional<std::string> invitation_problem(const Invitation& invitation) {
  // Indexes 0, 1 and 2 are shares-needed, shares-total and shares-happy, in that order in both
  // arrays.
  std::optional<long> counts[3];
  const std::optional<std::string>* received[3] = {&invitation.shares_needed, &invitation.shares_total,
                                                   &invitation.shares_happy};
  for (int i = 0; i < 3; ++i) {
    // Counts that were not sent are skipped, and each comparison below runs only when both of its
    // counts are present.
    if (!*received[i]) continue;
    counts[i] = count_in_range(received[i]->value());
    if (!counts[i]) return "the invitation's share counts must be integers from 1 to 256";
  }
  // For example, needed 5 with total 3 is a problem, while equal values are allowed.
  if (counts[0] && counts[1] && *counts[0] > *counts[1]) {
    return "the invitation's shares-needed is larger than its shares-total";
  }
  if (counts[2] && counts[1] && *counts[2] > *counts[1]) {
    return "the invitation's shares-happy is larger than its shares-total";
  }
  if (invitation.nickname && !printable_line(*invitation.nickname)) {
    return "the invitation's nickname must be one line of printable UTF-8 text";
  }
  if (invitation.introducer) {
    try {
      // Only whether parse_furl throws matters here; its result is discarded.
      remote::parse_furl(*invitation.introducer);
    } catch (const std::exception&) {
      return "the invitation's introducer is not a valid furl";
    }
  }
  return std::nullopt;
}

}  // namespace ferrowind::scripts
