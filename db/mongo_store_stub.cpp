// Stand-in until the MongoDB back end (db/mongo/) is in the tree: refuses every URL.
#include "db/mongo_store.hpp"

namespace db {

common::Result<StoreHandle> connect_mongo_store(const std::string&, std::uint32_t, std::uint8_t) {
  return common::make_error("MongoDB support not built");
}

}  // namespace db
