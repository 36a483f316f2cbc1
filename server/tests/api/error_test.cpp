/*
 * Pins down what clients receive when a request is refused: status, exact JSON text and content
 * type. One table starts from API errors, the other from domain refusals, which are first
 * converted to API errors and then take the same path to a response. Bodies are compared as whole
 * strings, so member order and escaping count too.
 */
#include "api/error.h"

#include <gtest/gtest.h>

#include "api_test_support.h"

namespace quillmar::api {
namespace {

using api_test::body_of;
using api_test::header;

// not_found is given only the noun and adds " not found" itself. Quotes and newlines must come out
// escaped, and the lone byte 0xFF as U+FFFD (ef bf bd), so the body stays valid UTF-8. The
// internal error must show neither its cause nor its context, only the general sentence.
TEST(ApiErrorTest, Answers) {
  struct Case {
    ApiError error;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {ApiError::not_found("route"), 404, R"({"code":"not_found","error":"route not found"})"},
      {ApiError::not_found("pending person"), 404, R"({"code":"not_found","error":"pending person not found"})"},
      {ApiError::bad_request("say \"hi\"\n"), 400, R"({"code":"bad_request","error":"say \"hi\"\n"})"},
      {ApiError::bad_request("folder /m/\xff"), 400, "{\"code\":\"bad_request\",\"error\":\"folder /m/\xef\xbf\xbd\"}"},
      {ApiError::signed_out("sign in to continue"), 401, R"({"code":"signed_out","error":"sign in to continue"})"},
      {ApiError::forbidden("pending", "the owner hasn't approved you yet"), 403,
       R"({"code":"pending","error":"the owner hasn't approved you yet"})"},
      {ApiError::internal(Error("no such table: users").context("loading people")), 500,
       R"({"code":"internal","error":"something went wrong on the server"})"},
  };
  for (const auto& c : cases) {
    // The table is const, so the case is copied to have something to move from.
    ApiError e = c.error;
    auto r = api_error_response(std::move(e));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    // Content-type must be the only header.
    EXPECT_EQ(r.headers.size(), 1u);
  }
}

// Every kind of domain refusal on the wire: the status, the code and the
// message as the refusal has it.
TEST(ApiErrorTest, RefusalKinds) {
  using Kind = Refusal::Kind;
  struct Case {
    Refusal refusal;
    int status;
    const char* body;
  };
  // Eight kinds share status 403, so a client can tell them apart only by `code`; a renamed code
  // breaks clients even though the status holds. `invalid` goes out as "bad_request", and a
  // refusal made from an Error hides its text behind the general 500 message.
  const Case cases[] = {
      {Refusal::invalid("enter a claim token"), 400, R"({"code":"bad_request","error":"enter a claim token"})"},
      {Refusal::not_found("invite"), 404, R"({"code":"not_found","error":"invite not found"})"},
      {Refusal(Kind::SignedOut, "the access token has expired"), 401,
       R"({"code":"signed_out","error":"the access token has expired"})"},
      {Refusal(Kind::Unclaimed, "this server hasn't been set up yet; claim it from the web app"), 403,
       R"({"code":"unclaimed","error":"this server hasn't been set up yet; claim it from the web app"})"},
      {Refusal(Kind::NoAccess, "you don't have access to this server"), 403,
       R"({"code":"no_access","error":"you don't have access to this server"})"},
      {Refusal(Kind::Pending, "the owner hasn't approved you yet"), 403,
       R"({"code":"pending","error":"the owner hasn't approved you yet"})"},
      {Refusal(Kind::NotAllowed, "only the owner can invite managers"), 403,
       R"({"code":"not_allowed","error":"only the owner can invite managers"})"},
      {Refusal(Kind::WrongAccount, "this invite is for a different Quillmar account"), 403,
       R"({"code":"wrong_account","error":"this invite is for a different Quillmar account"})"},
      {Refusal(Kind::VerifyEmail, "confirm your email address"), 403,
       R"({"code":"verify_email","error":"confirm your email address"})"},
      {Refusal(Kind::NotLocal, "set this server up from a device on the same network as it"), 403,
       R"({"code":"not_local","error":"set this server up from a device on the same network as it"})"},
      {Refusal(Kind::AlreadyClaimed, "this server is already set up"), 403,
       R"({"code":"already_claimed","error":"this server is already set up"})"},
      {Refusal(Error("disk full").context("renaming the server")), 500,
       R"({"code":"internal","error":"something went wrong on the server"})"},
  };
  for (const auto& c : cases) {
    // Goes through both steps, so a wrong mapping from kind to error shows up here as well as a
    // wrong rendering.
    auto r = api_error_response(api_error_of(c.refusal));
    // EXPECT lets the loop go on after a mismatch, and the body in the message tells which case
    // failed.
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(header(r, "content-type"), "application/json");
  }
}

}  // namespace
}  // namespace quillmar::api
