/*
 * Both providers return a present value, never nullopt, and do no I/O.
 */
#include "norvoc/address_providers.hpp"

namespace norvoc {

std::optional<std::string> prochip_address() { return std::string(); }

std::optional<std::string> vostok_address() { return std::string("10.10.100.254"); }

}  // namespace norvoc
