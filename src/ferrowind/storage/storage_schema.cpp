/*
 * Defines the three remote interface schemas from small constraint builders, and converts between
 * checked wire values and the server's own types. Each schema is a function-local static, built on
 * the first call and shared by every later one. The from_value conversions index tuple parts and
 * call as_uint64 without checks, so they are only correct on values these constraints already
 * accepted. The to_value functions build the same shapes in reverse, and their dicts come out in
 * the ascending share-number order of the std::map they read.
 */
#include "ferrowind/storage/storage_schema.hpp"

#include <cstdint>
#include <limits>

namespace ferrowind::storage {

using remote::Constraint;
using remote::MethodSchema;
using remote::Value;

namespace {

// The storage index uses bytes(16) while hashes use bytes_exactly(32). The wire therefore lets
// shorter indexes through, and the server's check_storage_index then refuses anything that is not
// exactly 16 bytes.
Constraint storage_index() { return Constraint::bytes(16); }
Constraint hash() { return Constraint::bytes_exactly(32); }
// The bound is the full uint32 range, which is what lets the from_value conversions cast
// share-number keys to std::uint32_t without loss.
Constraint share_number() {
  return Constraint::integer(0, std::numeric_limits<std::uint32_t>::max());
}
Constraint offset() { return Constraint::non_negative_integer(); }
Constraint read_size() { return Constraint::non_negative_integer(); }
Constraint share_data() { return Constraint::bytes(); }
// Each read is an (offset, length) pair, in the order that read_vector_from_value takes apart as
// elements 0 and 1.
Constraint read_vector() { return Constraint::list_of(Constraint::tuple_of({offset(), read_size()})); }
Constraint read_data() { return Constraint::list_of(share_data()); }
// Test tuples are (offset, length, operator, specimen). Both byte fields are unbounded here, and
// the server hands them to check_testv as they came.
Constraint test_vector() {
  return Constraint::list_of(
      Constraint::tuple_of({offset(), read_size(), Constraint::bytes(), Constraint::bytes()}));
}
Constraint data_vector() { return Constraint::list_of(Constraint::tuple_of({offset(), share_data()})); }
Constraint slot_reads() { return Constraint::dict_of(share_number(), read_data()); }

// Copies the byte contents into a std::string, the form the server's vector and result types hold.
std::string bytes_of(const Value& v) { return v.as_bytes().str(); }

}  // namespace

const remote::InterfaceSchema& bucket_writer_schema() {
  static const remote::InterfaceSchema schema(
      "RIBucketWriter.ferrowind.storage.varno",
      {
          MethodSchema{"write", {{"offset", offset()}, {"data", share_data()}}, Constraint::none()},
          MethodSchema{"close", {}, Constraint::none()},
          MethodSchema{"abort", {}, Constraint::none()},
      });
  return schema;
}

const remote::InterfaceSchema& bucket_reader_schema() {
  static const remote::InterfaceSchema schema(
      "RIBucketReader.ferrowind.storage.varno",
      {
          MethodSchema{"read", {{"offset", offset()}, {"length", read_size()}}, share_data()},
          MethodSchema{"advise_corrupt_share", {{"reason", Constraint::bytes()}},
                       Constraint::none()},
      });
  return schema;
}

const remote::InterfaceSchema& storage_server_schema() {
  // allocate_buckets bounds both the requested share set and the returned writer map to
  // MAX_BUCKETS. Its last argument accepts a reference of any interface.
  static const remote::InterfaceSchema schema(
      "RIStorageServer.ferrowind.storage.varno",
      {
          MethodSchema{"get_version", {}, Constraint::dict_of(Constraint::bytes(), Constraint::any())},
          MethodSchema{
              "allocate_buckets",
              {{"storage_index", storage_index()},
               {"renew_secret", hash()},
               {"cancel_secret", hash()},
               {"sharenums", Constraint::set_of(share_number(), MAX_BUCKETS)},
               {"allocated_size", offset()},
               {"canary", Constraint::any_reference()}},
              Constraint::tuple_of(
                  {Constraint::set_of(share_number(), MAX_BUCKETS),
                   Constraint::dict_of(share_number(), Constraint::reference(bucket_writer_schema()),
                                       MAX_BUCKETS)})},
          MethodSchema{"add_lease",
                       {{"storage_index", storage_index()},
                        {"renew_secret", hash()},
                        {"cancel_secret", hash()}},
                       Constraint::none()},
          MethodSchema{"get_buckets",
                       {{"storage_index", storage_index()}},
                       Constraint::dict_of(share_number(),
                                           Constraint::reference(bucket_reader_schema()),
                                           MAX_BUCKETS)},
          MethodSchema{"slot_readv",
                       {{"storage_index", storage_index()},
                        {"shares", Constraint::list_of(share_number())},
                        {"readv", read_vector()}},
                       slot_reads()},
          MethodSchema{
              "slot_testv_and_readv_and_writev",
              {{"storage_index", storage_index()},
               {"secrets", Constraint::tuple_of({hash(), hash(), hash()})},
               {"tw_vectors",
                Constraint::dict_of(share_number(),
                                    Constraint::tuple_of({test_vector(), data_vector(),
                                                          Constraint::optional(offset())}),
                                    MAX_BUCKETS)},
               {"r_vector", read_vector()}},
              Constraint::tuple_of({Constraint::boolean(), slot_reads()})},
          MethodSchema{"advise_corrupt_share",
                       {{"share_type", Constraint::bytes()},
                        {"storage_index", storage_index()},
                        {"shnum", share_number()},
                        {"reason", Constraint::bytes()}},
                       Constraint::none()},
      });
  return schema;
}

// Builds a two-entry record. The protocol id key maps to the inner dict of limits and flags, and
// "application-version" carries the application's bytes.
Value version_to_value(const StorageVersion& version) {
  // The largest figure the wire carries stands for "the platform cannot tell".
  const std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();
  Value::Entries protocol;
  protocol.emplace_back(Value::bytes("maximum-immutable-share-size"),
                        Value::unsigned_integer(version.maximum_immutable_share_size.value_or(unknown)));
  protocol.emplace_back(Value::bytes("maximum-mutable-share-size"),
                        Value::unsigned_integer(version.maximum_mutable_share_size));
  protocol.emplace_back(Value::bytes("available-space"),
                        Value::unsigned_integer(version.available_space.value_or(unknown)));
  protocol.emplace_back(Value::bytes("tolerates-immutable-read-overrun"),
                        Value::boolean(version.tolerates_immutable_read_overrun));
  protocol.emplace_back(Value::bytes("delete-mutable-shares-with-zero-length-writev"),
                        Value::boolean(version.delete_mutable_shares_with_zero_length_writev));
  protocol.emplace_back(Value::bytes("fills-holes-with-zero-bytes"),
                        Value::boolean(version.fills_holes_with_zero_bytes));
  protocol.emplace_back(Value::bytes("prevents-read-past-end-of-share-data"),
                        Value::boolean(version.prevents_read_past_end_of_share_data));
  Value::Entries record;
  record.emplace_back(Value::bytes(STORAGE_PROTOCOL_ID), Value::dict(std::move(protocol)));
  record.emplace_back(Value::bytes("application-version"),
                      Value::bytes(version.application_version));
  return Value::dict(std::move(record));
}

ReadVector read_vector_from_value(const Value& value) {
  ReadVector readv;
  for (const Value& item : value.items()) {
    // Element 0 of each tuple is the offset and element 1 the length; any further elements are
    // ignored.
    readv.emplace_back(item.items()[0].as_uint64(), item.items()[1].as_uint64());
  }
  return readv;
}

Value read_vector_to_value(const ReadVector& readv) {
  std::vector<Value> items;
  for (const auto& [offset, length] : readv) {
    items.push_back(Value::tuple({Value::unsigned_integer(offset), Value::unsigned_integer(length)}));
  }
  return Value::list(std::move(items));
}

std::map<std::uint32_t, TestAndWriteVectors> tw_vectors_from_value(const Value& value) {
  std::map<std::uint32_t, TestAndWriteVectors> result;
  // The keys come from a dict, so each share number normally appears once. Should a duplicate
  // reach emplace, the first entry is kept.
  for (const auto& [key, entry] : value.entries()) {
    TestAndWriteVectors tw;
    const auto& parts = entry.items();
    for (const Value& test : parts[0].items()) {
      const auto& t = test.items();
      tw.test.push_back({t[0].as_uint64(), t[1].as_uint64(), bytes_of(t[2]), bytes_of(t[3])});
    }
    for (const Value& write : parts[1].items()) {
      tw.data.emplace_back(write.items()[0].as_uint64(), bytes_of(write.items()[1]));
    }
    // None leaves new_length empty. Any number, 0 included, is stored, and the server treats a
    // stored 0 as deleting that share.
    if (!parts[2].is_none()) tw.new_length = parts[2].as_uint64();
    // The cast keeps every value that the share_number constraint allows.
    result.emplace(static_cast<std::uint32_t>(key.as_uint64()), std::move(tw));
  }
  return result;
}

Value tw_vectors_to_value(std::map<std::uint32_t, TestAndWriteVectors> tw_vectors) {
  Value::Entries entries;
  for (auto& [shnum, tw] : tw_vectors) {
    std::vector<Value> tests;
    for (const auto& t : tw.test) {
      tests.push_back(Value::tuple({Value::unsigned_integer(t.offset),
                                    Value::unsigned_integer(t.length), Value::bytes(t.op),
                                    Value::bytes(t.specimen)}));
    }
    std::vector<Value> writes;
    // The loop binds by non-const reference so that each write's data is moved out. The local map
    // is left holding emptied strings and is then dropped.
    for (auto& [offset, data] : tw.data) {
      writes.push_back(
          Value::tuple({Value::unsigned_integer(offset), Value::bytes(remote::Bytes(std::move(data)))}));
    }
    entries.emplace_back(
        Value::unsigned_integer(shnum),
        Value::tuple({Value::list(std::move(tests)), Value::list(std::move(writes)),
                      tw.new_length ? Value::unsigned_integer(*tw.new_length) : Value::none()}));
  }
  return Value::dict(std::move(entries));
}

Value read_result_to_value(const SlotReadResult& result) {
  Value::Entries entries;
  for (const auto& [shnum, reads] : result) {
    std::vector<Value> items;
    // The result is const, so each read's bytes are copied. Their order follows the read vector
    // that produced them.
    for (const auto& data : reads) items.push_back(Value::bytes(remote::Bytes(data)));
    entries.emplace_back(Value::unsigned_integer(shnum), Value::list(std::move(items)));
  }
  return Value::dict(std::move(entries));
}

SlotReadResult read_result_from_value(const Value& value) {
  SlotReadResult result;
  // This is the reverse of read_result_to_value. A share with no reads comes back as an empty
  // ReadData rather than being left out.
  for (const auto& [key, reads] : value.entries()) {
    ReadData data;
    for (const Value& item : reads.items()) data.push_back(bytes_of(item));
    result.emplace(static_cast<std::uint32_t>(key.as_uint64()), std::move(data));
  }
  return result;
}

}  // namespace ferrowind::storage
