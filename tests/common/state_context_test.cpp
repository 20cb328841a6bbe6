/*
 * Tests the diagnostic state machinery. ConcreteStateLogger turns log calls and child sections
 * into a flat vector of StateRecord. register_provider adds a provider to the process-wide
 * registry and returns a token that removes it again. StateLogging::context().get_state() builds
 * one top-level section per registration. The shape and sections helpers reduce records to strings
 * for comparison. All tests share that one registry, so each uses its own names and filters or
 * counts the sections it made, and every token is released before its provider goes out of scope.
 */
#include "common/state_context.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/concrete_state_logger.h"
#include "tests/common/forked_children.h"

namespace {

using common::diagnostics::state::ChildSection;
using common::diagnostics::state::StateLogger;
using common::diagnostics::state::StateProvider;
using common::diagnostics::state::StateRecord;
using common::diagnostics::state::context::register_provider;
using common::diagnostics::state::context::RegisteredProviderToken;
using common::diagnostics::state::context::StateLogging;

// A provider that logs one value per type and, if asked, throws afterwards.
class FakeProvider : public StateProvider {
public:
    // Chooses what report_state throws after it has logged: nothing, a std::runtime_error, or an
    // int that is not a std::exception.
    enum class Throws { nothing, std_exception, other };

    explicit FakeProvider(std::string value, Throws throws = Throws::nothing)
            : m_value(std::move(value)), m_throws(throws) {}

    // The child section stays open until `child` is destroyed, so a throw closes it during
    // unwinding; the throwing test therefore expects ")child" before the error record.
    void report_state(StateLogger& logger) const override {
        logger.log("value", m_value.c_str());
        auto child = logger.create_child_section("child");
        logger.log("flag", true);
        if (m_throws == Throws::std_exception) {
            throw std::runtime_error("report failed");
        }
        if (m_throws == Throws::other) {
            throw 7;
        }
    }

private:
    std::string m_value;
    Throws m_throws;
};

// Decimal form of the provider's address, the suffix the registry adds to a name that more than
// one registration shares.
std::string address_of(const StateProvider& provider) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(&provider));
}

// "<kind><name>" per record, e.g. "(Strandlink", "=value", ")Strandlink".
std::vector<std::string> shape(const std::vector<StateRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) {
        switch (record.kind) {
        case StateRecord::section_begin: out.push_back("(" + record.name); break;
        case StateRecord::section_end: out.push_back(")" + record.name); break;
        // Value records and error records alike get "=".
        default: out.push_back("=" + record.name); break;
        }
    }
    return out;
}

// Names of top-level sections only, skipping nested ones through the depth count; for example "(A
// (child )child )A (B )B" gives {"A", "B"}.
std::vector<std::string> sections(const std::vector<StateRecord>& records) {
    std::vector<std::string> names;
    int depth = 0;
    for (const auto& record : records) {
        // The post-increment compares the depth before this section, so only a section opened at
        // depth 0 is taken.
        if (record.kind == StateRecord::section_begin && depth++ == 0) {
            names.push_back(record.name);
        } else if (record.kind == StateRecord::section_end) {
            --depth;
        }
    }
    return names;
}

// Each log overload stores its value in a boost::any: a char pointer becomes std::string, signed
// and unsigned integers become long long and unsigned long long.
TEST(ConcreteStateLoggerTest, RecordsValuesOfEachTypeAndSections) {
    std::vector<StateRecord> records;
    common::diagnostics::state::detail::ConcreteStateLogger logger(records);
    logger.log("text", "chars");
    logger.log("string", std::string("string"));
    logger.log("bool", false);
    logger.log("signed", -5LL);
    logger.log("unsigned", 5ULL);
    {
        auto section = logger.create_child_section("section");
        logger.log("double", 1.5);
    }
    ASSERT_EQ(shape(records), (std::vector<std::string>{"=text", "=string", "=bool", "=signed",
                                                        "=unsigned", "(section", "=double",
                                                        ")section"}));
    EXPECT_EQ(boost::any_cast<std::string>(records[0].value), "chars");
    EXPECT_EQ(boost::any_cast<bool>(records[2].value), false);
    EXPECT_EQ(boost::any_cast<long long>(records[3].value), -5);
    EXPECT_EQ(boost::any_cast<unsigned long long>(records[4].value), 5u);
    // A section_begin record carries no value.
    EXPECT_TRUE(records[5].value.empty());
    EXPECT_EQ(boost::any_cast<double>(records[6].value), 1.5);
}

