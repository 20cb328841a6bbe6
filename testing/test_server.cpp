/*
 * Runs a fake ZeroMQ server for tests. One serving thread polls a ROUTER socket, turns each
 * multipart request into a RequestRecord, and takes the reply from the newest scripted rule that
 * selects the request or else from the handler for its type. Each reply is queued as a
 * PendingReply with a due time and sent by the same loop once due, so a delayed reply never holds
 * up later requests. Handlers, rules, the request log and the attached ServerState share one mutex
 * with the test thread; the serving thread copies what it needs under that lock and runs handlers
 * outside it. start() binds the socket before the thread runs, and stop() joins the thread before
 * the socket is closed.
 */
#include "testing/test_server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace test_server {

namespace {

// Longest time the serving thread sleeps before it looks at the stop flag.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{10};

// EINTR from a poll or a receive means a signal interrupted the call, so the serving loop retries
// instead of rethrowing.
bool interrupted(const zmq::error_t& e) { return e.num() == EINTR; }

// Fills a record from one frame and leaves the parsed message in `message` for the handler.
// frame_size is read before the frame is handed to Message. A frame that the constructor rejects
// yields UNSET with parsed false, and one that reports empty() keeps its type and stops before any
// message data is read.
RequestRecord describe(zmq::message_t&& frame, ipc_tools::Message& message) {
    RequestRecord record;
    record.frame_size = frame.size();
    try {
        message = ipc_tools::Message(std::move(frame));
    } catch (const std::exception&) {
        // The frame claims to be ours but does not verify.
        record.type = ipc_tools::MessageType::UNSET;
        return record;
    }
    record.type = message.get_type();
    record.parsed = !message.empty();
    if (!record.parsed) {
        return record;
    }
    // client_id and text are optional fields and stay "" when they are null.
    const tessel_ipc::MessageData* data = message.get_message_data();
    if (data->client_id() != nullptr) {
        record.client_id = data->client_id()->str();
    }
    // Only SimpleRequestData content fills value and text; with any other content they stay 0 and
    // "".
    if (const auto* request = data->content_as_SimpleRequestData()) {
        record.value = request->value();
        if (request->text() != nullptr) {
            record.text = request->text()->str();
        }
    }
    return record;
}

}  // namespace

// A default Reply holds no frame, and that is exactly what is_silent() tests.
Reply Reply::silence() { return Reply(); }

Reply Reply::simple(ipc_tools::MessageType type, const std::string& text, std::uint32_t value) {
    // Builds the message and passes it to message(), so simple replies go through the same frame
    // conversion as prebuilt ones.
    return message(ipc_tools::Message(type, "", value, text));
}

Reply Reply::message(ipc_tools::Message&& message) {
    Reply reply;
    zmq::message_t frame;
    // The message is taken by rvalue because its contents go into the frame here.
    message.transfer_to_zmq(frame);
    reply.m_frame.emplace(std::move(frame));
    return reply;
}

Reply Reply::raw(const std::string& bytes) {
    Reply reply;
    // The bytes are copied into a new frame, so `bytes` need not outlive the reply.
    reply.m_frame.emplace(bytes.data(), bytes.size());
    return reply;
}

// Rvalue-qualified so that it chains on a freshly built reply, as in
// Reply::simple(...).delayed_by(ms); the new delay replaces any earlier one rather than adding to
// it.
Reply Reply::delayed_by(std::chrono::milliseconds delay) && {
    m_delay = delay;
    return std::move(*this);
}

// The optional is reset after the frame is moved out, so is_silent() is true afterwards.
zmq::message_t Reply::take_frame() {
    zmq::message_t frame(std::move(*m_frame));
    m_frame.reset();
    return frame;
}

// Installed as the default handler; the text names the recorded type, for example UNSET for a
// frame that did not parse.
Reply unsupported(const Request& request) {
    return Reply::simple(ipc_tools::MessageType::BAD_REQUEST,
                         "unsupported request: " + ipc_tools::message_type_as_string(request.record.type));
}

Handler always(ipc_tools::MessageType reply_type, const std::string& text, std::uint32_t value) {
    // text and value are captured by copy, so the handler stays valid after the caller's strings
    // are gone.
    return [reply_type, text, value](const Request&) { return Reply::simple(reply_type, text, value); };
}

