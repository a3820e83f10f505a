#pragma once
// Terminator: the service through which long-running operations (downloads, directory walks)
// end when the node stops. Operations register themselves; the terminator holds them weakly
// and, when it stops, calls stop() on each one still alive.

#include "ferrowind/download/filenode.hpp"
#include "runtime/service.hpp"

#include <memory>
#include <vector>

namespace ferrowind::client {

using download::IStoppable;

class Terminator final : public runtime::Service, public download::ITerminator {
 public:
  Terminator() : Service("terminator") {}
  void register_stoppable(std::weak_ptr<IStoppable> operation) override;
  std::size_t registered() const;

 protected:
  boost::asio::awaitable<void> on_stop() override;

 private:
  std::vector<std::weak_ptr<IStoppable>> operations_;
};

}  // namespace ferrowind::client
