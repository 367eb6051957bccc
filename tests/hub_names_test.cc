// The names a perch has on the hub: plain ids stand as they are, any other is encoded, and every
// name is one whole token of a subject.

#include "common/hub_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(HubNamesTest, PlainIdsStandAsTheyAreAndOthersAreEncodedWhole) {
  struct Case {
    std::string id;
    std::string name;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"build-agent_2", "build-agent_2"},
      {"-", "-"},
      {"a.b", "=612e62"},  // "." splits subjects
      {"*", "=2a"},        // wildcards
      {">", "=3e"},
      {"a b", "=612062"},              // blanks end a token
      {"=61", "=3d3631"},              // the marker itself is never plain
      {"caf\xc3\xa9", "=636166c3a9"},  // UTF-8 bytes, lowercase hex
      {"x/y", "=782f79"},
      {"", "="},  // the user of a hub without users
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub_name(c.id), c.name) << c.id;
    EXPECT_EQ(id_of_hub_name(c.name), c.id) << c.name;
    const std::string subject = message_subject(c.id, "bob");
    EXPECT_EQ(subject, "kiv.msg." + c.name + ".bob") << c.id;
    EXPECT_EQ(message_filter(c.id), "kiv.msg." + c.name + ".*") << c.id;
    EXPECT_EQ(consumer_name(c.id), c.name) << c.id;
    // One whole token: no dot, wildcard or blank in the name.
    EXPECT_EQ(c.name.find_first_of(".*> \t"), std::string::npos) << c.id;
  }
}

TEST(HubNamesTest, TextsNoIdHasAreNoNames) {
  for (const std::string name : {"", "=6", "=zz", "=6A", "a.b", "=616c696365" /* alice */}) {
    EXPECT_EQ(id_of_hub_name(name), std::nullopt) << name;
  }
}

TEST(HubNamesTest, TheSenderUserIsATokenOfItsOwn) {
  EXPECT_EQ(message_subject("bob", "team.lead"), "kiv.msg.bob.=7465616d2e6c656164");
  EXPECT_EQ(message_subject("bob", ""), "kiv.msg.bob.=");
}

}  // namespace
}  // namespace kiv
