#pragma once

// The back end of the standard error and standard output sinks.

#include "common/log_sources.h"

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

#include <ostream>
#include <string>

namespace common::logging {

// Writes each formatted record and its newline to the stream in one piece,
// then flushes. Standard error is unbuffered: a record and its newline
// written apart reach it as two writes, and output of another thread or
// process can land between them, splitting the line. The write itself
// happens outside Boost.Log (see write_stream_line).
class LineStreamBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char,
                                                             boost::log::sinks::synchronized_feeding> {
public:
    // The stream is the caller's and outlives the back end (std::cerr, std::cout).
    explicit LineStreamBackend(std::ostream* stream) : m_stream(stream) {}

    void consume(const boost::log::record_view&, const string_type& message) {
        detail::write_stream_line(m_stream, message);
    }

private:
    std::ostream* m_stream;
};

}  // namespace common::logging
