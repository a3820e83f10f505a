/*
 * Serves the /uri, /file and /named routes for literal and immutable files. URIHandler and
 * FileHandler turn a path segment into a WebNode through the client, and make_handler_for picks
 * FileNodeHandler, UnknownNodeHandler or NotServedYetHandler for it. FileNodeHandler answers GET
 * and HEAD with a download, a JSON description or the cap text, adds entity tags for immutable
 * files, and refuses writes because a node reached by its cap has no directory entry. A download
 * reads its first chunk before the answer starts and streams the rest through DownloadPipe, which
 * pauses and resumes the file read by queue size. Uploads wrap a slice of the request body as an
 * IUploadable.
 */
#include "ferrowind/web/file_endpoints.hpp"

#include "ferrowind/download/consumer.hpp"
#include "ferrowind/immutable/uploadable.hpp"
#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/nodemaker/filesystem_node.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/web/common.hpp"
#include "ferrowind/web/content_type.hpp"
#include "ferrowind/web/failures.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>

namespace ferrowind::web {
namespace {

namespace asio = boost::asio;

// Downloads stream in pieces of this many bytes: a few segments in memory at a time.
constexpr std::uint64_t DOWNLOAD_CHUNK = 512 * 1024;

// Collects a whole read into one string; read_range uses it for the first piece, whose size the
// caller bounds.
class StringConsumer final : public download::IConsumer {
 public:
  void write(std::string_view data) override { data_.append(data); }
  // Moves the bytes out, so a second call gives no bytes again.
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

asio::awaitable<std::string> read_range(const WebNode& node, std::uint64_t offset, std::uint64_t size) {
  StringConsumer consumer;
  // The node stays alive while it reads, whatever happens to the request.
  const auto file = node.node;
  // Reads bytes [offset, offset + size); the result can be shorter, and callers compare its
  // length.
  co_await file->read(consumer, offset, size);
  co_return consumer.take();
}

// A node without a size throws instead of counting as 0, so such a node is never served as an
// empty file.
std::uint64_t file_size(const WebNode& node) {
  if (const auto size = node.node->get_size()) return *size;
  throw std::runtime_error("a file node without a size");
}

// The bytes of one streaming read on their way to the client: the read's consumer queues
// them and pauses the read while more than PIPE_HIGH_WATER bytes wait; the socket side takes
// them in order and resumes the read below PIPE_LOW_WATER. Event loop only.
constexpr std::size_t PIPE_HIGH_WATER = 2 * 1024 * 1024;
// The gap between the marks gives hysteresis: a read paused just above 2 MiB stays paused until
// the socket side drains the queue below 1 MiB, so it is not toggled on every piece.
constexpr std::size_t PIPE_LOW_WATER = 1024 * 1024;

// Invariant: queued_ is the sum of bytes() over queue_, and paused_ is true only while this pipe
// has paused the producer.
class DownloadPipe final : public download::IConsumer {
 public:
  // Queued bytes: the segment they lie in, held, or a copy.
  struct Piece {
    // Keeps the segment's memory alive while `shared` views into it; when it is null the bytes are
    // in `copy`.
    std::shared_ptr<const void> owner;
    std::string_view shared;
    std::string copy;
    std::string_view bytes() const { return owner ? shared : std::string_view(copy); }
  };

  explicit DownloadPipe(asio::any_io_executor executor) : changed_(executor) {}

  // Copies, since the view is not held beyond this call.
  void write(std::string_view data) override { queue(Piece{nullptr, {}, std::string(data)}); }
  // Holds the owner instead of copying; a null owner falls back to the copying write.
  void write_shared(std::shared_ptr<const void> owner, std::string_view data) override {
    if (!owner) {
      write(data);
      return;
    }
    queue(Piece{std::move(owner), data, {}});
  }
  // After stop() pieces are dropped, so a read still running cannot grow memory. Example: 2 MiB
  // queued plus a 512 KiB piece passes PIPE_HIGH_WATER and pauses the read, once and only when a
  // producer is registered.
  void queue(Piece piece) {
    if (stopped_) return;
    const std::size_t size = piece.bytes().size();
    queue_.push_back(std::move(piece));
    queued_ += size;
    if (queued_ > PIPE_HIGH_WATER && producer_ && !paused_) {
      paused_ = true;
      producer_->pause_producing();
    }
    changed_.notify_all();
  }
  // The second argument is not used; the pipe drives any producer through pause, resume and stop.
  void register_producer(download::IPushProducer& producer, bool) override { producer_ = &producer; }
  // After this, pause, resume and stop skip the producer, though paused_ may stay set.
  void unregister_producer() override { producer_ = nullptr; }

