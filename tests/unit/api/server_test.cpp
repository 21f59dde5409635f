// The API as devices see it: routes, authentication, status endpoints and the request log, served
// by the real connection loop on loopback.

#include <gtest/gtest.h>

#include <regex>

#include "api_fixture.h"

namespace vesk::api::test {
namespace {

constexpr std::string_view kShortHealth = R"({"ok":true,"version":"dev-test"})"
                                          "\n";
constexpr std::string_view kUnauthorized = R"({"error":"missing or invalid device token"})"
                                           "\n";
constexpr std::string_view kNotFound = R"({"error":"not found"})"
                                       "\n";

class ApiTest : public ApiFixture {
 protected:
  Response Do(std::string request, bool head = false) {
    Start();
    return RunCo(io, Fetch(http->Port(), std::move(request), head));
  }
};

TEST_F(ApiTest, HealthShowsMoreToAnIdentifiedDevice) {
  const std::string full = R"({"engine":{"error":"","managed":false,"name":"ollama","ok":true,"version":""},)"
                           R"("name":"studio","nodeId":"n_1","ok":true,"version":"dev-test"})"
                           "\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string want;
  };
  const Case cases[] = {
      {"no token", "", std::string(kShortHealth)},
      {"valid token", "Authorization: Bearer good-token\r\n", full},
      {"blanks around the token", "Authorization: Bearer  \t good-token \t \r\n", full},
      {"invalid token", "Authorization: Bearer nope\r\n", std::string(kShortHealth)},
      {"lower-case scheme", "Authorization: bearer good-token\r\n", std::string(kShortHealth)},
      {"upper-case scheme", "Authorization: BEARER good-token\r\n", std::string(kShortHealth)},
      {"other scheme", "Authorization: Basic good-token\r\n", std::string(kShortHealth)},
      {"header name in any case", "authorization: Bearer good-token\r\n", full},
  };
  for (const auto& c : cases) {
    const Response r = Do(Get("/v1/health", c.headers));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

TEST_F(ApiTest, ProtectedRoutesRefuseUnknownTokensWithoutReachingTheEngine) {
  const std::string requests[] = {
      Get("/v1/info"),
      Get("/v1/models", "Authorization: Bearer nope\r\n"),
      Get("/v1/info", "Authorization: bearer good-token\r\n"),
      Get("/v1/info", "Authorization: Bearer \r\n"),
      Get("/v1/info", "Authorization: Bearer\r\n"),
      Get("/v1/info", "X-Vesk-Device-Id: d_1\r\n"),
      Post("/v1/chat", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
           "Authorization: Bearer nope\r\n"),
  };
  for (const auto& request : requests) {
    const Response r = Do(request);
    EXPECT_EQ(r.status, 401) << request;
    EXPECT_EQ(r.Header("WWW-Authenticate"), R"(Bearer realm="vesk-node")") << request;
    EXPECT_EQ(r.body, kUnauthorized) << request;
  }
  EXPECT_TRUE(engine->requests.empty());
  EXPECT_EQ(engine->model_calls, 0);
}

TEST_F(ApiTest, UnmatchedMethodsAndPathsAreNotFound) {
  const std::string requests[] = {
      Post("/v1/health", ""),
      "DELETE /v1/info HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer good-token\r\n\r\n",
      Get("/v1/chat", "Authorization: Bearer good-token\r\n"),
      Get("/v1/health/"),
      "PUT /internal/acl HTTP/1.1\r\nHost: node\r\nContent-Length: 2\r\n\r\n{}",
      Get("/nope"),
      Get("/"),
  };
  for (const auto& request : requests) {
    const Response r = Do(request);
    EXPECT_EQ(r.status, 404) << request;
    EXPECT_EQ(r.body, kNotFound) << request;
    EXPECT_FALSE(r.Has("Allow")) << request;
  }
}

TEST_F(ApiTest, PathsNotInCleanFormAreRedirectedWithTheQuery) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"//v1//health", "/v1/health"}, {"/v1/./health?x=1&y=2", "/v1/health?x=1&y=2"},
      {"/v1/../v1/info", "/v1/info"}, {"/v1/chat/..", "/v1"},
      {"/a/b/../c/", "/a/c/"},
  };
  for (const auto& c : cases) {
    const Response r = Do(Get(c.target));
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
  }
  EXPECT_EQ(engine->model_calls, 0);
}

