/*
 * Gives the node its I2P hint connector and its "listen:i2p" listener, both over one SAM session
 * that I2pAccess makes on first need and shares. I2pProvider reads the [i2p] section and creates
 * the access object only when I2P is wanted and a router can be reached through a SAM port.
 * Outgoing dials and accepted streams both end as plain TCP sockets, via take_tcp_socket. When a
 * stream call fails in a way that suggests the session itself is gone, the caller makes the access
 * object forget that session, so the next call makes a new one.
 */
#include "ferrowind/node/i2p_provider.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/node/shared_setup.hpp"
#include "ferrowind/node/stream_socket.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "netio/hex.hpp"
#include "remote/furl.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace ferrowind::node {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* FACILITY = "varno.node.i2p";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// One incoming stream waits at most this long; then the listener asks again.
constexpr double ACCEPT_WAIT = 3600;

}  // namespace

// Hint type "tcp" yields the parsed host, for tcp hints routed through I2P. Any type other than
// "tcp" or "i2p" yields nullopt.
std::optional<std::string> i2p_destination(const std::string& hint) {
  std::string type = remote::hint_type(hint);
  if (type == "tcp") {
    auto parsed = remote::parse_tcp_hint(hint);
    if (!parsed) return std::nullopt;
    return parsed->host;
  }
  if (type != "i2p") return std::nullopt;
  // Skips the first four characters, taken as the "i2p:" prefix. The rest is split at its first
  // colon.
  std::string rest = hint.substr(4);
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    std::string port = rest.substr(colon + 1);
    // The port must be one to five digits, and it is then dropped. For example, "i2p:abc.i2p:80"
    // yields "abc.i2p", while "i2p:abc.i2p:" and "i2p:abc.i2p:x1" yield nullopt.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    rest.resize(colon);
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

// The session shared by the connection handler and the listener, made on first need. It
// outlives the provider while a connection through it is being made.
class I2pAccess : public std::enable_shared_from_this<I2pAccess> {
 public:
  // The session is first built with an empty maker. The real maker needs weak_from_this, which
  // works only once a shared_ptr owns the object, so init() must be called right after
  // make_shared.
  I2pAccess(asio::any_io_executor executor, runtime::Clock& clock, std::string sam_port,
            std::optional<std::filesystem::path> key_file, i2p::SamOptions options)
      : executor_(executor),
        clock_(clock),
        sam_port_(std::move(sam_port)),
        key_file_(std::move(key_file)),
        options_(options),
        session_(executor, {}) {}

  void init() {
    std::weak_ptr<I2pAccess> weak = weak_from_this();
    // The maker holds only a weak pointer. This way the shared setup, which this object owns,
    // never keeps its owner alive.
    session_ = SharedSetup<i2p::SamSession>(executor_, [weak] { return make_session(weak); });
  }

  asio::any_io_executor executor() { return executor_; }
  const i2p::SamOptions& options() const { return options_; }

  asio::awaitable<std::shared_ptr<i2p::SamSession>> session(double timeout) {
    // Holds this object alive across the wait, even if the provider drops its pointer in the
    // meantime.
    auto self = shared_from_this();
    co_return co_await session_.get(timeout, "the I2P session");
  }

  // A session that failed in a way that may mean it is gone is made again next time.
  void forget(const std::shared_ptr<i2p::SamSession>& broken) {
    // Compares against the current session, so a session that was already replaced by a newer one
    // does not discard the newer one.
    if (session_.current() == broken) session_.reset();
  }

  void cancel_accepts() {
    if (auto session = session_.current()) session->cancel_accepts();
  }

  // May be called more than once (from the destructor and from on_stop). The flag makes later
  // makings fail, cancel_accepts wakes any pending accept, and reset drops the session.
  void close() {
    closed_ = true;
    cancel_accepts();
    session_.reset();
  }
  bool closed() const { return closed_; }

 private:
  static asio::awaitable<std::shared_ptr<i2p::SamSession>> make_session(std::weak_ptr<I2pAccess> weak) {
    auto self = weak.lock();
    // A destroyed or closed access object refuses to make a session, so no session is created
    // while stopping.
    if (!self || self->closed_) throw std::runtime_error("the node is stopping");
    std::optional<std::string> key;
    if (self->key_file_) key = i2p::read_private_key(*self->key_file_);
    // Session IDs are unique per router: several nodes may share one.
    std::string nickname = "varno-" + netio::to_hex(util::random_bytes(6));
    std::shared_ptr<i2p::SamSession> session;
    try {
      session = co_await i2p::SamSession::create(self->executor_, self->clock_, self->sam_port_,
                                                 nickname, key, self->options_);
    } catch (const i2p::SamError&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot reach the I2P SAM bridge at '" + self->sam_port_ +
                               "': " + e.what());
    }
    log("I2P session ready: " + i2p::b32_address(session->destination()));
    co_return session;
  }

  asio::any_io_executor executor_;
  runtime::Clock& clock_;
  std::string sam_port_;
  std::optional<std::filesystem::path> key_file_;
  i2p::SamOptions options_;
  SharedSetup<i2p::SamSession> session_;
  bool closed_ = false;
};