  // The next piece, or none once the read has finished and everything was taken.
  asio::awaitable<std::optional<Piece>> take() {
    while (queue_.empty() && !finished_) co_await changed_.wait();
    // Empty and finished means the end; a failed read is reported by error(), not here.
    if (queue_.empty()) co_return std::nullopt;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= piece.bytes().size();
    // Resumes only a read this pipe paused, once the queue has fallen below the low mark.
    if (paused_ && queued_ < PIPE_LOW_WATER) {
      paused_ = false;
      if (producer_) producer_->resume_producing();
    }
    co_return piece;
  }
  // The read ended (`error` set when it failed).
  void finish(std::exception_ptr error) {
    // Both flags are set before the notify, so a waiting take() sees the end when it wakes.
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }
  // The client side failed: the read stops at its next step and nothing more is queued.
  void stop() {
    // Dropping the queue releases the held segments at once; stop_producing ends the read at its
    // next step.
    stopped_ = true;
    queue_.clear();
    queued_ = 0;
    if (producer_) producer_->stop_producing();
  }
  const std::exception_ptr& error() const { return error_; }

 private:
  runtime::Event changed_;
  std::deque<Piece> queue_;
  std::size_t queued_ = 0;
  download::IPushProducer* producer_ = nullptr;
  bool paused_ = false;
  bool stopped_ = false;
  bool finished_ = false;
  std::exception_ptr error_;
};

// Every failure is caught so that the && in produce does not cancel the writer side; the writer
// still drains what was queued and then sees the end.
asio::awaitable<void> read_to_pipe(std::shared_ptr<nodemaker::IFilesystemNode> file, DownloadPipe& pipe,
                                   std::uint64_t offset, std::uint64_t size) {
  std::exception_ptr error;
  try {
    co_await file->read(pipe, offset, size);
  } catch (...) {
    error = std::current_exception();
  }
  // Called on success and failure alike, so take() never waits forever.
  pipe.finish(error);
}

// Writes what the pipe delivers; returns the bytes written, or the client side's failure.
asio::awaitable<void> pipe_to_writer(DownloadPipe& pipe, BodyWriter& writer, std::uint64_t& written,
                                     std::exception_ptr& failure) {
  // The loop ends when take() gives none. A write failure is recorded and stops the read, and is
  // not thrown, so the && does not cancel the read halfway.
  try {
    while (auto piece = co_await pipe.take()) {
      co_await writer.write(piece->bytes());
      // Counts only bytes handed to the writer; produce compares it with the promised length.
      written += piece->bytes().size();
    }
  } catch (...) {
    failure = std::current_exception();
    pipe.stop();
  }
}

// Streams the rest of a download after its first piece, as one read of the file node whose
// segments go to the client while the next ones are fetched; a few segments are held.
class DownloadProducer final : public BodyProducer {
 public:
  // `next` is the offset just past the first piece, `end` is one past the last byte to send.
  DownloadProducer(WebNode node, std::string first, std::uint64_t next, std::uint64_t end)
      : node_(std::move(node)), first_(std::move(first)), next_(next), end_(end) {}

  asio::awaitable<void> produce(BodyWriter& writer) override {
    using namespace asio::experimental::awaitable_operators;
    co_await writer.write(first_);
    // Releases the first piece's memory, up to DOWNLOAD_CHUNK, for the rest of the stream.
    first_.clear();
    first_.shrink_to_fit();
    // Example: a 300 KiB file fits in the first piece, so next equals end and no pipe is built.
    if (next_ >= end_) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The pipe, written and failure live in this frame and both coroutines hold references to
    // them; the && waits for both before this frame goes on.
    DownloadPipe pipe(executor);
    std::uint64_t written = 0;
    std::exception_ptr failure;
    // Neither side throws: a failed read finishes the pipe, a failed write stops the read.
    co_await (read_to_pipe(node_.node, pipe, next_, end_ - next_) &&
              pipe_to_writer(pipe, writer, written, failure));
    // A client-side failure takes precedence over a read error.
    if (failure) std::rethrow_exception(failure);
    // The status line has already gone out, so the read failure is logged here and rethrown
    // instead of being answered through the error table.
    if (pipe.error()) {
      runtime::log_msg(std::string("download failed after its answer began: ") +
                           qualified_type_name(pipe.error()),
                       runtime::Level::UNUSUAL, "varno.web");
      std::rethrow_exception(pipe.error());
    }
    // Catches a read that ended without error but gave fewer bytes than content-length promised.
    if (written != end_ - next_) throw std::runtime_error("short read from the file node");
  }

