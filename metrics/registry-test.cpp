/*
 * Exercises the registry through check-in, check-out, moves, scoped branches, fixed groups and
 * guarded report handlers. Most tests fill a registry of their own and compare the list of paths
 * that a walk meets, so visiting order, empty groups and leftover nodes all show in one
 * comparison. PathVisitor builds that list and can cut the walk short. Where two nodes would have
 * the same path, Find and ReportedValue fetch the text of the one that stayed.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/exception.h"
#include "metrics/metric-kinds.h"
#include "threading/test-log-capture.h"

namespace vyr::metrics {
namespace registry_test {
namespace {

// Writes every node it meets as its slash-joined path, groups with a trailing "/"; stops the walk
// after `limit` nodes.
class PathVisitor final : public Visitor {
public:
    explicit PathVisitor(std::size_t limit = SIZE_MAX) : mLimit(limit) {}

    bool visit(std::string_view name, Group& group) override {
        // A node over the limit is neither recorded nor entered, and the false tells the group
        // being walked to stop.
        if (!Count()) {
            return false;
        }
        paths.push_back(mPrefix + std::string(name) + "/");
        const std::string saved = mPrefix;
        mPrefix += std::string(name) + "/";
        const bool walked = group.forEachChild(*this);
        // Put back whether or not the walk below was cut short; otherwise the following siblings
        // would be listed under this group.
        mPrefix = saved;
        return walked;
    }
    bool visit(std::string_view name, Metric&) override {
        if (!Count()) {
            return false;
        }
        paths.push_back(mPrefix + std::string(name));
        return true;
    }

    std::vector<std::string> paths;

private:
    // The count goes up for a refused node too: with a limit of 2 the calls give true, true,
    // false, and then false from there on.
    bool Count() { return mSeen++ < mLimit; }

    std::size_t mLimit;
    std::size_t mSeen = 0;
    std::string mPrefix;
};

std::vector<std::string> Paths(Group& group) {
    PathVisitor visitor;
    group.forEachChild(visitor);
    return visitor.paths;
}

std::shared_ptr<Node> Text(std::string text) {
    return std::make_shared<ConstValueMetric>(Value(std::move(text)));
}

// The value a metric reports synchronously.
Value ReportedValue(Metric& metric) {
    // The handler writes to this local by reference, so only metrics that deliver before report
    // returns may be passed in.
    Value result;
    metric.report(
        ReportHandler(CompletionHandler<Value>([&](Value value) { result = std::move(value); })));
    return result;
}

// The metric found at `path` below `group`, or null.
Metric* Find(Group& group, const std::vector<std::string>& path) {
    class Finder final : public Visitor {
    public:
        explicit Finder(const std::vector<std::string>& path) : mPath(path) {}
        bool visit(std::string_view name, Group& group) override {
            // Enters a group only when it matches the path element at the current depth, and
            // leaves the last element to the metric overload. For {"a", "b", "x"}, a matches at
            // depth 0, b at depth 1, and x is looked for among metrics at depth 2.
            if (mDepth + 1 < mPath.size() && name == mPath[mDepth]) {
                ++mDepth;
                group.forEachChild(*this);
                --mDepth;
            }
            // True after a group that did not match keeps the search going; once the metric is
            // found, the false ends the walk at each level.
            return found == nullptr;
        }
        bool visit(std::string_view name, Metric& metric) override {
            if (mDepth + 1 == mPath.size() && name == mPath[mDepth]) {
                found = &metric;
            }
            return found == nullptr;
        }
        Metric* found = nullptr;

    private:
        const std::vector<std::string>& mPath;
        std::size_t mDepth = 0;
    };
    Finder finder(path);
    group.forEachChild(finder);
    // The pointer does not own the metric and is good only while the group still holds it.
    return finder.found;
}

TEST(MetricsRegistry, CheckInMakesTheGroupsOfThePathAndKeepsTheFirstNodeOfAName) {
    Registry registry;
    registry.checkIn({"a", "b"}, "x", Text("first"));
    registry.checkIn({"a", "b"}, "x", Text("second"));
    EXPECT_EQ(Paths(registry), (std::vector<std::string>{"a/", "a/b/", "a/b/x"}));
    Metric* x = Find(registry, {"a", "b", "x"});
    ASSERT_NE(x, nullptr);
    // Either node would give the same path list, so only the text tells which one was kept.
    EXPECT_EQ(std::get<kText>(ReportedValue(*x)), "first");
}

TEST(MetricsRegistry, CheckOutOfAMissingPathOrNameIsSilent) {
    // Emptied so that the count below covers this test's lines alone.
    vyr::testing::ClearLog();
    Registry registry;
    registry.checkIn({"a", "b"}, "x", Text("x"));
    registry.checkOut({"a", "missing"}, "x");
    registry.checkOut({"a", "b"}, "missing");
    registry.checkOut({"a", "b", "x"}, "y");  // x is a metric, not a group: logged, not thrown
    EXPECT_EQ(Paths(registry), (std::vector<std::string>{"a/", "a/b/", "a/b/x"}));
    // Of the three check-outs that remove nothing, only the one whose path runs through a metric
    // leaves a log line.
    EXPECT_TRUE(vyr::testing::LogLines(1, "Registry::checkOut").size() == 1);
    registry.checkOut({"a", "b"}, "x");
    // Only the named node goes; the groups made for its path stay, even when empty.
    EXPECT_EQ(Paths(registry), (std::vector<std::string>{"a/", "a/b/"}));
}

TEST(MetricsRegistry, APathThroughAFixedGroupIsRefusedAndChangesNothing) {
    Registry registry;
    registry.checkIn({"general"}, "memory", ImmutableGroup::Create({{"rss", Text("1")}}));
    try {
        registry.checkIn({"general", "memory"}, "x", Text("x"));
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        // The message names just the path element that could not be extended, not the whole path.
        EXPECT_STREQ(e.what(), "Metric group at memory is not a mutable group");
    }
    // Comparing the whole tree shows that the refused check-in left no half-made nodes behind.
    EXPECT_EQ(Paths(registry),
              (std::vector<std::string>{"general/", "general/memory/", "general/memory/rss"}));
    // A move that cannot reach its target leaves the node where it was.
    registry.checkIn({"sockets"}, "k", Text("k"));
    EXPECT_THROW(registry.moveNode({"sockets"}, {"general", "memory"}, "k"), RuntimeException);
    EXPECT_EQ(Paths(registry),
              (std::vector<std::string>{"general/", "general/memory/", "general/memory/rss",
                                        "sockets/", "sockets/k"}));
}

TEST(MetricsRegistry, AMissingPathElementIsNamedWithTheWalkedPath) {
    Registry registry;
    registry.checkIn({"sockets"}, "buffers", Text("b"));
    Registry::LockedBranch branch(registry, false);
    try {
        // sockets is found and out is not, so the message names out and gives /sockets/ as the
        // part already walked.
        branch.extend(Registry::Path{"sockets", "out"});
        FAIL() << "no exception";
    } catch (const Registry::LockedBranch::PathNotFoundException& e) {
        EXPECT_STREQ(e.what(), "Failed to locate out in path /sockets/");
    }
}

TEST(MetricsRegistry, VisitsGoInByteOrderAndStopAtTheFirstFalse) {
    Registry registry;
    for (const char* name : {"b", "a", "B", "a_b", "_"}) {
        registry.checkIn({}, name, Text(name));
    }
    // Byte values decide the order: B is 0x42, _ is 0x5F, a is 0x61 and b is 0x62. The name a
    // comes before a_b because it is a prefix of it.
    EXPECT_EQ(Paths(registry), (std::vector<std::string>{"B", "_", "a", "a_b", "b"}));
    PathVisitor stopping(2);
    // The third node is refused by the limit, and its false must come back out of the registry's
    // own walk.
    EXPECT_FALSE(registry.forEachChild(stopping));
    EXPECT_EQ(stopping.paths, (std::vector<std::string>{"B", "_"}));
}

TEST(MetricsRegistry, FixedGroupsKeepTheirOrderAndStopAtTheFirstFalse) {
    // A fixed group behaves as a list, not as a map: nothing is sorted, and the repeated z is
    // visited twice.
    auto immutable = ImmutableGroup::Create({{"z", Text("1")}, {"a", Text("2")}, {"z", Text("3")}});
    EXPECT_EQ(Paths(*immutable), (std::vector<std::string>{"z", "a", "z"}));
    PathVisitor stopping(1);
    EXPECT_FALSE(immutable->forEachChild(stopping));
    EXPECT_EQ(stopping.paths, (std::vector<std::string>{"z"}));

    StaticGroup<ConstValueMetric, ConstValueMetric> fixed({"second", "first"}, Value("2"),
                                                          Value("1"));
    EXPECT_EQ(Paths(fixed), (std::vector<std::string>{"second", "first"}));
    PathVisitor stoppingFixed(1);
    EXPECT_FALSE(fixed.forEachChild(stoppingFixed));
    EXPECT_EQ(stoppingFixed.paths, (std::vector<std::string>{"second"}));
}

TEST(MetricsRegistry, DroppingABranchRemovesItsNodeAndKeepsItsParent) {
    Registry registry;
    {
        RegistryBranch branch({"replicators", "r1"}, registry);
        branch.Add("sent", Text("1"));
        // Checked in through the registry and not through the branch, but it lies below the
        // branch's node and so must go with it.
        registry.checkIn({"replicators", "r1", "sockets"}, "k", Text("k"));
        // The move itself must leave the tree as it is; the node goes when the scope ends.
        RegistryBranch moved(std::move(branch));
        EXPECT_EQ(Paths(registry), (std::vector<std::string>{
                                       "replicators/", "replicators/r1/", "replicators/r1/sent",
                                       "replicators/r1/sockets/", "replicators/r1/sockets/k"}));
    }
    // r1 is gone with everything beneath it, including the metric checked in separately, while
    // replicators stays although it is now empty.
    EXPECT_EQ(Paths(registry), (std::vector<std::string>{"replicators/"}));
}

TEST(MetricsRegistry, MoveNodeMakesTheTargetOnlyWhenThereIsSomethingToMove) {
    Registry registry;
    registry.checkIn({"sockets", "out"}, "k", Text("k"));
    registry.moveNode({"sockets", "out"}, {"replicators", "r1", "sockets", "out"}, "k");
    // The move has made all four groups of the target path, and the emptied source groups remain.
    EXPECT_EQ(Paths(registry), (std::vector<std::string>{
                                   "replicators/", "replicators/r1/", "replicators/r1/sockets/",
                                   "replicators/r1/sockets/out/", "replicators/r1/sockets/out/k",
                                   "sockets/", "sockets/out/"}));
    // k has already left its old place and the path in the next call never existed, so neither
    // call may create elsewhere. The tree keeps the seven nodes listed above.
    registry.moveNode({"sockets", "out"}, {"elsewhere"}, "k");
    registry.moveNode({"missing"}, {"elsewhere"}, "k");
    EXPECT_EQ(Paths(registry).size(), 7u);
}

TEST(MetricsRegistry, AMoveOntoAnExistingNameKeepsTheTargetsNode) {
    Registry registry;
    registry.checkIn({"from"}, "k", Text("moved"));
    registry.checkIn({"to"}, "k", Text("kept"));
    registry.moveNode({"from"}, {"to"}, "k");
    // The moved node is taken from its source but not placed in the target, so it leaves the tree
    // altogether.
    EXPECT_EQ(Paths(registry), (std::vector<std::string>{"from/", "to/", "to/k"}));
    EXPECT_EQ(std::get<kText>(ReportedValue(*Find(registry, {"to", "k"}))), "kept");
}

TEST(MetricsRegistry, AGuardedHandlerDropsTheValueOnceItsReceiverIsGone) {
    int calls = 0;
    // Stands in for the object a handler reports to; whether it is still alive decides if a value
    // gets through.
    auto receiver = std::make_shared<int>(0);
    ReportHandler live(receiver, CompletionHandler<Value>([&](Value) { ++calls; }));
    live.Deliver(Value(std::uint64_t{1}));
    EXPECT_EQ(calls, 1);
    ReportHandler late(receiver, CompletionHandler<Value>([&](Value) { ++calls; }));
    // The handler made just above still exists here. Had it kept the receiver alive, the next
    // delivery would raise the count to 2.
    receiver.reset();
    late.Deliver(Value(std::uint64_t{2}));
    EXPECT_EQ(calls, 1);
    ReportHandler empty;
    // A handler made without a function must take a value and do nothing; a throw here would fail
    // the test.
    empty.Deliver(Value(std::uint64_t{3}));
}

}  // namespace
}  // namespace registry_test
}  // namespace vyr::metrics
