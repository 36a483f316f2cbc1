#include "api/error.h"

#include <gtest/gtest.h>

#include "api_test_support.h"

namespace quillmar::api {
namespace {

using api_test::body_of;
using api_test::header;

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
    ApiError e = c.error;
    auto r = api_error_response(std::move(e));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.headers.size(), 1u);
  }
}

}  // namespace
}  // namespace quillmar::api
