// The only file that sees the build id, so a new commit rebuilds this file alone.
#include "common/common_args.hpp"
#include "common/product.hpp"
#include "norvoc_build_id.hpp"  // generated at build time (cmake/BuildId.cmake)

namespace common {

std::string version_text() { return std::string(kProductVersion) + "/" + NORVOC_BUILD_ID; }

}  // namespace common
