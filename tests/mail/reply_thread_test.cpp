// ctest-labels: mail engine
// The thread an answer carries, from the raw Message-ID and References of a customer's
// mail: only message ids of the strict form get through, whatever else the values hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/reply_thread.h"

namespace vellano::mail::reply_thread {
namespace {

TEST(ReplyThread, OnlyStrictMessageIdsAreTakenFromARawValue) {
  const struct {
    const char* raw;
    std::vector<std::string> ids;
  } rows[] = {
      {"<CAF3x9=ab+Q@mail.gmail.com>", {"<CAF3x9=ab+Q@mail.gmail.com>"}},
      {"  <a@b>  ", {"<a@b>"}},
      // Folded over lines, with a comment between.
      {"<r1@x>\r\n\t<r2@x> (yorum) <r3@x>", {"<r1@x>", "<r2@x>", "<r3@x>"}},
      // A header smuggled into the value stays text around the ids: never an id itself.
      {"<a@b>\r\nBcc: kotu@example.com", {"<a@b>"}},
      {"<a@b\r\nBcc: kotu@example.com>", {}},
      {"<a b@c>", {}},
      {"<a\"b@c>", {}},
      {"<a@b><c@d>", {"<a@b>", "<c@d>"}},
      {"<<a@b>>", {"<a@b>"}},
      {"<>", {}},
      {"a@b", {}},
      {"<ayşe@örnek.com>", {}},  // only ASCII
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(message_ids(r.raw), r.ids) << r.raw;
  // Too long to be kept: the bound holds with both brackets.
  const std::string longest = "<" + std::string(kMaxIdLength - 3, 'x') + "@>";
  EXPECT_EQ(message_ids(longest), std::vector<std::string>{longest});
  EXPECT_TRUE(message_ids("<" + std::string(kMaxIdLength - 2, 'x') + "@>").empty());
}

TEST(ReplyThread, TheAnswerGoesInTheMailsThreadWithBoundedReferences) {
  EXPECT_EQ(answer_thread("<m2@x>", "<m0@x> <m1@x>"), (MailThread{"<m2@x>", "<m0@x> <m1@x> <m2@x>"}));
  EXPECT_EQ(answer_thread("<m1@x>", ""), (MailThread{"<m1@x>", "<m1@x>"}));
  // A References value that already names the mail does not name it twice.
  EXPECT_EQ(answer_thread("<m1@x>", "<m1@x> <m0@x>"), (MailThread{"<m1@x>", "<m0@x> <m1@x>"}));
  // No valid Message-ID: the answer starts no thread, whatever the References say.
  EXPECT_TRUE(answer_thread("bozuk", "<m0@x>").empty());
  EXPECT_TRUE(answer_thread("", "").empty());
  // A long chain keeps its latest ids.
  std::string chain;
  for (int i = 0; i < 30; ++i) chain += "<r" + std::to_string(i) + "@x> ";
  const MailThread t = answer_thread("<son@x>", chain);
  EXPECT_EQ(message_ids(t.references).size(), kMaxReferences);
  EXPECT_EQ(message_ids(t.references).front(), "<r21@x>");
  EXPECT_EQ(message_ids(t.references).back(), "<son@x>");
  // What goes into headers is rebuilt from checked ids.
  EXPECT_EQ(checked(MailThread{"<a@b>\r\nBcc: kotu@example.com", "<z@y>\r\nX: 1"}), (MailThread{"<a@b>", "<z@y> <a@b>"}));
  EXPECT_TRUE(checked(MailThread{"\r\n", "<z@y>"}).empty());
}

}  // namespace
}  // namespace vellano::mail::reply_thread