TEST(CleanPath, KeepsCleanPathsAndCleansTheRest) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"/", "/"},        {"/v1/health", "/v1/health"},
      {"/a/", "/a/"},    {"/a.b/..c/", "/a.b/..c/"},
      {"", "/"},         {"a/b", "/a/b"},
      {"//", "/"},       {"/a//", "/a/"},
      {"/.", "/"},       {"/..", "/"},
      {"/a/.", "/a"},    {"/a/./", "/a/"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
      {"/../a", "/a"},   {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST_F(ApiTest, HeadAnswersHeadersOnlyAndKeepsTheConnection) {
  Start();
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await Connect(http->Port());
    RawClient<tcp::socket> c(s);
    co_await c.Send("HEAD /v1/health HTTP/1.1\r\nHost: node\r\n\r\n");
    const Response head = co_await c.Read(/*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type"), "application/json");
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(kShortHealth.size()));
    // No body bytes may precede the next answer on the same connection.
    co_await c.Send(Get("/v1/health"));
    const Response next = co_await c.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, kShortHealth);
  }());
}

TEST_F(ApiTest, InfoDescribesTheNode) {
  const Response r = Do(Get("/v1/info", "Authorization: Bearer good-token\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"engine":{"error":"","managed":false,"name":"ollama","ok":true,"version":""},)"
            R"("name":"studio","nodeId":"n_1","tlsFingerprint":"ab12","tools":[],"version":"dev-test"})"
            "\n");
}

TEST_F(ApiTest, EngineObjectFollowsTheStatusOnEveryRequest) {
  engine::Status st;
  st.ok = false;
  st.error = "dial tcp 127.0.0.1:11434: connect: connection refused";
  server.EngineStatus = [&st]() -> asio::awaitable<engine::Status> { co_return st; };
  Response r = Do(Get("/v1/health", "Authorization: Bearer good-token\r\n"));
  EXPECT_EQ(
      r.body,
      R"({"engine":{"error":"dial tcp 127.0.0.1:11434: connect: connection refused","managed":false,)"
      R"("name":"ollama","ok":false,"version":""},"name":"studio","nodeId":"n_1","ok":true,"version":"dev-test"})"
      "\n");
  st = engine::Status{true, "0.5.1", true, ""};
  r = Do(Get("/v1/health", "Authorization: Bearer good-token\r\n"));
  EXPECT_NE(
      r.body.find(R"("engine":{"error":"","managed":true,"name":"ollama","ok":true,"version":"0.5.1"})"),
      std::string::npos)
      << r.body;
}

TEST_F(ApiTest, ModelsListsTheEnginesModelsInRecordOrder) {
  engine::Model a{"alpha", 12, "llama", "8B", "Q4_0", {"completion", "tools"}};
  engine::Model b{"beta<&>", 3, "", "", "", {}};
  engine->models = std::vector<engine::Model>{a, b};
  Response r = Do(Get("/v1/models", "Authorization: Bearer good-token\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"models":[{"name":"alpha","size":12,"family":"llama","parameterSize":"8B","quantization":"Q4_0",)"
      R"("capabilities":["completion","tools"]},{"name":"beta\u003c\u0026\u003e","size":3,"capabilities":[]}]})"
      "\n");

  engine->models = std::vector<engine::Model>{};
  r = Do(Get("/v1/models", "Authorization: Bearer good-token\r\n"));
  EXPECT_EQ(r.body, "{\"models\":[]}\n");

  engine->models = Error("Get \"http://127.0.0.1:11434/api/tags\": connection refused");
  r = Do(Get("/v1/models", "Authorization: Bearer good-token\r\n"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            R"({"error":"engine unavailable: Get \"http://127.0.0.1:11434/api/tags\": connection refused"})"
            "\n");
}

TEST_F(ApiTest, RequestLogLineFollowsEachRequest) {
  Do(Get("/v1/health"));
  Do(Get("/v1/health/"));
  Do(Get("/v1/info", "Authorization: Bearer good-token\r\n"));
  Do(Get("/v1/info", "Authorization: Bearer secret-unknown-token\r\n"));
  Settle();
  const auto lines = sink->Matching("msg=request");
  ASSERT_EQ(lines.size(), 4u);
  const std::regex health(
      R"(^time=\S+ level=DEBUG msg=request component=api method=GET path=/v1/health status=200 device="" remote=127\.0\.0\.1:\d+ ms=\d+\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], health)) << lines[0];
  EXPECT_NE(lines[1].find(
                "level=INFO msg=request component=api method=GET path=/v1/health/ status=404 device=\"\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(
      lines[2].find(
          "level=INFO msg=request component=api method=GET path=/v1/info status=200 device=phone remote="),
      std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("path=/v1/info status=401 device=\"\""), std::string::npos) << lines[3];
  for (const auto& line : sink->Lines()) {
    EXPECT_EQ(line.find("good-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-unknown-token"), std::string::npos) << line;
  }
}

TEST_F(ApiTest, HandlerThatWritesNothingIsLoggedWithStatusZero) {
  http.emplace(io, server.logged([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }));
  const Response r = Do(Get("/anything"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  Settle();
  const auto lines = sink->Matching("msg=request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("path=/anything status=0 "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vesk::api::test
