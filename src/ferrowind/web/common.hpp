#pragma once
// Argument helpers shared by every endpoint, and the display helpers of the pages.
//
// Arguments come from the query first, then from the form fields of a POST. Bad values are
// WebErrors (400) whose texts show the value in single quotes.

#include "ferrowind/web/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::web {

// A value shown in an error text: in single quotes.
std::string quote_value(std::string_view value);

// The first value of `name` (query first, then form fields held in memory), or none.
std::optional<std::string> get_arg(const Request& req, std::string_view name);
// Every value of `name`, query values first.
std::vector<std::string> get_args(const Request& req, std::string_view name);
// The "t" argument with blanks stripped; empty when absent.
std::string get_t(const Request& req);
// The form field of that name (any size), or nullptr.
const FormPart* get_field(const Request& req, std::string_view name);

// "true", "t", "1", "on" / "false", "f", "0", "off" in any case; else
// WebError "invalid boolean argument: '<value>'".
bool boolean_of_arg(std::string_view value);
// boolean_of_arg of the argument, or `default_value` when it is absent.
bool get_boolean_arg(const Request& req, std::string_view name, bool default_value);

enum class ReplaceMode { no, yes, only_files };
// "only-files" (any case), else a boolean; else WebError "invalid replace= argument: '<v>'".
ReplaceMode parse_replace_arg(std::string_view value);

// "CHK", "SDMF" or "MDMF" from "format" (any case); when absent or empty, "SDMF" for a true
// "mutable" argument, else `default_format`. Else WebError
// "Unknown format: <value>, I know CHK, SDMF, MDMF".
std::string get_format(const Request& req, std::string_view default_format = "CHK");
// Whether the format makes a mutable file.
bool is_mutable_format(std::string_view format);

// The decimal integer, or none when absent; WebError "invalid offset= argument: '<v>'".
std::optional<std::int64_t> parse_offset_arg(const std::optional<std::string>& value);

// ".." once per path segment of the request, joined by "/" (empty for the root).
std::string get_root(const Request& req);
// PUT and POST whose t is not "delete", "rename", "rename-form" or "check".
bool should_create_intermediate_directories(const Request& req);
// An absolute URL: a URL without a host gets the request's scheme, host and port.
std::string url_for_string(const Request& req, std::string_view url);

// Page helpers (metric units; an absent value gives the empty text).
std::string abbreviate_size(std::optional<double> bytes);
std::string abbreviate_rate(std::optional<double> bytes_per_second);
std::string abbreviate_time(std::optional<double> seconds);
std::string plural(std::int64_t count);
// Local time "YYYY-MM-DD HH:MM:SS" with the blank as a no-break space.
std::string render_time(double seconds_since_epoch);

}  // namespace ferrowind::web
