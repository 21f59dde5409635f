#include "api/tls_memory.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vesk::api {

// Connections give their record buffers (about 17 KiB each) back to OpenSSL whenever they hold no
// data, so that thousands of idle or slow connections cost little memory. A busy connection thus
// takes and returns a buffer for nearly every record it reads or writes. Through malloc each of
// those is a large block, served by the allocator's slow path, and after a burst of connections has
// left the heap fragmented, by a search through its free lists that made a plain request a fifth
// dearer. Blocks of record size are kept on a short list instead; everything else goes to malloc.
// The list holds at most kSlots blocks (about half a megabyte).

namespace {

// Each block carries its size in front, so that a freed block can be told apart.
struct alignas(std::max_align_t) Header {
  std::size_t size;
};

constexpr std::size_t kMinCached = 16u << 10;
constexpr std::size_t kMaxCached = 20u << 10;  // a record's 16 KiB plus headers and read-ahead
constexpr std::size_t kSlots = 32;

bool cacheable(std::size_t size) { return size >= kMinCached && size <= kMaxCached; }

struct Cache {
  std::mutex mu;
  std::array<Header*, kSlots> blocks{};
  std::size_t count = 0;
};

// Never destroyed: OpenSSL frees memory from its exit handler, after static objects are gone.
Cache& cache() {
  static Cache* const c = new Cache;
  return *c;
}

Header* headerOf(void* block) { return static_cast<Header*>(block) - 1; }

void* fromMalloc(std::size_t size) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  return h + 1;
}

}  // namespace

namespace detail {

void* TLSAlloc(std::size_t size, const char*, int) {
  if (cacheable(size)) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    for (std::size_t i = 0; i < c.count; ++i) {
      if (c.blocks[i]->size == size) {
        Header* h = c.blocks[i];
        c.blocks[i] = c.blocks[--c.count];
        return h + 1;
      }
    }
  }
  return fromMalloc(size);
}

void TLSFree(void* block, const char*, int) {
  if (block == nullptr) return;
  Header* h = headerOf(block);
  if (cacheable(h->size)) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (c.count < kSlots) {
      c.blocks[c.count++] = h;
      return;
    }
  }
  std::free(h);
}

void* TLSRealloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return TLSAlloc(size, file, line);
  if (size == 0) {
    TLSFree(block, file, line);
    return nullptr;
  }
  const std::size_t old = headerOf(block)->size;
  if (cacheable(old) || cacheable(size)) {
    void* moved = TLSAlloc(size, file, line);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(old, size));
    TLSFree(block, file, line);
    return moved;
  }
  auto* h = static_cast<Header*>(std::realloc(headerOf(block), sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  return h + 1;
}

std::size_t TLSCachedBlocks() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return c.count;
}

}  // namespace detail

bool InstallTLSMemory() {
  return CRYPTO_set_mem_functions(detail::TLSAlloc, detail::TLSRealloc, detail::TLSFree) == 1;
}

}  // namespace vesk::api
