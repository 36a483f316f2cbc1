/*
 * Checks the life of an invite in the database: inserting it with its libraries, listing and
 * finding live ones, counting uses, withdrawing it, and making its code. The fixture gives each
 * test a new database with three libraries, so invite ids start at 1 and can be written as
 * numbers. Calls that judge whether an invite is live take the time as an argument, and tests use
 * plain SQL to set states and timestamps. The code tests at the end need no database.
 */
#include "db/invites.h"

#include <set>

#include "core/json_write.h"
#include "support.h"

namespace quillmar::db {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_db;
using quillmar::testing::query_int;
using quillmar::testing::TempDir;

// A fixed present for the calls that take a time, so that results don't depend on the real clock.
// The rows' timestamps are chosen around it.
constexpr int64_t NOW = 1800000000;

// The use limit, expiry and target are left as NewInvite has them; tests set those they need.
NewInvite link_invite(std::string code, std::vector<int64_t> libraries) {
  NewInvite n;
  n.kind = "link";
  n.code = std::move(code);
  n.role = "viewer";
  n.library_ids = std::move(libraries);
  return n;
}

std::string json_of(const Invite& invite) { return *json::write(write_invite_json(invite)); }

class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(db, "INSERT INTO libraries (id, name, kind, path) VALUES (1, 'A', 'movies', '/a'), (2, 'B', 'shows', '/b'),"
             " (3, 'C', 'movies', '/c')");
  }
  // dir must stay above db: db's initializer uses it, and members are destroyed in reverse order,
  // so the connection closes first.
  TempDir dir;
  db::Database db = open_db(dir);
};

TEST_F(InvitesTest, LiveListLeavesOutUsedUpExpiredAndWithdrawnInvites) {
  struct Row {
    const char* code;
    const char* limits;  // max_uses, uses, expires_at, revoked_at
    bool live;
  };
  // The rows sit on both sides of each limit. An expiry equal to NOW is already over, while one
  // second later is live; 1 use of 1 is spent, while 1 of 2 leaves one. A NULL max_uses is never
  // used up, even at 500.
  const Row rows[] = {
      {"USED", "1, 1, NULL, NULL", false},
      {"EXPIRES-NOW", "NULL, 0, 1800000000, NULL", false},
      {"WITHDRAWN", "NULL, 0, NULL, 1700000000", false},
      {"UNLIMITED", "NULL, 500, NULL, NULL", true},
      {"ONE-LEFT", "2, 1, 1800000001, NULL", true},
  };
  for (const Row& r : rows) {
    exec(db, std::string("INSERT INTO invites (kind, code, max_uses, uses, expires_at, revoked_at, created_at) "
                         "VALUES ('link', '") +
                 r.code + "', " + r.limits + ", 1700000000)");
  }
  auto live = list_live_invites(db, NOW);
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  std::set<std::string> codes;
  for (const Invite& i : *live) codes.insert(i.code);
  std::set<std::string> expected;
  for (const Row& r : rows) {
    if (r.live) expected.insert(r.code);
  }
  EXPECT_EQ(codes, expected);
}

TEST_F(InvitesTest, NewestFirstThenHigherIdWithLibrariesAscending) {
  ASSERT_TRUE(insert_invite(db, link_invite("AAAA-AAAA-AAAA", {3, 1, 2})).ok());
  ASSERT_TRUE(insert_invite(db, link_invite("BBBB-BBBB-BBBB", {2})).ok());
  ASSERT_TRUE(insert_invite(db, link_invite("CCCC-CCCC-CCCC", {3})).ok());
  // Invites 1 and 2 now tie on created_at, so the higher id goes first and the order is 2, 1, 3.
  // Deleting library 3 also removes its links to invites 1 and 3.
  exec(db, "UPDATE invites SET created_at = 1700000000 WHERE id IN (1, 2); UPDATE invites SET created_at = 1600000000 "
           "WHERE id = 3; DELETE FROM libraries WHERE id = 3");
  auto live = list_live_invites(db, NOW);
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  ASSERT_EQ(live->size(), 3u);
  EXPECT_EQ(json_of((*live)[0]),
            R"({"id":2,"kind":"link","target":null,"code":"BBBB-BBBB-BBBB","role":"viewer","max_uses":null,"uses":0,)"
            R"("expires_at":null,"require_approval":false,"library_ids":[2],"created_at":1700000000})");
  // Inserted as 3, 1, 2: library 3 is gone and the rest come back ascending, not in the order
  // given.
  EXPECT_EQ((*live)[1].library_ids, (std::vector<int64_t>{1, 2}));
  // Its only library is gone: the invite stays and grants nothing.
  EXPECT_EQ((*live)[2].id, 3);
  EXPECT_EQ((*live)[2].library_ids, std::vector<int64_t>{});

  auto taken = take_invite_by_id(*live, 1);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->code, "AAAA-AAAA-AAAA");
  EXPECT_FALSE(take_invite_by_id(*live, 9).has_value());
}

