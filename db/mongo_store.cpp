/*
 * Hands the connection settings unchanged to the MongoDB back end and returns its result as is.
 */
#include "db/mongo_store.hpp"

#include "db/mongo/mongo_store.hpp"

namespace db {

common::Result<db::StoreHandle> connect_mongo_store(const std::string& url, std::uint32_t timeout_ms,
                                                    std::uint8_t pool_max) {
  return mongo::mongo_connect(url, timeout_ms, pool_max);
}

}  // namespace db
