// Number conversions of the run-time layer: decimal text to 32-bit and 64-bit integers, and text
// to a real number with the regional decimal separator (see format_settings()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtl {

// Decimal text: an optional sign followed by one or more digits 0-9, nothing else (no blanks, no
// hexadecimal). A value outside the type's range is not valid.
std::optional<std::int32_t> try_str_to_int(std::string_view text);
std::optional<std::int64_t> try_str_to_int64(std::string_view text);

// As above; invalid text raises "'text' is not a valid integer value".
std::int32_t str_to_int(std::string_view text);
std::int64_t str_to_int64(std::string_view text);

// Base 10, a minus sign when negative, no leading zeros.
std::string int_to_str(std::int64_t value);

// A real number: optional blanks, an optional sign, digits with at most one regional decimal
// separator (at least one digit in all), an optional exponent (E or e, optional sign, digits),
// optional blanks. Invalid text, or a value out of range, gives nothing.
std::optional<long double> try_str_to_float(std::string_view text);
// As above; invalid text raises "'text' is not a valid floating point value".
long double str_to_float(std::string_view text);

}  // namespace rtl
