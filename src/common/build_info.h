#pragma once

#include <string_view>

namespace vesk {

// Source revision and whether the tree had uncommitted changes, recorded at build time.
// An empty revision means none was recorded.
std::string_view BuildRevision();
bool BuildModified();

}  // namespace vesk