// Each test starts from the registry as it is; names are unique per test.
TEST(StateLoggingTest, SectionsByNameThenRegistrationOrder) {
    FakeProvider a("a"), b("b"), c("c");
    // Record count before registering, compared at the end to show the tokens removed everything
    // they added.
    const auto before = StateLogging::context().get_state().size();
    {
        // Registered in the order c, a, b, but expected as Upper, Upper, lower: sections are
        // sorted by name, with 'S' before 's', and then by registration order. The shared name is
        // suffixed with each provider's address.
        auto token_lower = register_provider(&c, "sectionsOrder_lower");
        auto token_upper = register_provider(&a, "SectionsOrder_Upper");
        auto token_b = register_provider(&b, "SectionsOrder_Upper");

        const auto records = StateLogging::context().get_state();
        std::vector<std::string> mine;
        for (const auto& name : sections(records)) {
            // Other registrations may be live, so only names containing this test's stem are kept;
            // the stem matches both spellings.
            if (name.find("ectionsOrder_") != std::string::npos) {
                mine.push_back(name);
            }
        }
        EXPECT_EQ(mine, (std::vector<std::string>{"SectionsOrder_Upper_" + address_of(a),
                                                  "SectionsOrder_Upper_" + address_of(b),
                                                  "sectionsOrder_lower"}));
        // Assigning an empty token releases b's registration.
        token_b = RegisteredProviderToken();  // unregisters b
        const auto after = sections(StateLogging::context().get_state());
        // With a as the only provider left under that name, the address suffix is dropped.
        EXPECT_NE(std::find(after.begin(), after.end(), "SectionsOrder_Upper"), after.end())
                << "a single provider reports under the plain name again";
    }
    EXPECT_EQ(StateLogging::context().get_state().size(), before);
}

TEST(StateLoggingTest, SameProviderTwiceReportsTwice) {
    FakeProvider a("a");
    auto first = register_provider(&a, "Twice");
    auto second = register_provider(&a, "Twice");
    const auto names = sections(StateLogging::context().get_state());
    // Both registrations keep the shared name and the same address, so the suffixed name appears
    // twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Twice_" + address_of(a)), 2);
}

TEST(StateLoggingTest, ThrowingProvidersYieldAnErrorRecordInTheirSection) {
    struct Case {
        FakeProvider::Throws throws;
        const char* name;
        const char* text;
    };
    // A std::exception gives an "exception reporting state" record holding what(); any other
    // thrown value gives "error reporting state" holding "unknown".
    const Case cases[] = {
            {FakeProvider::Throws::std_exception, "exception reporting state", "report failed"},
            {FakeProvider::Throws::other, "error reporting state", "unknown"},
    };
    for (const auto& c : cases) {
        FakeProvider thrower("t", c.throws);
        FakeProvider next("n");
        auto token = register_provider(&thrower, "Throwing_1");
        auto token_next = register_provider(&next, "Throwing_2");
        const auto records = StateLogging::context().get_state();
        std::vector<StateRecord> mine;
        bool inside = false;
        // Collects from the first "Throwing_" section through the end of "Throwing_2", so the
        // order and contents of both sections are checked.
        for (const auto& record : records) {
            if (record.kind == StateRecord::section_begin && record.name.rfind("Throwing_", 0) == 0) {
                inside = true;
            }
            if (inside) {
                mine.push_back(record);
            }
            if (record.kind == StateRecord::section_end && record.name == "Throwing_2") {
                inside = false;
            }
        }
        // The error record follows whatever the provider logged before throwing, inside its own
        // section, and the next provider still reports in full.
        ASSERT_EQ(shape(mine), (std::vector<std::string>{"(Throwing_1", "=value", "(child", "=flag",
                                                         ")child", "=" + std::string(c.name),
                                                         ")Throwing_1", "(Throwing_2", "=value",
                                                         "(child", "=flag", ")child",
                                                         ")Throwing_2"}));
        // Index 5 is the error record in the expected shape.
        EXPECT_EQ(boost::any_cast<std::string>(mine[5].value), c.text);
    }
}

TEST(StateLoggingTest, TokensUnregisterOnceAndMoveAssignmentReleasesTheOld) {
    FakeProvider a("a"), b("b");
    auto count = [](const std::string& name) {
        const auto names = sections(StateLogging::context().get_state());
        return std::count(names.begin(), names.end(), name);
    };
    {
        RegisteredProviderToken outer;
        {
            auto token = register_provider(&a, "Moved");
            // Moving by construction and then by assignment hands the one registration on to
            // outer. The emptied tokens are destroyed at the closing brace without unregistering
            // anything.
            RegisteredProviderToken moved(std::move(token));
            outer = std::move(moved);
        }  // the moved-from tokens unregister nothing
        EXPECT_EQ(count("Moved"), 1);

        // Assigning over a live registration unregisters it first.
        outer = register_provider(&b, "Replacement");
        // The assignment released "Moved" before taking over "Replacement".
        EXPECT_EQ(count("Moved"), 0);
        EXPECT_EQ(count("Replacement"), 1);
    }
    // The destructor of outer removed "Replacement".
    EXPECT_EQ(count("Replacement"), 0);
}

TEST(StateLoggingTest, NullProviderIsRefused) {
    // A null provider throws std::invalid_argument and leaves no registration behind.
    EXPECT_THROW(register_provider(nullptr, "Null"), std::invalid_argument);
    const auto names = sections(StateLogging::context().get_state());
    EXPECT_EQ(std::count(names.begin(), names.end(), "Null"), 0);
}

