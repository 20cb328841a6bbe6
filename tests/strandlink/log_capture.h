#pragma once

// The library's log lines as a test sees them: the logger's channel (its
// severity name) and the message of every record logged meanwhile.

#include <functional>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

namespace log_capture {

// Keeps "channel | message" of every log record.
class CollectingBackend
        : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        const auto& values = record.attribute_values();
        records.push_back(boost::log::extract_or_default<std::string>("Channel", values, std::string("?")) + " | " +
                          boost::log::extract_or_default<std::string>("Message", values, std::string("?")));
    }
    std::vector<std::string> records;
};

// The records logged, from any thread, while `action` runs.
inline std::vector<std::string> log_of(const std::function<void()>& action) {
    auto core = boost::log::core::get();
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<CollectingBackend>>(
            boost::make_shared<CollectingBackend>());
    core->add_sink(sink);
    action();
    core->remove_sink(sink);
    return sink->locked_backend()->records;
}

// Those of `records` on the logger `channel` ("warning", "error").
inline std::vector<std::string> on_channel(const std::vector<std::string>& records, const std::string& channel) {
    std::vector<std::string> found;
    for (const auto& record : records) {
        if (record.rfind(channel + " | ", 0) == 0) {
            found.push_back(record);
        }
    }
    return found;
}

// Those of `records` that hold `text`.
inline std::vector<std::string> with_text(const std::vector<std::string>& records, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& record : records) {
        if (record.find(text) != std::string::npos) {
            found.push_back(record);
        }
    }
    return found;
}

}  // namespace log_capture