namespace {

// Whether a failure of a stream call says that the session itself may be gone.
bool session_may_be_gone(const std::exception_ptr& failure) {
  // Rethrowing is the only way to inspect the type of a stored exception. A SAM error counts only
  // when its result is INVALID_ID, an invalid argument never counts, and any other failure (such
  // as an I/O error) does.
  try {
    std::rethrow_exception(failure);
  } catch (const i2p::SamError& e) {
    return e.result() == "INVALID_ID";
  } catch (const std::invalid_argument&) {
    return false;
  } catch (...) {
    return true;
  }
}

asio::awaitable<tcp::socket> connect_via_i2p(std::shared_ptr<I2pAccess> access, std::string hint,
                                             double timeout) {
  auto destination = i2p_destination(hint);
  if (!destination) throw std::runtime_error("malformed hint");
  auto session = co_await access->session(timeout);
  std::unique_ptr<netio::Stream> stream;
  // The failure is captured so that the session can be checked and possibly forgotten before the
  // original exception is rethrown unchanged.
  std::exception_ptr failure;
  try {
    stream = co_await session->connect(*destination);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (session_may_be_gone(failure)) access->forget(session);
    std::rethrow_exception(failure);
  }
  co_return take_tcp_socket(std::move(stream), access->executor());
}

// The connector copies the shared pointer, so each dial keeps the access object, and thus the
// session, alive until it finishes.
remote::HintConnector i2p_connector(std::shared_ptr<I2pAccess> access) {
  return [access](std::string hint, double timeout) {
    return connect_via_i2p(access, std::move(hint), timeout);
  };
}

class I2pListener final : public remote::StreamListener {
 public:
  explicit I2pListener(std::shared_ptr<I2pAccess> access) : access_(std::move(access)) {}

  asio::awaitable<remote::AcceptedStream> accept() override {
    // A local copy keeps the access object alive for the whole coroutine.
    auto access = access_;
    if (access->closed()) throw std::runtime_error("the I2P listener is closed");
    // The session wait is bounded by the configured session timeout. The accept itself waits up to
    // ACCEPT_WAIT seconds.
    auto session = co_await access->session(access->options().session_timeout);
    i2p::SamSession::Accepted accepted;
    std::exception_ptr failure;
    try {
      accepted = co_await session->accept(ACCEPT_WAIT);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // After close, the failure is expected from the cancelled accept, so the session is not
      // forgotten.
      if (!access->closed() && session_may_be_gone(failure)) access->forget(session);
      std::rethrow_exception(failure);
    }
    // Admission limits count each peer destination on its own.
    std::string key = "i2p:" + i2p::b32_address(accepted.peer_destination);
    co_return remote::AcceptedStream{take_tcp_socket(std::move(accepted.stream), access->executor()),
                                     std::move(key)};
  }

  // Only wakes pending accepts. The session itself stays until the provider closes the access
  // object.
  void close() override { access_->cancel_accepts(); }
  std::string describe() const override { return "listen:i2p"; }

 private:
  std::shared_ptr<I2pAccess> access_;
};

}  // namespace

I2pProvider::I2pProvider(const config::Config& config, asio::any_io_executor executor,
                         runtime::Clock& clock, bool i2p_supported, i2p::SamOptions options)
    : Service("i2p_provider"), plan_(config::i2p_client_plan(config, i2p_supported)) {
  config::check_dest_config(config, i2p_supported);
  dest_ = config.get_config_bool("i2p", "dest", false);
  // Returning here leaves access_ null. connection_handler then yields nullopt and listener
  // throws.
  if (plan_.kind == config::I2pClientPlan::Kind::none && !dest_) return;
  // With the launch plan no access object is made either, even when [i2p]dest is set.
  if (plan_.kind == config::I2pClientPlan::Kind::launch) {
    // Launching a router is not available; without one there is no I2P here.
    log("[i2p] launch is not available: no I2P connections", runtime::Level::UNUSUAL);
    return;
  }
  std::string sam_port = config.get_config("i2p", "sam.port", "");
  if (sam_port.empty()) sam_port = DEFAULT_SAM_PORT;
  // Only the log message differs for configdir: the SAM port is still taken from sam.port or the
  // default.
  if (plan_.kind == config::I2pClientPlan::Kind::configdir) {
    log("[i2p] i2p.configdir: using the router's SAM port at " + sam_port);
  }
  std::optional<std::filesystem::path> key_file;
  std::string key_name = config.get_config("i2p", "dest.private_key_file", "");
  // The key file name is resolved through the configuration's path rules. Without it the session
  // gets no key.
  if (!key_name.empty()) key_file = config.get_config_path(key_name);
  access_ = std::make_shared<I2pAccess>(executor, clock, sam_port, key_file, options);
  access_->init();
}

I2pProvider::~I2pProvider() {
  if (access_) access_->close();
}

std::optional<remote::ConnectionHandler> I2pProvider::connection_handler() const {
  // With plan none but dest set, the access object exists for listening only, and no outgoing
  // handler is offered.
  if (!access_ || plan_.kind == config::I2pClientPlan::Kind::none) return std::nullopt;
  return remote::ConnectionHandler{"i2p", i2p_connector(access_)};
}

std::shared_ptr<remote::StreamListener> I2pProvider::listener() const {
  if (!dest_ || !access_) {
    throw config::ConfigValueError("tub.port uses 'listen:i2p', but [i2p]dest is not true");
  }
  return std::make_shared<I2pListener>(access_);
}

asio::awaitable<void> I2pProvider::on_stop() {
  if (access_) access_->close();
  co_return;
}

}  // namespace ferrowind::node
