/*
 * Answers the four one-shot server questions and wraps the kit data the server returns. Each query
 * goes through run_query, which opens a trace scope that records the address and time-out. It then
 * runs a lambda that calls the matching server_proxy function, copies that result into the
 * caller's argument and returns success. Barcode kits become BarcodeKitDefinition values whose
 * fields sit in one shared, immutable KitDefinitionImpl, so copying a definition copies only a
 * shared pointer.
 */
#include "apps/server_query.h"

#include <stdexcept>
#include <utility>

#include "api/src/result_internal.h"
#include "api/src/server_information.h"
#include "common/trace.h"
#include "data_model/barcode_naming.h"
#include "strandlink/server_proxy.h"

namespace apps::server_query {

// Carries the trace scopes of the queries.
struct Trace {};

// Built once by the constructor and held as const behind a shared_ptr, so no field changes after
// construction.
struct BarcodeKitDefinition::KitDefinitionImpl {
    std::string kit_name;
    int first_index;
    int last_index;
    bool is_both_ends;
    bool naming_flag;
    // For a kit without a valid number range, the name of every barcode.
    std::string name_pattern;

    // Checks the range first: with first_index 1 and last_index 12, index 13 throws before any
    // name is made. naming_flag goes unchanged to the naming helper.
    std::string get_outer_barcode(int index) const {
        if (index < first_index || index > last_index) {
            throw std::out_of_range("get_outer_barcode index " + std::to_string(index) + " out of range [" +
                                    std::to_string(first_index) + " .. " + std::to_string(last_index) + "]");
        }
        return kelp::util::barcode_naming::generate_normalised_id(name_pattern, index, naming_flag);
    }
};

namespace {

using QueryTrace = common::diagnostics::tracing::TraceDomain<Trace>;

// Copies the six proxy kit fields one by one into the exported type.
BarcodeKitDefinition create_barcode_kit_definition(const strandlink::server_proxy::BarcodeKit& kit) {
    return BarcodeKitDefinition(kit.kit_name, kit.first_index, kit.last_index, kit.is_both_ends, kit.naming_flag,
                                kit.name_pattern);
}

}  // namespace

// The common frame of the four queries. Their outcome is their code alone:
// a query writes no log record (in a program that made no client, one would
// land in the program's own output). Why an exchange failed is in the
// traces of the request broker and the server proxy.
static Result run_query(const char* name, const std::string& address, std::uint32_t timeout_ms,
                        const std::function<Result()>& operation) {
    // The trace lives until the query returns, so the address and time-out lines are written
    // before the exchange runs.
    auto trace = QueryTrace::create_trace(name);
    trace.message("address: " + address);
    trace.message("timeout: " + std::to_string(timeout_ms));
    // The empty handler drops the text that get_result passes to it, so only the Result reaches
    // the caller.
    return get_result(operation, [](std::string) {});
}

BarcodeKitDefinition::BarcodeKitDefinition(std::string kit_name, int first_index, int last_index, bool is_both_ends,
                                           bool naming_flag, std::string name_pattern)
        : m_impl(std::make_shared<const KitDefinitionImpl>(KitDefinitionImpl{
                  std::move(kit_name), first_index, last_index, is_both_ends, naming_flag, std::move(name_pattern)})) {}

std::string BarcodeKitDefinition::kit_name() const { return m_impl->kit_name; }

int BarcodeKitDefinition::first_index() const { return m_impl->first_index; }

int BarcodeKitDefinition::last_index() const { return m_impl->last_index; }

bool BarcodeKitDefinition::is_both_ends() const { return m_impl->is_both_ends; }

std::string BarcodeKitDefinition::generate_barcode_name(int index, int) const {
    // A negative first index, or a last index below the first, means the kit has no number range.
    // With first_index 5 and last_index 3, any index, even 99, returns name_pattern unchanged.
    if (m_impl->first_index < 0 || m_impl->last_index < m_impl->first_index) {
        return m_impl->name_pattern;
    }
    return m_impl->get_outer_barcode(index);
}

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_barcode_kits", address, timeout_ms, [&] {
        // The server's kits are appended after any entries already in kits, in the order the proxy
        // lists them.
        const auto found = strandlink::server_proxy::get_barcode_kits(address, timeout_ms);
        for (const auto& kit : found) {
            kits.push_back(create_barcode_kit_definition(kit));
        }
        return Result::success;
    });
}

Result get_server_statistics(ServerStatistics& statistics, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_server_statistics", address, timeout_ms, [&] {
        const auto stats = strandlink::server_proxy::get_server_statistics(address, timeout_ms);
        // The four counters are assigned, not added. Clients are appended, so a reused statistics
        // object keeps its earlier clients ahead of these.
        statistics.lifetime_reads_in = stats.lifetime_reads_in;
        statistics.lifetime_reads_out = stats.lifetime_reads_out;
        statistics.period_reads_in = stats.period_reads_in;
        statistics.period_reads_out = stats.period_reads_out;
        for (const auto& client : stats.clients) {
            statistics.clients.push_back(ClientStatistics{client.input_read_count, client.output_read_count});
        }
        return Result::success;
    });
}

Result get_server_information(std::string& information, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_server_information", address, timeout_ms, [&] {
        // Fetches the whole internal state, the same request get_server_internal_state makes, and
        // keeps only what server_information_from_state extracts from it.
        information =
                server_information_from_state(strandlink::server_proxy::get_server_internal_state(address, timeout_ms));
        return Result::success;
    });
}

Result get_server_internal_state(std::string& state, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_server_internal_state", address, timeout_ms, [&] {
        // The assignment runs only after the proxy call returns, so a call that throws leaves
        // state as it was.
        state = strandlink::server_proxy::get_server_internal_state(address, timeout_ms);
        return Result::success;
    });
}

}  // namespace apps::server_query
