#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "store/internal.h"
#include "store_fixture.h"

namespace vesk::store {
namespace {

TEST(NodeNameFromHost, DropsOnlyALowerCaseLocalSuffix) {
  struct Case {
    const char* host;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"studio.local", "studio"},
      {"STUDIO.LOCAL", "STUDIO.LOCAL"},
      {"studio.local.lan", "studio.local.lan"},
      {"local", "local"},
      {".local", ""},
      {"studio", "studio"},
      {"a.local.local", "a.local"},
  };
  for (const auto& c : kCases) EXPECT_EQ(nodeNameFromHost(c.host), c.want) << c.host;
}

TEST(RandomString, LengthAndAlphabet) {
  for (std::size_t n : {1u, 2u, 8u, 43u, 100u}) {
    std::string s = randomString(n);
    ASSERT_EQ(s.size(), n);
    for (char c : s) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') << s;
    }
  }
  EXPECT_NE(randomString(16), randomString(16));
}

class IdentityTest : public StoreFixture {};

TEST_F(IdentityTest, FirstUseCreatesAndSavesDefaults) {
  auto id = store().Identity();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->NodeID.size(), 10u);
  EXPECT_TRUE(id->NodeID.starts_with("n_")) << id->NodeID;
  EXPECT_EQ(id->Port, 7443);
  EXPECT_EQ(id->EngineURL, "http://127.0.0.1:11434");
  EXPECT_TRUE(id->Gateway.empty());
  EXPECT_TRUE(id->NodeToken.empty());

  const std::string want = "{\n  \"nodeId\": \"" + id->NodeID + "\",\n  \"name\": \"" + id->Name +
                           "\",\n  \"port\": 7443,\n  \"engineUrl\": \"http://127.0.0.1:11434\"\n}\n";
  EXPECT_EQ(ReadText(dir() / "node.json"), want);
  EXPECT_MODE(dir() / "node.json", 0600);

  auto again = store().Identity();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST_F(IdentityTest, EnrolledIdentityRoundTripsWithEscapes) {
  Identity id{"n_abcdefgh", "Tom & Jerry <lab>", 8443, "http://127.0.0.1:11434", "https://gw.example",
              "secret"};
  ASSERT_TRUE(store().SaveIdentity(id));
  EXPECT_EQ(ReadText(dir() / "node.json"),
            "{\n"
            "  \"nodeId\": \"n_abcdefgh\",\n"
            "  \"name\": \"Tom \\u0026 Jerry \\u003clab\\u003e\",\n"
            "  \"port\": 8443,\n"
            "  \"engineUrl\": \"http://127.0.0.1:11434\",\n"
            "  \"gateway\": \"https://gw.example\",\n"
            "  \"nodeToken\": \"secret\"\n"
            "}\n");
  auto read = store().Identity();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, id);
}

TEST_F(IdentityTest, ReadsWhatIsThereAndDefaultsNothing) {
  WriteText(dir() / "node.json", R"({"nodeId":"n_x","name":"box","extra":[1,2],"engineUrl":"http://e"})");
  auto id = store().Identity();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, (Identity{"n_x", "box", 0, "http://e", "", ""}));
  ASSERT_TRUE(store().SaveIdentity(*id));
  EXPECT_EQ(ReadText(dir() / "node.json").find("extra"), std::string::npos);
}

TEST_F(IdentityTest, InvalidFileIsReportedAndLeftAlone) {
  struct Case {
    const char* content;
    const char* want_prefix;
  };
  const Case kCases[] = {
      {"{", "node.json: parse error"},
      {"", "node.json: parse error"},
      {"[]", "node.json: expected an object, got array"},
      {R"({"port":"7443"})", "node.json: port: expected a whole number, got string"},
      {R"({"port":7443.5})", "node.json: port: expected a whole number"},
      {R"({"name":5})", "node.json: name: expected a string, got number"},
      {R"({"port":1e30})", "node.json: port:"},
  };
  for (const auto& c : kCases) {
    WriteText(dir() / "node.json", c.content);
    auto id = store().Identity();
    ASSERT_FALSE(id) << c.content;
    EXPECT_TRUE(id.error().message().starts_with(c.want_prefix))
        << c.content << " -> " << id.error().message();
    EXPECT_EQ(ReadText(dir() / "node.json"), c.content);
  }
}

TEST_F(IdentityTest, UnreadableFileIsTheSystemsError) {
  std::filesystem::create_directory(dir() / "node.json");
  auto id = store().Identity();
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().message().starts_with("node.json")) << id.error().message();
#ifndef _WIN32
  EXPECT_EQ(id.error().message(), "read " + (dir() / "node.json").string() + ": is a directory");
#endif
}

TEST_F(IdentityTest, FailedSaveKeepsThePreviousFileWhole) {
  Identity id{"n_1", "one", 7443, "http://e", "", ""};
  ASSERT_TRUE(store().SaveIdentity(id));
  const std::string before = ReadText(dir() / "node.json");
  // A folder where the temporary file must go makes the write fail like a read-only disk would.
  std::filesystem::create_directory(dir() / "node.json.tmp");
  id.Name = "two";
  auto saved = store().SaveIdentity(id);
  ASSERT_FALSE(saved);
  EXPECT_EQ(ReadText(dir() / "node.json"), before);
}

TEST_F(IdentityTest, OpenMakesThePrivateFolderWithParents) {
  auto nested = dir() / "a" / "b";
  auto s = Store::Open(nested);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Dir(), nested);
  EXPECT_MODE(nested, 0700);
  EXPECT_EQ((*s)->Path("node.json"), nested / "node.json");
}

TEST_F(IdentityTest, OpenFailsOnAFileInTheWay) {
  WriteText(dir() / "file", "x");
  auto s = Store::Open(dir() / "file" / "sub");
  ASSERT_FALSE(s);
#ifndef _WIN32
  EXPECT_EQ(s.error().message(), "mkdir " + (dir() / "file").string() + ": not a directory");
#endif
}

TEST(WriteJSON, ConcurrentSavesOfOneFileAllSucceedAndLeaveOneWholeValue) {
  TempDir tmp;
  const auto path = tmp.path() / "x.json";
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      nlohmann::ordered_json value = {{"writer", t},
                                      {"padding", std::string(4096, static_cast<char>('a' + t))}};
      for (int i = 0; i < kRounds; ++i) {
        if (!writeJSON(path, value)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "writer " << t;
  auto parsed = parseJSON(ReadText(path));
  ASSERT_TRUE(parsed) << parsed.error().message();
  int writer = (*parsed)["writer"].get<int>();
  EXPECT_EQ((*parsed)["padding"].get<std::string>(), std::string(4096, static_cast<char>('a' + writer)));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x.json.tmp"));
}

TEST(WriteJSON, EmptyArrayAndNestedLayout) {
  TempDir tmp;
  nlohmann::ordered_json v = {{"devices", nlohmann::ordered_json::array()}, {"o", {{"k", "<&>"}}}};
  ASSERT_TRUE(writeJSON(tmp.path() / "f.json", v));
  EXPECT_EQ(ReadText(tmp.path() / "f.json"),
            "{\n  \"devices\": [],\n  \"o\": {\n    \"k\": \"\\u003c\\u0026\\u003e\"\n  }\n}\n");
}

}  // namespace
}  // namespace vesk::store
