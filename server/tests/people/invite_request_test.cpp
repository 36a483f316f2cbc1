/*
 * Covers the path of an invite request from check to stored form. check_create_invite either
 * passes a request or gives one refusal, and the order of its checks decides which one when
 * several things are wrong. expiry_after_days turns a number of days into a time in seconds and
 * clamps at the ends of the 64-bit range. new_invite_from then builds the stored invite, cleaning
 * the target and settling the use limit. The tests start from a small valid request and change
 * only what a case is about.
 */
#include "people/invite_request.h"

#include <gtest/gtest.h>

#include <limits>

#include "../refusal_text.h"

namespace quillmar::people {
namespace {

constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

// Fills in one library and the viewer role, so a request built here can be refused only for its
// kind or target until a test changes more. A new required field needs a valid value here too, or
// unrelated cases start to fail.
CreateInvite request(std::string kind, std::optional<std::string> target) {
  CreateInvite r;
  r.kind = std::move(kind);
  r.target = std::move(target);
  r.library_ids = {1};
  r.role = "viewer";
  return r;
}

// "" when the request passes, else "{Kind}: {message}".
std::string refusal(const CreateInvite& r, std::string_view caller_role = "owner") {
  auto refused = check_create_invite(r, caller_role);
  return refused ? test_text::refusal_text(*refused) : "";
}

TEST(CreateInviteCheckTest, RefusalsInTheirOrder) {
  // Takes the request by value, edits that copy and returns it, so a changed request can be
  // written inside the table. The auto parameter lets each row pass its own lambda.
  auto with = [](CreateInvite r, auto edit) {
    edit(r);
    return r;
  };
  struct Case {
    const char* what;
    CreateInvite request;
    const char* caller;
    const char* refused;
  };
  // Rows with two faults fix the order of the checks: kind comes before libraries, libraries
  // before role, and the limits before the manager right. In the row with two at signs only the
  // part after the last one counts, and "example" has no dot.
  const Case cases[] = {
      {"username", request("username", " ada "), "manager", ""},
      {"blank username", request("username", " \t "), "owner", "Invalid: enter a username"},
      {"no username", request("username", std::nullopt), "owner", "Invalid: enter a username"},
      {"mixed-case e-mail with spaces", request("email", "  Ada@Example.TEST "), "owner", ""},
      {"no at sign", request("email", "ada.example.test"), "owner", "Invalid: enter a valid email address"},
      {"dot only before the last at", request("email", "a.b@c@example"), "owner",
       "Invalid: enter a valid email address"},
      {"link", request("link", std::nullopt), "owner", ""},
      {"link with a blank target", request("link", "   "), "owner", ""},
      {"link with a target", request("link", "x"), "owner", "Invalid: an invite link can't have a target"},
      {"capitalised kind", request("Email", "ada@example.test"), "owner",
       "Invalid: kind must be username, email or link"},
      {"kind before libraries", with(request("group", std::nullopt), [](auto& r) { r.library_ids = {}; }), "owner",
       "Invalid: kind must be username, email or link"},
      {"no library", with(request("link", std::nullopt), [](auto& r) { r.library_ids = {}; }), "owner",
       "Invalid: choose at least one library"},
      {"library before role",
       with(request("link", std::nullopt),
            [](auto& r) {
              r.library_ids = {};
              r.role = "x";
            }),
       "owner", "Invalid: choose at least one library"},
      {"role in capitals", with(request("link", std::nullopt), [](auto& r) { r.role = "Viewer"; }), "owner",
       "Invalid: role must be viewer or manager"},
      {"max_uses 0", with(request("username", "ada"), [](auto& r) { r.max_uses = 0; }), "owner",
       "Invalid: max_uses and expires_in_days must be at least 1"},
      {"expires_in_days -1", with(request("link", std::nullopt), [](auto& r) { r.expires_in_days = -1; }), "owner",
       "Invalid: max_uses and expires_in_days must be at least 1"},
      {"manager invite by a manager", with(request("link", std::nullopt), [](auto& r) { r.role = "manager"; }),
       "manager", "NotAllowed: only the owner can invite managers"},
      {"limits before the manager check",
       with(request("link", std::nullopt),
            [](auto& r) {
              // Two faults at once: a manager may not invite managers, and 0 uses is too few. The
              // expected text is the one about the limits, so the caller's right is looked at
              // later.
              r.role = "manager";
              r.max_uses = 0;
            }),
       "manager", "Invalid: max_uses and expires_in_days must be at least 1"},
      {"manager invite by the owner", with(request("link", std::nullopt), [](auto& r) { r.role = "manager"; }), "owner",
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.request, c.caller), c.refused) << c.what;
}

TEST(CreateInviteCheckTest, ExpirySaturatesInsteadOfWrapping) {
  struct Case {
    int64_t now;
    int64_t days;
    int64_t expires_at;
  };
  // MAX / 86400 is 106751991167300, and that many days make 9223372036854720000 seconds, 55807
  // below MAX. From time 0 the result is therefore exact, but adding 1800000000 passes the end and
  // gives MAX. One day more already overflows in the multiplication. MIN days goes past the other
  // end and gives MIN.
  const Case cases[] = {
      {1800000000, 1, 1800086400},
      {1800000000, 365, 1800000000 + 365 * 86400},
      {1800000000, MAX / 86400, MAX},      // the sum overflows
      {1800000000, MAX / 86400 + 1, MAX},  // the product overflows
      {1800000000, MAX, MAX},
      {0, MAX / 86400, MAX / 86400 * 86400},
      {1800000000, MIN, MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(expiry_after_days(c.now, c.days), c.expires_at) << c.days;
}

TEST(CreateInviteCheckTest, TheStoredInviteIsNormalised) {
  // The trailing no-break space must be trimmed like the ordinary spaces, and the capitals are
  // lowered, which gives the target expected below.
  CreateInvite mail = request("email", "  Ada@Example.TEST\u00a0");
  mail.max_uses = 5;
  mail.expires_in_days = 1;
  mail.library_ids = {3, 1};
  mail.require_approval = true;
  db::NewInvite n = new_invite_from(mail, "CODE", 1800000000);
  EXPECT_EQ(n.kind, "email");
  EXPECT_EQ(n.target, std::optional<std::string>("ada@example.test"));
  EXPECT_EQ(n.code, "CODE");
  // The request asked for 5 uses, but an invite by e-mail is stored with 1. A link keeps the
  // number it was given, as the last check of this test shows.
  EXPECT_EQ(n.max_uses, std::optional<int64_t>(1));
  EXPECT_EQ(n.expires_at, std::optional<int64_t>(1800086400));
  // The ids keep the order of the request; sorting them would give 1, 3 and fail here.
  EXPECT_EQ(n.library_ids, (std::vector<int64_t>{3, 1}));
  EXPECT_TRUE(n.require_approval);

  // A blank target passes the check for a link and must be stored as no target, not as spaces or
  // an empty string.
  CreateInvite link = request("link", "  ");
  link.expires_in_days = MAX;
  n = new_invite_from(link, "CODE", 1800000000);
  EXPECT_EQ(n.target, std::nullopt);
  EXPECT_EQ(n.max_uses, std::nullopt);
  EXPECT_EQ(n.expires_at, std::optional<int64_t>(MAX));
  link.max_uses = 7;
  EXPECT_EQ(new_invite_from(link, "CODE", 0).max_uses, std::optional<int64_t>(7));
}

}  // namespace
}  // namespace quillmar::people
