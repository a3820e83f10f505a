/*
 * Tests where a node's introducer reference comes from: entries in introducers.yaml win over
 * private/introducer.furl, whose content is stripped, and finding neither raises VarnoError naming
 * the file path.
 */
#include "ferrowind/scripts/introducer_furl.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/scripts/common.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

namespace ferrowind::scripts {
namespace {

using testing::ScratchDir;

std::string furl_of(const ScratchDir& node) {
  config::Config config = config::read_config(node.path(), "client.port");
  return get_introducer_furl(node.path().string(), config);
}

TEST(GetIntroducerFurl, FirstIntroducerOfTheConfigurationWins) {
  ScratchDir node;
  node.write("private/introducers.yaml",
             "introducers:\n  zeta:\n    furl: pb://z@tcp:z:1/zz\n  alpha:\n    furl: pb://a@tcp:a:1/aa\n");
  node.write("private/introducer.furl", "pb://file@tcp:f:1/ff\n");
  // zeta comes first in the file yet alpha is expected, so the order used is that of the parsed
  // configuration.
  EXPECT_EQ(furl_of(node), "pb://a@tcp:a:1/aa");
}

TEST(GetIntroducerFurl, FallsBackToTheStrippedIntroducerFurlFile) {
  ScratchDir node;
  node.write("private/introducer.furl", "  pb://file@tcp:f:1/ff \n");
  EXPECT_EQ(furl_of(node), "pb://file@tcp:f:1/ff");
}

TEST(GetIntroducerFurl, NoReferenceAnywhereIsAFailureNamingTheDirectory) {
  ScratchDir node;
  // Once with no file and once with only blanks in it, which strip to nothing and count as absent.
  for (bool empty_file : {false, true}) {
    if (empty_file) node.write("private/introducer.furl", " \n");
    try {
      furl_of(node);
      FAIL() << "found a reference in nothing";
    } catch (const VarnoError& e) {
      EXPECT_EQ(std::string(e.what()), "Can't find introducer FURL in varno.cfg nor " +
                                           node.path().string() + "/private/introducer.furl");
    }
  }
}

}  // namespace
}  // namespace ferrowind::scripts
