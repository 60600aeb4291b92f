/*
 * Checks how a Collector turns a registry of metrics into a result tree: which nodes its patterns
 * select, when the result is handed over, and what stands in for metrics that throw or stay
 * silent. A fake timer lets the tests trigger the time-out themselves, and held handlers let them
 * choose when a value arrives. The cases rest on one rule: the result is handed over once, either
 * when the last awaited value is in or when the timer fires.
 */
#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/management-error-category.h"
#include "metrics/fake-timer.h"
#include "metrics/metric-kinds.h"

namespace vyr::metrics {
namespace {

using testing::FakeTimer;

// Keeps its handlers; the test delivers when it likes.
class HeldMetric final : public Metric {
public:
    // Returns without a value, so a collection that asked this metric stays open until the test
    // delivers or the timer fires.
    void report(ReportHandler handler) override { handlers.push_back(std::move(handler)); }
    std::vector<ReportHandler> handlers;
};

// Fails halfway through its children, so a test can see that what was visited before the exception
// is kept. The child is a local variable and is gone once the exception leaves, so its value has
// to be taken during the visit.
class ThrowingGroup final : public Group {
public:
    bool forEachChild(Visitor& visitor) override {
        ConstValueMetric before(Value(std::uint64_t{7}));
        visitor.visit("before", before);
        throw std::runtime_error("group broke");
    }
};

// Throws without using its handler, so no value can ever arrive through it.
class ThrowingMetric final : public Metric {
public:
    void report(ReportHandler) override { throw std::runtime_error("metric broke"); }
};

// A metric whose value is there at once; a collection of nothing but these ends within
// asyncCollect.
std::shared_ptr<Node> Number(std::uint64_t value) {
    return std::make_shared<ConstValueMetric>(Value(value));
}

// Every selected node as its colon-joined path; groups end with ":". "duration" is left out.
void Flatten(const Collector::Result& result, const std::string& prefix,
             std::vector<std::string>& out) {
    for (const auto& [name, node] : result) {
        // The collector adds this entry itself when a pattern accepts it, and it has a test of its
        // own. Only the top level is skipped; a metric named "duration" inside a group would be
        // listed.
        if (prefix.empty() && name == "duration") {
            continue;
        }
        // Having children, even none, is what makes a node a group: an empty group still appears
        // with its ":".
        if (node.children) {
            out.push_back(prefix + name + ":");
            Flatten(*node.children, prefix + name + ":", out);
        } else {
            out.push_back(prefix + name);
        }
    }
}

// Starts at the top with an empty prefix. Names come out in sorted order, so the expected lists
// below must be sorted as well.
std::vector<std::string> Flatten(const Collector::Result& result) {
    std::vector<std::string> out;
    Flatten(result, "", out);
    return out;
}

// general { memory { resident }, now, uptime }, replicators { replicators_count, r1 { sent, sockets
// { out { k } } }, r2 { sockets } }, replicators_x { replicators }, sockets { buffers { send } }.
class CollectorTree : public ::testing::Test {
protected:
    // The first argument is the path of groups, the second the metric's name. "sockets" occurs as
    // a top-level group, as a group in r1 and as a metric in r2, and "replicators_x" merely begins
    // like "replicators", so a match at the wrong level or on a mere prefix would show.
    CollectorTree() {
        registry.checkIn({"general", "memory"}, "resident", Number(1));
        registry.checkIn({"general"}, "now", Number(2));
        registry.checkIn({"general"}, "uptime", Number(3));
        registry.checkIn({"replicators"}, "replicators_count", Number(2));
        registry.checkIn({"replicators", "r1"}, "sent", Number(4));
        registry.checkIn({"replicators", "r1", "sockets", "out"}, "k", Number(5));
        registry.checkIn({"replicators", "r2"}, "sockets", Number(6));
        registry.checkIn({"replicators_x"}, "replicators", Number(8));
        registry.checkIn({"sockets", "buffers"}, "send", Number(9));
    }

