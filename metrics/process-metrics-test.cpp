/*
 * Checks the status-text parser, the adapter address texts, the values registered at service start
 * and the leaf metric kinds. The parser and most address tests get fixed input with exact results,
 * while the tests that read the live process, the system's adapters or the clock assert mainly
 * relations and bounds. Tests that need a registry fill one of their own and read it back through
 * a full collection, following the result tree by group name down to a node's value.
 */
#include "metrics/process-metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/exception.h"
#include "metrics/collector.h"
#include "metrics/fake-timer.h"
#include "metrics/metric-kinds.h"
#include "threading/test-log-capture.h"

namespace vyr::metrics {
namespace {

Collector::Result CollectAll(Registry& registry) {
    // The metrics checked in here answer before their report returns, so the timer never has to
    // fire. On a real clock 1000 ticks of 100 ns would be a budget of only 0.1 ms.
    return Collector::Create({"*"}, std::make_shared<testing::FakeTimer>())
        ->collect(registry, Ticks(1000));
}

TEST(ProcessMemory, CountersComeFromTheStatusText) {
    struct Case {
        const char* status;
        ProcessMemoryCounters expected;
    };
    // Expected counters are in the order resident, virtual, shared. In the first text 1704 kB
    // resident less 112 kB anonymous leaves 1592 kB shared, which agrees with the RssFile line
    // although the parser does not read it. The last text also ends without a newline.
    const Case cases[] = {
        {"Name:\tx\nVmSize:\t    3060 kB\nVmRSS:\t    1704 kB\nRssAnon:\t     112 "
         "kB\nRssFile:\t1592 kB\n",
         {1704 * 1024, 3060 * 1024, (1704 - 112) * 1024}},
        // A kernel without the split of the resident set: nothing is known to be shared.
        {"VmSize:\t10 kB\nVmRSS:\t4 kB\n", {4096, 10240, 0}},
        // An anonymous part above the resident total cannot make the shared part negative.
        {"VmRSS:\t4 kB\nVmSize:\t10 kB\nRssAnon:\t8 kB", {4096, 10240, 0}},
    };
    for (const auto& c : cases) {
        const auto counters = ParseProcessMemory(c.status);
        EXPECT_EQ(counters.resident, c.expected.resident) << c.status;
        EXPECT_EQ(counters.virtualBytes, c.expected.virtualBytes) << c.status;
        EXPECT_EQ(counters.shared, c.expected.shared) << c.status;
    }
}

TEST(ProcessMemory, AStatusTextWithoutTheCountersIsRefused) {
    // In turn: an empty text, no VmSize, a value that is not a number, a number without its unit,
    // a number beyond 64 bits, and a longer key that merely begins with VmRSS.
    for (const char* status :
         {"", "VmRSS:\t4 kB\n", "VmSize:\t4 kB\nVmRSS:\tlots kB\n", "VmSize:\t4 kB\nVmRSS:\t4",
          "VmSize:\t4 kB\nVmRSS:\t99999999999999999999 kB\n", "VmSize:\t4 kB\nVmRSSx:\t4 kB\n"}) {
        try {
            ParseProcessMemory(status);
            // A non-fatal failure, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted: " << status;
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "Failed to retrieve memory information for the current process");
        }
    }
}

TEST(ProcessMemory, AVisitReportsThisProcessInOrder) {
    Registry registry;
    registry.checkIn({"general"}, "memory", std::make_shared<ProcessMemory>());
    const auto result = CollectAll(registry);
    const auto& memory = *result.at("general").children->at("memory").children;
    std::vector<std::string> names;
    for (const auto& [name, node] : memory) {
        names.push_back(name);
    }
    // The group visits virtual before shared; the collected children come back in name order.
    EXPECT_EQ(names, (std::vector<std::string>{"resident_bytes", "shared_bytes", "virtual_bytes"}));
    const auto resident = std::get<kUnsigned>(*memory.at("resident_bytes").value);
    EXPECT_GT(resident, 0u);
    EXPECT_GE(std::get<kUnsigned>(*memory.at("virtual_bytes").value), resident);
    // Shared is the resident size less a part of it, or 0, so it cannot exceed resident whatever
    // the process is doing.
    EXPECT_LE(std::get<kUnsigned>(*memory.at("shared_bytes").value), resident);
}

TEST(NicAddresses, OneTextPerAdapterWithIpv4Addresses) {
    const auto texts = CollectNicAddresses([] {
        return std::vector<NetAdapterAddresses>{
            {"eth0", {"10.0.0.5", "10.0.0.6"}}, {"lo6", {}}, {"eth1", {"192.168.1.2"}}};
    });
    // lo6 has no IPv4 address and so gives no text at all, not an empty one.
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5,10.0.0.6", "192.168.1.2"}));
    EXPECT_TRUE(CollectNicAddresses([] { return std::vector<NetAdapterAddresses>{}; }).empty());
}

TEST(NicAddresses, AFailingSourceIsLoggedAndGivesNothing) {
    ::vyr::testing::ClearLog();
    // The lambda only throws, so without the written return type it would return void and not
    // convert to a NetAdapterSource.
    const auto texts = CollectNicAddresses(
        []() -> std::vector<NetAdapterAddresses> { throw std::runtime_error("no adapters"); });
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(::vyr::testing::LogLines(1, "Failed to collect NIC info").size(), 1u);
    EXPECT_EQ(::vyr::testing::LogLines(1, "no adapters").size(), 1u);
}

TEST(NicAddresses, TheSystemListHasTheLoopbackAddress) {
    bool loopback = false;
    for (const auto& adapter : SystemNetAdapters()) {
        for (const auto& address : adapter.ipv4) {
            loopback = loopback || address == "127.0.0.1";
        }
    }
    // This needs a machine whose loopback adapter is configured with its usual address.
    EXPECT_TRUE(loopback);
}

TEST(ServiceMetrics, RegistrationPublishesTheLabelsAndGeneralValuesOnce) {
    Registry registry;
    const auto adapters = [] {
        return std::vector<NetAdapterAddresses>{{"a", {"10.0.0.5", "10.0.0.6"}},
                                                {"b", {"192.168.1.2"}}};
    };
    const Datetime before = Datetime::Now();
    RegisterServiceMetrics("win-guest", registry, adapters);
    // All four names are taken by now, so neither this role nor the empty address text may show up
    // below.
    RegisterServiceMetrics("second", registry, [] { return std::vector<NetAdapterAddresses>{}; });
    const auto result = CollectAll(registry);
    const Datetime after = Datetime::Now();

    const auto& labels = *result.at("default_labels").children;
    // Addresses of one adapter are joined without a space and adapters with one, which keeps the
    // adapters apart in the label.
    EXPECT_EQ(std::get<kText>(*labels.at("instance").value), "10.0.0.5,10.0.0.6, 192.168.1.2");
    EXPECT_EQ(std::get<kText>(*labels.at("role").value), "win-guest");
    const auto& general = *result.at("general").children;
    // Whole seconds are reported, so this holds while the collection follows the registration
    // within a second.
    EXPECT_EQ(std::get<kUnsigned>(*general.at("uptime").value), 0u);
    const Datetime now = std::get<kDatetime>(*general.at("now").value);
    // The clock is read during the collection, so the value must lie between the two times taken
    // around it.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(MetricKinds, EachKindReportsItsValue) {
    Registry registry;
    auto allocated = std::make_shared<AllocatedMemory>(100);
    // Raised through the shared counter after construction: 100 + 28 = 128 shows that the metric
    // reads the counter when it reports.
    allocated->Counter()->fetch_add(28);
    registry.checkIn({}, "allocated", allocated);
    registry.checkIn({}, "text", std::make_shared<ConstValueMetric>(Value(std::string("t"))));
    registry.checkIn({}, "empty", std::make_shared<Sensor<Datetime>>(std::function<Datetime()>()));
    registry.checkIn({}, "sensor",
                     std::make_shared<Sensor<Datetime>>([] { return Datetime{1234}; }));
    const auto result = CollectAll(registry);
    EXPECT_EQ(std::get<kUnsigned>(*result.at("allocated").value), 128u);
    EXPECT_EQ(std::get<kText>(*result.at("text").value), "t");
    EXPECT_EQ(std::get<kDatetime>(*result.at("sensor").value), Datetime{1234});
    // The exception thrown by the empty function becomes this node's value, and the other metrics
    // are still collected. A fatal assertion, because the next check reads that alternative.
    ASSERT_EQ(result.at("empty").value->index(), kException);
    EXPECT_THROW(std::rethrow_exception(std::get<kException>(*result.at("empty").value)),
                 std::bad_function_call);
}

}  // namespace
}  // namespace vyr::metrics
