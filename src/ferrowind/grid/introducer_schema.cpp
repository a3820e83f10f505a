/*
 * Defines the constraint trees of the three introducer interfaces, each built once as a
 * function-local static. It also converts between SignedAnnouncement and remote values, builds the
 * version records exchanged by get_version, and provides small helpers for reading dict and text
 * values. The remote layer checks incoming values against these constraints before the conversions
 * see them, which is why the conversions index tuple parts without further checks.
 */
#include "ferrowind/grid/introducer_schema.hpp"

#include "ferrowind/crypto/error.hpp"
#include "remote/failure.hpp"

namespace ferrowind::grid {

using remote::Constraint;
using remote::MethodSchema;
using remote::Value;

namespace {

// The tuple order is message, signature, key, which is the same order signed_announcement_to_value
// writes and signed_announcement_from_value reads.
Constraint signed_announcement() {
  return Constraint::tuple_of({Constraint::bytes(MAX_ANNOUNCEMENT_MESSAGE_SIZE),
                               Constraint::bytes(MAX_ANNOUNCEMENT_SIGNATURE_SIZE),
                               Constraint::bytes(MAX_ANNOUNCEMENT_KEY_SIZE)});
}

// A peer may send either bytes or text, and both are held to the same size limit.
Constraint info_text() {
  return Constraint::choice({Constraint::bytes(MAX_SUBSCRIBER_INFO_TEXT_SIZE),
                             Constraint::text(MAX_SUBSCRIBER_INFO_TEXT_SIZE)});
}

// Nesting stops at one level: a value may be a list or map of texts, but not of lists. The outer
// dict, each inner list and each inner map are capped at MAX_SUBSCRIBER_INFO_ENTRIES entries.
Constraint subscriber_info() {
  Constraint value = Constraint::choice({
      Constraint::none(),
      Constraint::boolean(),
      Constraint::integer(),
      info_text(),
      Constraint::list_of(info_text(), MAX_SUBSCRIBER_INFO_ENTRIES),
      Constraint::dict_of(info_text(), info_text(), MAX_SUBSCRIBER_INFO_ENTRIES),
  });
  return Constraint::dict_of(Constraint::bytes(MAX_SUBSCRIBER_INFO_KEY_SIZE), value,
                             MAX_SUBSCRIBER_INFO_ENTRIES);
}

}  // namespace

// The static is initialised once, even under concurrent first calls, so every caller shares the
// same schema object.
const remote::InterfaceSchema& subscriber_client_schema() {
  static const remote::InterfaceSchema schema(
      "RIIntroducerSubscriberClient_v2.ferrowind.introducer.varno",
      {
          MethodSchema{"announce_v2",
                       {{"announcements",
                         Constraint::set_of(signed_announcement(), MAX_ANNOUNCEMENTS_PER_CALL)}},
                       Constraint::none()},
      });
  return schema;
}

// The canary has no methods; it is only passed as a reference.
const remote::InterfaceSchema& canary_schema() {
  static const remote::InterfaceSchema schema("RIIntroducerCanary.ferrowind.introducer.varno", {});
  return schema;
}

void declare_introducer_failure_kinds() {
  remote::declare_failure_kind<AnnouncementError>();
  remote::declare_failure_kind<crypto::CryptoError>();
}

// publish_v2 takes any reference as its canary, while subscribe_v2 requires a reference of the
// subscriber-client interface.
const remote::InterfaceSchema& introducer_service_schema() {
  static const remote::InterfaceSchema schema(
      "RIIntroducerPublisherAndSubscriberService_v2.ferrowind.introducer.varno",
      {
          MethodSchema{"get_version",
                       {},
                       Constraint::dict_of(Constraint::bytes(MAX_VERSION_KEY_SIZE),
                                           Constraint::any(), MAX_VERSION_ENTRIES)},
          MethodSchema{"publish_v2",
                       {{"announcement", signed_announcement()},
                        {"canary", Constraint::any_reference()}},
                       Constraint::none()},
          MethodSchema{"subscribe_v2",
                       {{"subscriber", Constraint::reference(subscriber_client_schema())},
                        {"service_name", Constraint::bytes(MAX_SERVICE_NAME_SIZE)},
                        {"subscriber_info", subscriber_info()}},
                       Constraint::none()},
      });
  return schema;
}

Value signed_announcement_to_value(const SignedAnnouncement& signed_announcement) {
  return Value::tuple({Value::bytes(signed_announcement.message),
                       Value::bytes(signed_announcement.signature),
                       Value::bytes(signed_announcement.key)});
}

// A value that met the constraint has exactly three bytes parts, so the at() lookups succeed.
SignedAnnouncement signed_announcement_from_value(const Value& value) {
  const auto& parts = value.items();
  return SignedAnnouncement{parts.at(0).as_bytes().str(), parts.at(1).as_bytes().str(),
                            parts.at(2).as_bytes().str()};
}

Value introducer_version_record(std::string_view application_version) {
  Value::Entries entries;
  // The protocol key maps to an empty dict, because speaks_introducer_protocol checks only that
  // the key is present.
  entries.emplace_back(Value::bytes(INTRODUCER_PROTOCOL_ID), Value::dict({}));
  entries.emplace_back(Value::bytes("application-version"), Value::bytes(application_version));
  return Value::dict(std::move(entries));
}

// This record carries the old protocol id, so speaks_introducer_protocol returns false for it.
Value default_introducer_version_record() {
  Value::Entries entries;
  entries.emplace_back(Value::bytes(OLD_INTRODUCER_PROTOCOL_ID), Value::dict({}));
  entries.emplace_back(Value::bytes("application-version"),
                       Value::bytes("unknown: no get_version()"));
  return Value::dict(std::move(entries));
}

// A non-dict gives nullptr. The scan is linear and returns the first entry with a matching bytes
// key, and text keys never match.
const Value* dict_entry(const Value& dict, std::string_view key) {
  if (dict.kind() != Value::Kind::Dict) return nullptr;
  for (const auto& [k, v] : dict.entries()) {
    if (k.kind() == Value::Kind::Bytes && k.as_bytes().view() == key) return &v;
  }
  return nullptr;
}

bool speaks_introducer_protocol(const Value& record) {
  return dict_entry(record, INTRODUCER_PROTOCOL_ID) != nullptr;
}

// Any other kind gives nullopt, leaving the caller to choose a fallback.
std::optional<std::string> value_text(const Value& value) {
  if (value.kind() == Value::Kind::Bytes) return value.as_bytes().str();
  if (value.kind() == Value::Kind::Text) return value.as_text();
  return std::nullopt;
}

}  // namespace ferrowind::grid
