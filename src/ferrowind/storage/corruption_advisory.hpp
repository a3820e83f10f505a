#pragma once
// Corruption reports: the text a storage server keeps in corruption-advisories/ when a client
// says one of its shares is corrupt, and the report's file name.
//
// Report text (UTF-8):
//   "report: Share Corruption\n"
//   "type: " TYPE "\n"
//   "storage_index: " SI "\n"          (base-32)
//   "share_number: " N "\n"
//   "\n"
//   REASON "\n\n"
// File name: the UTC time in ISO 8601 form with "T" between date and time (with
// ".uuuuuu" microseconds when they are not zero), "--", SI, "-", N, with every ":" removed:
// 2024-05-01T123456.789012--SI-3.

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowind::storage {

// Text from a peer made safe to store and show: valid UTF-8 is kept, line feeds and tabs are
// kept, other control characters, DEL, invalid UTF-8 bytes and backslashes become \xNN / \\.
std::string escape_untrusted_text(std::string_view bytes);

std::string render_corruption_report(std::string_view share_type, std::string_view si_b32,
                                     std::uint32_t shnum, std::string_view reason);

// `now` is seconds since the epoch.
std::string corruption_report_file_name(double now, std::string_view si_b32, std::uint32_t shnum);

}  // namespace ferrowind::storage
