#pragma once
// The media type of a file from its name's extension, and the content encoding an outer
// extension implies ("x.tar.gz": application/x-tar, gzip). Unknown extensions: "text/plain".

#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::web {

struct ContentType {
  std::string type;
  std::optional<std::string> encoding;
};

ContentType guess_content_type(std::string_view filename);

}  // namespace ferrowind::web