// Tries every value from 0 to NUM_MESSAGE_TYPES-1 and compares printed names exactly and
// case-sensitively; the first match wins, and an unknown name gives nullopt.
std::optional<ipc_tools::MessageType> message_type_from_string(const std::string& name) {
    for (int value = 0; value < ipc_tools::NUM_MESSAGE_TYPES; ++value) {
        const auto type = static_cast<ipc_tools::MessageType>(value);
        if (ipc_tools::message_type_as_string(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

std::string make_ipc_endpoint() {
    // One counter for the whole process; fetch_add gives each call its own number, even when calls
    // come from different threads.
    static std::atomic<unsigned> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    // Unix socket paths are limited to about 100 bytes; fall back to /tmp
    // when the temp folder is deep.
    if (folder.size() > 60) {
        folder = "/tmp";
    }
    // The process id keeps the paths of concurrent test processes apart, and the counter keeps the
    // servers of one process apart.
    return "ipc://" + folder + "/sl_test_server_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter.fetch_add(1)) + ".sock";
}

// One rule parsed by apply_rule. It is held by shared_ptr so that handle_request can go on using
// the chosen rule after releasing the mutex, even if clear_rules runs in the meantime.
struct TestServer::Rule {
    enum class Action { answer, silence, late, raw, forget, restart };

    // Absent for "*".
    std::optional<ipc_tools::MessageType> request_type;
    // 0 selects every request; otherwise the occurrence-th one (and, when
    // `onward`, every later one) counted from when the rule was applied.
    std::size_t occurrence = 0;
    // Set by a trailing '+' after the number, as in "HEARTBEAT_PING#3+".
    bool onward = false;
    Action action = Action::answer;
    // Read only by the answer action.
    ipc_tools::MessageType reply_type = ipc_tools::MessageType::UNSET;
    std::string text;  // reply text, or the raw bytes
    // Set from "@MS"; only the answer and late actions read it.
    std::chrono::milliseconds delay{0};
    // Requests this rule has looked at. Guarded by the server's mutex.
    std::size_t seen = 0;

    // Called after seen has been counted up for the current request. Example: with occurrence 3
    // and onward false, only seen 3 selects; with onward true, seen 4, 5 and later select as well.
    bool selects_current() const {
        return occurrence == 0 || seen == occurrence || (onward && seen > occurrence);
    }
};

// A reply that waits for its due time. envelope holds the frames that came before the request
// (routing id and delimiter) and are sent ahead of the reply frame.
struct TestServer::PendingReply {
    // The request's arrival time plus the reply's delay.
    std::chrono::steady_clock::time_point due;
    std::vector<zmq::message_t> envelope;
    zmq::message_t frame;
};

TestServer::TestServer(std::string endpoint)
        : m_bind_endpoint(std::move(endpoint)), m_context(ipc_tools::get_process_zmq_context()) {
    // Handlers start at their defaults, so a new server answers heartbeats and disconnects without
    // any set-up.
    reset_handlers();
}

// stop() returns at once for a server that never started.
TestServer::~TestServer() { stop(); }

void TestServer::start() {
    if (m_running) {
        throw std::logic_error("test server already running");
    }
    // The socket is created and bound before any member changes, so a failed bind throws while the
    // server is still marked not running.
    auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::router);
    socket->set(zmq::sockopt::linger, 0);
    socket->bind(m_bind_endpoint);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_endpoint = socket->get(zmq::sockopt::last_endpoint);
    }
    m_socket = std::move(socket);
    // m_stop is cleared before the thread starts, so a server restarted after stop() does not
    // leave its loop at once.
    m_stop = false;
    m_running = true;
    // From here until stop() joins the thread, only the serving thread uses the socket.
    m_thread = std::thread([this] { serve(); });
}

void TestServer::stop() {
    if (!m_running) {
        return;
    }
    // serve() checks the flag at least every STOP_CHECK_INTERVAL, so the join waits about that
    // long plus any handler still running.
    m_stop = true;
    m_thread.join();
    // The socket is closed only after the join, so the serving thread never sees it destroyed;
    // with linger 0, frames not yet sent are dropped.
    m_socket.reset();
    m_running = false;
    // ZeroMQ leaves the socket file of an ipc:// endpoint behind.
    const std::string ep = endpoint();
    if (ep.rfind("ipc://", 0) == 0) {
        ::unlink(ep.c_str() + 6);
    }
}

bool TestServer::running() const { return m_running; }

std::string TestServer::endpoint() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_endpoint;
}

int TestServer::port() const {
    const std::string ep = endpoint();
    if (ep.rfind("tcp://", 0) != 0) {
        return 0;
    }
    const auto colon = ep.rfind(':');
    return std::atoi(ep.c_str() + colon + 1);
}

// Replaces any earlier handler for the type.
void TestServer::on(ipc_tools::MessageType type, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[type] = std::move(handler);
}

void TestServer::on_any(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default_handler = std::move(handler);
}

void TestServer::reset_handlers() {
    using ipc_tools::MessageType;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clearing first drops every custom handler before the two defaults are put back.
    m_handlers.clear();
    m_handlers[MessageType::HEARTBEAT_PING] = always(MessageType::HEARTBEAT_ECHO);
    m_handlers[MessageType::DISCONNECT] = always(MessageType::DISCONNECTED);
    m_default_handler = unsupported;
    m_state.reset();
}

void TestServer::set_state(std::shared_ptr<ServerState> state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = std::move(state);
}

namespace {

// "\xHH" writes the byte HH; every other character stands for itself.
std::optional<std::string> decode_bytes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: "a\x00b" gives three bytes with a zero byte in the middle, while "\x4" or
        // "\xZZ" makes the whole text fail. i += 3 together with the loop's ++i steps over all
        // four characters of the escape.
        if (text.compare(i, 2, "\\x") == 0) {
            if (i + 4 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
                return std::nullopt;
            }
            // stoi cannot throw here, because both characters were checked as hexadecimal digits.
            bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

// Empty text does not count as digits, so "#" or "@" with nothing after it is never read as a
// number.
bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void TestServer::apply_rule(const std::string& rule_text) {
    const auto fail = [&rule_text](const std::string& why) {
        throw std::invalid_argument("bad rule '" + rule_text + "': " + why);
    };
    // The text is split at the first '=', so a reply text may itself contain '='.
    const auto equals = rule_text.find('=');
    if (equals == std::string::npos) {
        fail("expected REQUEST=REPLY");
    }
    std::string request_name = rule_text.substr(0, equals);
    std::string action = rule_text.substr(equals + 1);

    // The rule is complete before the lock is taken, and every fail() throws before the rule is
    // added, so a bad rule leaves the list unchanged.
    auto rule = std::make_shared<Rule>();
    if (const auto hash = request_name.find('#'); hash != std::string::npos) {
        std::string occurrence = request_name.substr(hash + 1);
        request_name.erase(hash);
        if (!occurrence.empty() && occurrence.back() == '+') {
            rule->onward = true;
            occurrence.pop_back();
        }
        // At most nine digits keeps stoul in range. 0 is refused because occurrence 0 means every
        // request. Example: "X#2+" leaves "2" with onward set.
        if (!all_digits(occurrence) || occurrence.size() > 9 || std::stoul(occurrence) == 0) {
            fail("expected a request number from 1 after '#'");
        }
        rule->occurrence = std::stoul(occurrence);
    }
    // Any name other than "*" must match a type name exactly.
    if (request_name != "*") {
        rule->request_type = message_type_from_string(request_name);
        if (!rule->request_type) {
            fail("unknown request type '" + request_name + "'");
        }
    }

    // A trailing "@<digits>" is the delay; any other '@' belongs to the text.
    const auto take_delay = [&](std::string& text) {
        // Only the last '@' is looked at. Example: "ECHO:a@b@250" takes 250 and leaves "ECHO:a@b";
        // "ECHO:a@b" has no digits after its '@', so it keeps its text and gets no delay.
        const auto at = text.rfind('@');
        if (at == std::string::npos || !all_digits(text.substr(at + 1))) {
            return false;
        }
        // Nine digits always fit in a long, so stol cannot overflow.
        if (text.size() - at - 1 > 9) {
            fail("delay too long");
        }
        rule->delay = std::chrono::milliseconds(std::stol(text.substr(at + 1)));
        text.erase(at);
        return true;
    };

    if (action == "silence") {
        rule->action = Rule::Action::silence;
    } else if (action == "forget") {
        rule->action = Rule::Action::forget;
    } else if (action == "restart") {
        rule->action = Rule::Action::restart;
    } else if (action.rfind("raw:", 0) == 0) {
        rule->action = Rule::Action::raw;
        // The bytes are decoded now, so a bad escape is reported when the rule is applied rather
        // than when a request arrives.
        const auto bytes = decode_bytes(action.substr(4));
        if (!bytes) {
            fail("'\\x' must be followed by two hexadecimal digits");
        }
        rule->text = *bytes;
    } else if (action.rfind("late@", 0) == 0) {
        rule->action = Rule::Action::late;
        // After the delay is removed, what is left must be exactly "late", so "late@12x" and
        // "late@" both fail.
        if (!take_delay(action) || action != "late") {
            fail("expected late@MS");
        }
    } else {
        rule->action = Rule::Action::answer;
        // The delay is removed before the split at ':', so in "REPLY:TEXT@MS" the delay never ends
        // up in the text. The result is ignored because a delay is optional here.
        take_delay(action);
        const auto colon = action.find(':');
        if (colon != std::string::npos) {
            rule->text = action.substr(colon + 1);
            action.erase(colon);
        }
        const auto reply_type = message_type_from_string(action);
        if (!reply_type) {
            fail("unknown reply type '" + action + "'");
        }
        // Only simple types can be built from a name alone.
        try {
            // Building a throwaway message checks the type when the rule is applied; its exception
            // becomes an invalid_argument that names the type.
            ipc_tools::Message probe(*reply_type, "", 0, rule->text);
        } catch (const std::exception&) {
            fail("'" + action + "' is not a simple message");
        }
        rule->reply_type = *reply_type;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // New rules go at the back, where the reverse walk in select_rule tries them first.
    m_rules.push_back(std::move(rule));
}

void TestServer::clear_rules() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
}

std::shared_ptr<const TestServer::Rule> TestServer::select_rule(ipc_tools::MessageType type) {
    // Every rule for the type counts the request, also when a newer one takes
    // it, so "#N" always means the N-th request of that type.
    const auto pick = [this](const std::function<bool(const Rule&)>& looks_at) {
        std::shared_ptr<const Rule> chosen;
        // The walk goes from newest to oldest, so the first rule that selects is the newest one;
        // it continues to the end so that every older rule still counts the request.
        for (auto it = m_rules.rbegin(); it != m_rules.rend(); ++it) {
            Rule& rule = **it;
            if (!looks_at(rule)) {
                continue;
            }
            ++rule.seen;
            if (!chosen && rule.selects_current()) {
                chosen = *it;
            }
        }
        return chosen;
    };
    // Typed rules come first, and the wildcard pass runs only when none of them selects, so
    // wildcard rules count only requests that no typed rule took. Example: under "*#2=silence"
    // plus a rule answering every PING, PINGs never advance the wildcard's count.
    if (auto rule = pick([type](const Rule& r) { return r.request_type == type; })) {
        return rule;
    }
    return pick([](const Rule& r) { return !r.request_type.has_value(); });
}

std::vector<RequestRecord> TestServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so callers can read it while the serving thread keeps appending.
    return m_requests;
}

std::size_t TestServer::request_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

std::size_t TestServer::request_count(ipc_tools::MessageType type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_requests.begin(), m_requests.end(),
                      [type](const RequestRecord& r) { return r.type == type; }));
}

