#include "strandlink/client_connection_state.h"

#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "common/contract.h"
#include "common/logger.h"
#include "common/thread_name.h"
#include "strandlink/droppable_trace.h"

namespace strandlink {

namespace {

// Which statuses may follow each status. Any status of the connect sequence
// may restart it at preparing_connection; error is left only for
// disconnected. A function rather than a table object: the workers consult
// it while the process ends, after objects at namespace scope are gone.
bool transition_allowed(ClientStatus from, ClientStatus to) {
    switch (from) {
    case ClientStatus::disconnected:
        return to == ClientStatus::preparing_connection;
    case ClientStatus::error:
        return to == ClientStatus::disconnected;
    default:
        break;
    }
    if (to == ClientStatus::preparing_connection || to == ClientStatus::disconnected || to == ClientStatus::error) {
        return true;
    }
    // The next step of the sequence, whose statuses follow each other in
    // value from preparing_connection to connected.
    return from != ClientStatus::connected &&
           static_cast<std::int32_t>(to) == static_cast<std::int32_t>(from) + 1;
}

// The thread of every notifier, and the name its failures carry.
constexpr const char* NOTIFIER_NAME = "conn_state_ntfy";

}  // namespace

class ClientConnectionState::Pending {
public:
    explicit Pending(std::shared_ptr<Delivery> delivery) : m_delivery(std::move(delivery)) {
        std::lock_guard<std::mutex> lock(m_delivery->mutex);
        ++m_delivery->pending;
    }
    ~Pending() {
        std::lock_guard<std::mutex> lock(m_delivery->mutex);
        if (--m_delivery->pending == 0) {
            m_delivery->none_pending.notify_all();
        }
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

private:
    std::shared_ptr<Delivery> m_delivery;
};

std::string to_string(ClientStatus status) {
    switch (status) {
    case ClientStatus::disconnected: return "disconnected";
    case ClientStatus::preparing_connection: return "preparing_connection";
    case ClientStatus::loading_config: return "loading_config";
    case ClientStatus::loading_alignment_index: return "loading_alignment_index";
    case ClientStatus::loading_bed_file: return "loading_bed_file";
    case ClientStatus::connecting: return "connecting";
    case ClientStatus::connected: return "connected";
    case ClientStatus::error: return "error";
    }
    throw std::runtime_error("unrecognised ClientStatus value");
}

std::string to_string(ConnectionError error) {
    switch (error) {
    case ConnectionError::no_error: return "no_error";
    case ConnectionError::bad_request: return "bad_request";
    case ConnectionError::bad_reply: return "bad_reply";
    case ConnectionError::timed_out: return "timed_out";
    case ConnectionError::invalid_response: return "invalid_response";
    case ConnectionError::basecall_config_unavailable: return "basecall_config_unavailable";
    case ConnectionError::barcode_kit_unavailable: return "barcode_kit_unavailable";
    case ConnectionError::align_index_unavailable: return "align_index_unavailable";
    case ConnectionError::bed_file_unavailable: return "bed_file_unavailable";
    case ConnectionError::invalid_aligner_options: return "invalid_aligner_options";
    case ConnectionError::file_load_timeout: return "file_load_timeout";
    case ConnectionError::failed: return "failed";
    }
    throw std::runtime_error("unrecognised ConnectionError value");
}

std::string to_string(const ErrorState& error) {
    return "[" + to_string(error.code) + "] " + error.message;
}

std::ostream& operator<<(std::ostream& out, ClientStatus status) { return out << to_string(status); }
std::ostream& operator<<(std::ostream& out, ConnectionError error) { return out << to_string(error); }
std::ostream& operator<<(std::ostream& out, const ErrorState& error) { return out << to_string(error); }

ErrorState copy_or_drop_reason(const ErrorState& error) noexcept {
    ErrorState copy;
    copy.code = error.code;
    try {
        copy.message = error.message;
    } catch (const std::bad_alloc&) {
        copy.message.clear();
    }
    return copy;
}

std::string transition_description(ClientStatus from, ClientStatus to) {
    return "State transition '" + to_string(from) + "' to '" + to_string(to) + "'";
}

ClientConnectionState::Notifier ClientConnectionState::make_notifier() {
    // What the handler throws is caught in each notification, not here.
    auto* notifier = new common::ActiveObject(NOTIFIER_NAME);
    // A notifier cannot join itself: let go on its own thread (a handler that
    // dropped the last engine or client), it ends on a short-lived thread.
    // Nor may its last owner wait for a handler call: let go while a handler
    // still runs or is queued (a handler destroyed its client, and a call on
    // an application thread held the last engine), it ends there as well,
    // since the handler may be waiting for a lock that application thread
    // holds. An idle notifier with no owner left gets no more work, and is
    // joined at once.
    return Notifier(notifier, [](common::ActiveObject* object) noexcept {
        if (object->is_own_thread() || !object->idle()) {
            // Without a thread to end it on, it is left idle rather than
            // ending the process.
            kelp::util::run_detached("engine_release", [object] { delete object; });
            return;
        }
        delete object;
    });
}

ClientConnectionState::ClientConnectionState() : m_notifier(make_notifier()) {
    auto trace = create_trace("ClientConnectionState");
    trace.message(to_string(m_status));
}

void ClientConnectionState::register_change_handler(ChangeHandler handler, Notifier notifier) {
    auto trace = create_trace("register_change_handler");
    Notifier own;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CONTRACT_CHECK(!m_delivery, "A connection state change handler may only be registered once.");
        m_delivery = std::make_shared<Delivery>(std::move(handler));
        if (notifier) {
            own = std::exchange(m_notifier, std::move(notifier));
        }
    }
    // A replaced own notifier ends here, outside the lock; nothing was
    // posted to it.
}

void ClientConnectionState::set_status(ClientStatus next_status) {
    CONTRACT_CHECK(next_status != ClientStatus::error, "set_status cannot be used to set an error state");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error_state = ErrorState{};
    update_status(next_status);
}

bool ClientConnectionState::set_status_if(ClientStatus expected_status, ClientStatus next_status) {
    CONTRACT_CHECK(next_status != ClientStatus::error, "set_status_if cannot be used to set an error state");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_status != expected_status) {
        return false;
    }
    m_error_state = ErrorState{};
    update_status(next_status);
    return true;
}

