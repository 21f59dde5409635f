#pragma once

// OpenSSL's memory, routed through a small cache of TLS record buffers.

#include <cstddef>

namespace vesk::api {

// Makes OpenSSL allocate through the cache. It must run before anything else uses OpenSSL: it
// returns false, and changes nothing, once OpenSSL has allocated memory.
bool InstallTLSMemory();

namespace detail {

// The functions OpenSSL is given, for tests that exercise them without installing them.
void* TLSAlloc(std::size_t size, const char* file, int line);
void* TLSRealloc(void* block, std::size_t size, const char* file, int line);
void TLSFree(void* block, const char* file, int line);
// How many blocks the cache holds now.
std::size_t TLSCachedBlocks();

}  // namespace detail
}  // namespace vesk::api
