#pragma once
// Named limits on what an HTTP client may send to the web API. Clients are untrusted: every
// size or count a request carries meets one of these before it sizes a buffer or a loop.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ferrowind::web {

// The request line and every header together.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// Header fields in one request.
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
// Query arguments in one request (each "name=value" pair counts).
inline constexpr std::size_t MAX_QUERY_ARGS = 256;
// A whole request body (spooled to disk above SPOOL_THRESHOLD).
inline constexpr std::uint64_t MAX_REQUEST_BODY = std::uint64_t{1} << 40;
// Bodies of unknown length or of at least this many bytes go to a spool file.
inline constexpr std::uint64_t SPOOL_THRESHOLD = 1048576;
// An "application/x-www-form-urlencoded" body is parsed in memory up to this size.
inline constexpr std::uint64_t MAX_URLENCODED_FORM = 1048576;
// Parts of one "multipart/form-data" body.
inline constexpr std::size_t MAX_FORM_PARTS = 64;
// The header block of one multipart part.
inline constexpr std::size_t MAX_PART_HEADER_BYTES = 8 * 1024;
// Form fields up to this size are held in memory as values; larger ones (file contents)
// stay in the body and are read from there.
inline constexpr std::uint64_t MAX_INLINE_FIELD = 1048576;
// Ranges in one "Range" header.
inline constexpr std::size_t MAX_RANGES = 100;
// A client that sends nothing (while a request is read) or takes nothing (while an answer is
// written) for this long loses its connection.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{120};
// Open connections at once; more wait in the listen queue.
inline constexpr std::size_t MAX_CONNECTIONS = 512;
// Structured-log messages waiting for one slow /private/logs/v1 client; more are dropped.
inline constexpr std::size_t MAX_LOG_BACKLOG = 10000;

}  // namespace ferrowind::web
