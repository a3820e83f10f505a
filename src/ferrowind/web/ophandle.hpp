#pragma once
// The table of long-running operation handles ("/operations/<handle>"): a client starts an
// operation with "ophandle=<name>" and polls the handle for its results.
//
// A handle lives until released (by "release-after-complete=true", "t=cancel" or expiry).
// "retain-for=<seconds>" (re)starts its expiry timer; an operation that finishes with no
// timer set gets max(UNCOLLECTED_HANDLE_LIFETIME, seconds since it was added); a finished
// handle fetched without "retain-for" is kept COLLECTED_HANDLE_LIFETIME more. Stopping the
// service cancels every timer. Event loop only.

#include "ferrowind/web/resource.hpp"
#include "runtime/clock.hpp"
#include "runtime/service.hpp"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ferrowind::web {

inline constexpr double UNCOLLECTED_HANDLE_LIFETIME = 4 * 24 * 60 * 60;
inline constexpr double COLLECTED_HANDLE_LIFETIME = 1 * 24 * 60 * 60;

// A running operation as the table sees it.
class IOperationMonitor {
 public:
  virtual ~IOperationMonitor() = default;
  virtual bool is_finished() const = 0;
  // The failure of a finished operation, or null.
  virtual std::exception_ptr failure() const = 0;
  virtual void cancel() = 0;
  // `callback` runs once, when the operation finishes (at once when it has).
  virtual void when_finished(std::function<void()> callback) = 0;
};

// Answers a request for the operation's results (its page or JSON).
class IOperationRenderer {
 public:
  virtual ~IOperationRenderer() = default;
  virtual boost::asio::awaitable<Response> render(Request& req, IOperationMonitor& monitor) = 0;
};

class OphandleTable final : public runtime::Service, public Resource {
 public:
  explicit OphandleTable(runtime::Clock& clock);
  ~OphandleTable() override;

  // Registers the operation under the request's "ophandle" (NeedOperationHandleError
  // without one; WebError when the handle is in use).
  void add_monitor(const Request& req, std::shared_ptr<IOperationMonitor> monitor,
                   std::shared_ptr<IOperationRenderer> renderer);
  // "<root>/operations/<handle>", with "?output=<value>" when the request had "output".
  std::string redirect_to(const Request& req) const;
  // "/operations/<handle>".
  boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override;

  bool has_handle(const std::string& handle) const { return handles_.count(handle) != 0; }
  std::size_t size() const { return handles_.size(); }

 protected:
  boost::asio::awaitable<void> on_stop() override;

 private:
  struct Entry {
    std::shared_ptr<IOperationMonitor> monitor;
    std::shared_ptr<IOperationRenderer> renderer;
    double added = 0;
    std::unique_ptr<runtime::DelayedCall> timer;
  };
  void set_timer(const std::string& handle, double lifetime);
  void finished(const std::string& handle);
  void release(const std::string& handle);

  runtime::Clock& clock_;
  std::map<std::string, Entry> handles_;
  std::shared_ptr<bool> alive_;
};

}  // namespace ferrowind::web
