#pragma once

// Records that are dropped, not thrown, when they cannot be made: for the
// ways out of the library's threads and for destructors, where an exception
// would end the process, and where running out of memory must cost a line
// of diagnostics at most.

#include <memory>
#include <string>
#include <utility>

#include "common/trace.h"

namespace strandlink {

// Runs `record`, a step whose only product is a record (a trace or log
// line), and drops the record when the step throws.
template <typename Record>
void record_or_drop(Record&& record) noexcept {
    try {
        std::forward<Record>(record)();
    } catch (...) {
        // Only the record is lost.
    }
}

// One trace scope of a domain, as Trace, whose lines are each dropped when
// they cannot be made; a message's text is made only when the domain
// writes, so that a disabled domain asks for no memory at all.
class DroppableTrace {
public:
    using TraceContext = common::diagnostics::tracing::details::TraceContext;
    using ContextGetter = std::shared_ptr<TraceContext> (*)();

    // `name` lives for ever (a literal).
    DroppableTrace(ContextGetter get_context, const char* name) noexcept : m_name(name) {
        record_or_drop([&] {
            m_context = get_context();
            if (m_context->is_active()) {
                m_context->write_entry(m_name);
            }
        });
    }
    ~DroppableTrace() {
        if (active()) {
            record_or_drop([&] { m_context->write_exit(m_name); });
        }
    }
    DroppableTrace(const DroppableTrace&) = delete;
    DroppableTrace& operator=(const DroppableTrace&) = delete;

    // `make_text` returns the text (a std::string).
    template <typename MakeText>
    void message(MakeText&& make_text) noexcept {
        if (active()) {
            record_or_drop([&] { m_context->write_message(m_name, std::forward<MakeText>(make_text)()); });
        }
    }

private:
    bool active() const noexcept { return m_context && m_context->is_active(); }

    std::shared_ptr<TraceContext> m_context;
    const char* m_name;
};

// One message line of a domain outside a scope, dropped as above.
template <typename MakeText>
void droppable_message(DroppableTrace::ContextGetter get_context, const char* name, MakeText&& make_text) noexcept {
    record_or_drop([&] {
        const std::shared_ptr<DroppableTrace::TraceContext> context = get_context();
        if (context->is_active()) {
            context->write_message(name, std::forward<MakeText>(make_text)());
        }
    });
}

}  // namespace strandlink
