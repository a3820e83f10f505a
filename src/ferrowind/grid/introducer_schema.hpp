#pragma once
// The remote interfaces between an introducer and its clients, with the bounds both sides
// enforce, and the conversions of their values.
//
//   RIIntroducerPublisherAndSubscriberService_v2 (the introducer)
//     get_version() -> {bytes (<= MAX_VERSION_KEY_SIZE): any} (<= MAX_VERSION_ENTRIES)
//     publish_v2(announcement SignedAnnouncement, canary reference) -> None
//     subscribe_v2(subscriber RIIntroducerSubscriberClient_v2, service_name bytes
//                  (<= MAX_SERVICE_NAME_SIZE), subscriber_info SubscriberInfo) -> None
//   RIIntroducerSubscriberClient_v2 (each client)
//     announce_v2(announcements set<SignedAnnouncement> (<= MAX_ANNOUNCEMENTS_PER_CALL))
//         -> None
//   RIIntroducerCanary (each client): no methods; its connection going away tells the
//     introducer that the publisher left.
//
// SignedAnnouncement: (message bytes <= MAX_ANNOUNCEMENT_MESSAGE_SIZE, signature bytes
// <= MAX_ANNOUNCEMENT_SIGNATURE_SIZE, key bytes <= MAX_ANNOUNCEMENT_KEY_SIZE).
// SubscriberInfo: {bytes (<= MAX_SUBSCRIBER_INFO_KEY_SIZE): InfoValue}
// (<= MAX_SUBSCRIBER_INFO_ENTRIES), where InfoValue is None, a boolean, an integer, bytes or
// text (<= MAX_SUBSCRIBER_INFO_TEXT_SIZE), or a list or map of such texts
// (<= MAX_SUBSCRIBER_INFO_ENTRIES entries).
//
// Interface names carry the suffix ".ferrowind.introducer.varno".

#include "ferrowind/grid/announcement.hpp"
#include "remote/interface.hpp"
#include "remote/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrowind::grid {

// The version record key a client requires of its introducer, and the one given to an
// introducer that does not answer get_version (so that it is refused).
inline constexpr std::string_view INTRODUCER_PROTOCOL_ID = "varno-introducer-protocol-v2";
inline constexpr std::string_view OLD_INTRODUCER_PROTOCOL_ID = "varno-introducer-protocol-v1";

// Signed announcements in one announce_v2 call. The introducer splits larger sets into
// several calls; at the largest message size a full call stays below the frame size limit.
inline constexpr std::size_t MAX_ANNOUNCEMENTS_PER_CALL = 500;
inline constexpr std::size_t MAX_SERVICE_NAME_SIZE = 100;
inline constexpr std::size_t MAX_SUBSCRIBER_INFO_ENTRIES = 32;
inline constexpr std::size_t MAX_SUBSCRIBER_INFO_KEY_SIZE = 100;
inline constexpr std::size_t MAX_SUBSCRIBER_INFO_TEXT_SIZE = 1000;
inline constexpr std::size_t MAX_VERSION_ENTRIES = 64;
inline constexpr std::size_t MAX_VERSION_KEY_SIZE = 200;

// The failures whose texts travel to the peer: announcement checks (whose texts the peers
// expect, "only v0- signatures recognized") and signature failures. Idempotent.
void declare_introducer_failure_kinds();

const remote::InterfaceSchema& introducer_service_schema();
const remote::InterfaceSchema& subscriber_client_schema();
const remote::InterfaceSchema& canary_schema();

remote::Value signed_announcement_to_value(const SignedAnnouncement& signed_announcement);
// From a value that met the SignedAnnouncement constraint.
SignedAnnouncement signed_announcement_from_value(const remote::Value& value);

// {INTRODUCER_PROTOCOL_ID: {}, "application-version": `application_version`}.
remote::Value introducer_version_record(std::string_view application_version);
// {OLD_INTRODUCER_PROTOCOL_ID: {}, "application-version": "unknown: no get_version()"}.
remote::Value default_introducer_version_record();
// Whether a version record (a dict with byte-string keys) names INTRODUCER_PROTOCOL_ID.
bool speaks_introducer_protocol(const remote::Value& record);

// The entry `key` (a byte-string key) of a dict value, or nullptr.
const remote::Value* dict_entry(const remote::Value& dict, std::string_view key);

// Text of a bytes or text value, or nothing.
std::optional<std::string> value_text(const remote::Value& value);

}  // namespace ferrowind::grid
