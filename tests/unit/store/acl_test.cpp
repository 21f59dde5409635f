#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "store/internal.h"
#include "store/store.h"
#include "store_fixture.h"

namespace vesk::store {
namespace {

using std::chrono::sys_days;

// A fixed modification time per step, so that a change is seen (or hidden) on purpose rather than
// by the clock's luck.
void SetMTime(const std::filesystem::path& p, int step) {
  static const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(p, base + std::chrono::seconds(step));
}

Timestamp At(sys_days day, std::chrono::nanoseconds since_midnight, int offset = 0) {
  return Timestamp{std::chrono::sys_time<std::chrono::nanoseconds>(day) + since_midnight, offset};
}

class AclTest : public StoreFixture {
 protected:
  std::filesystem::path acl() const { return dir() / "acl.json"; }
};

TEST(HashToken, IsLowerHexSHA256OfTheBytes) {
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AclTest, AddedTokenAuthorizesItsDeviceAndNothingElse) {
  auto added = store().AddDevice("phone");
  ASSERT_TRUE(added) << added.error().message();
  const std::string& token = added->token;
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(token.starts_with("vesk_")) << token;
  EXPECT_EQ(added->device.TokenHash, HashToken(token));
  EXPECT_TRUE(added->device.ID.starts_with("d_"));
  EXPECT_EQ(added->device.ID.size(), 10u);
  EXPECT_EQ(added->device.CreatedAt.offset_seconds, 0);

  auto found = store().Authorize(token);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, added->device);

  std::string changed = token;
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(store().Authorize(changed));
  EXPECT_FALSE(store().Authorize(token.substr(0, 47)));

  // Saved right after the first, most likely within one tick of the file clock.
  auto second = store().AddDevice("phone");
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, token);
  EXPECT_TRUE(store().Authorize(second->token));
  EXPECT_MODE(acl(), 0600);
}

TEST_F(AclTest, FileFormat) {
  std::vector<Device> devices = {
      {"d_1", "a&b", std::string(64, 'a'),
       At(sys_days{std::chrono::year{2026} / 11 / 15}, std::chrono::hours(18))},
      {"d_2", "x", std::string(64, 'b'),
       At(sys_days{std::chrono::year{2026} / 11 / 15}, std::chrono::nanoseconds(500'000'000), 7200)},
  };
  ASSERT_TRUE(store().SetDevices(devices));
  EXPECT_EQ(ReadText(acl()),
            "{\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"id\": \"d_1\",\n"
            "      \"name\": \"a\\u0026b\",\n"
            "      \"tokenHash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"createdAt\": \"2026-11-15T18:00:00Z\"\n"
                "    },\n"
                "    {\n"
                "      \"id\": \"d_2\",\n"
                "      \"name\": \"x\",\n"
                "      \"tokenHash\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "      \"createdAt\": \"2026-11-15T02:00:00.5+02:00\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
  auto read = store().Devices();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, devices);  // the pushed offset survives

  ASSERT_TRUE(store().SetDevices({}));
  EXPECT_EQ(ReadText(acl()), "{\n  \"devices\": []\n}\n");
}

