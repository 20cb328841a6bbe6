#pragma once

// The library's log lines as a test sees them: the logger's channel (its
// severity name) and the message of every record logged meanwhile.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>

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

// Holds the thread that logs the first record holding `text`, from when it
// logs it until release() or the end of the object: what other threads see
// then is what they could see just before that record. Records of other
// threads meanwhile pass. Every wait is bounded, so that a test that goes
// wrong fails instead of hanging.
class HoldAtRecord {
public:
    explicit HoldAtRecord(std::string text)
            : m_state(std::make_shared<State>(std::move(text))),
              m_sink(boost::make_shared<boost::log::sinks::unlocked_sink<Backend>>(
                      boost::make_shared<Backend>(m_state))) {
        boost::log::core::get()->add_sink(m_sink);
    }
    ~HoldAtRecord() {
        release();
        // A thread still logging through the sink keeps the state alive.
        boost::log::core::get()->remove_sink(m_sink);
    }
    HoldAtRecord(const HoldAtRecord&) = delete;
    HoldAtRecord& operator=(const HoldAtRecord&) = delete;

    // Whether a thread logged the record within `bound`; it is held then.
    bool wait_until_held(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->event.wait_for(lock, bound, [this] { return m_state->held; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->released = true;
        }
        m_state->event.notify_all();
    }

private:
    struct State {
        explicit State(std::string t) : text(std::move(t)) {}
        const std::string text;
        std::mutex mutex;
        std::condition_variable event;
        bool held = false;
        bool released = false;
    };

    class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
    public:
        explicit Backend(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void consume(const boost::log::record_view& record) {
            const auto message =
                    boost::log::extract_or_default<std::string>("Message", record.attribute_values(), std::string());
            if (message.find(m_state->text) == std::string::npos) {
                return;
            }
            std::unique_lock<std::mutex> lock(m_state->mutex);
            if (m_state->held) {
                return;
            }
            m_state->held = true;
            m_state->event.notify_all();
            m_state->event.wait_for(lock, std::chrono::seconds(300), [this] { return m_state->released; });
        }

    private:
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
    boost::shared_ptr<boost::log::sinks::unlocked_sink<Backend>> m_sink;
};

}  // namespace log_capture
