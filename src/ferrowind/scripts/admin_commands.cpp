/*
 * Runs the `varno admin` subcommands. Dispatch picks a handler by the dynamic type of the parsed
 * option object. Two handlers print a freshly generated or derived Ed25519 key pair as two text
 * lines. migrate-crawler checks the node directory and then converts each old crawler state file
 * under storage/ to JSON. Every handler writes only to the streams attached to its options and
 * returns the process exit code.
 */
#include "ferrowind/scripts/admin_commands.hpp"

#include <filesystem>
#include <ostream>

#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/crypto/error.hpp"
#include "ferrowind/scripts/admin_options.hpp"
#include "ferrowind/scripts/command_table.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/node_files.hpp"
#include "ferrowind/scripts/option_level.hpp"
#include "ferrowind/storage/crawler_migration.hpp"
#include "ferrowind/storage/crawler_state.hpp"

namespace ferrowind::scripts {

namespace {

void print_keypair(OptionLevel& sub, const crypto::ed25519::KeyPairStrings& keys) {
  *sub.std_out << "private: " << keys.private_key << "\n"
               << "public: " << keys.public_key << "\n";
}

int generate_keypair(OptionLevel& sub) {
  print_keypair(sub, crypto::ed25519::generate_keypair_strings());
  return 0;
}

int derive_pubkey(DerivePubkeyOptions& sub) {
  try {
    print_keypair(sub, crypto::ed25519::keypair_strings_from_private(sub.privkey));
  } catch (const crypto::CryptoError& e) {
    // The reason only: the text given may be a real private key and is not echoed.
    *sub.std_err << "varno admin derive-pubkey: invalid private key: " << e.what() << "\n";
    // An invalid key gives exit code 1 and prints nothing on standard output.
    return 1;
  }
  return 0;
}

// Converts each older-format crawler file of the node's storage directory, in a fixed order.
// A file that cannot be converted is reported and left in place (the node keeps refusing
// to start); the others are still handled.
int migrate_crawler(MigrateCrawlerOptions& sub) {
  namespace fs = std::filesystem;
  namespace st = ferrowind::storage;
  try {
    // The node directory is verified before any storage path is built. A failure is displayed and
    // ends the command before any file is touched.
    require_node_directory(sub.basedir);
  } catch (const VarnoError& e) {
    e.display(*sub.std_err);
    return 1;
  }
  const fs::path storage = fs::path(sub.basedir) / "storage";
  struct Item {
    const char* name;
    st::PickleConverter converter;
  };
  const Item items[] = {{st::LEASE_CHECKER_STATE_NAME, st::convert_pickle_state_to_json},
                        {st::BUCKET_COUNTER_STATE_NAME, st::convert_pickle_state_to_json},
                        {st::LEASE_CHECKER_HISTORY_NAME, st::convert_pickle_history_to_json}};
  int exit_code = 0;
  for (const Item& item : items) {
    const fs::path old_file = storage / item.name;
    fs::path json_file = old_file;
    // The converted name is the old name with ".json" appended, e.g. "lease_checker.state" becomes
    // "lease_checker.state.json".
    json_file += ".json";
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as present. If the
    // status cannot be read, the error goes into ec and the file is treated as absent. An old file
    // takes precedence over an existing JSON file, so it is converted again.
    if (fs::exists(fs::symlink_status(old_file, ec))) {
      try {
        const fs::path converted = st::upgrade_pickle_to_json(old_file, item.converter);
        *sub.std_out << "Converted '" << old_file.string() << "' to '" << converted.string()
                     << "'\n";
      } catch (const std::exception& e) {
        *sub.std_err << "Cannot convert '" << old_file.string() << "': " << e.what() << "\n";
        // The failure is remembered while the remaining files are still tried, so the command
        // returns 1 if any single conversion failed.
        exit_code = 1;
      }
    } else if (fs::exists(fs::symlink_status(json_file, ec))) {
      *sub.std_out << "Already converted: '" << json_file.string() << "'\n";
    } else {
      *sub.std_out << "Not found: '" << old_file.string() << "'\n";
    }
  }
  return exit_code;
}

}  // namespace

int run_admin_subcommand(OptionLevel& sub) {
  // generate_keypair needs only the streams, so it receives the base object. Any option type not
  // matched here is answered by not_available_yet.
  if (dynamic_cast<GenerateKeypairOptions*>(&sub) != nullptr) return generate_keypair(sub);
  if (auto* derive = dynamic_cast<DerivePubkeyOptions*>(&sub)) return derive_pubkey(*derive);
  if (auto* migrate = dynamic_cast<MigrateCrawlerOptions*>(&sub)) return migrate_crawler(*migrate);
  return not_available_yet(sub);
}

}  // namespace ferrowind::scripts
