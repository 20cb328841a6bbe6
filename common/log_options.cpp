/*
 * Builds Boost.Log filters from per-sink severity and trace lists, and edits those lists. A
 * severity-only filter passes records whose severity is listed. A two-part filter also sends trace
 * records through a channel-name check. DefineGlobalFilter merges the lists of all slots into one
 * such filter. LoggerOptionsUtils edits sink_options in place: it checks every Loggers value
 * before touching any slot, and switches a slot on or off as its lists gain or lose entries.
 */
#include "common/log_options.h"

#include "common/line_stream_backend.h"
#include "common/log_sources.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace common::logging {

namespace {

using attributes::SeverityLevel;

bool HasSeverity(const std::vector<SeverityLevel>& severities,
                 const boost::log::value_ref<SeverityLevel>& severity) {
    // A record without a severity attribute never matches.
    if (!severity) {
        return false;
    }
    return std::find(severities.begin(), severities.end(), severity.get()) != severities.end();
}

bool Contains(const std::unordered_set<std::string>& channels,
              const boost::log::value_ref<std::string>& channel) {
    // A record with no channel attribute passes. Otherwise its channel name must be in the set.
    if (!channel) {
        return true;
    }
    return channels.count(channel.get()) > 0;
}

bool RejectAllRecords() { return false; }

boost::log::value_ref<SeverityLevel> severity_of(const boost::log::attribute_value_set& values) {
    return boost::log::extract<SeverityLevel>(attributes::tag::severity::get_name(), values);
}

boost::log::value_ref<std::string> channel_of(const boost::log::attribute_value_set& values) {
    return boost::log::extract<std::string>(attributes::tag::log_channel::get_name(), values);
}

struct SeverityRule {
    std::vector<SeverityLevel> severities;

    bool operator()(const boost::log::attribute_value_set& values) const {
        return HasSeverity(severities, severity_of(values));
    }
};

// Trace records are judged only by channel, so listing trace in severities does not let them
// through. Example: with severities {trace, error} and traces {"net"}, an error record passes and
// a trace record on channel "db" is rejected.
struct TwoPartRule {
    std::vector<SeverityLevel> severities;
    std::unordered_set<std::string> custom_traces;

    bool operator()(const boost::log::attribute_value_set& values) const {
        const boost::log::value_ref<SeverityLevel> severity = severity_of(values);
        if (!severity) {
            return false;
        }
        if (severity.get() != SeverityLevel::trace) {
            return HasSeverity(severities, severity);
        }
        return Contains(custom_traces, channel_of(values));
    }
};

struct RejectRule {
    bool operator()(const boost::log::attribute_value_set&) const { return RejectAllRecords(); }
};

// Turns a Loggers value into its sink_options entry, throwing std::out_of_range for any value
// outside [0, NUM_LOGGERS).
SinkOptions& slot(LoggerOptions& options, Loggers which) {
    const auto index = static_cast<int>(which);
    if (index < 0 || index >= static_cast<int>(NUM_LOGGERS)) {
        throw std::out_of_range("invalid Loggers value: " + std::to_string(index));
    }
    return options.sink_options[static_cast<std::size_t>(index)];
}

// Checks every index before any slot is edited, so a bad list changes nothing.
void check_loggers(LoggerOptions& options, const std::vector<Loggers>& loggers) {
    for (const Loggers which : loggers) {
        slot(options, which);
    }
}

// An absent list means all four loggers. An empty list means none.
std::vector<Loggers> chosen_or_all(const boost::optional<std::vector<Loggers>>& loggers) {
    if (loggers) {
        return *loggers;
    }
    return {Loggers::main_file, Loggers::standard_error, Loggers::standard_output,
            Loggers::verbose_file};
}

// A slot with nothing left to select is switched off. Its sink is not touched here.
void disable_if_unused(SinkOptions& sink) {
    if (sink.severities.empty() && sink.custom_traces.empty()) {
        sink.enabled = false;
    }
}

}  // namespace

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities) {
    return boost::log::filter(SeverityRule{std::move(severities)});
}

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities,
                                        std::unordered_set<std::string>&& custom_traces) {
    return boost::log::filter(TwoPartRule{std::move(severities), std::move(custom_traces)});
}