    // Returns nothing if the handler was not called. The handler writes to a local variable by
    // reference, which works because all metrics of this tree report before asyncCollect returns.
    // Each call gets a new timer.
    std::optional<Collector::Result> Collect(const std::vector<std::string>& patterns) {
        std::optional<Collector::Result> result;
        timer = std::make_shared<FakeTimer>();
        Collector::Create(patterns, timer)
            ->asyncCollect(
                registry, [&](Collector::Result&& collected) { result = std::move(collected); },
                Ticks(50'000'000));
        return result;
    }

    Registry registry;
    std::shared_ptr<FakeTimer> timer;
};

// A pattern is split at ":" into levels, each matched against the whole name at that depth, with
// "|" between alternatives. A pattern that ends early takes everything below, and the groups on
// the way to a match are part of the result.
TEST_F(CollectorTree, PatternsSelectExactlyTheirNodes) {
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> selected;
    };
    const std::vector<std::string> everything = {"general:",
                                                 "general:memory:",
                                                 "general:memory:resident",
                                                 "general:now",
                                                 "general:uptime",
                                                 "replicators:",
                                                 "replicators:r1:",
                                                 "replicators:r1:sent",
                                                 "replicators:r1:sockets:",
                                                 "replicators:r1:sockets:out:",
                                                 "replicators:r1:sockets:out:k",
                                                 "replicators:r2:",
                                                 "replicators:r2:sockets",
                                                 "replicators:replicators_count",
                                                 "replicators_x:",
                                                 "replicators_x:replicators",
                                                 "sockets:",
                                                 "sockets:buffers:",
                                                 "sockets:buffers:send"};
    // In "replicators:*:sockets", r1 passes the "*", then "sockets" is taken with all below it
    // while "sent" is refused. "replicators_count" is a metric at the second level: it passes the
    // "*" and is selected although the pattern has a level left. "general|sockets:memory|buffers"
    // tries both second names under both groups, and each group has just one of them.
    const Case cases[] = {
        {{"*"}, everything},
        {{""}, everything},
        {{"general"},
         {"general:", "general:memory:", "general:memory:resident", "general:now",
          "general:uptime"}},
        {{"replicators:*:sockets"},
         {"replicators:", "replicators:r1:", "replicators:r1:sockets:",
          "replicators:r1:sockets:out:", "replicators:r1:sockets:out:k",
          "replicators:r2:", "replicators:r2:sockets", "replicators:replicators_count"}},
        {{"general:now", "sockets"},
         {"general:", "general:now", "sockets:", "sockets:buffers:", "sockets:buffers:send"}},
        {{"general|sockets:memory|buffers"},
         {"general:", "general:memory:", "general:memory:resident",
          "sockets:", "sockets:buffers:", "sockets:buffers:send"}},
        // The empty middle level accepts any name, so the metrics directly under "general" are
        // selected too.
        {{"general::resident"},
         {"general:", "general:memory:", "general:memory:resident", "general:now",
          "general:uptime"}},
        {{"general:memory:resident"}, {"general:", "general:memory:", "general:memory:resident"}},
        {{"nothing"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const auto result = Collect(c.patterns);
        // Even a pattern list that selects nothing must call the handler; the result is then
        // empty, not absent.
        ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(c.patterns);
        EXPECT_EQ(Flatten(*result), c.selected) << ::testing::PrintToString(c.patterns);
    }
}

// One accepting pattern in the list is enough, as in "general" with "duration|x". "dura" shows
// that a prefix does not count.
TEST_F(CollectorTree, OnlyPatternsWhoseFirstLevelAcceptsDurationReportIt) {
    struct Case {
        std::vector<std::string> patterns;
        bool duration;
    };
    for (const auto& c : std::vector<Case>{{{"*"}, true},
                                           {{"general"}, false},
                                           {{"general", "duration|x"}, true},
                                           {{"dura"}, false}}) {
        const auto result = Collect(c.patterns);
        ASSERT_TRUE(result.has_value());
        const auto found = result->find("duration");
        // An ASSERT, because the block below dereferences `found`.
        ASSERT_EQ(found != result->end(), c.duration) << ::testing::PrintToString(c.patterns);
        if (c.duration) {
            EXPECT_EQ(found->second.value->index(), kUnsigned);
            EXPECT_FALSE(found->second.children.has_value());
        }
    }
}

// A lone "*" takes all three metrics, but in "a|*" it stands only for the metric really named "*",
// so "b" is left out. Likewise the empty alternative in "|b" accepts nothing here, though an empty
// level on its own accepts any name. A repeated alternative selects its metric once.
TEST(Collector, AlternativesAreLiteralOnceThereAreTwo) {
    Registry registry;
    registry.checkIn({}, "a", Number(1));
    registry.checkIn({}, "*", Number(2));
    registry.checkIn({}, "b", Number(3));
    for (const auto& [pattern, expected] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"a|*", {"*", "a"}}, {"a|a", {"a"}}, {"|b", {"b"}}, {"*", {"*", "a", "b"}}}) {
        std::optional<Collector::Result> result;
        Collector::Create({pattern}, std::make_shared<FakeTimer>())
            ->asyncCollect(
                registry, [&](Collector::Result&& collected) { result = std::move(collected); },
                Ticks(10));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(Flatten(*result), expected) << pattern;
    }
}

// The counters are read right after the call, with no waiting: the handler must have run exactly
// once by then. The timer was armed with the full time given and cancelled once, so no time-out is
// left behind.
TEST(Collector, SynchronousValuesFinishBeforeTheCallReturnsAndCancelTheTimer) {
    Registry registry;
    registry.checkIn({"general"}, "n", Number(42));
    auto timer = std::make_shared<FakeTimer>();
    int calls = 0;
    std::uint64_t value = 0;
    Collector::Create({"general"}, timer)
        ->asyncCollect(
            registry,
            [&](Collector::Result&& result) {
                ++calls;
                // std::get throws if the value has another kind, so this also checks the type.
                value = std::get<kUnsigned>(*result.at("general").children->at("n").value);
            },
            Ticks(50'000'000));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(timer->Duration(), 50'000'000);
    EXPECT_EQ(timer->Cancels(), 1);
    EXPECT_FALSE(timer->Pending());
}

// The time-out ends a collection with what it has: the silent metric gets an error code, and the
// value that came in time is kept.
TEST(Collector, AMetricThatNeverReportsTimesOutAndALateValueIsDropped) {
    Registry registry;
    auto held = std::make_shared<HeldMetric>();
    registry.checkIn({"g"}, "slow", held);
    registry.checkIn({"g"}, "fast", Number(1));
    auto timer = std::make_shared<FakeTimer>();
    std::vector<Collector::Result> results;
    auto collector = Collector::Create({"*"}, timer);
    collector->asyncCollect(
        registry, [&](Collector::Result&& result) { results.push_back(std::move(result)); },
        Ticks(1000));
    collector.reset();  // the collection keeps its collector alive
    // "fast" has already reported, but one missing value holds back the whole result.
    ASSERT_TRUE(results.empty());
    ASSERT_EQ(held->handlers.size(), 1u);

    ASSERT_TRUE(timer->Fire());
    ASSERT_EQ(results.size(), 1u);
    const auto& slow = *results[0].at("g").children->at("slow").value;
    ASSERT_EQ(slow.index(), kErrorCode);
    EXPECT_EQ(std::get<kErrorCode>(slow), MakeErrorCode(kManagementTimeoutCode));
    EXPECT_STREQ(std::get<kErrorCode>(slow).category().name(), "zqk");
    EXPECT_EQ(std::get<kErrorCode>(slow).message(), "Timeout exceeded");
    EXPECT_EQ(std::get<kUnsigned>(*results[0].at("g").children->at("fast").value), 1u);

    // The metric still owns its handler and may use it long after the hand-over. That must neither
    // call the result handler again nor change the result already delivered.
    held->handlers[0].Deliver(Value(std::uint64_t{5}));
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<kErrorCode>(*results[0].at("g").children->at("slow").value),
              MakeErrorCode(kManagementTimeoutCode));
}