void ClientConnectionState::set_error(const ErrorState& error) {
    droppable_message(&get_trace_context, "set_error", [&] { return to_string(error); });
    // The error is recorded whatever memory is left: a reason that cannot be
    // copied is dropped, and the code stays.
    ErrorState recorded = copy_or_drop_reason(error);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error_state = std::move(recorded);
    update_status(ClientStatus::error);
}

ClientStatus ClientConnectionState::get_status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

ErrorState ClientConnectionState::get_error_state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_state;
}

ConnectionError ClientConnectionState::get_error_code() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_state.code;
}

std::shared_ptr<ClientConnectionStateSnapshot> ClientConnectionState::create_snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
}

bool ClientConnectionState::stop_notifications() {
    // Called as clients end, from destructors: its trace lines are dropped
    // rather than thrown when memory is out.
    DroppableTrace trace(&get_trace_context, "stop_notifications");
    std::shared_ptr<Delivery> delivery;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notifications_stopped = true;
        if (m_notifier->is_own_thread()) {
            return false;
        }
        delivery = m_delivery;
    }
    if (delivery) {
        // Only this state's own notifications: on a shared notifier, those of
        // a newer state queued behind them may wait for whoever called this.
        std::unique_lock<std::mutex> lock(delivery->mutex);
        delivery->none_pending.wait(lock, [&] { return delivery->pending == 0; });
    }
    return true;
}

void ClientConnectionState::end_notifications() {
    DroppableTrace trace(&get_trace_context, "end_notifications");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifications_stopped = true;
}

bool ClientConnectionState::on_notification_thread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notifier->is_own_thread();
}

void ClientConnectionState::update_status(ClientStatus next_status) {
    if (!transition_allowed(m_status, next_status)) {
        common::contract::detail::contract_failed("state_machine[m_status].count(next_status) > 0",
                                                  transition_description(m_status, next_status), __FILE__,
                                                  __LINE__);
    }
    droppable_message(&get_trace_context, "update_status", [&] { return to_string(next_status); });
    const ClientStatus old_status = m_status;
    m_status = next_status;
    if (!m_delivery || m_notifications_stopped) {
        return;
    }
    // The change has happened whatever follows. Its report asks for memory;
    // should there be none, it goes without the reason, and only without
    // memory even for that is the handler not told.
    try {
        post_notification(old_status, std::make_shared<ClientConnectionStateSnapshotImpl>(next_status, m_error_state));
        return;
    } catch (const std::bad_alloc&) {
    }
    try {
        post_notification(old_status, std::make_shared<ClientConnectionStateSnapshotImpl>(
                                              next_status, ErrorState{m_error_state.code, std::string()}));
        return;
    } catch (const std::bad_alloc&) {
    }
    record_or_drop([&] {
        SL_LOG(error) << "Out of memory: the change of the connection status from " << to_string(old_status)
                      << " to " << to_string(next_status) << " is not reported to the state change handler.";
    });
}

void ClientConnectionState::post_notification(ClientStatus old_status,
                                              std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
    // Posted under the lock, to one queue with one thread: handlers see the
    // changes one at a time and in the order they happened, also across the
    // states that share the notifier.
    // `pending` only lives as long as the task: stop_notifications waits for
    // it to go.
    m_notifier->send([delivery = m_delivery, pending = std::make_shared<Pending>(m_delivery), old_status,
                      snapshot = std::move(snapshot)] {
        // Nothing but the handler may throw here: an exception that left the
        // task would end the notification thread, and with it the reports of
        // every state that shares it.
        if (delivery->ended) {
            return;
        }
        droppable_message(&get_trace_context, "state_change_notifier", [&] {
            return to_string(old_status) + " to " + to_string(snapshot->get_status());
        });
        // The handler's failure ends the deliveries to it; its report is
        // made inside the catch, while the exception's text still exists.
        const auto report = [](const char* what) noexcept {
            record_or_drop([&] {
                const std::string text = what != nullptr
                                                 ? std::string(what)
                                                 : std::string("Unhandled error thrown in thread: ") + NOTIFIER_NAME;
                droppable_message(&get_trace_context, "operator()_exception_handler", [&] { return text; });
                SL_LOG(error) << "Exception thrown in external client state change handler: " << text;
            });
        };
        try {
            delivery->handler(old_status, snapshot);
        } catch (const std::exception& e) {
            delivery->ended = true;
            report(e.what());
        } catch (...) {
            delivery->ended = true;
            report(nullptr);
        }
    });
}

}  // namespace strandlink
