/*
 * Checks the socket metrics end to end: sockets are registered in a local registry, the tree is
 * collected into a nested result, and names and numbers are read back from it. Info builds a
 * socket with fresh state objects, CollectAll takes one snapshot, and Names and Number walk down
 * that snapshot by path. Tests that change a record write to it under its lock, because a
 * collection copies from the same record. A snapshot does not follow later changes, so a test
 * collects again after a step whose effect it checks.
 */
#include "metrics/sockets.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/fake-timer.h"

namespace vyr::metrics {
namespace sockets_test {
namespace {

// The limit of 1000 ticks goes to a fake timer that is not fired here, so the outcome does not
// depend on how fast the machine is.
Collector::Result CollectAll(Registry& registry) {
    return Collector::Create({"*"}, std::make_shared<testing::FakeTimer>())
        ->collect(registry, Ticks(1000));
}

// The names below `path` in a result, or "missing".
std::vector<std::string> Names(const Collector::Result& result,
                               const std::vector<std::string>& path) {
    // A pointer, because it is reseated one level deeper for each path element; the result itself
    // is not copied.
    const Collector::Result* level = &result;
    for (const auto& name : path) {
        const auto found = level->find(name);
        // An absent name and a leaf both give "missing", while a group without children gives an
        // empty list. The tests use that difference to show that a group outlives its last socket.
        if (found == level->end() || !found->second.children) {
            return {"missing"};
        }
        level = &*found->second.children;
    }
    // The names come in the order of the result, not of the visits: a record visits "duration"
    // before "callback", yet the expected lists have "callback" first.
    std::vector<std::string> names;
    for (const auto& [name, node] : *level) {
        names.push_back(name);
    }
    return names;
}

// For paths that must exist: `path` may not be empty, the steps before the last must be groups,
// at() throws on an absent name, and std::get throws when the value is not an unsigned number.
std::uint64_t Number(const Collector::Result& result, const std::vector<std::string>& path) {
    const Collector::Result* level = &result;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        level = &*level->at(path[i]).children;
    }
    return std::get<kUnsigned>(*level->at(path.back()).value);
}

// Every call makes its own pair of state objects. Copies of the returned struct share them, so a
// test can change a record through its own copy after the socket has been registered.
SocketInfo Info(std::uint8_t direction, std::string local, std::string remote,
                std::uint32_t send = 100, std::uint32_t receive = 200) {
    return SocketInfo{direction,
                      std::move(local),
                      std::move(remote),
                      send,
                      receive,
                      std::make_shared<AsyncSocketState>(),
                      std::make_shared<AsyncSocketState>()};
}

TEST(SocketKey, TheConnectingSideComesFirst) {
    EXPECT_EQ(SocketKey(kSocketOut, "10.0.0.1:5000", "10.0.0.2:80"), "10.0.0.1:5000|10.0.0.2:80");
    // The accepting side sees the same connection with local and remote exchanged, hence the
    // swapped arguments and the equal key.
    EXPECT_EQ(SocketKey(kSocketIn, "10.0.0.2:80", "10.0.0.1:5000"), "10.0.0.1:5000|10.0.0.2:80");
}

TEST(Sockets, BothEndsOfOneConnectionArePublishedUnderOneKey) {
    Registry registry;
    Sockets sockets(registry);
    const SocketInfo out = Info(kSocketOut, "127.0.0.1:5000", "127.0.0.1:80");
    // The mirror image of `out`, with other buffer sizes so that each end's share can be told
    // apart in the sums.
    const SocketInfo in = Info(kSocketIn, "127.0.0.1:80", "127.0.0.1:5000", 10, 20);
    sockets.registerSocket(out);
    sockets.registerSocket(in);

    const auto result = CollectAll(registry);
    const std::string key = "127.0.0.1:5000|127.0.0.1:80";
    EXPECT_EQ(Names(result, {"sockets"}), (std::vector<std::string>{"buffers", "in", "out"}));
    EXPECT_EQ(Names(result, {"sockets", "out"}), std::vector<std::string>{key});
    EXPECT_EQ(Names(result, {"sockets", "in"}), std::vector<std::string>{key});
    EXPECT_EQ(Names(result, {"sockets", "out", key}),
              (std::vector<std::string>{"buffers", "read", "write"}));
    // 100 + 10 and 200 + 20: the totals span both directions, while the group of one socket keeps
    // its own sizes.
    EXPECT_EQ(Number(result, {"sockets", "buffers", "send"}), 110u);
    EXPECT_EQ(Number(result, {"sockets", "buffers", "receive"}), 220u);
    EXPECT_EQ(Number(result, {"sockets", "in", key, "buffers", "send"}), 10u);
    EXPECT_EQ(Names(result, {"sockets", "out", key, "read"}),
              (std::vector<std::string>{"current", "previous", "total"}));

    sockets.unregisterSocket(out);
    sockets.unregisterSocket(in);
    const auto after = CollectAll(registry);
    // An empty list rather than "missing": the direction groups stay in the tree when their last
    // socket leaves.
    EXPECT_EQ(Names(after, {"sockets", "out"}), std::vector<std::string>{});
    EXPECT_EQ(Names(after, {"sockets", "in"}), std::vector<std::string>{});
    EXPECT_EQ(Number(after, {"sockets", "buffers", "send"}), 0u);
    EXPECT_EQ(Number(after, {"sockets", "buffers", "receive"}), 0u);
}

TEST(Sockets, AnAssignedSocketMovesUnderItsReplicatorAndLeavesFromThere) {
    Registry registry;
    Sockets sockets(registry);
    const SocketInfo out = Info(kSocketOut, "l:1", "r:2");
    sockets.registerSocket(out);
    sockets.assignSocket(kSocketOut, "l:1", "r:2", "r1");
    auto result = CollectAll(registry);
    EXPECT_EQ(Names(result, {"sockets", "out"}), std::vector<std::string>{});
    EXPECT_EQ(Names(result, {"replicators", "r1", "sockets", "out"}),
              std::vector<std::string>{"l:1|r:2"});

    // Nothing in `out` names the replicator; the unregistration finds "r1" through the key that
    // assignSocket stored.
    sockets.unregisterSocket(out);
    result = CollectAll(registry);
    EXPECT_EQ(Names(result, {"replicators", "r1", "sockets", "out"}), std::vector<std::string>{});

    // Assigned before it is registered: nothing moves, but the name is remembered for the
    // unregistration.
    const SocketInfo in = Info(kSocketIn, "l:3", "r:4");
    sockets.assignSocket(kSocketIn, "l:3", "r:4", "r2");
    sockets.registerSocket(in);
    // Places a node by hand where the remembered name points, since registerSocket has just
    // published the socket under sockets/in. The unregistration takes this one away and leaves the
    // other, which shows that it looks in a single place.
    registry.checkIn({"replicators", "r2", "sockets", "in"}, "r:4|l:3",
                     std::make_shared<SocketGroup>(in.read, in.write, 0, 0));
    sockets.unregisterSocket(in);
    result = CollectAll(registry);
    EXPECT_EQ(Names(result, {"replicators", "r2", "sockets", "in"}), std::vector<std::string>{});
    EXPECT_EQ(Names(result, {"sockets", "in"}), std::vector<std::string>{"r:4|l:3"});
}

TEST(Sockets, OperationRecordsShowTheirFieldsAndHideZeroStamps) {
    Registry registry;
    Sockets sockets(registry);
    const SocketInfo out = Info(kSocketOut, "a", "b");
    sockets.registerSocket(out);
    const std::string key = "a|b";

    auto result = CollectAll(registry);
    EXPECT_EQ(Names(result, {"sockets", "out", key, "read", "current"}),
              (std::vector<std::string>{"callback", "duration", "interval", "size"}));
    // begin is 0, so the duration is 0 and not the time since tick 0.
    EXPECT_EQ(Number(result, {"sockets", "out", key, "read", "current", "duration"}), 0u);
    EXPECT_EQ(Names(result, {"sockets", "out", key, "read", "total"}),
              (std::vector<std::string>{"duration", "interval", "overhead", "size", "wait"}));

    // A running read: begin is set, end is not, and its duration grows with the clock.
    auto record = out.read->Records().front();
    const Datetime begun = Datetime{Datetime::Now().ticks - 5 * Datetime::kTicksPerSecond};
    {
        // The block must end before the next collection, which takes the same spin lock on this
        // thread and would otherwise wait for itself.
        std::lock_guard lock(record->lock);
        record->current.begin = begun;
        record->current.size = 4096;
        record->current.ready = 16;
        record->current.callback = 2;
    }
    result = CollectAll(registry);
    const std::vector<std::string> current = {"sockets", "out", key, "read", "current"};
    EXPECT_EQ(Names(result, current), (std::vector<std::string>{"begin", "callback", "duration",
                                                                "interval", "ready", "size"}));
    auto at = [&](const char* name) {
        auto path = current;
        path.push_back(name);
        return path;
    };
    const std::uint64_t running = Number(result, at("duration"));
    // begin lies 5 seconds back, which is 5,000,000 microseconds. The upper bound leaves a slow
    // run 60 seconds more.
    EXPECT_GE(running, 5'000'000u);
    EXPECT_LT(running, 65'000'000u);
    EXPECT_EQ(Number(result, at("size")), 4096u);
    EXPECT_EQ(Number(result, at("ready")), 16u);
    EXPECT_EQ(Number(result, at("callback")), 2u);
    EXPECT_EQ(std::get<kDatetime>(*result.at("sockets")
                                       .children->at("out")
                                       .children->at(key)
                                       .children->at("read")
                                       .children->at("current")
                                       .children->at("begin")
                                       .value),
              begun);

    // Ended: the duration is fixed by the end stamp.
    {
        std::lock_guard lock(record->lock);
        // Ten ticks make a microsecond, so 2,500,000 ticks must come out as 250,000.
        record->current.end = Datetime{begun.ticks + 2'500'000};
    }
    result = CollectAll(registry);
    EXPECT_EQ(Number(result, at("duration")), 250'000u);
    EXPECT_EQ(Names(result, current),
              (std::vector<std::string>{"begin", "callback", "duration", "end", "interval", "ready",
                                        "size"}));
    sockets.unregisterSocket(out);
}

TEST(Sockets, TotalsCountFinishedOperations) {
    Registry registry;
    Sockets sockets(registry);
    const SocketInfo out = Info(kSocketOut, "a", "b");
    sockets.registerSocket(out);
    out.write->Begin(1000);
    out.write->End(300);
    out.write->Begin(50);
    out.write->End(0);
    const auto result = CollectAll(registry);
    // The totals add the sizes after End: 300 + 50. End(300) replaces the 1000 given to Begin,
    // whereas End(0) leaves the 50 standing. The second operation has ended but is still
    // "current", because only another Begin would push it to "previous".
    EXPECT_EQ(Number(result, {"sockets", "out", "a|b", "write", "total", "size"}), 350u);
    EXPECT_EQ(Number(result, {"sockets", "out", "a|b", "write", "previous", "size"}), 300u);
    EXPECT_EQ(Number(result, {"sockets", "out", "a|b", "write", "current", "size"}), 50u);
    EXPECT_EQ(Number(result, {"sockets", "out", "a|b", "read", "total", "size"}), 0u);
    sockets.unregisterSocket(out);
}

TEST(Sockets, SignedRecordFieldsArePublishedWithinTheirLimits) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t kUnsignedMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::function<void(SocketStates&)> change;  // applied under the record's lock
        const char* group;
        const char* name;
        std::uint64_t expected;
    };
    // Each row changes one fresh record and names the single published number that must result.
    // Fields that a row leaves alone keep their initial values.
    const std::vector<Case> cases = {
        {"negative interval", [](SocketStates& s) { s.current.interval = -5; }, "current",
         "interval", 0},
        {"largest interval", [&](SocketStates& s) { s.previous.interval = kMax; }, "previous",
         "interval", static_cast<std::uint64_t>(kMax)},
        {"interval sum past the top",
         [&](SocketStates& s) {
             // The sum would be one above the maximum, so it stops at kMax, which is then
             // published unchanged.
             s.totals.interval = kMax;
             s.window.interval = 1;
         },
         "total", "interval", static_cast<std::uint64_t>(kMax)},
        {"duration sum past the bottom",
         [&](SocketStates& s) {
             // The sum stops at kMin instead of wrapping to a large positive number, and a
             // negative total is published as 0.
             s.totals.duration = kMin;
             s.window.duration = -1;
         },
         "total", "duration", 0},
        {"wait sum within range",
         [](SocketStates& s) {
             s.totals.wait = 40;
             s.window.wait = 2;
         },
         "total", "wait", 42},
        {"size sum past the top",
         [&](SocketStates& s) {
             // Unsigned addition would wrap to 6 here.
             s.totals.size = kUnsignedMax;
             s.window.size = 7;
         },
         "total", "size", kUnsignedMax},
        {"window since the earliest time",
         [&](SocketStates& s) { s.window.since = Datetime{kMin}; }, "total", "overhead",
         static_cast<std::uint64_t>(kMax / 10)},
        {"overhead minus a window duration below the bottom",
         [&](SocketStates& s) {
             // The age of the window is at most kMax / 10, too little to lift kMin far enough:
             // subtracting kMax still passes the bottom, stops at kMin and is published as 0.
             s.totals.overhead = kMin;
             s.window.duration = kMax;
         },
         "total", "overhead", 0},
        {"stamps at both ends",
         [&](SocketStates& s) {
             // kMin is not 0, so the operation counts as begun. The difference stops at kMax ticks
             // and is divided by 10 only afterwards, hence kMax / 10.
             s.current.begin = Datetime{kMin};
             s.current.end = Datetime{kMax};
         },
         "current", "duration", static_cast<std::uint64_t>(kMax / 10)},
        {"end before begin",
         [](SocketStates& s) {
             // 10 - 1000 is -990 ticks or -99 microseconds, published as 0.
             s.current.begin = Datetime{1000};
             s.current.end = Datetime{10};
         },
         "current", "duration", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Registry registry;
        Sockets sockets(registry);
        const SocketInfo out = Info(kSocketOut, "a", "b");
        {
            // The record is changed before the socket is registered, which works because values
            // are copied at collection and not at registration. The lock is released first, as the
            // collection needs it.
            auto record = out.read->Records().front();
            std::lock_guard lock(record->lock);
            c.change(*record);
        }
        sockets.registerSocket(out);
        EXPECT_EQ(Number(CollectAll(registry), {"sockets", "out", "a|b", "read", c.group, c.name}),
                  c.expected);
        sockets.unregisterSocket(out);
    }
}

}  // namespace
}  // namespace sockets_test
}  // namespace vyr::metrics
