/*
 * Turns a caught failure into what the web layer reports: a dotted type name, its message text
 * and, for known kinds, an HTTP status with a readable explanation. Each public function rethrows
 * the exception_ptr and lets its catch clauses select by type. qualified_type_name demangles the
 * dynamic type's name, then either takes a fixed display name from a table or turns each "::" into
 * ".". humanize_exception returns nothing for kinds it does not know.
 */
#include "ferrowind/web/failures.hpp"

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/download/node.hpp"
#include "ferrowind/immutable/layout.hpp"
#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/upload/server_selector.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <typeinfo>

namespace ferrowind::web {
namespace {

// Separates a fixed explanation from the exception's own what() text.
const std::string FULL_ERROR = "\n\nThe full error message is:\n";

// Failure kinds whose display name is not their C++ path with "::" as ".": the names web
// clients already look for.
const std::map<std::string, std::string>& display_names() {
  // Keys are demangled C++ names exactly as demangle produces them; a type whose name differs from
  // every key falls back to dotted.
  static const std::map<std::string, std::string> names = {
      {"ferrowind::upload::NoServersError", "ferrowind.interfaces.NoServersError"},
      {"ferrowind::download::NotEnoughSharesError", "ferrowind.interfaces.NotEnoughSharesError"},
      {"ferrowind::download::NoSharesError", "ferrowind.interfaces.NoSharesError"},
      {"ferrowind::immutable::FileTooLargeError", "ferrowind.interfaces.FileTooLargeError"},
      {"ferrowind::immutable::UploadUnhappinessError", "ferrowind.interfaces.UploadUnhappinessError"},
      {"ferrowind::web::ExistingChildError", "ferrowind.interfaces.ExistingChildError"},
      {"ferrowind::web::NoSuchChildError", "ferrowind.interfaces.NoSuchChildError"},
      {"ferrowind::web::UnrecoverableFileError", "ferrowind.interfaces.UnrecoverableFileError"},
      {"ferrowind::web::EmptyPathnameComponentError", "ferrowind.web.common.EmptyPathnameComponentError"},
      {"ferrowind::web::WebError", "ferrowind.web.common.WebError"},
      {"ferrowind::nodemaker::FileProhibited", "ferrowind.blacklist.FileProhibited"},
  };
  return names;
}

std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so a unique_ptr owns it and releases it with
  // std::free.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  // On a nonzero status the mangled name is returned unchanged, so callers always get some text.
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string dotted(std::string name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Each "::" becomes one dot and the index skips its second colon, so "a::b::C" gives "a.b.C".
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  // The C++ namespace of mutable files has a trailing underscore ("mutable" is a keyword).
  for (std::size_t at = out.find("mutable_."); at != std::string::npos; at = out.find("mutable_.", at)) {
    // Position at+7 is the underscore after "mutable", so "ferrowind.mutable_.X" becomes
    // "ferrowind.mutable.X"; the search resumes at the same offset, which now holds "mutable." and
    // cannot match again.
    out.erase(at + 7, 1);
  }
  return out;
}

}  // namespace

std::string qualified_type_name(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // typeid applied to a reference to a polymorphic class yields the dynamic type, so a derived
    // failure is named by its own class rather than std::exception.
    const std::string name = demangle(typeid(e).name());
    const auto found = display_names().find(name);
    return found != display_names().end() ? found->second : dotted(name);
  } catch (...) {
    // For a thrown value that is not a std::exception, the type comes from the C++ ABI's record of
    // the exception currently being handled.
    const auto* type = abi::__cxa_current_exception_type();
    return type ? dotted(demangle(type->name())) : "unknown";
  }
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // A thrown value with no what() gets a fixed description.
    return "a failure that is not a std::exception";
  }
}

std::optional<HumanizedError> humanize_exception(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EmptyPathnameComponentError&) {
    return HumanizedError{400,
                          "The webapi does not allow empty pathname components, i.e. a double slash"};
  } catch (const ExistingChildError&) {
    return HumanizedError{
        409, "There was already a child by that name, and you asked me to not replace it."};
  } catch (const NoSuchChildError& e) {
    // Gives 404 with the missing name appended; the two share failures below give 410 and append
    // their own message after FULL_ERROR.
    return HumanizedError{404, "No such child: " + e.name()};
  } catch (const download::NotEnoughSharesError& e) {
    return HumanizedError{
        410,
        "NotEnoughSharesError: This indicates that some servers were unavailable, or that shares "
        "have been lost to server departure, hard drive failure, or disk corruption. You should "
        "perform a filecheck on this object to learn more." +
            FULL_ERROR + e.what()};
  } catch (const download::NoSharesError& e) {
    return HumanizedError{
        410,
        "NoSharesError: no shares could be found. Zero shares usually indicates a corrupt URI, or "
        "that no servers were connected, but it might also indicate severe corruption. You should "
        "perform a filecheck on this object to learn more." +
            FULL_ERROR + e.what()};
  } catch (const UnrecoverableFileError&) {
    return HumanizedError{
        410,
        "UnrecoverableFileError: the directory (or mutable file) could not be retrieved, because "
        "there were insufficient good shares. This might indicate that no servers were connected, "
        "insufficient servers were connected, the URI was corrupt, or that shares have been lost "
        "due to server departure, hard drive failure, or disk corruption. You should perform a "
        "filecheck on this object to learn more."};
  } catch (const caps::MustNotBeUnknownRWError& e) {
    return HumanizedError{
        400,
        "MustNotBeUnknownRWError: an operation to add a child named " + e.name() +
            " to a directory was given an unknown cap in a write slot.\n"
            "A server of a newer version may know this kind of cap. If the cap is meant to be "
            "a read capability, give it in the read slot (ro_uri) of the JSON property map, "
            "with a write capability in the write slot (rw_uri) if desired; for an immutable "
            "child, give an immutable read capability in the read slot and omit the write slot."};
  } catch (const caps::MustBeDeepImmutableError& e) {
    return HumanizedError{
        400, "MustBeDeepImmutableError: a cap passed to this operation for the child named " +
                 e.name() +
                 ", needed to be immutable but was not. Either the cap is being added to an "
                 "immutable directory, or it was originally retrieved from an immutable directory "
                 "as an unknown cap."};
  } catch (const caps::MustBeReadonlyError& e) {
    return HumanizedError{
        400, "MustBeReadonlyError: a cap passed to this operation for the child named '" +
                 e.name() +
                 "', needed to be read-only but was not. The cap is being passed in a read slot "
                 "(ro_uri), or was retrieved from a read slot as an unknown cap."};
  } catch (const nodemaker::FileProhibited& e) {
    return HumanizedError{403, "Access Prohibited: " + e.reason()};
  } catch (const WebError& e) {
    // WebError carries its own status code, such as 400 from the argument helpers.
    return HumanizedError{e.code(), e.what()};
  } catch (const immutable::FileTooLargeError& e) {
    return HumanizedError{413, std::string("FileTooLargeError: ") + e.what()};
  } catch (...) {
    // Kinds not listed give nullopt, so the caller chooses its own response.
    return std::nullopt;
  }
}

}  // namespace ferrowind::web
