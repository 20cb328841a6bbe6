#include "testing/option_numbers.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace test_server {

std::optional<std::int64_t> read_number(const std::string& text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    // from_chars takes no leading space or '+', and a value too large for
    // the type is an error, not a wrapped or clamped number.
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || stop != end || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::int64_t number_option(const std::string& name, const std::string& text, std::int64_t min, std::int64_t max) {
    const auto value = read_number(text, min, max);
    if (!value) {
        throw std::invalid_argument(name + " must be a number from " + std::to_string(min) + " to " +
                                    std::to_string(max) + ", not '" + text + "'");
    }
    return *value;
}

}  // namespace test_server