void TestServer::clear_requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked again on each wakeup, so spurious wakeups do not end the wait
    // early; a clear_requests in between lowers the size it compares against.
    return m_received.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void TestServer::handle_request(std::vector<zmq::message_t>& frames,
                                std::vector<PendingReply>& pending) {
    // A REQ peer sends [routing id][empty delimiter][request]; the reply goes
    // back behind the same envelope.
    if (frames.size() < 2) {
        // Fewer than two frames cannot carry both an envelope and a request, so such a message is
        // dropped without being recorded.
        return;
    }
    // Taken before any handler runs, so a delay counts from arrival and a slow handler uses up
    // part of it.
    const auto arrived = std::chrono::steady_clock::now();
    ipc_tools::Message message;
    // The last frame is the request; the frames left behind form the envelope reused for the
    // reply.
    RequestRecord record = describe(std::move(frames.back()), message);
    frames.pop_back();

    std::shared_ptr<const Rule> rule;
    Handler handler;
    std::shared_ptr<ServerState> state;
    {
        // Everything the test thread can change is copied under one lock: the record, the rule
        // choice (which moves the counters), the handler and the state. The handler then runs
        // outside the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(record);
        rule = select_rule(record.type);
        const auto it = m_handlers.find(record.type);
        handler = it != m_handlers.end() ? it->second : m_default_handler;
        state = m_state;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    m_received.notify_all();

    using Action = Rule::Action;
    // Copied out because the record is moved into the Request on the next line.
    const std::string client_id = record.client_id;
    const Request request{std::move(record), message};
    Reply reply;
    try {
        if (!rule) {
            reply = handler(request);
        } else {
            switch (rule->action) {
            case Action::silence:
                // Returning here keeps the envelope out of pending, so nothing is ever sent.
                return;
            case Action::answer:
                // The rule's reply replaces the handler's, and the handler is not called.
                reply = Reply::simple(rule->reply_type, rule->text).delayed_by(rule->delay);
                break;
            case Action::raw:
                reply = Reply::raw(rule->text);
                break;
            case Action::forget:
                // With no state attached, forget and restart answer just as the handler would
                // without a rule.
                if (state) {
                    state->forget_client(client_id);
                }
                reply = handler(request);
                break;
            case Action::restart:
                if (state) {
                    state->restart();
                }
                reply = handler(request);
                break;
            case Action::late:
                // The rule's delay overwrites any delay the handler set.
                reply = handler(request).delayed_by(rule->delay);
                break;
            }
        }
    } catch (const std::exception& e) {
        // A throwing handler still produces an answer, so the client does not wait forever; under
        // the late action the delay is lost as well.
        reply = Reply::simple(ipc_tools::MessageType::BAD_REQUEST,
                              std::string("test server handler failed: ") + e.what());
    }
    // A handler that returns silence leaves nothing pending.
    if (reply.is_silent()) {
        return;
    }
    // Example: a request that arrives at t with a 250 ms delay is due at t+250 ms and goes out on
    // the first pass after that.
    pending.push_back(PendingReply{arrived + reply.delay(), std::move(frames), reply.take_frame()});
}

void TestServer::serve() {
    zmq::socket_t& socket = *m_socket;
    std::vector<PendingReply> pending;
    // Each pass sends the replies that are due, waits on the socket for at most the time left, and
    // then drains every request waiting on it.
    while (!m_stop) {
        auto now = std::chrono::steady_clock::now();
        // Send every reply that is due, in the order they fell due.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const PendingReply& a, const PendingReply& b) { return a.due < b.due; });
        // After sorting, the due replies form a prefix, and due_end marks where it ends.
        auto due_end = std::find_if(pending.begin(), pending.end(),
                                    [now](const PendingReply& p) { return p.due > now; });
        for (auto it = pending.begin(); it != due_end; ++it) {
            // An unknown routing id (a client that went away) drops the reply
            // silently; so does a full pipe.
            try {
                for (auto& part : it->envelope) {
                    // With dontwait, a full pipe throws instead of blocking the loop.
                    socket.send(part, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
                }
                socket.send(it->frame, zmq::send_flags::dontwait);
            } catch (const zmq::error_t&) {
            }
        }
        // Replies that were sent and replies that were dropped both leave the queue.
        pending.erase(pending.begin(), due_end);

        auto timeout = STOP_CHECK_INTERVAL;
        if (!pending.empty()) {
            const auto until_due = std::chrono::duration_cast<std::chrono::milliseconds>(
                pending.front().due - now);
            // Example: a reply due in 4 ms gives a 4 ms wait, one due in 500 ms gives 10 ms so the
            // stop flag is still checked, and an overdue one gives 0, which polls without waiting.
            timeout = std::clamp(until_due, std::chrono::milliseconds(0), STOP_CHECK_INTERVAL);
        }
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        try {
            zmq::poll(&item, 1, timeout);
        } catch (const zmq::error_t& e) {
            if (interrupted(e)) {
                continue;
            }
            throw;
        }
        if ((item.revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        // Drains every request already waiting without blocking, so one wakeup serves a whole
        // burst.
        for (;;) {
            std::vector<zmq::message_t> frames;
            zmq::recv_result_t received;
            try {
                received = zmq::recv_multipart(socket, std::back_inserter(frames),
                                               zmq::recv_flags::dontwait);
            } catch (const zmq::error_t& e) {
                if (interrupted(e)) {
                    continue;
                }
                throw;
            }
            // An empty result means no further complete message is waiting.
            if (!received) {
                break;
            }
            handle_request(frames, pending);
        }
    }
}

}  // namespace test_server
