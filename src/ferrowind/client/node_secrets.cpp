/*
 * Loads or creates a client node's secrets and keys in its directory through Config's private-file
 * helpers and the durable writer. The lease and convergence secrets and the Ed25519 key are
 * created only when their file is missing; otherwise they are checked, and a bad one is a
 * ConfigError rather than a replacement. The API token is new on each call. The sequencer advances
 * a counter file before each answer. The permutation seed is chosen once and then read back from
 * its file.
 */
#include "ferrowind/client/node_secrets.hpp"

#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/hashutil.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <string_view>

namespace ferrowind::client {

namespace {

// Every random value here is 32 bytes: both secrets, the API token and each announcement nonce.
constexpr std::size_t SECRET_SIZE = 32;
constexpr std::string_view PUBLIC_KEY_PREFIX = "pub-v0-";

// The trailing newline goes into the file only, because the config reader strips blanks before the
// text is decoded.
std::string new_secret_text() { return util::b2a(util::random_bytes(SECRET_SIZE)) + "\n"; }

std::string secret_from(const config::Config& config, const char* name) {
  const std::string text = config.get_or_create_private_config(name, new_secret_text);
  // Only a text that decodes to exactly SECRET_SIZE bytes passes; anything else is reported and
  // the file is left as found.
  std::optional<std::string> secret = util::try_a2b_of_size(text, SECRET_SIZE);
  if (!secret) {
    throw config::ConfigError(config.get_private_path(name).string() +
                              " does not hold a base-32 secret of 32 bytes; it was left as it is");
  }
  return *secret;
}

std::string strip(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1));
}

}  // namespace

upload::SecretHolder load_or_create_secrets(const config::Config& config) {
  std::string lease_secret = secret_from(config, "secret");
  std::string convergence = secret_from(config, "convergence");
  return upload::SecretHolder(std::move(lease_secret), std::move(convergence));
}

NodeKey load_or_create_node_key(const config::Config& config) {
  const std::string text = config.get_or_create_private_config(
      "node.privkey", [] { return crypto::ed25519::generate_keypair_strings().private_key + "\n"; });
  crypto::ed25519::KeyPairStrings strings;
  try {
    // Parsing first turns malformed key text into a ConfigError. The config reader has already
    // stripped the text, so the newline written at creation never reaches the parser.
    strings = crypto::ed25519::keypair_strings_from_private(text);
  } catch (const std::exception&) {
    throw config::ConfigError(config.get_private_path("node.privkey").string() +
                              " does not hold an Ed25519 private-key text; it was left as it is");
  }
  NodeKey key{crypto::ed25519::signing_keypair_from_string(text).first, strings.public_key};
  // node.pubkey is rewritten on every call, so it follows private/node.privkey even after being
  // edited or removed.
  util::write_file_durably(config.get_config_path("node.pubkey"), strings.public_key + "\n");
  return key;
}

std::string create_api_auth_token(const config::Config& config) {
  const std::string bytes = util::random_bytes(SECRET_SIZE);
  // The buffer holds the padded base-64 plus the NUL that EVP_EncodeBlock writes: 32 bytes give 4
  // * 11 + 1 = 45, and n comes back as 44.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(n));
  // Swapping '+' and '/' makes the token URL-safe; the '=' padding stays in it.
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  config.write_private_config("api_auth_token", encoded + "\n");
  return encoded;
}

grid::Sequencer announcement_sequencer(std::filesystem::path seqnum_file) {
  return [seqnum_file] {
    std::int64_t seqnum = 0;
    // Example: a file holding "7\n" strips to "7" and parses to 7, then the call writes "8\n" and
    // answers 8. A missing or blank file answers 1.
    const std::string text = strip(util::read_file_if_exists(seqnum_file, 64).value_or(""));
    if (!text.empty()) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seqnum);
      // Trailing text, a text that is not a number, or a negative number all fail instead of
      // restarting the count.
      if (error != std::errc() || end != text.data() + text.size() || seqnum < 0) {
        throw config::ConfigError(seqnum_file.string() + " does not hold a sequence number");
      }
    }
    ++seqnum;
    // The number is stored before it is answered, so a failed write throws and nothing is handed
    // out.
    util::write_file_durably(seqnum_file, std::to_string(seqnum) + "\n");
    return std::make_pair(seqnum, util::b2a(util::random_bytes(SECRET_SIZE)));
  };
}

std::string init_permutation_seed(const config::Config& config, bool have_shares, const std::string& nodeid,
                                  const std::string& public_key_string) {
  // A file that exists but strips to empty is treated like a missing one, and a new seed is
  // chosen.
  if (std::optional<std::string> seed = config.get_config_from_file("permutation-seed"); seed && !seed->empty()) {
    return *seed;
  }
  std::string seed;
  if (have_shares) {
    seed = util::b2a(nodeid);
  } else {
    std::string_view key = public_key_string;
    // Only a leading "pub-v0-" is removed; key text without it is encoded whole.
    if (key.starts_with(PUBLIC_KEY_PREFIX)) key.remove_prefix(PUBLIC_KEY_PREFIX.size());
    seed = util::b2a(key);
  }
  util::write_file_durably(config.get_config_path("permutation-seed"), seed + "\n");
  return seed;
}

}  // namespace ferrowind::client
