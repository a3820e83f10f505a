#pragma once
// Services: startable, stoppable objects in a parent/child tree, found by name.
//
// A MultiService owns its children. It starts them in the order they were added and
// stops them in reverse, after which it stops itself. All calls happen on the event
// loop thread; start() and stop() are awaitables so that a service may wait for I/O
// (closing listeners, flushing files) before it reports that it has stopped.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace runtime {

class MultiService;

class Service {
 public:
  explicit Service(std::string name);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& name() const { return name_; }
  MultiService* parent() const { return parent_; }
  bool running() const { return running_; }

  // Starting a running service, or stopping a stopped one, does nothing.
  virtual boost::asio::awaitable<void> start();
  virtual boost::asio::awaitable<void> stop();

 protected:
  // Hooks for subclasses; the default does nothing. A failure thrown by on_start leaves the
  // service stopped and propagates to the caller of start().
  virtual boost::asio::awaitable<void> on_start();
  virtual boost::asio::awaitable<void> on_stop();

 private:
  friend class MultiService;
  std::string name_;
  MultiService* parent_ = nullptr;
  bool running_ = false;
};

class MultiService : public Service {
 public:
  explicit MultiService(std::string name);
  ~MultiService() override;

  // Takes ownership of `child` and returns it. When this service is already running the
  // child is not started here: the caller starts it (start() is asynchronous).
  template <class T>
  T& add_service(std::unique_ptr<T> child) {
    T& ref = *child;
    adopt(std::move(child));
    return ref;
  }

  // The child with the given name, or nullptr. Names are unique among siblings by contract.
  Service* find_service(const std::string& name) const;
  // Like find_service, but a missing child is a std::out_of_range failure.
  Service& get_service_named(const std::string& name) const;
  // Stops (if running) and destroys the named child; false when there was none.
  boost::asio::awaitable<bool> remove_service(const std::string& name);

  const std::vector<std::unique_ptr<Service>>& children() const { return children_; }

  // Starts own hook first, then children in order. If a child fails to start, the children
  // already started are stopped again in reverse and the failure propagates.
  boost::asio::awaitable<void> start() override;
  // Stops children in reverse order, then runs own hook. Every child is asked to stop even
  // when an earlier one fails; the first failure is re-thrown at the end.
  boost::asio::awaitable<void> stop() override;

 private:
  void adopt(std::unique_ptr<Service> child);
  std::vector<std::unique_ptr<Service>> children_;
};

}  // namespace runtime
