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
    const std::string subject = message_subject("ann", c.id, "bob");
    EXPECT_EQ(subject, "kiv.msg.ann." + c.name + ".bob") << c.id;
    EXPECT_EQ(message_filter("ann", c.id), "kiv.msg.ann." + c.name + ".*") << c.id;
    EXPECT_EQ(consumer_name(c.id), c.name) << c.id;
    EXPECT_EQ(entry_key(c.id, "ann"), c.name + ".ann") << c.id;
    const auto key = parse_entry_key(entry_key(c.id, "ann"));
    ASSERT_TRUE(key) << c.id;
    EXPECT_EQ(key->id, c.id);
    EXPECT_EQ(key->user, "ann");
    // One whole token: no dot, wildcard or blank in the name.
    EXPECT_EQ(c.name.find_first_of(".*> \t"), std::string::npos) << c.id;
  }
}

TEST(HubNamesTest, TextsNoIdHasAreNoNames) {
  for (const std::string name : {"", "=6", "=zz", "=6A", "a.b", "=616c696365" /* alice */}) {
    EXPECT_EQ(id_of_hub_name(name), std::nullopt) << name;
  }
}

TEST(HubNamesTest, EveryUserIsATokenOfItsOwnWhereverItsMessagesAreRead) {
  EXPECT_EQ(message_subject("team.lead", "bob", "carol"), "kiv.msg.=7465616d2e6c656164.bob.carol");
  EXPECT_EQ(message_subject("ann", "bob", "team.lead"), "kiv.msg.ann.bob.=7465616d2e6c656164");
  EXPECT_EQ(message_subject("", "bob", ""), "kiv.msg.=.bob.=");
  EXPECT_EQ(message_stream("ann"), "KIV_MSG_ann");
  EXPECT_EQ(message_stream("team.lead"), "KIV_MSG_=7465616d2e6c656164");
  EXPECT_EQ(inbox_prefix("ann"), "_INBOX_ann");
  EXPECT_EQ(inbox_prefix(""), "_INBOX_=");
  EXPECT_EQ(entry_key("dev.team", "team.lead"), "=6465762e7465616d.=7465616d2e6c656164");
}

TEST(HubNamesTest, TheSenderIsTheLastTokenOfAWholeMessageSubjectOnly) {
  struct Case {
    std::string subject;
    std::optional<std::string> sender;
  };
  const Case cases[] = {
      {"kiv.msg.ann.bob.carol", "carol"},
      {"kiv.msg.ann.bob.=7465616d2e6c656164", "team.lead"},
      {"kiv.msg.ann.bob.=", ""},
      {"kiv.msg.ann.bob", std::nullopt},          // no sender token
      {"kiv.msg.ann.bob.carol.x", std::nullopt},  // one token too many
      {"kiv.msg.ann.bob.=zz", std::nullopt},      // no hub name
      {"kiv.other.ann.bob.carol", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_of_subject(c.subject), c.sender) << c.subject;
  for (const std::string key : {"bob", "bob.ann.x", "=zz.ann", "bob.=zz", ".ann", "bob."}) {
    EXPECT_FALSE(parse_entry_key(key).has_value()) << key;
  }
}

}  // namespace
}  // namespace kiv
