#pragma once
// The MongoDB back end, reached through db::connect_store for URLs that begin "mongodb://".

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "db/store.hpp"

namespace db {

common::Result<StoreHandle> connect_mongo_store(const std::string& url, std::uint32_t timeout_ms,
                                                std::uint8_t pool_max);

}  // namespace db
