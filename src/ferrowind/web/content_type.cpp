/*
 * Guesses a file's media type and content encoding from its name. An outer compression extension
 * is peeled off first, and then the extension beneath it is looked up. Both tables are built once,
 * on first use, and returned by reference.
 */
#include "ferrowind/web/content_type.hpp"

#include "ferrowind/web/http_parsing.hpp"

#include <map>

namespace ferrowind::web {
namespace {

const std::map<std::string, std::string, std::less<>>& media_types() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".txt", "text/plain"},        {".html", "text/html"},         {".htm", "text/html"},
      {".css", "text/css"},          {".csv", "text/csv"},           {".js", "text/javascript"},
      {".json", "application/json"}, {".xml", "text/xml"},           {".md", "text/markdown"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},                          {".bmp", "image/bmp"},
      {".pdf", "application/pdf"},   {".zip", "application/zip"},    {".tar", "application/x-tar"},
      {".mp3", "audio/mpeg"},        {".ogg", "audio/ogg"},          {".wav", "audio/x-wav"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"},        {".avi", "video/x-msvideo"},
      {".bin", "application/octet-stream"},                          {".exe", "application/octet-stream"},
      {".doc", "application/msword"}, {".odt", "application/vnd.oasis.opendocument.text"},
      {".wasm", "application/wasm"}, {".py", "text/x-python"},       {".c", "text/plain"},
      {".h", "text/plain"},          {".sh", "application/x-sh"},
  };
  return types;
}

const std::map<std::string, std::string, std::less<>>& encodings() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".gz", "gzip"}, {".bz2", "bzip2"}, {".xz", "xz"}, {".br", "br"}, {".Z", "compress"}};
  return table;
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at position 0 does not start an extension, so a name that is just ".gz" has no
  // extension.
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(name.substr(dot));
}

}  // namespace

ContentType guess_content_type(std::string_view filename) {
  ContentType result{"text/plain", std::nullopt};
  std::string_view name = filename;
  const std::string outer = extension_of(name);
  if (const auto found = encodings().find(outer); found != encodings().end()) {
    result.encoding = found->second;
    // The outer extension is stripped before the second lookup: "x.tar.gz" leaves "x.tar", while
    // "x.gz" leaves "x" and so stays text/plain with encoding gzip.
    name = name.substr(0, name.size() - outer.size());
  }
  // The extension is lowercased, so "PHOTO.JPG" maps like "photo.jpg"; extensions missing from the
  // table keep the text/plain default.
  const std::string extension = ascii_lower(extension_of(name));
  if (const auto found = media_types().find(extension); found != media_types().end()) {
    result.type = found->second;
  }
  return result;
}

}  // namespace ferrowind::web
