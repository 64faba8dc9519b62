// The only file that sees the build id, so a new commit rebuilds this file alone.
#include "common/common_args.hpp"
#include "common/product.hpp"

#ifndef NORVOC_BUILD_ID
#define NORVOC_BUILD_ID "0000000000000000000000000000000000000000"
#endif

namespace common {

std::string version_text() { return std::string(kProductVersion) + "/" + NORVOC_BUILD_ID; }

}  // namespace common