TEST_F(InvitesTest, AnInviteWithEveryFieldWritesThemInOrder) {
  NewInvite n;
  n.kind = "email";
  n.target = "ada@example.test";
  n.code = "WXYZ-2345-6789";
  n.role = "manager";
  n.max_uses = 1;
  n.expires_at = NOW + 86400;
  n.require_approval = true;
  n.library_ids = {2};
  auto id = insert_invite(db, n);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  // The database stamps created_at from the real clock, so it is overwritten to make the exact
  // JSON comparison possible.
  exec(db, "UPDATE invites SET created_at = 1799990000");
  auto live = list_live_invites(db, NOW);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(json_of(live->front()),
            R"({"id":1,"kind":"email","target":"ada@example.test","code":"WXYZ-2345-6789","role":"manager",)"
            R"("max_uses":1,"uses":0,"expires_at":1800086400,"require_approval":true,"library_ids":[2],)"
            R"("created_at":1799990000})");
}

TEST_F(InvitesTest, AFailedInsertLeavesNothingBehind) {
  ASSERT_TRUE(insert_invite(db, link_invite("TAKEN-CODE", {1})).ok());
  NewInvite link_with_target = link_invite("FRESH-1", {1});
  link_with_target.target = "someone";
  struct Case {
    const char* what;
    NewInvite invite;
  };
  // In the first two cases the invite row is acceptable by itself and a library row fails, so the
  // insert has to undo the invite too. The counts of one below belong to TAKEN-CODE.
  const Case cases[] = {
      {"a library twice", link_invite("FRESH-2", {1, 2, 1})},
      {"an unknown library", link_invite("FRESH-3", {2, 99})},
      {"a repeated code", link_invite("TAKEN-CODE", {2})},
      {"a link with a target", link_with_target},
  };
  for (const Case& c : cases) {
    auto id = insert_invite(db, c.invite);
    EXPECT_FALSE(id.ok()) << c.what;
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM invites"), 1) << c.what;
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM invite_libraries"), 1) << c.what;
  }
  // The connection is out of every transaction: a later insert works.
  EXPECT_TRUE(insert_invite(db, link_invite("FRESH-4", {3})).ok());
}

TEST_F(InvitesTest, WithdrawalGivesTheCodeOnceWhateverTheInviteState) {
  ASSERT_TRUE(insert_invite(db, link_invite("AAAA-AAAA-AAAA", {1})).ok());
  // This expiry is long past, so the invite is no longer live; withdrawing it must still work and
  // return its code.
  exec(db, "UPDATE invites SET expires_at = 1");
  auto first = withdraw_invite(db, 1, NOW);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, std::optional<std::string>("AAAA-AAAA-AAAA"));
  EXPECT_EQ(query_int(db, "SELECT revoked_at FROM invites WHERE id = 1"), NOW);
  // A second withdrawal succeeds with no code and keeps the first time: revoked_at stays NOW and
  // doesn't become NOW + 5. An unknown id gives the same empty result, not an error.
  auto again = withdraw_invite(db, 1, NOW + 5);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(query_int(db, "SELECT revoked_at FROM invites WHERE id = 1"), NOW);
  auto missing = withdraw_invite(db, 7, NOW);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(InvitesTest, FindLiveInviteByExactCodeAndItsLastUse) {
  NewInvite twice = link_invite("AAAA-AAAA-AAAA", {1});
  twice.max_uses = 2;
  ASSERT_TRUE(insert_invite(db, twice).ok());
  auto found = find_live_invite(db, "AAAA-AAAA-AAAA", NOW);
  ASSERT_TRUE(found.ok() && found->has_value());
  // last_use tells whether the next use is the final one. With max_uses 2 it is false at 0 uses
  // and true at 1; at 2 uses the invite is no longer found.
  EXPECT_FALSE((*found)->last_use());
  ASSERT_TRUE(count_invite_use(db, (*found)->id).ok());
  // The invite is fetched again because counting a use changes the row, not the object read
  // earlier.
  found = find_live_invite(db, "AAAA-AAAA-AAAA", NOW);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_TRUE((*found)->last_use());
  ASSERT_TRUE(count_invite_use(db, (*found)->id).ok());
  found = find_live_invite(db, "AAAA-AAAA-AAAA", NOW);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  auto other_case = find_live_invite(db, "aaaa-aaaa-aaaa", NOW);
  ASSERT_TRUE(other_case.ok());
  EXPECT_FALSE(other_case->has_value());
}

TEST(InviteCodeTest, EachCharacterIsTheTopFiveBitsOfOneWord) {
  // The top five bits are 0, 31, 8 and 30, which pick A, 9, J and 8 from the alphabet. The last
  // word is one below the smallest that gives 31, so rounding up or using lower bits would show.
  std::vector<uint32_t> words = {0u, 0xFFFFFFFFu, 8u << 27, (31u << 27) - 1};
  size_t next = 0;
  EXPECT_EQ(random_code_group([&] { return words[next++]; }), "A9J8");
}

TEST(InviteCodeTest, GeneratedCodesHaveTheirFormAndUseOnlyTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = generate_invite_code();
    // Three groups of four characters and two dashes make 14, which puts the dashes at 4 and 9.
    ASSERT_EQ(code.size(), 14u) << code;
    EXPECT_EQ(code[4], '-') << code;
    EXPECT_EQ(code[9], '-') << code;
    for (size_t at : {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13}) {
      EXPECT_NE(INVITE_CODE_ALPHABET.find(code[at]), std::string_view::npos) << code;
    }
    seen.insert(code);
  }
  // 60 random bits each: a repeat among 200 means the source isn't random.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quillmar::db
