/*
 * Turns a type's mangled name into a trace domain name, makes each domain's context once, and
 * implements the Trace scope. TraceDomain passes its static slot and name function to
 * domain_context and hands the context it gets to each Trace it makes. A Trace keeps its own
 * shared_ptr to that context and sends its entry, exit and message lines through it.
 */
#include "common/trace.h"

#include <boost/core/demangle.hpp>

namespace common::diagnostics::tracing {

namespace details {

std::string trace_domain_name(const char* mangled_name) {
    std::string name = boost::core::demangle(mangled_name);
    // Each erase is followed by a search from the start again, so every occurrence goes, including
    // those inside template arguments: "class Foo<struct Bar>" becomes "Foo<Bar>".
    for (const std::string keyword : {"class ", "struct "}) {
        for (auto pos = name.find(keyword); pos != std::string::npos; pos = name.find(keyword)) {
            name.erase(pos, keyword.size());
        }
    }
    return name;
}

const std::shared_ptr<TraceContext>& domain_context(DomainContextSlot& slot, std::string (*name)()) {
    // The acquire load pairs with the successful exchange, so a thread that sees the pointer also
    // sees the fully built shared_ptr it points to.
    const std::shared_ptr<TraceContext>* context = slot.load(std::memory_order_acquire);
    if (context == nullptr) {
        auto* made = new std::shared_ptr<TraceContext>(create_trace_context(name()));
        // On failure the exchange writes the winner's pointer into `context`, so the losing thread
        // deletes only its own copy and returns the shared one.
        if (slot.compare_exchange_strong(context, made, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            context = made;
        } else {
            delete made;
        }
    }
    return *context;
}

}  // namespace details

Trace::Trace(std::shared_ptr<details::TraceContext> context, std::string name, bool timed)
        : m_trace_context(std::move(context)),
          m_scope_name(std::move(name)),
          m_timed(timed),
          m_start_time() {
    // Untimed scopes never read m_start_time, so the clock is read only when the scope is timed.
    if (m_timed) {
        m_start_time = std::chrono::steady_clock::now();
    }
    m_trace_context->write_entry(m_scope_name);
}

Trace::~Trace() {
    if (m_timed) {
        m_trace_context->write_exit(m_scope_name, std::chrono::steady_clock::now() - m_start_time);
    } else {
        m_trace_context->write_exit(m_scope_name);
    }
}

void Trace::message(const std::string& text) { m_trace_context->write_message(m_scope_name, text); }

void Trace::message(std::function<std::string()> text) {
    m_trace_context->write_message(m_scope_name, std::move(text));
}

// An untimed scope has no start time to measure from, so it writes a plain message instead.
void Trace::timed_message(const std::string& text) {
    if (m_timed) {
        m_trace_context->write_message(m_scope_name, text,
                                       std::chrono::steady_clock::now() - m_start_time);
    } else {
        m_trace_context->write_message(m_scope_name, text);
    }
}

}  // namespace common::diagnostics::tracing