boost::log::filter DefineGlobalFilter(const LoggerOptions& options) {
    std::vector<SeverityLevel> severities;
    std::unordered_set<std::string> custom_traces;
    // The union covers every slot, whether it is enabled or not. Severities keep first-seen order
    // without duplicates, e.g. {error, warning} and {error, trace} give {error, warning, trace}.
    for (const SinkOptions& sink : options.sink_options) {
        for (const SeverityLevel level : sink.severities) {
            if (std::find(severities.begin(), severities.end(), level) == severities.end()) {
                severities.push_back(level);
            }
        }
        custom_traces.insert(sink.custom_traces.begin(), sink.custom_traces.end());
    }
    // The filter is always two-part, even when no slot lists a custom trace. In that case every
    // trace record that carries a channel is rejected.
    return DefineSeverityFilter(std::move(severities), std::move(custom_traces));
}

boost::log::filter DefineRejectFilter() { return boost::log::filter(RejectRule{}); }

template <typename SinkT>
void SinkFiltersUtils<SinkT>::SetFiltersForSink(boost::shared_ptr<SinkT> sink,
                                                std::vector<SeverityLevel>&& severities,
                                                std::unordered_set<std::string>&& custom_traces) {
    // A null sink leaves nothing to filter, and the moved-in lists are simply dropped.
    if (!sink) {
        return;
    }
    // With no custom traces the severity-only rule is chosen, so trace records pass whenever trace
    // is in the list.
    auto filter = !custom_traces.empty()
                      ? DefineSeverityFilter(std::move(severities), std::move(custom_traces))
                      : DefineSeverityFilter(std::move(severities));
    // The filter is built before this scope opens, so only set_filter runs inside the Boost.Log
    // call scope.
    const detail::BoostLogCall call;
    sink->set_filter(std::move(filter));
}

// Instantiated for the two sink types the sinks code uses: the rotating text file sink and the
// line-stream sink.
template struct SinkFiltersUtils<boost::log::sinks::synchronous_sink<boost::log::sinks::text_file_backend>>;
template struct SinkFiltersUtils<boost::log::sinks::synchronous_sink<LineStreamBackend>>;

void LoggerOptionsUtils::AddSeverity(LoggerOptions& options, SeverityLevel level,
                                     const std::vector<Loggers>& loggers) {
    check_loggers(options, loggers);
    for (const Loggers which : loggers) {
        SinkOptions& sink = slot(options, which);
        // A level already listed changes nothing, including the slot's enabled flag.
        if (std::find(sink.severities.begin(), sink.severities.end(), level) ==
            sink.severities.end()) {
            sink.enabled = true;
            sink.severities.push_back(level);
        }
    }
}

void LoggerOptionsUtils::RemoveSeverity(LoggerOptions& options, SeverityLevel level,
                                        const boost::optional<std::vector<Loggers>>& loggers) {
    const std::vector<Loggers> chosen = chosen_or_all(loggers);
    check_loggers(options, chosen);
    for (const Loggers which : chosen) {
        SinkOptions& sink = slot(options, which);
        // Erases every occurrence of the level. A slot that never had it can still be disabled
        // below if both of its lists are empty.
        sink.severities.erase(std::remove(sink.severities.begin(), sink.severities.end(), level),
                              sink.severities.end());
        disable_if_unused(sink);
    }
}

void LoggerOptionsUtils::AddCustomTrace(LoggerOptions& options, const std::string& name,
                                        const std::vector<Loggers>& loggers) {
    check_loggers(options, loggers);
    for (const Loggers which : loggers) {
        SinkOptions& sink = slot(options, which);
        // A name already present changes nothing, including the slot's enabled flag.
        if (sink.custom_traces.count(name) == 0) {
            sink.enabled = true;
            sink.custom_traces.insert(name);
        }
    }
}

void LoggerOptionsUtils::RemoveCustomTrace(LoggerOptions& options, const std::string& name,
                                           boost::optional<std::vector<Loggers>>& loggers) {
    const std::vector<Loggers> chosen = chosen_or_all(loggers);
    check_loggers(options, chosen);
    for (const Loggers which : chosen) {
        SinkOptions& sink = slot(options, which);
        // Erasing a name that is not in the set is a no-op, but the emptiness check still runs.
        sink.custom_traces.erase(name);
        disable_if_unused(sink);
    }
}

}  // namespace common::logging
