#pragma once

// Numbers in the test server's options. A number is read in full or not at
// all: "12x" is no 12 and "70000" no port, however a C library call would
// take them. Every numeric option and item of the program reads its value
// through these, so that each one refuses the same way what it cannot take.

#include <cstdint>
#include <optional>
#include <string>

namespace test_server {

// The whole of `text` as a decimal number within [min, max]: digits, with a
// '-' in front of a negative one, and nothing else (no space, no '+', no
// unit). Nothing when it is not one or lies outside the range.
std::optional<std::int64_t> read_number(const std::string& text, std::int64_t min, std::int64_t max);

// read_number, or throws std::invalid_argument
// "NAME must be a number from MIN to MAX, not 'TEXT'".
std::int64_t number_option(const std::string& name, const std::string& text, std::int64_t min, std::int64_t max);

}  // namespace test_server
