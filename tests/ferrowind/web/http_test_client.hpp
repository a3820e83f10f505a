#pragma once
// A blocking HTTP/1.1 client for tests of the web server: one request per connection
// ("connection: close"), the answer read to the end of the stream and split into status,
// headers and body as the bytes arrived, so tests see exactly what the server sent (also a
// body cut short). Call it from a thread other than the server's event loop.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

struct HttpAnswer {
  int status = 0;
  std::string status_line;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  std::optional<std::string> header(const std::string& name) const {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
};

inline HttpAnswer parse_answer(std::string raw) {
  HttpAnswer answer;
  answer.raw = raw;
  // Skip interim 100 answers.
  while (raw.rfind("HTTP/1.1 100", 0) == 0) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) break;
    raw.erase(0, end + 4);
  }
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  const std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  answer.status_line = head.substr(0, line_end);
  if (answer.status_line.size() >= 12) answer.status = std::stoi(answer.status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace(std::move(name), std::move(value));
  }
  return answer;
}

// Sends `raw` as it stands and reads the answer to the end of the stream.
inline HttpAnswer send_raw(std::uint16_t port, const std::string& raw) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(raw));
  std::string received;
  boost::system::error_code ec;
  char buffer[65536];
  while (true) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    received.append(buffer, n);
    if (ec) break;
  }
  return parse_answer(std::move(received));
}

inline HttpAnswer request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nconnection: close\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    raw += name + ": " + value + "\r\n";
    if (name == "content-length" || name == "transfer-encoding") has_length = true;
  }
  if (!has_length && (!body.empty() || method == "PUT" || method == "POST")) {
    raw += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  return send_raw(port, raw);
}

// A multipart/form-data body of (name, filename or none, content) parts.
struct FormField {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};
inline std::pair<std::string, std::string> multipart(const std::vector<FormField>& fields) {
  const std::string boundary = "----varno-test-boundary-7f3a";
  std::string body;
  for (const auto& field : fields) {
    body += "--" + boundary + "\r\ncontent-disposition: form-data; name=\"" + field.name + "\"";
    if (field.filename) body += "; filename=\"" + *field.filename + "\"";
    body += "\r\n\r\n" + field.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

}  // namespace webtest
