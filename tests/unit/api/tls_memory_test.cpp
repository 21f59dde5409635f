#include "api/tls_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vesk::api::detail {
namespace {

constexpr std::size_t kRecord = 16709;  // a read buffer with read-ahead

TEST(TLSMemory, RecordSizedBlocksAreReusedOthersAreNot) {
  const std::size_t before = TLSCachedBlocks();
  void* a = TLSAlloc(kRecord, __FILE__, __LINE__);
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xAB, kRecord);
  TLSFree(a, __FILE__, __LINE__);
  EXPECT_EQ(TLSCachedBlocks(), before + 1);
  void* again = TLSAlloc(kRecord, __FILE__, __LINE__);
  EXPECT_EQ(again, a) << "a freed record buffer serves the next request of its size";
  EXPECT_EQ(TLSCachedBlocks(), before);
  void* other = TLSAlloc(kRecord + 1, __FILE__, __LINE__);
  EXPECT_NE(other, again);
  TLSFree(other, __FILE__, __LINE__);
  TLSFree(again, __FILE__, __LINE__);

  const std::size_t cached = TLSCachedBlocks();
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    void* p = TLSAlloc(size, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr) << size;
    TLSFree(p, __FILE__, __LINE__);
    EXPECT_EQ(TLSCachedBlocks(), cached) << size;
  }
  TLSFree(nullptr, __FILE__, __LINE__);
}

TEST(TLSMemory, TheCacheIsBounded) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(TLSAlloc(kRecord, __FILE__, __LINE__));
  for (void* p : blocks) TLSFree(p, __FILE__, __LINE__);
  EXPECT_LE(TLSCachedBlocks(), 32u);
}

TEST(TLSMemory, ReallocKeepsTheContentAcrossSizes) {
  const std::string text = "record layer";
  void* p = TLSRealloc(nullptr, text.size(), __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, text.data(), text.size());
  for (const std::size_t size : {kRecord, std::size_t{64}, std::size_t{1} << 16, text.size()}) {
    p = TLSRealloc(p, size, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(std::string(static_cast<const char*>(p), text.size()), text) << size;
  }
  EXPECT_EQ(TLSRealloc(p, 0, __FILE__, __LINE__), nullptr);
}

}  // namespace
}  // namespace vesk::api::detail
