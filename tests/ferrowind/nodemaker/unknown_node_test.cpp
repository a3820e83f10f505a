// Unknown nodes: what each combination of write cap, read cap and context stores, and the
// error it records.

#include "ferrowind/nodemaker/unknown_node.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrowind::nodemaker {
namespace {

// X and Y are cap texts the node does not recognise; each row below builds its inputs by putting
// the "ro." or "imm." marker in front of them, or by leaving them bare.
const std::string X = "x-new:write";
const std::string Y = "x-new:read";

// There is one enumerator for each exception type that kind_of catches from raise_error, plus none
// for when raise_error returns normally.
enum class Error { none, must_not_be_unknown_rw, must_be_deep_immutable, bad_uri };

// One row of the table: the three constructor inputs, then the write and read URI the node must
// store, the error it records and, when error_text is non-empty, the exact what() text of that
// error. An empty CapText ({}) means no cap, which is a different input from an empty string.
struct Case {
  CapText write_cap;
  CapText read_cap;
  bool deep_immutable;
  CapText stored_write;
  CapText stored_read;
  Error error;
  std::string error_text;
};

// Maps the recorded error to the enum by letting raise_error throw it and catching by type. The
// two named error types must carry the name "child" given to every constructor below. BadURIError
// is caught without a name check, and any other exception escapes and fails the test.
Error kind_of(const UnknownNode& node) {
  try {
    node.raise_error();
    return Error::none;
  } catch (const caps::MustNotBeUnknownRWError& e) {
    EXPECT_EQ(e.name(), "child");
    return Error::must_not_be_unknown_rw;
  } catch (const caps::MustBeDeepImmutableError& e) {
    EXPECT_EQ(e.name(), "child");
    return Error::must_be_deep_immutable;
  } catch (const caps::BadURIError&) {
    return Error::bad_uri;
  }
}

// Example rows: with X and Y and no deep_immutable, the write cap is kept and the read cap gains
// "ro.". Under deep_immutable, a bare or "ro." read cap is stored with "imm.", and any write cap
// not marked "imm." records an error.
TEST(UnknownNode, EachCombinationStoresItsCapsOrRecordsItsError) {
  const std::string in_rw = "cannot attach unknown rw cap as child";
  const std::string in_imm = "cannot attach unknown rw cap as immutable child";
  const std::string both = "cannot accept a child entry that specifies both rw_uri, and ro_uri with an imm. prefix";
  const std::vector<Case> cases = {
      {{}, {}, false, {}, {}, Error::none, ""},
      {"", "", false, {}, {}, Error::none, ""},
      {X, {}, false, {}, {}, Error::must_not_be_unknown_rw, in_rw},
      {"ro." + X, {}, false, {}, "ro." + X, Error::none, ""},
      {"imm." + X, {}, false, {}, "imm." + X, Error::none, ""},
      {X, Y, false, X, "ro." + Y, Error::none, ""},
      {X, "ro." + Y, false, X, "ro." + Y, Error::none, ""},
      {X, "imm." + Y, false, {}, {}, Error::must_be_deep_immutable, both},
      {{}, Y, false, {}, "ro." + Y, Error::none, ""},
      {{}, "URI:CHK:not-a-cap", false, {}, {}, Error::bad_uri, ""},
      {X, {}, true, {}, {}, Error::must_not_be_unknown_rw, in_imm},
      {X, Y, true, {}, {}, Error::must_be_deep_immutable, in_imm},
      {"imm." + X, {}, true, {}, "imm." + X, Error::none, ""},
      {"imm." + X, Y, true, {}, {}, Error::must_be_deep_immutable, in_imm},
      {{}, Y, true, {}, "imm." + Y, Error::none, ""},
      {{}, "ro." + Y, true, {}, "imm." + Y, Error::none, ""},
      {{}, "imm." + Y, true, {}, "imm." + Y, Error::none, ""},
  };
  for (const Case& c : cases) {
    // Labels each failure with the row's inputs, using "-" for an absent cap.
    SCOPED_TRACE(c.write_cap.value_or("-") + " | " + c.read_cap.value_or("-") +
                 (c.deep_immutable ? " | immutable" : ""));
    const UnknownNode node(c.write_cap, c.read_cap, c.deep_immutable, "child");
    EXPECT_EQ(node.get_write_uri(), c.stored_write);
    EXPECT_EQ(node.get_readonly_uri(), c.stored_read);
    // get_uri prefers the stored write URI and falls back to the read URI.
    EXPECT_EQ(node.get_uri(), c.stored_write ? c.stored_write : c.stored_read);
    EXPECT_EQ(kind_of(node), c.error);
    // Rows with empty error_text skip the message check: the bad_uri row and every row without an
    // error.
    if (!c.error_text.empty()) {
      EXPECT_STREQ(node.error()->what(), c.error_text.c_str());
    }
    // A node with an error is neither allowed in an immutable directory nor alleged immutable.
    // Without one, it is allowed exactly when no write URI is stored, and it is alleged immutable
    // when the read URI is also absent or starts with "imm.". So {{}, Y, false}, which stores
    // "ro."+Y, is allowed but not alleged immutable.
    const bool clean = c.error == Error::none;
    EXPECT_EQ(node.is_allowed_in_immutable_directory(), clean && !c.stored_write);
    EXPECT_EQ(node.is_alleged_immutable(),
              clean && !c.stored_write && (!c.stored_read || c.stored_read->starts_with("imm.")));
    // get_cap is non-null exactly when a write URI is stored, and a stored read URI must
    // round-trip through get_readcap()->to_string().
    EXPECT_EQ(node.get_cap() != nullptr, c.stored_write.has_value());
    if (c.stored_read) {
      EXPECT_EQ(node.get_readcap()->to_string(), *c.stored_read);
    }
    // No row yields a storage index, a verify cap or a size.
    EXPECT_FALSE(node.get_storage_index());
    EXPECT_EQ(node.get_verify_cap(), nullptr);
    EXPECT_FALSE(node.get_size());
  }
}

// is_readonly and is_mutable must throw logic_error with these texts; if either returns,
// ADD_FAILURE marks the test failed.
TEST(UnknownNode, NothingCanBeAskedOfWhatIsUnknownAndEqualityFollowsTheStoredCaps) {
  const UnknownNode node({}, Y);
  try {
    node.is_readonly();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "an UnknownNode might be either read-only or read/write, so we shouldn't be calling is_readonly");
  }
  try {
    node.is_mutable();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "an UnknownNode might be either mutable or immutable, so we shouldn't be calling is_mutable");
  }
  EXPECT_TRUE(node.is_unknown());
  // The marker is added once: with or without it the stored caps are the same.
  EXPECT_EQ(node, UnknownNode({}, "ro." + Y));
  // The deep-immutable form stores "imm."+Y instead of "ro."+Y, so the two nodes are unequal.
  EXPECT_FALSE(node == UnknownNode({}, Y, true));
  // Adding a write cap changes the stored write URI, so equality fails.
  EXPECT_FALSE(node == UnknownNode(X, Y));
}

// strip_prefix_for_ro removes "ro." whatever the flag, removes "imm." only when the entry is
// deep-immutable, and leaves bare text unchanged.
TEST(UnknownNode, DirectoryEntriesStoreReadCapsWithoutTheMarkersAddedHere) {
  struct Strip {
    std::string read_cap;
    bool deep_immutable;
    std::string stored;
  };
  for (const Strip& s : std::vector<Strip>{{"imm." + Y, true, Y},
                                           {"imm." + Y, false, "imm." + Y},
                                           {"ro." + Y, false, Y},
                                           {"ro." + Y, true, Y},
                                           {Y, false, Y},
                                           {Y, true, Y}}) {
    EXPECT_EQ(strip_prefix_for_ro(s.read_cap, s.deep_immutable), s.stored) << s.read_cap;
  }
  // An unrecognised read cap without marker goes back into a mutable directory as it came.
  const UnknownNode node({}, Y);
  // get_readonly_uri gives "ro."+Y here, and stripping for a mutable directory removes exactly the
  // marker the constructor added.
  EXPECT_EQ(strip_prefix_for_ro(*node.get_readonly_uri(), false), Y);
}

}  // namespace
}  // namespace ferrowind::nodemaker
