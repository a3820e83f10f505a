#include "ferrowind/scripts/admin_commands.hpp"

#include <ostream>

#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/crypto/error.hpp"
#include "ferrowind/scripts/admin_options.hpp"
#include "ferrowind/scripts/command_table.hpp"
#include "ferrowind/scripts/option_level.hpp"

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
    return 1;
  }
  return 0;
}

}  // namespace

int run_admin_subcommand(OptionLevel& sub) {
  if (dynamic_cast<GenerateKeypairOptions*>(&sub) != nullptr) return generate_keypair(sub);
  if (auto* derive = dynamic_cast<DerivePubkeyOptions*>(&sub)) return derive_pubkey(*derive);
  // migrate-crawler needs the storage crawlers' state formats.
  return not_available_yet(sub);
}

}  // namespace ferrowind::scripts
