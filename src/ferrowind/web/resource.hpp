#pragma once
// Resources of the web API's tree. A resource renders a request for the path segments left
// below it; a failure it throws goes through the error table (failures.hpp). Resources run on
// the event loop; the server cancels a rendering whose client went away (the awaitable is
// destroyed at its next suspension), so a resource keeps no state that a cancellation would
// leave half-changed.

#include "ferrowind/web/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ferrowind::web {

class Resource {
 public:
  virtual ~Resource() = default;
  // `rest`: the decoded path segments below this resource (may hold empty segments).
  virtual boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) = 0;
  // Asked by the server with the request's head only (method, target, headers), before the
  // body is read: when rendering the request would upload its whole body as an immutable
  // file, what the convergent key would be hashed from, so that the body can be hashed while
  // it arrives (Request::body_key). `declared`: the body's length, none when it is not known
  // in advance. A wrong guess costs only time: the upload checks what the key was hashed from.
  virtual std::optional<upload::ConvergentKeyInput> body_key_input(const Request& head,
                                                                   std::optional<std::uint64_t> declared) {
    (void)head;
    (void)declared;
    return std::nullopt;
  }
};

// A resource whose representation is chosen by a format argument ("t" unless named
// otherwise): absent means the default form, otherwise the value upper-cased names the form.
// A value the resource has no form for is answered with 400, title "Bad Format" and
// "Unknown <argument> value: '<value>'".
class MultiFormatResource : public Resource {
 public:
  explicit MultiFormatResource(std::string format_argument = "t", std::string default_format = "HTML")
      : format_argument_(std::move(format_argument)), default_format_(std::move(default_format)) {}
  boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override;

 protected:
  // Whether the resource has the form named `format` ("HTML", "JSON", ...).
  virtual bool has_format(const std::string& format) const = 0;
  virtual boost::asio::awaitable<Response> render_format(const std::string& format, Request& req) = 0;

 private:
  std::string format_argument_;
  std::string default_format_;
};

}  // namespace ferrowind::web
