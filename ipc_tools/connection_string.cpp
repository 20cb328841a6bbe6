/*
 * Reads and writes the ">key=value" items of connection text, and reads typed values out of item
 * text. get_kvps splits a whole text into a map. The two create_kvp specialisations check a pair
 * against the grammar through check_key and check_value before joining it. parse_value reads one
 * value with a string stream and is instantiated only for the types listed at the end, so other
 * types fail to link. The string constants are heap objects reached through references and never
 * freed.
 */
#include "ipc_tools/connection_string.h"

#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace ipc_tools::connection_string {

// Never destroyed, as the constants below: the library's threads may use
// them while the process ends.
const std::string& KEY_CONNECTION_CLIENT_TIMEOUT = *new std::string("timeout_interval");
const std::string& KEY_CLIENT_NAME = *new std::string("client_name");
const std::string& KEY_CONNECTED_CLIENT_UID = *new std::string("client_uid");
const std::string& KEY_CONNECTED_SERVER_VERSION = *new std::string("server_version");
const std::string& KEY_CONNECTED_SERVER_MINIMAP_VERSION = *new std::string("minimap_version");
const std::string& VALUE_TRUE = *new std::string("true");
const std::string& VALUE_FALSE = *new std::string("false");

namespace {

constexpr char ITEM_START = '>';
constexpr char KEY_END = '=';

// Keys are stricter than values: an '=' in a key would move the split that get_kvps makes at the
// first '='.
void check_key(const std::string& key) {
    if (key.empty() || key.find_first_of(">=") != std::string::npos) {
        throw std::runtime_error("Invalid key in connection string: '" + key +
                                 "' (a key may not be empty or hold '>' or '=')");
    }
}

}  // namespace

// Only '>' is refused, because get_kvps splits an item at its first '=' and any later '=' stays in
// the value.
void check_value(const std::string& what, const std::string& value) {
    if (value.find(ITEM_START) != std::string::npos) {
        throw std::runtime_error("Invalid value for " + what + " in connection string: '" + value +
                                 "' (a value may not hold '>')");
    }
}

std::optional<std::map<std::string, std::string>> get_kvps(const std::string& text) {
    std::map<std::string, std::string> items;
    if (text.empty()) {
        return items;
    }
    // A non-empty text must open with '>' and hold an '=' somewhere, so ">" alone or "a=1" gives
    // no map.
    if (text.front() != ITEM_START || text.find(KEY_END) == std::string::npos) {
        return std::nullopt;
    }
    // Each item runs from after one '>' to the next '>' or the end; a '>' at
    // the very end closes the last item without opening another.
    std::size_t start = 1;
    while (start <= text.size()) {
        std::size_t end = text.find(ITEM_START, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        const std::size_t equals = item.find(KEY_END);
        // An item with no '=' or with an empty key fails the whole text, and so does the empty
        // item between the two '>' of ">a=1>>b=2".
        if (equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        // The key is everything before the first '='. For ">a=1>b=x=y" the items "a=1" and "b=x=y"
        // give a→"1" and b→"x=y"; a repeated key overwrites the earlier value.
        items[item.substr(0, equals)] = item.substr(equals + 1);
        // Stops once the '>' just found is the last character or the item ran to the end, so
        // ">a=1>" yields only a→"1".
        if (end + 1 >= text.size()) {
            break;
        }
        start = end + 1;
    }
    return items;
}

template <>
std::string create_kvp<unsigned int>(const std::string& key, const unsigned int& value) {
    check_key(key);
    return ITEM_START + key + KEY_END + std::to_string(value);
}

template <>
std::string create_kvp<std::string>(const std::string& key, const std::string& value) {
    check_key(key);
    check_value("'" + key + "'", value);
    return ITEM_START + key + KEY_END + value;
}

template <typename T>
bool parse_value(const std::string& text, T& value) {
    std::istringstream stream(text);
    stream >> std::ws;
    if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
        // The stream would read "-1" as the largest value of the type.
        if (stream.peek() == '-') {
            return false;
        }
    }
    T read{};
    stream >> read;
    // A peek at end of file means the whole text was consumed: "42" passes, while "42x" and "42 "
    // fail, and an empty text fails at the extraction.
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) {
        return false;
    }
    value = read;
    return true;
}

template bool parse_value<bool>(const std::string&, bool&);
template bool parse_value<int>(const std::string&, int&);
template bool parse_value<unsigned int>(const std::string&, unsigned int&);
template bool parse_value<long long>(const std::string&, long long&);
template bool parse_value<unsigned long long>(const std::string&, unsigned long long&);
template bool parse_value<float>(const std::string&, float&);
template bool parse_value<double>(const std::string&, double&);

}  // namespace ipc_tools::connection_string
