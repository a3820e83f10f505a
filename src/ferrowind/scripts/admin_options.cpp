/*
 * Defines the option levels of `varno admin`. The constructor registers the three subcommands,
 * each with a factory that builds its option object and a one-line help text. post_options then
 * rejects a run that named no subcommand. The subcommand classes supply their own descriptions,
 * and the derive-pubkey class also takes its single key argument.
 */
#include "ferrowind/scripts/admin_options.hpp"

#include <memory>

namespace ferrowind::scripts {

AdminOptions::AdminOptions() {
  add_subcommand(
      "generate-keypair", [] { return std::make_unique<GenerateKeypairOptions>(); },
      "Generate a public/private keypair, write to stdout.");
  add_subcommand(
      "derive-pubkey", [] { return std::make_unique<DerivePubkeyOptions>(); },
      "Derive a public key from a private key.");
  add_subcommand(
      "migrate-crawler", [] { return std::make_unique<MigrateCrawlerOptions>(); },
      "Write the crawler-history data as JSON.");
}

void AdminOptions::post_options() {
  // The base class checks run first, so their usage errors take precedence over the
  // missing-subcommand error.
  BaseOptions::post_options();
  if (sub_options == nullptr) throw UsageError("must specify a subcommand");
}

std::string AdminOptions::get_usage() const {
  return BaseOptions::get_usage() +
         "\nPlease run e.g. 'varno admin generate-keypair --help' for more details on\n"
         "each subcommand.\n";
}

std::string GenerateKeypairOptions::description() const {
  return "Generate a public/private keypair, dumped to stdout as two lines of ASCII..";
}

void DerivePubkeyOptions::parse_args(const std::vector<std::string>& args) {
  // Exactly one argument is required, which makes args[0] safe to read.
  expect_argument_count(args, 1, 1);
  privkey = args[0];
}

std::string DerivePubkeyOptions::description() const {
  return "Given a private (signing) key that was previously generated with generate-keypair, "
         "derive the public key and print it to stdout.";
}

std::string MigrateCrawlerOptions::description() const {
  return "The crawler data is now stored as JSON to avoid potential security issues with the "
         "old binary state format. This command converts the old state files of the storage "
         "crawlers ('lease_checker.state', 'bucket_counter.state' and "
         "'lease_checker.history' in the node's storage directory) to JSON. A node will not "
         "start while an old-format state file exists.";
}

}  // namespace ferrowind::scripts
