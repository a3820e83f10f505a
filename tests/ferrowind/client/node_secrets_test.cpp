// The client's secrets on disk: created once and never replaced, the API token, the
// announcement sequencer and the permutation seed.

#include "ferrowind/client/node_secrets.hpp"

#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/util/base32.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowind::client {
namespace {

using ferrowind::testing::TempNodeDir;

// Each test gets its own temporary node directory, and its private/ subdirectory is made before
// any test runs, because every secret these tests load or create lives under private/ or at the
// top of the directory.
class NodeSecrets : public ::testing::Test {
 protected:
  NodeSecrets() { config::create_node_dir(dir.path()); }
  config::Config config() const {
    // The configuration text is empty, so only the directory and the "client.port" name matter;
    // the config is rebuilt on each call, so every load goes back to disk.
    return config::config_from_string(dir.path(), "client.port", "", config::client_valid_config());
  }
  TempNodeDir dir;
};

TEST_F(NodeSecrets, SecretsAreMadeOnceAndAMalformedOneIsNeverReplaced) {
  const upload::SecretHolder first = load_or_create_secrets(config());
  const upload::SecretHolder again = load_or_create_secrets(config());
  EXPECT_EQ(first.get_convergence_secret(), again.get_convergence_secret());
  EXPECT_EQ(first.get_renewal_secret(), again.get_renewal_secret());
  EXPECT_EQ(first.get_convergence_secret().size(), 32u);
  EXPECT_EQ(dir.read("private/convergence"), util::b2a(first.get_convergence_secret()) + "\n");

  // Three malformed contents: text that is not base32, base32 that is too short, and a valid
  // encoding of 31 bytes, one short of the 32 checked above. Each must raise ConfigError and leave
  // the file byte for byte as it was.
  for (const std::string& bad :
       std::vector<std::string>{"not base32!\n", "aaaa\n", util::b2a(std::string(31, 'x')) + "\n"}) {
    SCOPED_TRACE(bad);
    dir.write("private/secret", bad);
    EXPECT_THROW(load_or_create_secrets(config()), config::ConfigError);
    EXPECT_EQ(dir.read("private/secret"), bad);
  }
  // A node key with unreadable contents is refused rather than regenerated, and the file keeps its
  // bytes.
  dir.write("private/node.privkey", "priv-v0-nonsense\n");
  EXPECT_THROW(load_or_create_node_key(config()), config::ConfigError);
  EXPECT_EQ(dir.read("private/node.privkey"), "priv-v0-nonsense\n");
}

TEST_F(NodeSecrets, EveryTokenIsNew) {
  const std::string a = create_api_auth_token(config());
  const std::string b = create_api_auth_token(config());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 44u);
  // The file holds only the latest token, so each call overwrites the last one.
  EXPECT_EQ(dir.read("private/api_auth_token"), b + "\n");
}

TEST_F(NodeSecrets, TheSequencerNeverHandsOutANumberTwice) {
  const auto file = dir.path() / "announcement-seqnum";
  grid::Sequencer next = announcement_sequencer(file);
  // Each call returns a pair of the sequence number and a base32 nonce.
  const auto [one, nonce_one] = next();
  const auto [two, nonce_two] = next();
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 2);
  EXPECT_NE(nonce_one, nonce_two);
  EXPECT_TRUE(util::try_a2b_of_size(nonce_one, 32));
  EXPECT_EQ(dir.read("announcement-seqnum"), "2\n");
  // Another sequencer over the same file (a restart) goes on from there.
  EXPECT_EQ(announcement_sequencer(file)().first, 3);
  // "41" is written with no newline, and the sequencer made earlier picks it up, so it reads the
  // file on each call rather than keeping a count in memory.
  dir.write("announcement-seqnum", "41");
  EXPECT_EQ(next().first, 42);
  // An empty file counts as no number handed out yet, so the next one is 1.
  dir.write("announcement-seqnum", "");
  EXPECT_EQ(next().first, 1);
  // A damaged file is refused, not taken for 0 (peers would drop later announcements).
  for (const std::string bad : {"x\n", "-3\n", "12abc\n", "99999999999999999999999\n"}) {
    SCOPED_TRACE(bad);
    dir.write("announcement-seqnum", bad);
    EXPECT_THROW(next(), config::ConfigError);
    EXPECT_EQ(dir.read("announcement-seqnum"), bad);
  }
}

TEST_F(NodeSecrets, ThePermutationSeedIsKeptOnceChosen) {
  const std::string nodeid(20, '\x07');
  const std::string pubkey = "pub-v0-" + util::b2a(std::string(32, 'p'));
  EXPECT_EQ(init_permutation_seed(config(), true, nodeid, pubkey), util::b2a(nodeid));
  EXPECT_EQ(dir.read("permutation-seed"), util::b2a(nodeid) + "\n");
  // Chosen: shares or not, the file decides from now on.
  EXPECT_EQ(init_permutation_seed(config(), false, nodeid, pubkey), util::b2a(nodeid));
  // A file holding only whitespace counts as not yet chosen, so with no shares a new seed is taken
  // from the public key.
  dir.write("permutation-seed", "  \n");
  const std::string fresh = init_permutation_seed(config(), false, nodeid, pubkey);
  // Worked size: the 32 'p' bytes encode to 52 base32 characters, and encoding those 52 characters
  // again gives 84. So the seed is the base32 of the key text after its "pub-v0-" prefix.
  EXPECT_EQ(fresh.size(), 84u);
  EXPECT_EQ(fresh, util::b2a(util::b2a(std::string(32, 'p'))));
}

}  // namespace
}  // namespace ferrowind::client
