#pragma once

#include <streambuf>
#include <string>
#include <vector>

namespace test_support {

// What a stream hands to its output, one entry per hand-over: with no
// buffer of its own, as standard error, each is one write.
class HandOvers : public std::streambuf {
public:
    std::vector<std::string> pieces;

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        pieces.emplace_back(text, static_cast<std::size_t>(size));
        return size;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pieces.emplace_back(1, traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
};

}  // namespace test_support
