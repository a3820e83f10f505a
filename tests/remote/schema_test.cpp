// Constraints, interface schemas, furls, hints and endpoint descriptions.

#include "remote/constraint.hpp"
#include "remote/endpoint.hpp"
#include "remote/failure.hpp"
#include "remote/furl.hpp"
#include "remote/identity.hpp"
#include "remote/interface.hpp"
#include "remote/value.hpp"
#include "test_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace remote_test {
namespace {

using remote::Constraint;
using remote::Value;

// One table row: a constraint, a value, and whether check must accept that value; name becomes the
// test's suffix.
struct ConstraintCase {
  const char* name;
  Constraint constraint;
  Value value;
  bool accepted;
};

// hash, offset and test_vector are built once and shared by several rows.
std::vector<ConstraintCase> constraint_cases() {
  auto hash = Constraint::bytes_exactly(32);
  auto offset = Constraint::non_negative_integer();
  // test_vector is a list of 4-tuples holding a non-negative offset, an integer and two byte
  // strings; a tuple with a negative offset makes the whole list fail.
  auto test_vector = Constraint::list_of(
      Constraint::tuple_of({offset, Constraint::integer(), Constraint::bytes(), Constraint::bytes()}));
  // The rows show that bytes(16) accepts up to 16 bytes and refuses 17, while bytes_exactly(32)
  // refuses 31; that the non-negative integer accepts UINT64_MAX through the unsigned kind; that
  // integer(0, 255) refuses 256 and UINT64_MAX; that set_of with a limit of 2 accepts two elements
  // but with a limit of 1 refuses them; and that text is not accepted as bytes, nor a list as a
  // set.
  return {
      {"storage_index_16", Constraint::bytes(16), Value::bytes(std::string(16, 's')), true},
      {"storage_index_17", Constraint::bytes(16), Value::bytes(std::string(17, 's')), false},
      {"hash_exact", hash, Value::bytes(std::string(32, 'h')), true},
      {"hash_short", hash, Value::bytes(std::string(31, 'h')), false},
      {"text_is_not_bytes", Constraint::bytes(), Value::text("x"), false},
      {"offset_max", offset, Value::unsigned_integer(UINT64_MAX), true},
      {"offset_negative", offset, Value::integer(-1), false},
      {"bounded_int_high", Constraint::integer(0, 255), Value::integer(256), false},
      {"bounded_int_huge", Constraint::integer(0, 255), Value::unsigned_integer(UINT64_MAX), false},
      {"bounded_int_ok", Constraint::integer(0, 255), Value::integer(255), true},
      {"set_at_limit", Constraint::set_of(Constraint::integer(), 2),
       Value::set({Value::integer(1), Value::integer(2)}), true},
      {"set_over_limit", Constraint::set_of(Constraint::integer(), 1),
       Value::set({Value::integer(1), Value::integer(2)}), false},
      {"list_is_not_set", Constraint::set_of(Constraint::integer()), Value::list({}), false},
      {"dict_bad_key", Constraint::dict_of(Constraint::integer(), Constraint::any()),
       Value::dict({{Value::text("0"), Value::none()}}), false},
      {"dict_over_limit", Constraint::dict_of(Constraint::integer(), Constraint::any(), 1),
       Value::dict({{Value::integer(0), Value::none()}, {Value::integer(1), Value::none()}}), false},
      {"tuple_wrong_arity", Constraint::tuple_of({offset, Constraint::bytes()}),
       Value::tuple({Value::integer(1)}), false},
      {"nested_test_vector", test_vector,
       Value::list({Value::tuple({Value::integer(0), Value::integer(3), Value::bytes("eq"),
                                  Value::bytes("abc")})}),
       true},
      {"nested_bad_element", test_vector,
       Value::list({Value::tuple({Value::integer(-4), Value::integer(3), Value::bytes("eq"),
                                  Value::bytes("abc")})}),
       false},
      {"optional_none", Constraint::optional(offset), Value::none(), true},
      {"optional_value", Constraint::optional(offset), Value::integer(4), true},
      {"choice", Constraint::choice({Constraint::text(), Constraint::bytes()}), Value::bytes("b"), true},
      {"choice_none_fits", Constraint::choice({Constraint::text(), Constraint::bytes()}),
       Value::integer(1), false},
      {"reference_of_interface", Constraint::reference(counter_schema()),
       Value::local(std::make_shared<Counter>()), true},
      {"reference_of_other_interface", Constraint::reference(counter_schema()),
       Value::local(std::make_shared<Receiver>()), false},
      {"any_reference", Constraint::any_reference(), Value::local(std::make_shared<Receiver>()), true},
      {"bytes_are_no_reference", Constraint::any_reference(), Value::bytes("ref"), false},
  };
}

class Constraints : public testing::TestWithParam<ConstraintCase> {};

// Rows marked as accepted must pass check, and every other row must throw a Violation
// specifically, not just any exception.
TEST_P(Constraints, AcceptOnlyFittingValues) {
  Value value = GetParam().value;
  if (GetParam().accepted) {
    EXPECT_NO_THROW(GetParam().constraint.check(value));
  } else {
    EXPECT_THROW(GetParam().constraint.check(value), remote::Violation);
  }
}

// gtest builds each test name from the row's name, so every name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schema, Constraints, testing::ValuesIn(constraint_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// limited takes bytes(16), so this 26-byte argument fails; the message has to name the method and
// the argument without including the value's content.
TEST(Schema, ViolationNamesMethodAndArgumentButNotTheValue) {
  const auto* write = test_service_schema().find("limited");
  ASSERT_NE(write, nullptr);
  std::vector<Value> args = {Value::bytes("secret-swissnum-like-value")};
  try {
    write->check_arguments(args);
    FAIL();
  } catch (const remote::Violation& v) {
    std::string text = v.what();
    EXPECT_NE(text.find("limited: argument data"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(Values, SetsAndDictsRefuseDuplicatesAndAccessorsRefuseWrongKinds) {
  // Duplicate elements and duplicate keys are refused when the set or dict is built, not later
  // when it is checked.
  EXPECT_THROW(Value::set({Value::bytes("a"), Value::bytes("a")}), remote::Violation);
  EXPECT_THROW(Value::dict({{Value::integer(1), Value::none()}, {Value::integer(1), Value::none()}}),
               remote::Violation);
  // The signed 1 and the unsigned 2^63 are distinct elements, so this set is not a duplicate.
  EXPECT_NO_THROW(Value::set({Value::integer(1), Value::unsigned_integer(1ull << 63)}));
  EXPECT_THROW(Value::text("x").as_bytes(), remote::Violation);
  // UINT64_MAX does not fit in int64, and -1 does not fit in uint64, so both accessors refuse them
  // even though both values are integers.
  EXPECT_THROW(Value::unsigned_integer(UINT64_MAX).as_int64(), remote::Violation);
  EXPECT_THROW(Value::integer(-1).as_uint64(), remote::Violation);
  // Set equality does not depend on the order in which the elements are given.
  EXPECT_TRUE(Value::set({Value::integer(1), Value::integer(2)}) ==
              Value::set({Value::integer(2), Value::integer(1)}));
}

TEST(Failures, KindNameIsTheDottedClassName) {
  // For a native exception the kind is its namespace-qualified class name with dots; for a
  // RemoteFailure it is the kind the failure already carries.
  EXPECT_EQ(remote::failure_kind_name(TestFailure("x")), "remote_test.TestFailure");
  EXPECT_EQ(remote::failure_kind_name(remote::RemoteFailure("a.B", "t")), "a.B");
}

// A 32-character lowercase tub id that parse_furl accepts; the test of malformed furls shows the
// same id in capitals is refused.
const std::string tub = "aaaabbbbccccddddeeeeffffgggghhhh";

TEST(Furls, ParseAndPrint) {
  auto furl = remote::parse_furl("pb://" + tub + "@tcp:example.org:3456,10.0.0.1:7,tor:x.onion:80/swiss_Num-1");
  EXPECT_EQ(furl.tub_id, tub);
  // Hints are split on commas, and a bare host:port hint is kept just as written.
  EXPECT_EQ(furl.hints, (std::vector<std::string>{"tcp:example.org:3456", "10.0.0.1:7", "tor:x.onion:80"}));
  EXPECT_EQ(furl.swissnum, "swiss_Num-1");
  // Printing a parsed furl gives back exactly the text it was parsed from.
  EXPECT_EQ(furl.to_string(), "pb://" + tub + "@tcp:example.org:3456,10.0.0.1:7,tor:x.onion:80/swiss_Num-1");
  // "@/" parses to a furl with no hints rather than being refused.
  EXPECT_TRUE(remote::parse_furl("pb://" + tub + "@/s").hints.empty());
}

TEST(Furls, MalformedOnesAreRefusedWithoutQuotingTheSwissnum) {
  // In order, the bad furls have a wrong scheme, no '@', a short tub id, an empty swissnum, an
  // empty last hint, an empty first hint, a '#' in the swissnum, a '/' in the swissnum, an
  // upper-case tub id, and a 1000-character swissnum.
  for (std::string bad : std::vector<std::string>{
           "http://" + tub + "@tcp:h:1/s", "pb://" + tub + "tcp:h:1/s", std::string("pb://short@tcp:h:1/s"),
           "pb://" + tub + "@tcp:h:1/", "pb://" + tub + "@tcp:h:1,/s", "pb://" + tub + "@,tcp:h:1/s",
           "pb://" + tub + "@tcp:h:1/SECRET#X", "pb://" + tub + "@tcp:h:1/SECRET/X",
           std::string("pb://AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHH@tcp:h:1/s"),
           "pb://" + tub + "@tcp:h:1/" + std::string(1000, 's')}) {
    try {
      remote::parse_furl(bad);
      // ADD_FAILURE is used instead of FAIL so that the loop goes on to check the remaining furls.
      ADD_FAILURE() << bad;
    } catch (const remote::BadFurlError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
  }
}

TEST(Furls, TcpHints) {
  auto h = remote::parse_tcp_hint("tcp:127.0.0.1:3456");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "127.0.0.1");
  EXPECT_EQ(h->port, 3456);
  h = remote::parse_tcp_hint("example.org:80");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "example.org");
  // A bracketed IPv6 address comes back without its brackets.
  h = remote::parse_tcp_hint("tcp:[::1]:80");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "::1");
  EXPECT_EQ(remote::hint_type("tor:abc.onion:80"), "tor");
  // A hint with no type prefix counts as tcp.
  EXPECT_EQ(remote::hint_type("example.org:80"), "tcp");
  // These are refused for port 0, port 65536, an empty host, a missing port, a non-tcp type, and
  // trailing characters after the port.
  for (auto bad : {"tcp:host:0", "tcp:host:65536", "tcp::80", "tcp:host", "tor:abc.onion:80",
                   "tcp:host:80x"}) {
    EXPECT_FALSE(remote::parse_tcp_hint(bad)) << bad;
  }
}

TEST(Endpoints, Descriptions) {
  auto e = remote::parse_listen_endpoint("tcp:3456:interface=127.0.0.1");
  EXPECT_EQ(e.port, 3456);
  EXPECT_EQ(e.interface, "127.0.0.1");
  e = remote::parse_listen_endpoint("tcp:port=0:backlog=5");
  EXPECT_EQ(e.port, 0);
  EXPECT_EQ(e.backlog, 5);
  EXPECT_EQ(e.interface, "0.0.0.0");
  // These are refused for having no tcp prefix, a unix endpoint, an empty description, a port
  // above 65535, an unknown key, and no port at all.
  for (auto bad : {"3456", "unix:/x", "tcp:", "tcp:70000", "tcp:1:color=red", "tcp:interface=x"}) {
    EXPECT_THROW(remote::parse_listen_endpoint(bad), std::invalid_argument) << bad;
  }
}

TEST(Identity, PersistentFileKeepsTheTubIdAndIsPrivate) {
  auto dir = std::filesystem::temp_directory_path() / ("remote-identity-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pem = dir / "node.pem";
  std::filesystem::remove(pem);
  auto first = remote::Identity::load_or_create(pem);
  // The second call reads the file the first call created, so both calls give the same tub id.
  auto second = remote::Identity::load_or_create(pem);
  EXPECT_EQ(first.tub_id(), second.tub_id());
  EXPECT_TRUE(remote::is_tub_id(first.tub_id()));
  EXPECT_EQ(first.node_id().size(), 20u);
  struct stat st {};
  ASSERT_EQ(::stat(pem.c_str(), &st), 0);
  // Only the owner may read and write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(remote::Identity::ephemeral().tub_id(), first.tub_id());
  std::ofstream(pem) << "not a pem file";
  // Garbage in an existing file is an error; the file is not replaced with a new key.
  EXPECT_THROW(remote::Identity::load_or_create(pem), std::runtime_error);
  std::filesystem::remove_all(dir);
}

// Only a missing file may be replaced by a fresh identity: anything else that keeps the file
// from being read must fail, or every furl of the node would silently stop working.
TEST(Identity, AFileThatCannotBeReadIsAFailureNotAFreshIdentity) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("remote-identity-unreadable-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A directory where the key should be must cause a failure, and the check after it makes sure
  // the directory was not removed or replaced.
  fs::create_directories(dir / "node.pem");  // a directory where the key should be
  EXPECT_THROW(remote::Identity::load_or_create(dir / "node.pem"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir / "node.pem"));
  std::ofstream(dir / "file") << "x";
  // Here the parent path is a regular file, so the key's directory cannot exist.
  EXPECT_THROW(remote::Identity::load_or_create(dir / "file" / "node.pem"), std::runtime_error);

  // No permission: only meaningful when permissions apply (not for root).
  auto key = remote::Identity::ephemeral();
  std::ofstream(dir / "locked.pem") << key.pem();
  fs::permissions(dir / "locked.pem", fs::perms::none);
  // Root bypasses permission bits, so for root the read succeeds and gives the stored key.
  if (::geteuid() != 0) {
    EXPECT_THROW(remote::Identity::load_or_create(dir / "locked.pem"), std::runtime_error);
  } else {
    EXPECT_EQ(remote::Identity::load_or_create(dir / "locked.pem").tub_id(), key.tub_id());
  }
  fs::permissions(dir / "locked.pem", fs::perms::owner_read);
  // Read permission alone is enough to load an existing key, so loading it does not require
  // writing to it.
  EXPECT_EQ(remote::Identity::load_or_create(dir / "locked.pem").tub_id(), key.tub_id());

  // A stale world-readable temporary from an older writer does not make the key readable.
  std::ofstream(dir / "fresh.pem.tmp") << "stale";
  fs::permissions(dir / "fresh.pem.tmp", static_cast<fs::perms>(0644));
  remote::Identity::load_or_create(dir / "fresh.pem");
  // The key file ends up owner read and write only, whatever mode the stale temporary had.
  EXPECT_EQ(fs::status(dir / "fresh.pem").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace remote_test
