/*
 * Tests ValidConfiguration, which decides which config sections and items are allowed. It covers
 * the everything and nothing extremes, the common and client tables, and how update merges two
 * configurations.
 */
#include "ferrowind/config/valid_configuration.hpp"

#include <gtest/gtest.h>

namespace ferrowind::config {
namespace {

TEST(ValidConfiguration, EverythingNothingAndTheTables) {
  // everything() accepts any section and key pair, and nothing() refuses even a known section.
  EXPECT_TRUE(ValidConfiguration::everything().is_valid_item("any", "key"));
  EXPECT_FALSE(ValidConfiguration::nothing().is_valid_section("node"));
  ValidConfiguration common = common_valid_config();
  EXPECT_TRUE(common.is_valid_item("node", "reveal-ip-address"));
  EXPECT_FALSE(common.is_valid_section("client"));
  ValidConfiguration client = client_valid_config();
  EXPECT_TRUE(client.is_valid_item("node", "tub.port"));
  EXPECT_TRUE(client.is_valid_item("storage", "reserved_space"));
  // Any section under the storageclient.plugins. prefix takes any key, but the prefix must end at
  // the dot, so "storageclient.pluginsx" is not a section.
  EXPECT_TRUE(client.is_valid_item("storageclient.plugins.x", "anything"));
  EXPECT_FALSE(client.is_valid_item("client", "anything"));
  EXPECT_FALSE(client.is_valid_section("storageclient.pluginsx"));
}

TEST(ValidConfiguration, UpdateReplacesSectionsAndJoinsPredicates) {
  // The second argument is a predicate over whole section names. In `other` the third argument is
  // a predicate over section and key pairs.
  ValidConfiguration base({{"a", {"k1", "k2"}}, {"b", {"k"}}}, [](std::string_view s) { return s == "p"; });
  ValidConfiguration other({{"a", {"k3"}}}, {},
                           [](std::string_view s, std::string_view k) { return s == "q" && k == "x"; });
  ValidConfiguration merged = base.update(other);
  EXPECT_FALSE(merged.is_valid_item("a", "k1"));  // the other's keys replace the section's
  EXPECT_TRUE(merged.is_valid_item("a", "k3"));
  EXPECT_TRUE(merged.is_valid_item("b", "k"));
  EXPECT_TRUE(merged.is_valid_section("p"));
  EXPECT_TRUE(merged.is_valid_item("q", "x"));
  // An item predicate that matches q/x does not make q a valid section by itself.
  EXPECT_FALSE(merged.is_valid_section("q"));
}

}  // namespace
}  // namespace ferrowind::config