// The counterpart of the time-out: the last missing value completes the collection from inside
// Deliver, so the result is there on the next line.
TEST(Collector, AValueThatArrivesAfterTheWalkFinishesTheCollection) {
    Registry registry;
    auto held = std::make_shared<HeldMetric>();
    registry.checkIn({}, "slow", held);
    auto timer = std::make_shared<FakeTimer>();
    std::vector<Collector::Result> results;
    Collector::Create({"slow"}, timer)
        ->asyncCollect(
            registry, [&](Collector::Result&& result) { results.push_back(std::move(result)); },
            Ticks(1000));
    ASSERT_TRUE(results.empty());
    held->handlers.at(0).Deliver(Value(std::string("late but in time")));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<kText>(*results[0].at("slow").value), "late but in time");
    EXPECT_FALSE(timer->Pending());
    // Finishing has disarmed the timer, so firing it does nothing and the handler is not called a
    // second time.
    EXPECT_FALSE(timer->Fire());
    EXPECT_EQ(results.size(), 1u);
}

// An exception from one node is caught and stored as that node's value, and its siblings are
// collected as usual.
TEST(Collector, ThrowingNodesBecomeExceptionValuesInTheirPlace) {
    Registry registry;
    registry.checkIn({}, "broken", std::make_shared<ThrowingGroup>());
    registry.checkIn({}, "bad", std::make_shared<ThrowingMetric>());
    registry.checkIn({}, "good", Number(3));
    auto timer = std::make_shared<FakeTimer>();
    // No metric here leaves a value pending, so the blocking form returns without the timer being
    // fired.
    const Collector::Result result =
        Collector::Create({"*"}, timer)->collect(registry, Ticks(1000));

    const auto& broken = result.at("broken");
    // A group normally has only children; one that threw has a value too, the exception, beside
    // the children visited before it.
    ASSERT_TRUE(broken.value.has_value());
    ASSERT_EQ(broken.value->index(), kException);
    EXPECT_THROW(std::rethrow_exception(std::get<kException>(*broken.value)), std::runtime_error);
    EXPECT_EQ(std::get<kUnsigned>(*broken.children->at("before").value), 7u);

    const auto& bad = *result.at("bad").value;
    ASSERT_EQ(bad.index(), kException);
    // Rethrown to reach the text: the stored exception must be the metric's own, not a substitute.
    try {
        std::rethrow_exception(std::get<kException>(bad));
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "metric broke");
    }
    EXPECT_EQ(std::get<kUnsigned>(*result.at("good").value), 3u);
}

