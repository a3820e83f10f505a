/*
 * Pins humanize_exception, which maps known error kinds to an HTTP status and exact user text.
 * Also pins the fallbacks for other kinds: they have no humanized form, are named by a dotted
 * qualified type name, and still get a message from failure_text. The table is compared byte for
 * byte, so any change to an error message's wording must be copied here.
 */
#include "ferrowind/web/failures.hpp"

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/download/node.hpp"
#include "ferrowind/immutable/layout.hpp"
#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/upload/server_selector.hpp"

#include <gtest/gtest.h>

namespace ferrowind::web {
namespace {

// Wraps an error value as an exception_ptr, the form the helpers under test take.
template <class E>
std::exception_ptr failure(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(ErrorTable, StatusesAndTextsByteForByte) {
  // One table row: a captured failure, its expected status and its exact text.
  struct Case {
    std::exception_ptr failure;
    unsigned status;
    std::string text;
  };
  // Errors about missing shares answer 410 and append the original message after a fixed
  // explanation, while UnrecoverableFileError uses fixed text without its message. The read-only
  // text quotes the child name and the deep-immutable text does not. WebError keeps its own text,
  // with status 400 unless another is given.
  const std::vector<Case> cases = {
      {failure(EmptyPathnameComponentError()), 400,
       "The webapi does not allow empty pathname components, i.e. a double slash"},
      {failure(ExistingChildError("x")), 409,
       "There was already a child by that name, and you asked me to not replace it."},
      {failure(NoSuchChildError("kid")), 404, "No such child: kid"},
      {failure(download::NotEnoughSharesError("ran out of shares: 2 of 3")), 410,
       "NotEnoughSharesError: This indicates that some servers were unavailable, or that shares "
       "have been lost to server departure, hard drive failure, or disk corruption. You should "
       "perform a filecheck on this object to learn more.\n\nThe full error message is:\n"
       "ran out of shares: 2 of 3"},
      {failure(download::NoSharesError("no shares")), 410,
       "NoSharesError: no shares could be found. Zero shares usually indicates a corrupt URI, or "
       "that no servers were connected, but it might also indicate severe corruption. You should "
       "perform a filecheck on this object to learn more.\n\nThe full error message is:\nno shares"},
      {failure(UnrecoverableFileError("x")), 410,
       "UnrecoverableFileError: the directory (or mutable file) could not be retrieved, because "
       "there were insufficient good shares. This might indicate that no servers were connected, "
       "insufficient servers were connected, the URI was corrupt, or that shares have been lost "
       "due to server departure, hard drive failure, or disk corruption. You should perform a "
       "filecheck on this object to learn more."},
      {failure(caps::MustBeDeepImmutableError("m", "kid")), 400,
       "MustBeDeepImmutableError: a cap passed to this operation for the child named kid, needed "
       "to be immutable but was not. Either the cap is being added to an immutable directory, or "
       "it was originally retrieved from an immutable directory as an unknown cap."},
      {failure(caps::MustBeReadonlyError("m", "kid")), 400,
       "MustBeReadonlyError: a cap passed to this operation for the child named 'kid', needed to "
       "be read-only but was not. The cap is being passed in a read slot (ro_uri), or was "
       "retrieved from a read slot as an unknown cap."},
      {failure(nodemaker::FileProhibited("it is bad")), 403, "Access Prohibited: it is bad"},
      {failure(WebError("invalid boolean argument: 'yes'")), 400, "invalid boolean argument: 'yes'"},
      {failure(WebError("gone", 410)), 410, "gone"},
      {failure(NotImplementedYet("serving directories")), 501,
       "serving directories is not implemented by this node yet"},
      {failure(immutable::FileTooLargeError("this file is too large to be uploaded (data_size)")), 413,
       "FileTooLargeError: this file is too large to be uploaded (data_size)"},
  };
  for (const auto& c : cases) {
    const auto humanized = humanize_exception(c.failure);
    // A null result means the kind is missing from the table; the row's text is printed to show
    // which one.
    ASSERT_TRUE(humanized) << c.text;
    EXPECT_EQ(humanized->status, c.status) << c.text;
    // The status is checked first, then the exact text.
    EXPECT_EQ(humanized->text, c.text);
  }
}

TEST(ErrorTable, MustNotBeUnknownRWNamesTheChildAndAdvises) {
  const auto humanized = humanize_exception(failure(caps::MustNotBeUnknownRWError("m", "kid")));
  ASSERT_TRUE(humanized);
  EXPECT_EQ(humanized->status, 400u);
  // rfind from position 0 matches only a prefix, so this checks that the text starts with the
  // sentence naming the child.
  EXPECT_EQ(humanized->text.rfind("MustNotBeUnknownRWError: an operation to add a child named kid to a "
                                  "directory was given an unknown cap in a write slot.\n", 0),
            0u);
  // The rest of the text must also mention the ro_uri slot.
  EXPECT_NE(humanized->text.find("(ro_uri)"), std::string::npos);
}

TEST(ErrorTable, OtherKindsHaveNoStatusAndAreNamedByQualifiedType) {
  const auto none = failure(upload::NoServersError());
  // NoServersError has no humanized form, yet failure_text below still gives a message.
  EXPECT_FALSE(humanize_exception(none));
  // The dotted name for NoServersError uses ferrowind.interfaces, not the upload namespace it is
  // thrown from.
  EXPECT_EQ(qualified_type_name(none), "ferrowind.interfaces.NoServersError");
  EXPECT_EQ(qualified_type_name(failure(std::runtime_error("x"))), "std.runtime_error");
  EXPECT_EQ(qualified_type_name(failure(download::BadCiphertextHashError("x"))),
            "ferrowind.download.BadCiphertextHashError");
  // A thrown int is named by its bare type.
  EXPECT_EQ(qualified_type_name(std::make_exception_ptr(42)), "int");
  EXPECT_EQ(failure_text(none), "client gave us zero servers");
}

}  // namespace
}  // namespace ferrowind::web
