#pragma once
// JSON text in the forms peers and stored files rely on: shortest round-trip
// doubles that always carry a fraction or an exponent, null for NaN and the
// infinities, exact 64-bit integers, and invalid UTF-8 written as U+FFFD.
//
// Values are nlohmann trees. `nlohmann::json` objects are std::maps, so their
// keys come out in ascending byte order (objects built as maps);
// `nlohmann::ordered_json` keeps insertion order (records with a declared
// field order). nlohmann's own dump() is never used for output.
#include <nlohmann/json.hpp>  // full type: headers that include this hold Map and Record by value

#include <string>
#include <string_view>

namespace teleop::util::json {

using Map = nlohmann::json;             // keys in ascending byte order
using Record = nlohmann::ordered_json;  // keys in insertion (declared) order

// Compact text: no white space at all.
std::string dump(const Map& v);
std::string dump(const Record& v);
// Two-space indented text, "key": value, no final newline; {} and [] when empty.
std::string dump_pretty(const Map& v);
std::string dump_pretty(const Record& v);

// Appending forms for writers that build text by hand on hot paths.
void append(std::string& out, const Map& v);
void append(std::string& out, const Record& v);
void append_double(std::string& out, double v);
void append_string(std::string& out, std::string_view text);  // quoted and escaped
void append_uint(std::string& out, unsigned long long v);
void append_int(std::string& out, long long v);

// The shortest text of a double that reads back to it (1.0, -0.0, 0.001,
// 1e21, 1.5e-7; fixed for decimal exponents -5..15); "null" when not finite.
std::string format_double(double v);

}  // namespace teleop::util::json