TEST_F(AclTest, ReadingOddButValidFiles) {
  struct Case {
    const char* content;
    std::size_t devices;
  };
  const Case kCases[] = {
      {"{}", 0},
      {R"({"devices":null})", 0},
      {R"({"devices":[],"other":1})", 0},
      {R"({"devices":[{"id":"d_1"}]})", 1},
      {"null", 0},
  };
  for (const auto& c : kCases) {
    WriteText(acl(), c.content);
    auto devices = store().Devices();
    ASSERT_TRUE(devices) << c.content << ": " << devices.error().message();
    EXPECT_EQ(devices->size(), c.devices) << c.content;
  }
  std::filesystem::remove(acl());
  auto none = store().Devices();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AclTest, InvalidFilesAreReportedWithThePrefix) {
  struct Case {
    const char* content;
    const char* want_prefix;
  };
  const Case kCases[] = {
      {"{", "acl.json: parse error"},
      {R"({"devices":{}})", "acl.json: devices: expected an array, got object"},
      {R"({"devices":[1]})", "acl.json: devices[0]: expected an object, got number"},
      {R"({"devices":[{"id":"d_1"},{"tokenHash":7}]})", "acl.json: devices[1].tokenHash: expected a string"},
      {R"({"devices":[{"createdAt":"yesterday"}]})",
       "acl.json: devices[0].createdAt: parsing time \"yesterday\""},
      {R"({"devices":[{"createdAt":"0001-01-01T00:00:00Z"}]})",
       "acl.json: devices[0].createdAt: parsing time"},
  };
  for (const auto& c : kCases) {
    WriteText(acl(), c.content);
    auto devices = store().Devices();
    ASSERT_FALSE(devices) << c.content;
    EXPECT_TRUE(devices.error().message().starts_with(c.want_prefix)) << devices.error().message();
    // Every change refuses to work on a list it cannot read, and leaves the file alone.
    EXPECT_FALSE(store().AddDevice("x"));
    EXPECT_FALSE(store().RemoveDevice("d_1"));
    EXPECT_EQ(ReadText(acl()), c.content);
  }
}

TEST_F(AclTest, ImportChecksTheTokenForm) {
  const std::string forty = "vesk_" + std::string(35, 'x');
  struct Case {
    std::string token;
    bool ok;
  };
  const Case kCases[] = {
      {forty, true},
      {forty.substr(0, 39), false},
      {"Vesk_" + std::string(35, 'y'), false},
      {"vesk-" + std::string(35, 'z'), false},
      {"", false},
      {"vesk_" + std::string(43, 'q'), true},
  };
  for (const auto& c : kCases) {
    auto imported = store().ImportDevice("laptop", c.token);
    EXPECT_EQ(static_cast<bool>(imported), c.ok) << c.token;
    if (!imported) {
      EXPECT_EQ(imported.error().message(), "not a vesk device token (expected vesk_\u2026)");
    } else {
      EXPECT_EQ(imported->TokenHash, HashToken(c.token));
      EXPECT_TRUE(store().Authorize(c.token));
    }
  }
}

TEST_F(AclTest, ImportOfAnAllowedTokenNamesTheDeviceAndWritesNothing) {
  auto added = store().AddDevice("my \"phone\"");
  ASSERT_TRUE(added);
  const std::string before = ReadText(acl());
  SetMTime(acl(), 1);
  const auto mtime = std::filesystem::last_write_time(acl());
  auto again = store().ImportDevice("other", added->token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "token already allowed as \"my \\\"phone\\\"\" (" + added->device.ID + ")");
  EXPECT_EQ(ReadText(acl()), before);
  EXPECT_EQ(std::filesystem::last_write_time(acl()), mtime);
}

