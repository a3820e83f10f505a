/*
 * Starts a storage broker whose tubs each get a fresh ephemeral identity, gives it one storage
 * announcement per furl, and blocks on `io` until every announced server is connected, so the
 * caller gets a broker ready for use.
 */
#include "support/bench_broker.hpp"

#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/tub.hpp"
#include "runtime/event_loop.hpp"

#include <stdexcept>

namespace varno_bench {

using namespace ferrowind;

std::unique_ptr<grid::StorageFarmBroker> connect_broker(boost::asio::io_context& io, runtime::Clock& clock,
                                                        const std::vector<std::string>& furls) {
  grid::ListenerSettings listener;
  listener.make_tub = [&io, &clock] {
    return std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral());
  };
  auto broker = std::make_unique<grid::StorageFarmBroker>(io.get_executor(), clock,
                                                          grid::StorageClientConfig{}, listener);
  runtime::run_until_complete(io, broker->start());
  for (std::size_t i = 0; i < furls.size(); ++i) {
    grid::Announcement a = grid::Announcement::object();
    a["service-name"] = "storage";
    a["nickname"] = "bench-" + std::to_string(i);
    a["anonymous-storage-FURL"] = furls[i];
    // The server id is "v0-" plus the base32 of a tagged hash of the index, so ids differ per
    // index and stay the same across runs.
    broker->got_announcement("v0-" + util::b2a(util::tagged_hash("bench", std::to_string(i))), a);
  }
  // The wait asks for all furls.size() servers, not a subset of them.
  if (!runtime::run_until_complete(io, broker->when_connected_enough_within(furls.size(), 60))) {
    throw std::runtime_error("not every server connected");
  }
  return broker;
}

}  // namespace varno_bench