TEST(StateLoggingTest, RequestStateHandsRecordsToTheFormatter) {
    FakeProvider a("payload");
    auto token = register_provider(&a, "Requested");
    // request_state passes the get_state records to the formatter and returns the formatter's
    // string.
    const std::string text = common::diagnostics::state::context::request_state(
            [](const std::vector<StateRecord>& records) {
                return std::to_string(records.size()) + " records";
            });
    // Six records are (Requested, =value, (child, =flag, )child and )Requested, so this
    // registration must be the only one live here.
    EXPECT_EQ(text, "6 records");
    // An empty std::function is still called, which throws std::bad_function_call.
    EXPECT_THROW(common::diagnostics::state::context::request_state({}), std::bad_function_call);
}

TEST(StateLoggingTest, RegistrationsFromManyThreadsWhileReporting) {
    // Eight copies, each registered by its own thread under one shared name, so the names get
    // address suffixes while threads overlap.
    std::vector<FakeProvider> providers(8, FakeProvider("x"));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < providers.size(); ++i) {
        threads.emplace_back([&providers, i] {
            for (int round = 0; round < 50; ++round) {
                // The token lives for one round, so each registration is removed before the next
                // one is made, with reports running in between.
                auto token = register_provider(&providers[i], "Concurrent");
                StateLogging::context().get_state();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // After the joins every token is gone, so no section, suffixed or not, may start with
    // "Concurrent"; rfind at position 0 tests for that prefix.
    const auto names = sections(StateLogging::context().get_state());
    for (const auto& name : names) {
        EXPECT_EQ(name.rfind("Concurrent", 0), std::string::npos) << name;
    }
}

// Counts the reports asked of it, in the process that asks.
class CountingProvider : public StateProvider {
public:
    // calls is mutable because report_state is const.
    void report_state(StateLogger&) const override { ++calls; }
    mutable int calls = 0;
};

// What a child forked from a process with registrations finds: what went
// wrong, or nullptr. A provider registered by the parent belongs to the parent
// (its locks may be held for good by the parent's threads): the child's
// report never calls it, and the parent's token, released in the child as its
// object goes there, touches no registration the child made, the same
// provider under the same name included.
const char* registry_in_child(CountingProvider& inherited, RegisteredProviderToken& parent_token) {
    // How often each name has a section in one report.
    const auto report = [](const std::vector<std::string>& names) {
        // Each call takes a fresh report, so every call to a registered CountingProvider adds one
        // to its calls.
        const auto reported = sections(StateLogging::context().get_state());
        std::vector<long> counts;
        for (const auto& name : names) {
            counts.push_back(std::count(reported.begin(), reported.end(), name));
        }
        return counts;
    };
    // The child's first report must show no section for the parent's registration and must not
    // call the inherited provider.
    if (report({"ForkInherited"}) != std::vector<long>{0} || inherited.calls != 0) {
        return "the child's report called its parent's provider";
    }
    CountingProvider own;
    auto own_token = register_provider(&own, "ForkOwn");
    // The same provider under the same name as the parent's registration, now registered in the
    // child.
    auto again = register_provider(&inherited, "ForkInherited");
    // Releases the parent's token inside the child.
    parent_token = RegisteredProviderToken();
    // Each name must still have exactly one section, and each provider must have been called
    // exactly once in that report.
    if (report({"ForkInherited", "ForkOwn"}) != std::vector<long>{1, 1} || inherited.calls != 1 ||
        own.calls != 1) {
        return "releasing the parent's token in the child changed the child's registrations";
    }
    // Releasing the child's own tokens must leave neither name in the next report.
    again = RegisteredProviderToken();
    own_token = RegisteredProviderToken();
    if (report({"ForkInherited", "ForkOwn"}) != std::vector<long>{0, 0}) {
        return "the child's own tokens did not unregister";
    }
    // nullptr tells run_in_forked_child that every check passed.
    return nullptr;
}

TEST(StateLoggingTest, AForkedChildsRegistryHoldsOnlyWhatTheChildRegistered) {
    CountingProvider inherited;
    auto parent_token = register_provider(&inherited, "ForkInherited");
    // The child runs on its own copy of memory, so nothing it changes reaches inherited or
    // parent_token here; outcome only reports whether the child hung or failed.
    const auto outcome = test_support::run_in_forked_child([&] { return registry_in_child(inherited, parent_token); });
    EXPECT_EQ(outcome.hung, 0);
    EXPECT_EQ(outcome.failed, 0) << "the child says what was wrong on standard error";

    // The parent's registration stands, whatever the child did.
    const auto names = sections(StateLogging::context().get_state());
    EXPECT_EQ(std::count(names.begin(), names.end(), "ForkInherited"), 1);
    // The single call comes from the report taken just above in the parent; calls made in the
    // child stayed in the child's memory.
    EXPECT_EQ(inherited.calls, 1);
}

}  // namespace