// With "*" the result of an empty registry holds "duration" alone, since that pattern accepts it.
// "general" does not, so its map is empty, and collect still returns instead of waiting for a
// value.
TEST(Collector, ACollectionOfAnEmptyGroupHandsOverAnEmptyMap) {
    Registry registry;
    const auto all =
        Collector::Create({"*"}, std::make_shared<FakeTimer>())->collect(registry, Ticks(1000));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.count("duration"), 1u);
    EXPECT_TRUE(Collector::Create({"general"}, std::make_shared<FakeTimer>())
                    ->collect(registry, Ticks(1))
                    .empty());
}

// collect blocks its caller, so only another thread can fire the timer here.
TEST(Collector, SynchronousCollectWaitsForATimeOutFromAnotherThread) {
    // Signals once it has been asked, so the time-out fires after the walk reached it.
    class AskedMetric final : public Metric {
    public:
        void report(ReportHandler handler) override {
            kept = std::move(handler);
            // Set last, so the handler is already stored when the other thread sees the flag and
            // fires. The handler is kept but not used, which leaves the value pending.
            asked.store(true);
        }
        ReportHandler kept;
        std::atomic<bool> asked{false};
    };
    Registry registry;
    auto asked = std::make_shared<AskedMetric>();
    registry.checkIn({}, "slow", asked);
    auto timer = std::make_shared<FakeTimer>();
    std::thread firer([&] {
        // Bounded: should the walk never ask, the collect below still ends through this time-out.
        for (int i = 0; i < 10'000 && !asked->asked.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // May run while collect is still finishing its walk or already waiting; both must end in
        // the same result.
        timer->Fire();
    });
    const auto result = Collector::Create({"slow"}, timer)->collect(registry, Ticks(1000));
    // The thread uses local variables by reference and must end before they do.
    firer.join();
    // Tells a time-out after the question from one fired because the bounded wait, at least 10
    // seconds long, ran out.
    ASSERT_TRUE(asked->asked.load());
    EXPECT_EQ(std::get<kErrorCode>(*result.at("slow").value),
              MakeErrorCode(kManagementTimeoutCode));
}

}  // namespace
}  // namespace vyr::metrics
