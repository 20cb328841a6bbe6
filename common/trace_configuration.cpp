/*
 * Keeps the process-wide table that maps trace domains to modes and works out the mode a domain
 * gets when its context is made. Each public method takes g_configuration_mutex and calls a
 * *_locked helper, so those helpers must only run with the lock already held. The constructor runs
 * under that lock too, through instance(). An entry is either an exact name or a prefix ending in
 * '*', and it holds either a mode or an exclusion. resolve_trace_mode checks exclusions first,
 * then exact names, then prefixes. The testability functions just forward to the single instance.
 */
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <locale>
#include <sstream>
#include <vector>

#include "common/concurrency.h"
#include "common/logger.h"
#include "common/trace_internal.h"

namespace common::diagnostics::tracing {

namespace details {

namespace {

constexpr char TESSEL_TRACE_CONFIG[] = "ZEB_BASECALL_TRACE_CONFIG";

// The context of every disabled domain: writes nothing, never calls a text
// function.
class DisabledTraceContext : public TraceContext {
public:
    void write_entry(const std::string&) override {}
    void write_exit(const std::string&) override {}
    void write_exit(const std::string&, std::chrono::nanoseconds) override {}
    void write_message(const std::string&, const std::string&) override {}
    void write_message(const std::string&, std::function<std::string()>) override {}
    void write_message(const std::string&, const std::string&, std::chrono::nanoseconds) override {}
    bool is_active() const override { return false; }
};

bool is_space(char c) { return std::isspace(c, std::locale()); }

std::string trim_spaces(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Text made only of spaces comes back empty: "  a b " becomes "a b", and "   " becomes "".
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Runs of whitespace act as one separator, so no empty tokens are produced: " a  b" gives {"a",
// "b"}.
std::vector<std::string> split_at_spaces(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text) {
        if (is_space(c)) {
            if (!token.empty()) {
                tokens.push_back(std::move(token));
                // A moved-from string is only valid, not guaranteed empty, so it is cleared before
                // the next token is built.
                token.clear();
            }
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty()) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Matching is exact and case-sensitive. An unknown word leaves `mode` unchanged. There is no
// keyword for none, so a line cannot name that mode.
bool parse_mode_keyword(const std::string& word, TraceMode& mode) {
    static const std::pair<const char*, TraceMode> keywords[] = {
            {"verbose_log", TraceMode::verbose_log}, {"trace_file", TraceMode::trace_file},
            {"stdout", TraceMode::std_out},          {"stderr", TraceMode::std_err},
            {"win_dbg_out", TraceMode::win_dbg_out}, {"custom", TraceMode::custom},
            {"exclude", TraceMode::exclude},
    };
    for (const auto& keyword : keywords) {
        if (word == keyword.first) {
            mode = keyword.second;
            return true;
        }
    }
    return false;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // If the text is shorter than the prefix, the whole text is compared against it and the result
    // is false. An empty prefix matches every text.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Guards the table. Not a member: a fork takes it (from handlers registered
// as the library loads), since a child's first client makes the contexts of
// its trace domains here. Nothing else is waited for while it is held.
std::mutex g_configuration_mutex;
// This value is not read in this file; only its initialiser matters, and it runs as the library
// loads.
const int g_configuration_fork_handlers =
        corvid::utils::concurrency::take_across_fork<g_configuration_mutex>(
                corvid::utils::concurrency::ForkOrder::trace_configuration);

}  // namespace

TraceConfiguration& TraceConfiguration::instance() {
    // Never destroyed: domains may be first used by objects destroyed late in
    // process exit. Made under the table's lock, which a fork takes, rather
    // than under a guard: a child forked while another thread read the
    // configuration file would find the guard held for good. The child finds
    // it made or not begun.
    static std::atomic<TraceConfiguration*> made{nullptr};
    return corvid::utils::concurrency::made_under(made, g_configuration_mutex, [] { return new TraceConfiguration(); });
}

// Called with the table's lock held (see instance()).
TraceConfiguration::TraceConfiguration()
        : m_disabled_context(std::make_shared<DisabledTraceContext>()) {
    // The environment file is read only here, once. If the variable is unset or the file cannot be
    // opened, the table stays empty, so configure_if_empty can still fill it later.
    const char* path = std::getenv(TESSEL_TRACE_CONFIG);
    if (path != nullptr) {
        std::ifstream file(path);
        if (file.is_open()) {
            // The lock is already held, so this calls the locked helper; going through
            // configure_trace_domains_impl would try to take the same mutex again.
            add_lines_locked(file);
        }
    }
}

void TraceConfiguration::configure_trace_domains_impl(std::istream& stream) {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    add_lines_locked(stream);
}

// "foo::* stdout" adds prefix "foo::" in mode stdout. "foo" or "foo # note" adds "foo" in the
// default mode. "foo bogus" adds nothing. Tokens after the second are ignored.
void TraceConfiguration::add_lines_locked(std::istream& stream) {
    std::string line;
    while (std::getline(stream, line)) {
        const std::vector<std::string> tokens = split_at_spaces(trim_spaces(line));
        // split_at_spaces never yields an empty token, so reading tokens[0][0] is within bounds.
        if (tokens.empty() || tokens[0][0] == '#') {
            continue;
        }
        TraceMode mode = m_default_trace_mode;
        if (tokens.size() >= 2 && tokens[1][0] != '#') {
            if (!parse_mode_keyword(tokens[1], mode)) {
                continue;
            }
        } else if (mode == TraceMode::none) {
            continue;
        }
        add_locked(tokens[0], mode);
    }
}

void TraceConfiguration::add_trace_domain_mode(std::string domain, TraceMode mode) {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    add_locked(std::move(domain), mode);
}

void TraceConfiguration::add_locked(std::string domain, TraceMode mode) {
    // A lone "*" becomes the empty prefix, which matches every domain apart from the hftrace ones
    // (see lookup_locked).
    const bool prefix = !domain.empty() && domain.back() == '*';
    if (prefix) {
        domain.pop_back();
    }
    // Exclusions are kept apart from modes, so a domain can have a mode and also be excluded.
    // resolve_trace_mode lets the exclusion win.
    if (mode == TraceMode::exclude) {
        (prefix ? m_excluded_prefixes : m_excluded_domains).insert(std::move(domain));
    } else {
        // emplace keeps an existing entry: the first entry for a name wins.
        (prefix ? m_prefix_modes : m_domain_modes).emplace(std::move(domain), mode);
    }
}

TraceMode TraceConfiguration::get_domain_trace_mode(const std::string& domain) const {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    return lookup_locked(domain);
}

TraceMode TraceConfiguration::lookup_locked(const std::string& domain) const {
    const auto exact = m_domain_modes.find(domain);
    // An exact entry whose mode is none does not stop the search; the prefixes are still tried.
    if (exact != m_domain_modes.end() && exact->second != TraceMode::none) {
        return exact->second;
    }
    // A high-frequency domain can be enabled only by an exact entry. No prefix, not even "*" or
    // "hftrace::*", switches it on.
    if (starts_with(domain, HFTRACE_PREFIX)) {
        return TraceMode::none;
    }
    // Descending order puts the longer of two nested prefixes first.
    for (const auto& entry : m_prefix_modes) {
        // With domain "a::b::C" and the prefixes "a::" (trace_file) and "a::b" (stdout), "a::b"
        // comes first in this order, so the domain gets stdout.
        if (starts_with(domain, entry.first)) {
            return entry.second;
        }
    }
    return TraceMode::none;
}

TraceMode TraceConfiguration::resolve_trace_mode(const std::string& domain) const {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    // An excluded prefix can also match an hftrace name, for example "hftrace::*" excludes every
    // high-frequency domain.
    for (const auto& prefix : m_excluded_prefixes) {
        if (starts_with(domain, prefix)) {
            return TraceMode::none;
        }
    }
    if (m_excluded_domains.count(domain) != 0) {
        return TraceMode::none;
    }
    return lookup_locked(domain);
}

void TraceConfiguration::clear() {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    clear_locked();
}

void TraceConfiguration::clear_locked() {
    m_prefix_modes.clear();
    m_domain_modes.clear();
    m_excluded_prefixes.clear();
    m_excluded_domains.clear();
}

bool TraceConfiguration::empty() const {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    // The default mode does not count here; only the entries do.
    return m_prefix_modes.empty() && m_domain_modes.empty() && m_excluded_prefixes.empty() &&
           m_excluded_domains.empty();
}

TraceMode TraceConfiguration::default_trace_mode() const {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    return m_default_trace_mode;
}

void TraceConfiguration::set_default_trace_mode(TraceMode mode) {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    m_default_trace_mode = mode;
}

void TraceConfiguration::replace(std::istream& stream) {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    // Clearing and reading happen under one lock, so a context made at the same moment never sees
    // a half-emptied table.
    clear_locked();
    add_lines_locked(stream);
}

void TraceConfiguration::configure_if_empty(std::istream& stream) {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    // Checking for emptiness and reading happen under one lock, so two set-ups cannot both fill
    // the table.
    if (m_prefix_modes.empty() && m_domain_modes.empty() && m_excluded_prefixes.empty() &&
        m_excluded_domains.empty()) {
        add_lines_locked(stream);
    }
}

void TraceConfiguration::replace_with_domains(const std::string& domains) {
    std::lock_guard<std::mutex> lock(g_configuration_mutex);
    clear_locked();
    std::string part;
    std::istringstream parts(domains);
    // "a, b*, ,c" adds "a", the prefix "b" and "c", all in the default mode; the blank part is
    // skipped.
    while (std::getline(parts, part, ',')) {
        part = trim_spaces(part);
        if (!part.empty()) {
            add_locked(part, m_default_trace_mode);
        }
    }
}

}  // namespace details

namespace testability {

using details::TraceConfiguration;

// Only entries added later use the new default; entries already in the table keep their modes.
void set_default_trace_mode(TraceMode mode) { TraceConfiguration::instance().set_default_trace_mode(mode); }

void set_enabled_trace_domains(const std::string& domains) {
    TraceConfiguration::instance().replace_with_domains(domains);
}

void configure_trace_domains(std::istream& stream) { TraceConfiguration::instance().replace(stream); }

void configure_trace_domains(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::ifstream file(path);
    // The file is still passed to replace after it fails to open. getline on the failed stream
    // reads nothing, so the table is simply emptied.
    if (!file.is_open()) {
        SL_LOG(info) << "Could not read trace configuration file: " << path;
    }
    TraceConfiguration::instance().replace(file);
}

// Only whether the variable is set is checked: a variable set to an empty value still counts as
// existing.
bool environment_config_exists() { return std::getenv(details::TESSEL_TRACE_CONFIG) != nullptr; }

TraceMode get_domain_trace_mode(const std::string& domain) {
    return TraceConfiguration::instance().get_domain_trace_mode(domain);
}

}  // namespace testability

}  // namespace common::diagnostics::tracing
