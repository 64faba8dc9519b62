#pragma once
// Passing records (TOR 0x0001) to Passing.

#include <optional>
#include <span>

#include "p3/helpers.hpp"
#include "p3/passing.hpp"

namespace p3 {

// msg "PASSING", the other fields from their TOFs; fields that are missing or unusable stay
// absent. Never fails.
Passing passing_from_fields(std::span<const P3Field> fields);
Passing passing_from_fields(std::span<const P3FieldView> fields);
// Same, filling a default Passing in place (saves a move of the record on the hot path).
void passing_from_fields_into(std::span<const P3FieldView> fields, Passing& out);

// passing_from_fields of a TOR 0x0001 record; nothing for any other record type.
std::optional<Passing> p3_message_to_passing(P3Message message);

}  // namespace p3
