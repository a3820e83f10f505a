/*
 * Builds the HTTP responses of the client node and of the introducer from a request's decoded path
 * segments. render_request wraps a root resource: it turns any thrown failure into an error
 * response, optionally records a structured log action, and adds framing and referrer headers to
 * every response. ClientRoot routes the first segment to per-request handlers, the operations
 * table, authorized private endpoints, storage plugins, static files or built-in assets. The
 * welcome page and IntroducerRoot choose HTML or JSON through MultiFormatResource. Static files
 * are streamed by FileProducer, which owns the descriptor that serve_static opened.
 */
#include "ferrowind/web/site.hpp"

#include "ferrowind/grid/introducer_service.hpp"
#include "ferrowind/web/common.hpp"
#include "ferrowind/web/content_type.hpp"
#include "ferrowind/web/failures.hpp"
#include "ferrowind/web/file_endpoints.hpp"
#include "runtime/incident.hpp"
#include "runtime/log.hpp"
#include "runtime/structured_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <system_error>

namespace ferrowind::web {
namespace {

namespace asio = boost::asio;
using runtime::FieldType;

// Created on first use and shared by every request; the uri field receives the censored target.
const runtime::ActionType& render_action() {
  static const runtime::ActionType type(
      "ferrowind:web:common-render",
      {{"uri", FieldType::Text}, {"method", FieldType::Text}, {"handler", FieldType::Text}}, {},
      "A web request rendered (the uri with capabilities censored).");
  return type;
}

const runtime::MessageType& render_message(std::string_view kind) {
  // Built once, with one message type per response kind; at() throws for a kind missing from this
  // list, so callers pass only these seven names.
  static const std::map<std::string, runtime::MessageType, std::less<>> types = [] {
    std::map<std::string, runtime::MessageType, std::less<>> m;
    for (const char* k : {"bytes", "text", "failure", "redirect", "streamed", "websocket", "empty"}) {
      m.emplace(k, runtime::MessageType(std::string("ferrowind:web:common-render:") + k, {}));
    }
    return m;
  }();
  return types.at(std::string(kind));
}

// Checked in this order, so a streamed response with a location header counts as streamed, and an
// empty body without location counts as empty whatever its content type.
std::string_view response_kind(const Response& r) {
  if (r.log_websocket) return "websocket";
  if (r.producer) return "streamed";
  if (r.header("location")) return "redirect";
  if (r.body.empty()) return "empty";
  const auto type = r.header("content-type").value_or("");
  return type.starts_with("text/") ? "text" : "bytes";
}

// Substring search over the whole header, so "application/json, text/html" counts as wanting HTML;
// a request without accept is treated the same way.
bool wants_html(const Request& req) {
  const auto accept = req.header("accept");
  if (!accept) return true;
  return accept->find("*/*") != std::string::npos || accept->find("text/*") != std::string::npos ||
         accept->find("text/html") != std::string::npos;
}

// An explicit summary wins over the connected flag.
std::string summary_text(const grid::ConnectionStatus& status) {
  return status.summary.value_or(status.connected ? "Connected" : "Not connected");
}

nlohmann::ordered_json optional_json(const std::optional<double>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

const char* STYLE_SHEET =
    "body { font-family: sans-serif; margin: 2em; }\n"
    "table { border-collapse: collapse; }\n"
    "td, th { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; }\n"
    ".cap { font-family: monospace; word-break: break-all; }\n";

// The page chrome.
std::string page(std::string_view title, std::string_view body) {
  // Every page links /varno.css, which builtin_asset serves.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title><link rel=\"stylesheet\" href=\"/varno.css\"></head><body>\n" + std::string(body) +
         "</body></html>\n";
}

// Keeps everything up to and including the last slash: "a/b/c" becomes "a/b/[censored]", and a
// string without a slash is replaced whole.
std::string censor_furl(const std::string& furl) {
  const auto slash = furl.rfind('/');
  if (slash == std::string::npos) return "[censored]";
  return furl.substr(0, slash + 1) + "[censored]";
}

// "/" of a client node: the welcome page or the node summary.
class WelcomeResource final : public MultiFormatResource {
 public:
  explicit WelcomeResource(IWebClient& client) : client_(client) {}

 protected:
  bool has_format(const std::string& format) const override { return format == "HTML" || format == "JSON"; }
  asio::awaitable<Response> render_format(const std::string& format, Request&) override {
    // The summary is fetched once per request and feeds either format.
    const NodeSummary s = client_.summary();
    if (format == "JSON") co_return summary_json(s);
    co_return html_page(welcome_html(s));
  }

 private:
  static Response summary_json(const NodeSummary& s) {
    nlohmann::ordered_json statuses = nlohmann::ordered_json::array();
    for (const auto& introducer : s.introducers) statuses.push_back(summary_text(introducer.connection_status));
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    for (const auto& server : s.servers) {
      nlohmann::ordered_json entry;
      entry["nodeid"] = server.nodeid;
      entry["connection_status"] = summary_text(server.connection_status);
      entry["available_space"] = server.available_space ? nlohmann::ordered_json(*server.available_space)
                                                        : nlohmann::ordered_json(nullptr);
      entry["nickname"] = server.nickname;
      entry["version"] = server.version ? nlohmann::ordered_json(*server.version) : nlohmann::ordered_json(nullptr);
      entry["last_received_data"] = optional_json(server.last_received_data);
      servers.push_back(std::move(entry));
    }
    nlohmann::ordered_json body;
    body["introducers"] = {{"statuses", statuses}};
    body["servers"] = servers;
    // Indent of 1, no ASCII escaping, and invalid UTF-8 replaced instead of throwing.
    return json_response(body.dump(1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json; charset=utf-8");
  }

  static std::string welcome_html(const NodeSummary& s) {
    std::size_t connected_introducers = 0;
    // Counts only entries whose status says connected, for the "N of M" lines below.
    for (const auto& i : s.introducers) connected_introducers += i.connection_status.connected ? 1 : 0;
    std::size_t connected_servers = 0;
    for (const auto& server : s.servers) connected_servers += server.connection_status.connected ? 1 : 0;
    std::string body = "<h1>Varno node</h1>\n<table>\n";
    body += "<tr><th>Node ID</th><td class=\"cap\" title=\"tub ID: " + html_escape(s.tubid) + "\">" +
            html_escape(s.nodeid) + "</td></tr>\n";
    body += "<tr><th>Nickname</th><td>" + html_escape(s.nickname) + "</td></tr>\n";
    body += "<tr><th>Introducers</th><td>" + std::to_string(connected_introducers) + " of " +
            std::to_string(s.introducers.size()) + " connected</td></tr>\n";
    body += "<tr><th>Storage</th><td>";
    // A node without a storage server says so; otherwise it shows the accepting state and the free
    // space when that is known.
    if (!s.storage_running) {
      body += "Not running storage server";
    } else {
      body += s.accepting_shares ? "accepting new shares" : "not accepting new shares (read-only)";
      if (s.storage_available_space) body += ", " + abbreviate_size(static_cast<double>(*s.storage_available_space)) + " available";
    }
    body += "</td></tr>\n<tr><th>Helper</th><td>";
    body += s.helper_running ? "Helper: " + std::to_string(s.helper_active_uploads) + " active uploads"
                             : std::string("Not running helper");
    // The helper FURL is shown only in censored form.
    if (s.helper_furl) body += "<br><span class=\"cap\">" + html_escape(censor_furl(*s.helper_furl)) + "</span>";
    body += "</td></tr>\n</table>\n";
    body += "<h2>Introducers</h2>\n<table>\n<tr><th>Status</th><th>Other hints</th><th>Since</th></tr>\n";
    for (const auto& i : s.introducers) {
      std::string others;
      for (const auto& [hint, status] : i.connection_status.non_connected_statuses) {
        others += html_escape(hint) + ": " + html_escape(status) + "<br>";
      }
      body += "<tr><td>" + html_escape(summary_text(i.connection_status)) + "</td><td>" + others + "</td><td>" +
              (i.connection_status.last_connection_time ? render_time(*i.connection_status.last_connection_time) : "N/A") +
              "</td></tr>\n";
    }
    body += "</table>\n<h2>Storage servers: " + std::to_string(connected_servers) + " connected of " +
            std::to_string(s.servers.size()) + " known</h2>\n<table>\n"
            "<tr><th>Server</th><th>Nickname</th><th>Version</th><th>Available</th><th>Connection</th></tr>\n";
    for (const auto& server : s.servers) {
      body += "<tr><td class=\"cap\">" + html_escape(server.longname) + "</td><td>" + html_escape(server.nickname) +
              "</td><td>" + html_escape(server.version.value_or("")) + "</td><td>" +
              (server.available_space ? abbreviate_size(static_cast<double>(*server.available_space)) : "N/A") +
              "</td><td>" + html_escape(summary_text(server.connection_status)) + "</td></tr>\n";
    }
    body += "</table>\n<form action=\"report_incident\" method=\"post\">"
            "<input type=\"text\" name=\"details\"> <input type=\"submit\" value=\"Report an incident\">"
            "</form>\n<p>Page rendered at " + render_time(static_cast<double>(std::time(nullptr))) + "</p>\n";
    return page("Varno - Welcome", body);
  }

  IWebClient& client_;
};

// Owns fd from construction and closes it on destruction, whether or not produce ever ran.
class FileProducer final : public BodyProducer {
 public:
  FileProducer(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileProducer() override { ::close(fd_); }
  asio::awaitable<void> produce(BodyWriter& writer) override {
    std::string buffer;
    std::uint64_t offset = 0;
    while (offset < size_) {
      // Reads at most 64 KiB per step: a 150000-byte file goes out as 65536, 65536 and 18928
      // bytes.
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(65536, size_ - offset)));
      const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      // A zero-byte read means the file is now shorter than the declared size, so the stream fails
      // instead of sending too few bytes.
      if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "static file read");
      buffer.resize(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
      // The next chunk is read only after the writer has handed this one on.
      co_await writer.write(buffer);
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace

Response not_found() {
  return error_page(404, "No Such Resource", "Sorry. No luck finding that resource.");
}

Response exception_response(const Request& req, const std::exception_ptr& failure) {
  // Failures with a known mapping become plain text with their own status and are not logged.
  if (const auto humanized = humanize_exception(failure)) {
    Response r;
    r.status = humanized->status;
    r.set_header("content-type", "text/plain;charset=utf-8");
    r.body = humanized->text;
    return r;
  }
  const std::string name = qualified_type_name(failure);
  const std::string text = failure_text(failure);
  // Any other failure is logged as unusual before being shown.
  runtime::log_msg("web: unhandled failure " + name, runtime::Level::UNUSUAL, "varno.web");
  // The same name and text go into either an HTML page or a plain-text traceback, both with status
  // 500.
  if (wants_html(req)) {
    Response r = html_page(page("Exception", "<h1>Exception</h1>\n<p>" + html_escape(name) + ": " +
                                                 html_escape(text) + "</p>\n<pre>Traceback:\n  " +
                                                 html_escape(name) + ": " + html_escape(text) + "\n</pre>\n"),
                           500);
    return r;
  }
  Response r = text_plain("Traceback:\n  " + name + ": " + text + "\n" + name + ": " + text + "\n", 500);
  return r;
}

asio::awaitable<Response> render_request(Resource& root, Request& req) {
  std::optional<runtime::Action> action;
  // The action exists only while structured logging is enabled; later steps check for it before
  // logging.
  if (runtime::StructuredLog::instance().enabled()) {
    action.emplace(render_action().start(
        {{"uri", censor_uri(req.target)}, {"method", req.method}, {"handler", "root"}}));
  }
  Response response;
  std::exception_ptr failure;
  // Any failure thrown from any depth of the resource tree ends up here and is turned into a
  // response.
  try {
    response = co_await root.render(req, req.segments);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) response = exception_response(req, failure);
  if (action) {
    // One message per request records the outcome: "failure", or the kind of response that was
    // produced.
    render_message(failure ? "failure" : response_kind(response)).log({}, &*action);
    action->finish();
  }
  // Added after error conversion, so error pages carry these headers too; set_header replaces any
  // value a resource set.
  response.set_header("x-frame-options", "DENY");
  response.set_header("referrer-policy", "no-referrer");
  co_return response;
}

asio::awaitable<Response> MultiFormatResource::render(Request& req, std::span<const std::string> rest) {
  // Only the resource itself is served, with or without a trailing slash; a deeper path gets 404.
  if (!rest.empty() && !(rest.size() == 1 && rest.front().empty())) co_return not_found();
  const auto value = get_arg(req, format_argument_);
  std::string format = default_format_;
  if (value) {
    format = *value;
    for (auto& c : format) {
      // Upper-cases ASCII letters only: "json" becomes "JSON", and other bytes stay as they are.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (!has_format(format)) {
    // The message quotes the value as given, not the upper-cased form.
    co_return error_page(400, "Bad Format",
                         "Unknown " + format_argument_ + " value: " + quote_value(value.value_or("")));
  }
  co_return co_await render_format(format, req);
}

// Walks every byte of given without stopping at the first difference. Bytes past the end of
// expected compare against zero, and a length difference alone sets difference to 1. "abc" against
// "abd" ORs 'c'^'d' into difference and fails, and an empty expected never matches.
bool tokens_equal(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const unsigned char e = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned char>(given[i]) ^ e;
  }
  return difference == 0 && !expected.empty();
}

// The style sheet is the only built-in asset.
std::optional<Response> builtin_asset(std::string_view name) {
  if (name == "varno.css") {
    Response r;
    r.set_header("content-type", "text/css");
    r.body = STYLE_SHEET;
    return r;
  }
  return std::nullopt;
}

Response serve_static(const std::filesystem::path& directory, std::span<const std::string> rest,
                      const Request& req) {
  std::filesystem::path relative;
  for (const auto& segment : rest) {
    // Empty segments, from doubled or trailing slashes, are skipped.
    if (segment.empty()) continue;
    // Segments that could climb out of the directory or split into more components are refused
    // before any file system call.
    if (segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      return not_found();
    }
    relative /= segment;
  }
  if (relative.empty()) return not_found();
  std::error_code ec;
  // canonical fails for a missing path, so a file that does not exist gets 404 here.
  const auto base = std::filesystem::canonical(directory, ec);
  if (ec) return not_found();
  const auto target = std::filesystem::canonical(base / relative, ec);
  if (ec) return not_found();
  // Symbolic links may point anywhere: only a file whose real path lies inside is served.
  const auto [base_end, target_it] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (base_end != base.end()) return not_found();
  // O_NOFOLLOW makes open fail when the final component is a symbolic link.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found();
  struct stat st{};
  // Directories and other non-regular files get 404, and the descriptor is closed on that path.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_found();
  }
  Response r;
  const ContentType type = guess_content_type(target.filename().string());
  r.set_header("content-type", type.type);
  if (type.encoding) r.set_header("content-encoding", *type.encoding);
  // The size from fstat becomes the declared content length, which FileProducer then sends in
  // full.
  r.content_length = static_cast<std::uint64_t>(st.st_size);
  r.producer = std::make_unique<FileProducer>(fd, r.content_length);
  if (req.method == "HEAD") {
    // For HEAD, dropping the producer closes the file, while the length stays for the
    // content-length header.
    r.producer.reset();
    r.head = true;
  }
  return r;
}

ClientRoot::ClientRoot(IWebClient& client, OphandleTable& operations,
                       std::optional<std::filesystem::path> static_dir)
    : client_(client),
      operations_(operations),
      static_dir_(std::move(static_dir)),
      welcome_(std::make_unique<WelcomeResource>(client)) {}

ClientRoot::~ClientRoot() = default;

std::optional<upload::ConvergentKeyInput> ClientRoot::body_key_input(const Request& head,
                                                                     std::optional<std::uint64_t> declared) {
  // Only the path before '?' is compared, and only an exact /uri or /cap; deeper paths get no
  // precomputed key.
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (path != "/uri" && path != "/cap") return std::nullopt;
  // The decision is delegated to a handler built just for this question.
  URIHandler handler(client_);
  return handler.body_key_input(head, declared);
}

asio::awaitable<Response> ClientRoot::render(Request& req, std::span<const std::string> rest) {
  // Both an empty path and a single empty segment show the welcome page.
  if (rest.empty() || (rest.size() == 1 && rest.front().empty())) {
    co_return co_await welcome_->render(req, {});
  }
  const std::string& segment = rest.front();
  const auto below = rest.subspan(1);
  // uri and cap share one handler type, as do file and named; a new handler is created for each
  // request.
  if (segment == "uri" || segment == "cap") {
    URIHandler handler(client_);
    co_return co_await handler.render(req, below);
  }
  if (segment == "file" || segment == "named") {
    FileHandler handler(client_);
    co_return co_await handler.render(req, below);
  }
  if (segment == "private") co_return co_await render_private(req, below);
  if (segment == "report_incident") {
    // Any other method throws WebError.
    if (req.method != "POST") throw WebError("/report_incident can only be used with POST");
    const std::string details = get_arg(req, "details").value_or("");
    // The details argument is logged at WEIRD level on the operator report facility.
    runtime::log_msg("User reports incident through web page: " + details, runtime::Level::WEIRD,
                     runtime::OPERATOR_REPORT_FACILITY);
    Response r = text_plain("An incident report has been saved to logs/incidents/ in the node directory.");
    // Replaces the plain text/plain content type that text_plain set.
    r.set_header("content-type", "text/plain; charset=UTF-8");
    co_return r;
  }
  if (segment == "operations") co_return co_await operations_.render(req, below);
  if (segment == "storage-plugins") co_return co_await render_plugin(req, below);
  if (segment == "static") {
    if (!static_dir_) co_return not_found();
    co_return serve_static(*static_dir_, below, req);
  }
  // These names are recognized but answered by throwing NotImplementedYet.
  if (segment == "status" || segment == "statistics" || segment == "helper_status" || segment == "storage") {
    throw NotImplementedYet("the /" + segment + " page");
  }
  // A built-in asset matches only as a single top-level segment, so "/varno.css" is served but
  // "/varno.css/x" gets 404.
  if (below.empty()) {
    if (auto asset = builtin_asset(segment)) co_return std::move(*asset);
  }
  co_return not_found();
}

asio::awaitable<Response> ClientRoot::render_private(Request& req, std::span<const std::string> rest) {
  constexpr std::string_view SCHEME = "varno-pelm ";
  const auto authorization = req.header("authorization");
  // The header must begin with the scheme prefix, and the rest is compared with the client's auth
  // token; anything else gets 401 with a challenge header.
  if (!authorization || !authorization->starts_with(SCHEME) ||
      !tokens_equal(std::string_view(*authorization).substr(SCHEME.size()), client_.get_auth_token())) {
    Response r = text_plain("Unauthorized", 401);
    r.set_header("www-authenticate", "varno-pelm realm=\"varno-pelm\"");
    co_return r;
  }
  // logs/v1 is the only private path, and it accepts only a WebSocket upgrade.
  if (rest.size() == 2 && rest[0] == "logs" && rest[1] == "v1") {
    if (!req.websocket_upgrade) throw WebError("/private/logs/v1 is a WebSocket endpoint");
    Response r;
    // The flag tells the server to take over the connection as the log WebSocket; no body is set.
    r.log_websocket = true;
    co_return r;
  }
  co_return not_found();
}

asio::awaitable<Response> ClientRoot::render_plugin(Request& req, std::span<const std::string> rest) {
  // An empty plugin name gets 404.
  if (rest.empty() || rest.front().empty()) co_return not_found();
  auto found = plugins_.find(rest.front());
  if (found == plugins_.end()) {
    // Looked up on first use and cached in plugins_; a name the client does not know is not
    // cached, so it is asked for again on the next request.
    auto resource = client_.get_client_resource(rest.front());
    if (!resource) co_return not_found();
    found = plugins_.emplace(rest.front(), std::move(resource)).first;
  }
  // Read out of the map before the plugin's render is awaited.
  auto resource = found->second;
  co_return co_await resource->render(req, rest.subspan(1));
}

// ---- the introducer's root ----

IntroducerRoot::IntroducerRoot(const grid::IntroducerService& service, IntroducerIdentity identity)
    : MultiFormatResource("t", "HTML"), service_(service), identity_(std::move(identity)) {}

asio::awaitable<Response> IntroducerRoot::render(Request& req, std::span<const std::string> rest) {
  // A single non-empty segment can only name a built-in asset; anything else goes to format
  // selection, which rejects deeper paths.
  if (rest.size() == 1 && !rest.front().empty()) {
    if (auto asset = builtin_asset(rest.front())) co_return std::move(*asset);
    co_return not_found();
  }
  co_return co_await MultiFormatResource::render(req, rest);
}

bool IntroducerRoot::has_format(const std::string& format) const { return format == "HTML" || format == "JSON"; }

asio::awaitable<Response> IntroducerRoot::render_format(const std::string& format, Request&) {
  // std::map keeps the counts sorted by service name, which fixes the order of both the JSON
  // objects and the HTML summaries.
  std::map<std::string, int> subscriptions;
  std::map<std::string, int> announcements;
  const auto subscribers = service_.get_subscribers();
  const auto stored = service_.get_announcements();
  // Counts per service name: subscribers for "storage", "storage" and "x" give storage 2 and x 1.
  for (const auto& s : subscribers) ++subscriptions[s.service_name];
  for (const auto& a : stored) ++announcements[a.service_name];
  if (format == "JSON") {
    nlohmann::ordered_json body;
    body["subscription_summary"] = nlohmann::ordered_json::object();
    for (const auto& [name, count] : subscriptions) body["subscription_summary"][name] = count;
    body["announcement_summary"] = nlohmann::ordered_json::object();
    for (const auto& [name, count] : announcements) body["announcement_summary"][name] = count;
    // Uses json_response's default content type.
    co_return json_response(body.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Joins the counts in name order, as in "storage: 2, x: 1".
  auto summary = [](const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [name, count] : counts) {
      if (!out.empty()) out += ", ";
      out += html_escape(name) + ": " + std::to_string(count);
    }
    return out;
  };
  std::string body = "<h1>Varno introducer</h1>\n<p>Node ID: <span class=\"cap\">" + html_escape(identity_.nodeid) +
                     "</span></p>\n<p>Version: " + html_escape(identity_.version) + "</p>\n<p>Rendered at " +
                     render_time(static_cast<double>(std::time(nullptr))) + "</p>\n";
  body += "<p>Announcement summary: " + summary(announcements) + "</p>\n";
  body += "<p>Subscription summary: " + summary(subscriptions) + "</p>\n";
  // Announcements are shown sorted by service name and then nickname; subscribers keep the order
  // the service returned.
  auto sorted = stored;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.service_name, a.nickname) < std::tie(b.service_name, b.nickname);
  });
  body += "<h2>Announcements</h2>\n<table>\n<tr><th>Server ID</th><th>Nickname</th><th>Connection hints</th>"
          "<th>Connected?</th><th>Announced</th><th>Version</th><th>Service</th></tr>\n";
  for (const auto& a : sorted) {
    std::string hints;
    for (const auto& hint : a.connection_hints) hints += (hints.empty() ? "" : " ") + html_escape(hint);
    // The connection column always shows a fixed "?".
    body += "<tr><td class=\"cap\">" + html_escape(a.serverid) + "</td><td>" + html_escape(a.nickname) +
            "</td><td>connection hints: " + hints + "</td><td>?</td><td>" + render_time(a.when) + "</td><td>" +
            html_escape(a.version) + "</td><td>" + html_escape(a.service_name) + "</td></tr>\n";
  }
  body += "</table>\n<h2>Subscribers</h2>\n<table>\n<tr><th>Nickname</th><th>Tub ID</th><th>Address</th>"
          "<th>Subscribed</th><th>Version</th><th>Service</th></tr>\n";
  for (const auto& s : subscribers) {
    body += "<tr><td>" + html_escape(s.nickname) + "</td><td class=\"cap\">" + html_escape(s.tubid) + "</td><td>" +
            html_escape(s.remote_address) + "</td><td>" + render_time(s.when) + "</td><td>" +
            html_escape(s.version) + "</td><td>" + html_escape(s.service_name) + "</td></tr>\n";
  }
  body += "</table>\n";
  co_return html_page(page("Varno - Introducer", body));
}

}  // namespace ferrowind::web