TEST_F(AclTest, RemoveDropsEveryDeviceWithTheIdAndOnlyWritesOnAChange) {
  Timestamp t = NowUTC();
  ASSERT_TRUE(store().SetDevices({{"d_1", "a", HashToken("vesk_a"), t},
                                  {"d_2", "b", HashToken("vesk_b"), t},
                                  {"d_1", "c", HashToken("vesk_c"), t}}));
  SetMTime(acl(), 1);
  const auto mtime = std::filesystem::last_write_time(acl());
  auto none = store().RemoveDevice("D_1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(std::filesystem::last_write_time(acl()), mtime);

  auto removed = store().RemoveDevice("d_1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto left = store().Devices();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, "d_2");
}

TEST_F(AclTest, AuthorizeFollowsTheFile) {
  Timestamp t = NowUTC();
  ASSERT_TRUE(store().SetDevices({{"d_a", "a", HashToken("vesk_a"), t}}));
  SetMTime(acl(), 1);
  EXPECT_TRUE(store().Authorize("vesk_a"));

  // Another process adds a device: seen at the next call.
  auto other = Reopen();
  ASSERT_TRUE(
      other->SetDevices({{"d_a", "a", HashToken("vesk_a"), t}, {"d_b", "b", HashToken("vesk_b"), t}}));
  SetMTime(acl(), 2);
  EXPECT_TRUE(store().Authorize("vesk_b"));

  // A save within the same clock tick keeps the modification time; the new file is still seen.
  ASSERT_TRUE(other->SetDevices({{"d_c", "c", HashToken("vesk_c"), t}}));
  SetMTime(acl(), 2);
  EXPECT_FALSE(store().Authorize("vesk_b"));
  EXPECT_TRUE(store().Authorize("vesk_c"));

  // An invalid file keeps the last good list in force; a fresh node has none.
  WriteText(acl(), "{\"devices\": [");
  SetMTime(acl(), 4);
  EXPECT_TRUE(store().Authorize("vesk_c"));
  EXPECT_FALSE(Reopen()->Authorize("vesk_c"));

  // Once valid again, the new list counts.
  ASSERT_TRUE(other->SetDevices({{"d_d", "d", HashToken("vesk_d"), t}}));
  SetMTime(acl(), 5);
  EXPECT_FALSE(store().Authorize("vesk_c"));
  EXPECT_TRUE(store().Authorize("vesk_d"));

  // Gone: nothing is allowed until the file is back, whatever its time.
  std::filesystem::remove(acl());
  EXPECT_FALSE(store().Authorize("vesk_d"));
  ASSERT_TRUE(other->SetDevices({{"d_d", "d", HashToken("vesk_d"), t}}));
  SetMTime(acl(), 5);
  EXPECT_TRUE(store().Authorize("vesk_d"));
}

TEST_F(AclTest, AuthorizeRefusesTheEmptyTokenAndLetsTheLaterDuplicateWin) {
  Timestamp t = NowUTC();
  ASSERT_TRUE(store().SetDevices({{"d_empty", "empty", HashToken(""), t},
                                  {"d_1", "first", HashToken("vesk_dup"), t},
                                  {"d_2", "second", HashToken("vesk_dup"), t}}));
  EXPECT_FALSE(store().Authorize(""));
  auto found = store().Authorize("vesk_dup");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "d_2");
  EXPECT_FALSE(Store::Open(dir()).value()->Authorize(""));
}

TEST_F(AclTest, AuthorizeWithoutAnyFileRefuses) { EXPECT_FALSE(store().Authorize("vesk_anything")); }

TEST_F(AclTest, ConcurrentChecksWhileTheListIsReplaced) {
  Timestamp t = NowUTC();
  ASSERT_TRUE(store().SetDevices({{"d_keep", "keep", HashToken("vesk_keep"), t}}));
  std::atomic<int> refused{0};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 4; ++i) {
    checkers.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        if (!store().Authorize("vesk_keep")) ++refused;
      }
    });
  }
  for (int n = 0; n < 50; ++n) {
    std::vector<Device> list = {{"d_keep", "keep", HashToken("vesk_keep"), t},
                                {"d_" + std::to_string(n), "n", HashToken("vesk_" + std::to_string(n)), t}};
    ASSERT_TRUE(store().SetDevices(list));
  }
  for (auto& c : checkers) c.join();
  // The file is replaced by rename, so every check saw a whole list that holds the token.
  EXPECT_EQ(refused.load(), 0);
}

TEST(DevicesFromJSON, AsPushedByTheGateway) {
  auto list = nlohmann::json::parse(
      R"([{"id":"g1","name":"Phone","tokenHash":"abc","createdAt":"2026-01-02T03:04:05.123456789-05:30"}])");
  auto devices = DevicesFromJSON(list);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].ID, "g1");
  EXPECT_EQ((*devices)[0].CreatedAt.offset_seconds, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(FormatRFC3339Nano((*devices)[0].CreatedAt), "2026-01-02T03:04:05.123456789-05:30");

  auto empty = DevicesFromJSON(nlohmann::json());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(DevicesFromJSON(nlohmann::json::parse(R"({"id":"x"})")));
}

}  // namespace
}  // namespace vesk::store
