// Signed announcements from untrusted nodes and the checks the introducer, its clients and
// the storage broker apply to them: arbitrary bytes end as an accepted announcement or one
// of the named refusals, never a crash, a hang or another kind of exception.
//
// The first byte chooses the input's role:
//   0: "message \n signature \n key" as received (mostly refused by the signature check);
//   1: a message signed here with a fixed key, so that the JSON and the checks after the
//      signature see arbitrary text;
//   2: an announcement cache file.

#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/crypto/error.hpp"
#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/grid/announcement_cache.hpp"
#include "ferrowind/grid/server_description.hpp"
#include "ferrowind/util/base32.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace ferrowind;
using namespace ferrowind::config;
namespace ed25519 = crypto::ed25519;

class AnyPlugin final : public grid::ClientStoragePlugin {
 public:
  const std::string& name() const override { return name_; }
  std::shared_ptr<grid::IStorageServer> get_storage_client(
      const grid::PluginOptions&, const grid::Announcement&,
      std::function<remote::RemoteReference()>) override {
    return nullptr;
  }

 private:
  std::string name_ = "p";
};

void check(const grid::Announcement& announcement, const std::string& key) {
  // An announcement is always a duplicate of itself, and can be written back.
  if (grid::judge_replacement(&announcement, announcement) != grid::Replacement::Duplicate) {
    __builtin_trap();
  }
  std::string message = grid::encode_announcement(announcement);
  (void)grid::describe_announcement(announcement, key);
  (void)grid::seqnum_text(announcement);
  static const grid::StorageClientConfig plain;
  static const grid::StorageClientConfig with_plugin{{"v0-x"}, {{"p", {}}}};
  static const grid::InstalledPlugins plugins{std::make_shared<AnyPlugin>()};
  for (const auto* config : {&plain, &with_plugin}) {
    try {
      grid::ServerDescription d = grid::describe_server(key, announcement, *config, plugins);
      if (d.system != grid::StorageSystem::Null && d.tubid.size() != 20) __builtin_trap();
    } catch (const grid::ServerDescriptionError&) {
    }
  }
  try {
    grid::parse_announcement_cache(grid::render_announcement_cache({{key, announcement}}));
  } catch (const grid::InvalidCacheError&) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const ed25519::PrivateKey signing_key =
      ed25519::signing_key_from_bytes(std::string(32, '\x01'));
  static const std::string key_text =
      ed25519::string_from_verifying_key(ed25519::verifying_key_from_signing_key(signing_key))
          .substr(4);
  try {
    switch (data[0] % 3) {
      case 0: {
        std::size_t first = input.find('\n');
        std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
        if (second == std::string_view::npos) return 0;
        grid::SignedAnnouncement s{std::string(input.substr(0, first)),
                                   std::string(input.substr(first + 1, second - first - 1)),
                                   std::string(input.substr(second + 1))};
        auto result = grid::unsign_announcement(s);
        check(result.announcement, result.key);
        break;
      }
      case 1: {
        std::string message(input);
        grid::SignedAnnouncement s{
            message, "v0-" + util::b2a(ed25519::sign_data(signing_key, message)), key_text};
        auto result = grid::unsign_announcement(s);
        if (result.key != key_text) __builtin_trap();
        check(result.announcement, result.key);
        break;
      }
      default: {
        for (const auto& entry : grid::parse_announcement_cache(input).entries) {
          check(entry.announcement, entry.key);
        }
        break;
      }
    }
  } catch (const grid::AnnouncementError&) {
  } catch (const crypto::CryptoError&) {
  } catch (const grid::InvalidCacheError&) {
  }
  return 0;
}