 private:
  WebNode node_;
  std::string first_;
  std::uint64_t next_;
  std::uint64_t end_;
};

// The entity tag of an immutable file for a representation, or none.
std::optional<std::string> etag_for(const WebNode& node, const std::string& t) {
  if (node.kind != WebNode::Kind::immutable_file) return std::nullopt;
  if (t != "" && t != "json" && t != "uri" && t != "readonly-uri") return std::nullopt;
  return "\"" + util::b2a(*node.cap->get_storage_index()) + "-" + t + "\"";
}

// Splits the header on commas, trims each tag and drops a weak "W/" prefix; it matches on "*", the
// quoted tag or the tag without quotes. Example: `W/"x-json", "y"` matches the tag for x with
// t=json. With no header it is false.
bool if_none_match(const Request& req, const std::string& etag) {
  const auto header = req.header("if-none-match");
  if (!header) return false;
  std::string_view rest = *header;
  // Strips the quote marks so that a client sending the tag unquoted also matches.
  const std::string bare = etag.substr(1, etag.size() - 2);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view tag = trim(rest.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag || tag == bare) return true;
    // The last tag has no comma after it.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// A body source over a slice of a request body, read on the upload worker.
class BodySliceUploadable final : public immutable::IUploadable {
 public:
  // Reads the body starting at `offset`; position_ tracks how far the uploader has read.
  BodySliceUploadable(std::shared_ptr<RequestBody> body, std::uint64_t offset, std::uint64_t length)
      : body_(std::move(body)), offset_(offset), length_(length) {}
  std::uint64_t get_size() const override { return length_; }
  void read_into(std::span<std::uint8_t> out) override {
    // Precondition: a read never goes past the end of the slice.
    FERROWIND_ASSERT(out.size() <= length_ - position_);
    try {
      body_->read(offset_ + position_,
                  std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
    } catch (const std::system_error& e) {
      // A body read failure becomes UploadSourceError, which keeps the text of the system_error.
      throw immutable::UploadSourceError(e.what());
    }
    position_ += out.size();
  }
  // Lets the uploader read the slice again from its start; the body itself is not changed.
  void rewind() override { position_ = 0; }

 private:
  std::shared_ptr<RequestBody> body_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

// The feature name given in the 501 text.
std::string kind_feature(const WebNode& node) {
  switch (node.kind) {
    case WebNode::Kind::mutable_file: return "serving mutable files";
    case WebNode::Kind::directory: return "serving directories";
    default: return "serving this kind of object";
  }
}

// Objects the gateway cannot serve yet.
class NotServedYetHandler final : public Resource {
 public:
  explicit NotServedYetHandler(WebNode node) : node_(std::move(node)) {}
  asio::awaitable<Response> render(Request&, std::span<const std::string>) override {
    // The prohibition check runs first, so a blocked object fails with FileProhibited instead of
    // 501.
    check_not_prohibited(node_);
    throw NotImplementedYet(kind_feature(node_));
  }

 private:
  WebNode node_;
};

// Objects of a kind this version does not know.
class UnknownNodeHandler final : public Resource {
 public:
  explicit UnknownNodeHandler(WebNode node) : node_(std::move(node)) {}
  asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override {
    // Nodes of unknown kind have no children.
    if (!rest.empty()) throw WebError("Files have no children named " + quote_value(rest.front()));
    const std::string t = get_t(req);
    if (req.method == "GET" && t == "json") {
      const std::string cap = node_.cap->to_string();
      nlohmann::ordered_json description = nlohmann::ordered_json::object();
      // The cap text is classified by prefix: a read-only or immutable prefix gives ro_uri, and
      // only the immutable one also sets mutable false, while a read-only cap leaves mutable out.
      // Any other cap gives rw_uri with mutable true.
      if (cap.starts_with(caps::ALLEGED_READONLY_PREFIX) || cap.starts_with(caps::ALLEGED_IMMUTABLE_PREFIX)) {
        description["ro_uri"] = cap;
        if (cap.starts_with(caps::ALLEGED_IMMUTABLE_PREFIX)) description["mutable"] = false;
      } else {
        description["rw_uri"] = cap;
        description["mutable"] = true;
      }
      // Answers ["unknown", {...}] indented by one space.
      co_return json_response(nlohmann::ordered_json::array({"unknown", description}).dump(1));
    }
    if (req.method == "GET" && t == "info") throw NotImplementedYet("t=info (the more-information page)");
    // Every other method and t gets this error.
    throw WebError("GET unknown URI type: can only do t=info and t=json, not t=" + t +
                   ".\nUsing a webapi server that supports a later version of Varno may help.");
  }

 private:
  WebNode node_;
};

// Drops empty segments and percent-encodes each of the others, leaving the listed sub-delimiters,
// ":" and "@" as they are. Example: prefix "uri" and rest {"C", "", "x"} gives "/uri/C/x".
std::string reconstruct_path(const std::string& prefix, std::span<const std::string> rest) {
  std::string path = "/" + prefix;
  for (const auto& segment : rest) {
    if (segment.empty()) continue;
    path += "/" + percent_encode(segment, ":@!$&'()*+,;=");
  }
  return path;
}

// Keeps the leading "?", so the result can be appended to a path as it is.
std::string query_of(const Request& req) {
  const auto qmark = req.target.find('?');
  return qmark == std::string::npos ? "" : req.target.substr(qmark);
}

// The upload-results page of POST /uri.
Response upload_results_page(const std::string& cap) {
  // The cap is percent-encoded in the link and HTML-escaped wherever it appears in the page.
  const std::string link = "/uri/" + percent_encode(cap);
  return html_page("<!DOCTYPE html>\n<html><head><title>Upload Results</title></head><body>\n"
                   "<h1>Upload Results</h1>\n<p>done!</p>\n<p>Your file has the capability "
                   "<span class=\"cap\">" + html_escape(cap) + "</span>.</p>\n<p><a href=\"" +
                   html_escape(link) + "\">" + html_escape(link) + "</a></p>\n</body></html>\n");
}

}  // namespace

void check_not_prohibited(const WebNode& node) {
  // A node with a prohibition reason fails with FileProhibited, carrying that reason.
  if (node.prohibited_reason) throw nodemaker::FileProhibited(*node.prohibited_reason);
}

std::unique_ptr<immutable::IUploadable> body_uploadable(std::shared_ptr<RequestBody> body,
                                                        std::uint64_t offset, std::uint64_t length) {
  // The uploadable shares ownership of the body, so the body outlives the request handler while it
  // is read.
  return std::make_unique<BodySliceUploadable>(std::move(body), offset, length);
}

// Fields come in a fixed order: mutable, format, size, ro_uri, then verify_uri when the cap has
// one. file_size throws for a node without a size.
std::string file_json(const WebNode& node) {
  nlohmann::ordered_json description = nlohmann::ordered_json::object();
  description["mutable"] = false;
  description["format"] = "CHK";
  description["size"] = file_size(node);
  description["ro_uri"] = node.cap->to_string();
  if (const auto verify = node.cap->get_verify_cap()) description["verify_uri"] = verify->to_string();
  return nlohmann::ordered_json::array({"filenode", description}).dump(1);
}

std::unique_ptr<Resource> make_handler_for(IWebClient& client, WebNode node,
                                           std::optional<std::string> name) {
  // Literal and immutable files get FileNodeHandler and unknown nodes UnknownNodeHandler; mutable
  // files, directories and any other kind get NotServedYetHandler.
  switch (node.kind) {
    case WebNode::Kind::literal_file:
    case WebNode::Kind::immutable_file:
      return std::make_unique<FileNodeHandler>(client, std::move(node), std::move(name));
    case WebNode::Kind::unknown:
      return std::make_unique<UnknownNodeHandler>(std::move(node));
    default:
      return std::make_unique<NotServedYetHandler>(std::move(node));
  }
}

asio::awaitable<Response> download_file(const WebNode& node, const std::string& filename, Request& req) {
  // Prohibition is checked before any header or read.
  check_not_prohibited(node);
  const std::uint64_t size = file_size(node);
  Response response;
  const ContentType type = guess_content_type(filename);
  response.set_header("content-type", type.type);
  if (type.encoding) response.set_header("content-encoding", *type.encoding);
  // save=true adds an attachment disposition named after the file.
  if (get_boolean_arg(req, "save", false)) {
    response.set_header("content-disposition", attachment_disposition(filename));
  }
  response.set_header("accept-ranges", "bytes");
  std::uint64_t first = 0;
  std::uint64_t end = size;  // one past the last byte sent
  if (const auto header = req.header("range")) {
    // Only the first range is used, and a header that does not parse is ignored, giving a 200 with
    // the whole file. Example: size 1000 and "bytes=100-199" give first 100, end 200, a 206 and
    // "bytes 100-199/1000".
    if (const auto ranges = parse_range_header(*header)) {
      const auto resolved = resolve_range(ranges->front(), size);
      if (!resolved) {
        Response refused = text_plain("First beyond end of file", 416);
        refused.set_header("content-range", "bytes */" + std::to_string(size));
        co_return refused;
      }
      first = resolved->first;
      end = resolved->last + 1;
      response.status = 206;
      response.set_header("content-range", "bytes " + std::to_string(resolved->first) + "-" +
                                               std::to_string(resolved->last) + "/" +
                                               std::to_string(size));
    }
  }
  // The length is fixed here, before any read, so the stream must supply exactly this many bytes.
  response.content_length = end - first;
  // HEAD answers headers and length without reading the file.
  if (req.method == "HEAD") {
    response.head = true;
    co_return response;
  }
  // The first piece is read before the answer begins, so that a file that cannot be read at
  // all is answered through the error table.
  const std::uint64_t first_length = std::min(DOWNLOAD_CHUNK, end - first);
  std::string piece = co_await read_range(node, first, first_length);
  // A short first read fails before the answer starts, so it still goes through the error table.
  if (piece.size() != first_length) throw std::runtime_error("short read from the file node");
  response.producer = std::make_unique<DownloadProducer>(node, std::move(piece), first + first_length, end);
  co_return response;
}

// ---- /uri ----

asio::awaitable<Response> URIHandler::render(Request& req, std::span<const std::string> rest) {
  // The request's first segment, such as "uri", used to rebuild redirect paths.
  const std::string& prefix = req.segments.front();
  if (!rest.empty()) {
    // A path with an empty segment is redirected to its form without empty segments, with the
    // query kept, before the cap is parsed.
    if (std::any_of(rest.begin(), rest.end(), [](const std::string& s) { return s.empty(); })) {
      co_return redirect(reconstruct_path(prefix, rest) + query_of(req));
    }
    WebNode node = client_.create_node_from_uri(rest.front());
    // Only a BadURIError marks the text as not a cap; other unknown caps go on to
    // UnknownNodeHandler.
    if (node.kind == WebNode::Kind::unknown && node.cap->kind() == caps::CapKind::UnknownURI) {
      const auto& error = static_cast<const caps::UnknownURI&>(*node.cap).get_error();
      if (error && dynamic_cast<const caps::BadURIError*>(error.get())) {
        throw WebError("'" + rest.front() + "' is not a valid file- or directory- cap");
      }
    }
    // Segments after the cap: a directory gets 501 after its prohibition check, and a file has no
    // children, which is a 409 when intermediate directories were asked for.
    if (rest.size() > 1) {
      if (node.kind == WebNode::Kind::directory) {
        check_not_prohibited(node);
        throw NotImplementedYet("serving directories");
      }
      // A child below a file.
      check_not_prohibited(node);
      if (should_create_intermediate_directories(req)) {
        throw WebError("Cannot create directory " + quote_value(rest[1]) +
                           ", because its parent is a file, not a directory",
                       409);
      }
      throw WebError("Files have no children named " + quote_value(rest[1]));
    }
    auto handler = make_handler_for(client_, std::move(node), std::nullopt);
    // rest.subspan(1) is empty here, since longer paths threw above, which meets FileNodeHandler's
    // assertion.
    co_return co_await handler->render(req, rest.subspan(1));
  }
  if (req.method == "GET" || req.method == "HEAD") {
    const auto uri = get_arg(req, "uri");
    if (!uri) throw WebError("GET /uri requires uri=");
    // The cap is checked before the redirect, so an invalid cap fails here and is not redirected.
    if (caps::from_string(*uri)->kind() == caps::CapKind::UnknownURI) throw WebError("Invalid capability");
    std::string location = "/" + prefix + "/" + percent_encode(*uri);
    std::string query;
    // The other arguments are percent-encoded again and follow in the order of req.args.
    for (const auto& [name, value] : req.args) {
      if (name == "uri") continue;
      query += (query.empty() ? "?" : "&") + percent_encode(name) + "=" + percent_encode(value);
    }
    co_return redirect(location + query);
  }
  if (req.method == "PUT") co_return co_await render_put(req);
  if (req.method == "POST") co_return co_await render_post(req);
  throw WebError("/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir");
}

// Gives key input for a plain immutable PUT before its body arrives: no Content-Range, no t and an
// immutable format. The arguments are parsed from the target into a probe request, and any parse
// error gives none so the rendering reports it.
std::optional<upload::ConvergentKeyInput> URIHandler::body_key_input(const Request& head,
                                                                     std::optional<std::uint64_t> declared) {
  if (head.method != "PUT" || head.header("content-range")) return std::nullopt;
  try {
    Request probe;
    const auto qmark = head.target.find('?');
    if (qmark != std::string::npos) probe.args = parse_query(std::string_view(head.target).substr(qmark + 1));
    if (!get_t(probe).empty() || is_mutable_format(get_format(probe, "CHK"))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the rendering answers the bad arguments
  }
  // A body of undeclared size is passed as the largest uint64.
  return client_.convergent_key_input(declared.value_or(std::numeric_limits<std::uint64_t>::max()));
}

asio::awaitable<Response> URIHandler::render_put(Request& req) {
  const std::string t = get_t(req);
  if (t.empty()) {
    // A ranged PUT gets 501.
    if (req.header("content-range")) throw WebError("Content-Range in PUT not yet supported", 501);
    const std::string format = get_format(req, "CHK");
    if (is_mutable_format(format)) throw NotImplementedYet("creating mutable files (format=" + format + ")");
    const std::uint64_t size = req.body->size();
    // The whole body is uploaded, with req.body_key passed along as key input.
    const std::string cap = co_await client_.upload_immutable(body_uploadable(req.body, 0, size), req.body_key);
    co_return text_plain(cap);
  }
  if (t == "mkdir") {
    const std::string format = get_format(req, "");
    // format=CHK is refused with an error; every other mkdir gets 501.
    if (format == "CHK") throw WebError("format=CHK not accepted for PUT /uri?t=mkdir");
    throw NotImplementedYet("creating directories (t=mkdir)");
  }
  throw WebError("/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir");
}

asio::awaitable<Response> URIHandler::render_post(Request& req) {
  const std::string t = get_t(req);
  if (t.empty() || t == "upload") {
    const std::string format = get_format(req, "CHK");
    if (is_mutable_format(format)) throw NotImplementedYet("creating mutable files (format=" + format + ")");
    // The form part gives the file's offset and length in the body, so the upload reads just that
    // slice.
    const FormPart* file = get_field(req, "file");
    if (!file) throw WebError("POST /uri?t=upload requires a form field named file");
    const std::string cap =
        co_await client_.upload_immutable(body_uploadable(req.body, file->offset, file->length), std::nullopt);
    if (const auto when_done = get_arg(req, "when_done")) {
      std::string url = *when_done;
      const std::string encoded = percent_encode(cap);
      // Each "%(uri)s" becomes the encoded cap, and the search resumes after the inserted text, so
      // it is never searched again. Example: "/done/%(uri)s" with cap "ab" gives "/done/ab".
      for (auto at = url.find("%(uri)s"); at != std::string::npos; at = url.find("%(uri)s", at + encoded.size())) {
        // 7 is the length of "%(uri)s".
        url.replace(at, 7, encoded);
      }
      co_return redirect(url_for_string(req, url));
    }
    co_return upload_results_page(cap);
  }
  if (t == "mkdir" || t == "mkdir-with-children" || t == "mkdir-immutable") {
    if (t == "mkdir") {
      // t=mkdir refuses a body that is not a form, which would carry children.
      if (!req.has_fields && req.body->size() > 0) {
        throw WebError("t=mkdir does not accept children=, try t=mkdir-with-children instead");
      }
      if (get_format(req, "") == "CHK") throw WebError("format=CHK not currently accepted for POST /uri?t=mkdir");
    }
    throw NotImplementedYet("creating directories (t=" + t + ")");
  }
  throw WebError("/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir");
}

// ---- /file, /named ----

asio::awaitable<Response> FileHandler::render(Request& req, std::span<const std::string> rest) {
  if (req.method != "GET" && req.method != "HEAD") throw WebError("/file can only be used with GET or HEAD");
  // An empty first segment counts as a missing cap and gets 404.
  if (rest.empty() || rest.front().empty()) {
    throw WebError("/file must be followed by a file-cap and a name", 404);
  }
  const std::string& text = rest.front();
  WebNode node = client_.create_node_from_uri(text);
  if (node.cap->kind() == caps::CapKind::UnknownURI) {
    throw WebError(quote_value(text) + " is not a valid file- or directory- cap");
  }
  // A cap that is valid but not a file, such as a directory cap, is refused.
  if (!node.is_file()) throw WebError(quote_value(text) + " is not a file-cap");
  if (node.kind == WebNode::Kind::mutable_file) {
    check_not_prohibited(node);
    throw NotImplementedYet("serving mutable files");
  }
  std::optional<std::string> name;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    // The last non-empty segment is the name. Example: /file/CAP/a/b.txt gives "b.txt".
    if (!rest[i].empty()) name = rest[i];
  }
  FileNodeHandler handler(client_, std::move(node), name);
  // An empty rest meets FileNodeHandler's assertion.
  co_return co_await handler.render(req, {});
}

// ---- one file ----

asio::awaitable<Response> FileNodeHandler::render(Request& req, std::span<const std::string> rest) {
  // Callers pass rest empty, since files have no children.
  FERROWIND_ASSERT(rest.empty());
  const std::string t = get_t(req);
  if (req.method == "GET" || req.method == "HEAD") co_return co_await render_get(req, t);
  if (req.method == "PUT") co_return co_await render_put(req, t);
  if (req.method == "POST") co_return co_await render_post(req, t);
  if (req.method == "DELETE") {
    throw WebError("DELETE of a file reached only by its capability: there is no directory entry to unlink");
  }
  throw WebError("method " + req.method + " is not allowed on a file", 405);
}

asio::awaitable<Response> FileNodeHandler::render_get(Request& req, const std::string& t) {
  check_not_prohibited(node_);
  // HEAD is allowed only for a plain download.
  if (req.method == "HEAD" && !t.empty()) throw WebError("HEAD file: bad t=" + t);
  const auto etag = etag_for(node_, t);
  // A matching tag answers 304 before any read, with the tag in the answer.
  if (etag && if_none_match(req, *etag)) {
    Response unchanged;
    unchanged.status = 304;
    unchanged.set_header("etag", *etag);
    co_return unchanged;
  }
  Response response;
  if (t.empty()) {
    // The name comes from filename=, then the path name, then "unknown"; it drives the content
    // type and the attachment name.
    const std::string filename = get_arg(req, "filename").value_or(name_.value_or("unknown"));
    response = co_await download_file(node_, filename, req);
  } else if (t == "json") {
    response = json_response(file_json(node_));
  } else if (t == "uri" || t == "readonly-uri") {
    response = text_plain(node_.cap->to_string());
  } else if (t == "info") {
    throw NotImplementedYet("t=info (the more-information page)");
  } else {
    throw WebError("GET file: bad t=" + t);
  }
  // The tag goes on every answer of a tagged representation, downloads included.
  if (etag) response.set_header("etag", *etag);
  co_return response;
}

asio::awaitable<Response> FileNodeHandler::render_put(Request& req, const std::string& t) {
  if (t.empty() || t == "uri") {
    const auto replace = get_arg(req, "replace");
    // replace=false fails before the other checks, since a child would exist.
    if (replace && parse_replace_arg(*replace) == ReplaceMode::no) {
      throw ExistingChildError("replace=false");
    }
    // An offset argument on a plain PUT means an append, which an immutable cap cannot take.
    if (t.empty() && parse_offset_arg(get_arg(req, "offset"))) {
      throw WebError("PUT to a file: append operation invoked on an immutable cap");
    }
    throw WebError("PUT to a file reached only by its capability: there is no directory entry to replace");
  }
  throw WebError("PUT to a file: bad t=" + t);
}

asio::awaitable<Response> FileNodeHandler::render_post(Request& req, const std::string& t) {
  if (t == "check") throw NotImplementedYet("t=check (file checking)");
  if (t == "upload") {
    // replace defaults to true for POST t=upload.
    if (!get_boolean_arg(req, "replace", true)) throw ExistingChildError("replace=false");
    throw WebError("POST to a file reached only by its capability: there is no directory entry to replace");
  }
  throw WebError("POST to file: bad t=" + t);
}

}  // namespace ferrowind::web
