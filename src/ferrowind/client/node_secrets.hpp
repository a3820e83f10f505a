#pragma once
// The secrets and keys of a client node, kept in its directory. Each private file holds one
// value and a newline, mode 0600, written through the durable writer; none of them is ever
// logged.
//
//   private/secret         lease secret, 32 random bytes in base-32      (created once)
//   private/convergence    convergence secret, 32 random bytes in base-32 (created once)
//   private/node.privkey   the node's Ed25519 signing key text            (created once)
//   node.pubkey            its public-key text                            (every start)
//   private/api_auth_token 32 random bytes in URL-safe base-64            (every start)
//   announcement-seqnum    the last announcement sequence number handed out
//   permutation-seed       the storage server's permutation seed         (chosen once)

#include "ferrowind/config/config.hpp"
#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/grid/introducer_client.hpp"
#include "ferrowind/upload/uploadable.hpp"

#include <filesystem>
#include <string>

namespace ferrowind::client {

// Reads private/secret and private/convergence, creating each that is missing. A file that
// does not hold the base-32 of 32 bytes is a ConfigError (never replaced: leases and
// convergent keys depend on it).
upload::SecretHolder load_or_create_secrets(const config::Config& config);

struct NodeKey {
  crypto::ed25519::PrivateKey signing_key;
  std::string public_key_string;  // "pub-v0-..."
};

// Reads private/node.privkey (creating it when missing) and rewrites node.pubkey. A key
// file that does not hold a private-key text is a ConfigError.
NodeKey load_or_create_node_key(const config::Config& config);

// Writes a fresh private/api_auth_token and answers it (44 characters).
std::string create_api_auth_token(const config::Config& config);

// The sequencer handed to the introducer clients: each call reads `seqnum_file` (absent or
// empty: 0), writes the next number durably and only then answers it with a fresh nonce
// (32 random bytes in base-32). A file that does not hold a number, or a write that fails,
// fails the call: a number is never handed out twice, and never out of order.
grid::Sequencer announcement_sequencer(std::filesystem::path seqnum_file);

// The permutation seed: the stripped content of permutation-seed when not empty; otherwise
// the base-32 of `nodeid` when the storage server already holds shares, else the base-32 of
// the public-key text after "pub-v0-" (84 characters). A chosen value is written to the file.
std::string init_permutation_seed(const config::Config& config, bool have_shares, const std::string& nodeid,
                                  const std::string& public_key_string);

}  // namespace ferrowind::client
