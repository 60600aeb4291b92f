// The filter, guest information, metrics and events methods end to end: curl posts to a management
// server over plain TCP; the filter methods reach the filter host's driver in this process, the
// guest information a machine of two partitioned disks.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/async-timers.h"
#include "common/ioc-container.h"
#include "common/management-error-category.h"
#include "events/event-storage.h"
#include "events/test-support.h"
#include "host/default-machine.h"
#include "host/filter-host-test-support.h"
#include "host/machine-model.h"
#include "metrics/fake-timer.h"
#include "metrics/registry.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "threading/asio-thread-pool.h"
#include "threading/sys-timer.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"
#include "threading/thread-pool-executor.h"
#include "transport/management/management-test-support.h"
#include "transport/socket-test-support.h"
#include "win-guest/management/filter-methods.h"
#include "win-guest/management/guest-info-method.h"
#include "win-guest/management/management-server.h"
#include "win-guest/management/monitoring-methods.h"
#include "win-guest/management/two-disk-machine-test-support.h"

namespace vyr::win_guest {
namespace {

using service::config::ServiceConfig;
using vyr::testing::Curl;
using vyr::testing::HttpReply;
using Json = nlohmann::json;
namespace cc = VYR::CoordinatorContracts;

// A management server over plain TCP on the loopback with the process-wide method table, and
// components whose event storage runs on a fake clock.
class MethodsTest : public vyr::testing::ServiceFixture {
protected:
    // The configuration is process-wide and outlives the fixture, so it is copied before
    // StartServer changes it and put back in TearDown.
    MethodsTest() : mSaved(ServiceConfig::Instance()->Get()) {}

    void TearDown() override {
        // The server goes first, while the pool is still running; the configuration comes back
        // last, when neither of them can serve a request under it any more.
        server.reset();
        pool.Stop();
        ServiceConfig::Instance()->Set(mSaved);
    }

    // The configuration has to be changed before the server is made and started, and the port can
    // be read once it is listening.
    void StartServer() {
        VyrGuestContracts::Config changes;
        // Post speaks plain HTTP, so TLS is switched off; the other fields stay absent in this
        // change.
        changes.UseTlsManagementProtocol = false;
        ServiceConfig::Instance()->Set(changes);
        components = std::make_shared<ManagementSessionComponents>(
            std::make_shared<AsyncAsioTimers>(service->io_context()), executors.Handle(), nullptr,
            storage, nullptr, nullptr);
        ManagementServerOptions options;
        options.destructorWaitMs = 1000;
        // Port 0 lets the system choose a free port, so test programs running side by side do not
        // collide; the number chosen is read back after Start.
        server = std::make_unique<ManagementServer>(service, 0, components, nullptr, options);
        server->Start();
        port = server->Port();
    }

    // Reads only the port noted at the start: a request may be posted from another thread while
    // the test stops the server.
    HttpReply Post(const std::string& method, const std::string& args) {
        // The arguments are spliced in as they are, so they must already be JSON text; the method
        // name is put between quotes without escaping.
        return Curl("http://127.0.0.1:" + std::to_string(port) + "/",
                    R"({"method":")" + method + R"(","args":)" + args + "}");
    }
    // The "result" of a successful reply.
    Json Result(const std::string& method, const std::string& args) {
        // A wrong status is recorded but does not end the test. The false passed to parse turns a
        // malformed body into a discarded value instead of an exception, and such a body yields a
        // null result.
        const HttpReply reply = Post(method, args);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body;
        const Json body = Json::parse(reply.body, nullptr, false);
        return body.is_object() && body.contains("result") ? body["result"] : Json();
    }
    // The first message of an error reply.
    std::string ErrorText(const std::string& method, const std::string& args) {
        // A method's failure comes back with status 206 and its messages in error.msg. When the
        // body has no error object, the whole body is returned, so that the failed comparison
        // shows what arrived.
        const HttpReply reply = Post(method, args);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content") << reply.body;
        const Json body = Json::parse(reply.body, nullptr, false);
        return body.is_object() && body.contains("error") ? body["error"]["msg"][0].get<std::string>()
                                                          : reply.body;
    }

    // Declared ahead of the timers and the storage because their initialisers use it, and members
    // are initialised in the order of declaration.
    events::testing::FakeClock clock;
    std::shared_ptr<events::testing::FakeTimerFactory> storageTimers =
        std::make_shared<events::testing::FakeTimerFactory>(clock);
    std::shared_ptr<events::EventStorage> storage = events::EventStorage::Create(
        std::make_shared<events::testing::TestStorageConfig>(), storageTimers, clock.Function());
    ThreadPoolExecutor executors{2};
    std::shared_ptr<ManagementSessionComponents> components;
    std::unique_ptr<ManagementServer> server;
    std::uint16_t port = 0;

private:
    VyrGuestContracts::Config mSaved;
};

// The filter host in this process: its default machine (C: the store volume, D: the data volume,
// \\.\HarddiskVolume2) with the driver loaded, served on the device socket.
class FilterMethodsTest : public MethodsTest {
protected:
    void SetUp() override {
        // The driver has to be served before the management server starts, since the filter
        // methods reach it as soon as a request arrives.
        mHost = std::make_unique<host::testing::InProcessFilterHost>(
            host::EnsureDefaultMachine(mRoot.Path().string()), mRoot.Path() / "registry");
        ASSERT_EQ(mHost->Serve(), platform::STATUS_SUCCESS);
        // The name is built from the GUID the machine model holds, so that it matches the name the
        // volume enumeration lists.
        if (const host::VolumeModel* volume = mHost->Machine().FindVolumeByDeviceNumber(2)) {
            dataVolume = "\\\\?\\Volume{" + volume->guid.ToString() + "}";
        }
        // Without this check a missing volume would surface later as puzzling errors about an
        // empty identifier.
        ASSERT_FALSE(dataVolume.empty());
        StartServer();
    }

    // The server stops before the filter host, so that no request is left talking to a host that
    // has gone. The null check covers a SetUp that ended before the host was made.
    void TearDown() override {
        MethodsTest::TearDown();
        if (mHost) {
            mHost->Stop();
        }
    }

    // The active list, upper-cased for comparison with the volume names.
    std::vector<std::string> Active() {
        std::vector<std::string> ids;
        const Json result = Result("IoFilter.GetActiveIoFilters", "{}");
        for (const Json& id : result["devIds"]) {
            ids.push_back(Upper(id.get<std::string>()));
        }
        return ids;
    }
    static std::string Upper(std::string text) {
        for (char& c : text) {
            // The cast to unsigned char is needed because toupper is undefined for a negative
            // value other than EOF, which a plain char may hold.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }

    std::string dataVolume;

private:
    platform::TempVyrRoot mRoot;
    std::unique_ptr<host::testing::InProcessFilterHost> mHost;
};

// The valid volume is placed between two unknown ones, so the test shows both that an error does
// not end the loop and that a success does not hide a later error.
TEST_F(FilterMethodsTest, ActivateListAndDeactivateWithOneErrorPerUnknownDevice) {
    EXPECT_TRUE(Active().empty());

    // The global control device and a volume the machine does not have: neither is a volume the
    // enumeration lists, so neither is opened.
    const Json activated = Result(
        "IoFilter.ActivateIoFilters",
        Json{{"devIds", {"\\\\.\\VyrFilterControl", dataVolume, "\\\\.\\HarddiskVolume9"}}}.dump());
    // The errors keep the order of the request: entry 0 is the first identifier and entry 1 the
    // third. The volume between them succeeded and has no entry.
    ASSERT_EQ(activated["errors"].size(), 2u) << activated;
    EXPECT_EQ(activated["errors"][0]["devId"], "\\\\.\\VyrFilterControl");
    EXPECT_EQ(activated["errors"][0]["error"]["msg"],
              Json::array({"Unknown volume \\\\.\\VyrFilterControl"}));
    EXPECT_EQ(activated["errors"][1]["devId"], "\\\\.\\HarddiskVolume9");
    EXPECT_EQ(Active(), std::vector<std::string>{Upper(dataVolume)});
    // One line names the identifiers exactly as the request gave them, including those that are
    // refused afterwards.
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[Management] (IoFilter.ActivateIoFilters) "
                                               "Activating io filters \\\\.\\VyrFilterControl, " +
                                                   dataVolume + ", \\\\.\\HarddiskVolume9")
                  .size(),
              1u);
    EXPECT_EQ(vyr::testing::LogLines(kLogError, "activate-filter for \\\\.\\HarddiskVolume9 failed:")
                  .size(),
              1u);

    // Again, by the device name with a trailing backslash and in lower case: the volume is active
    // already, which is no error.
    const Json again = Result("IoFilter.ActivateIoFilters",
                              R"({"devIds":["\\\\.\\harddiskvolume2\\"]})");
    EXPECT_EQ(again["errors"], Json::array());
    EXPECT_EQ(Active(), std::vector<std::string>{Upper(dataVolume)});

    const Json deactivated = Result("IoFilter.DeactivateIoFilters",
                                    Json{{"devIds", {"C:\\Windows", dataVolume}}}.dump());
    // A folder on a volume is not a volume name, so it is refused even though its drive exists,
    // and the data volume after it is still deactivated.
    ASSERT_EQ(deactivated["errors"].size(), 1u) << deactivated;
    EXPECT_EQ(deactivated["errors"][0]["devId"], "C:\\Windows");
    EXPECT_TRUE(Active().empty());
    // Deactivating an inactive volume, and an empty list, are no errors.
    EXPECT_EQ(Result("IoFilter.DeactivateIoFilters", Json{{"devIds", {dataVolume}}}.dump())["errors"],
              Json::array());
    EXPECT_EQ(Result("IoFilter.DeactivateIoFilters", R"({"devIds":[]})")["errors"], Json::array());
    // Three requests were made: the mixed one, the one for the inactive volume and the one with an
    // empty list. The text searched for ends before the identifiers, so it matches all three.
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[Management] (IoFilter.DeactivateIoFilters) "
                                               "Deactivating io filters ")
                  .size(),
              3u);
}

class GuestInfoMethodTest : public MethodsTest {
protected:
    void SetUp() override {
        // Skipping returns from SetUp, so the server is not started; TearDown still runs, and its
        // reset of a null server pointer does nothing.
        if (!mMachine.Make()) {
            GTEST_SKIP() << "sfdisk missing";
        }
        StartServer();
    }
    test::TwoDiskMachine mMachine;
};

// Three requests go out: without a tag, with the current tag, and with the same tag in upper case.
// The log counts at the end follow from them: one start without a tag, one unchanged answer and
// two full ones.
TEST_F(GuestInfoMethodTest, TheSecondRequestWithTheCurrentEtagGetsTheEtagAlone) {
    const Json first = Result("System.GetGuestInfo", "{}");
    const std::string etag = first.value("etag", "");
    // A hash of 128 bits at four bits a digit gives 32 digits.
    ASSERT_EQ(etag.size(), 32u) << first;
    EXPECT_EQ(etag.find_first_not_of("0123456789abcdef"), std::string::npos) << etag;
    // A key whose value is null also counts as contained, so this checks the shape of the reply
    // and not that each part could be collected.
    for (const char* part : {"osInfo", "systemInfo", "networkAdapters", "storageLayout", "filterInfo"}) {
        EXPECT_TRUE(first.contains(part)) << part;
    }
    EXPECT_EQ(first["storageLayout"]["volumes"].size(), 3u);

    // The tag is that of the compact text of the five parts.
    Json parts = first;
    // The tag cannot cover itself, so it is taken out first. Parsing and dumping again gives the
    // same bytes because the JSON object sorts its keys and dump adds no spaces.
    parts.erase("etag");
    EXPECT_EQ(MakeEtag(parts.dump()), etag);

    // The information is collected again for this request, so a match also requires two
    // collections of an unchanged machine to give the same text.
    const Json second = Result("System.GetGuestInfo", Json{{"etag", etag}}.dump());
    EXPECT_EQ(second, Json({{"etag", etag}}));

    // Letter case counts: an upper-case tag is another tag.
    std::string upper = etag;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const Json third = Result("System.GetGuestInfo", Json{{"etag", upper}}.dump());
    // The answer carries the tag computed by the agent and not the spelling the caller sent.
    EXPECT_EQ(third.value("etag", ""), etag);
    EXPECT_TRUE(third.contains("storageLayout"));

    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[GuestInfo] Collection started (etag: none)").size(), 1u);
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[GuestInfo] Not changed (etag: " + etag + ")").size(),
              1u);
    // The first and the third request are the two that got the full information; the closing brace
    // character in the pattern is the start of the logged JSON text.
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[GuestInfo] Updated info (etag: " + etag + "): {")
                  .size(),
              2u);
}

TEST(GuestInfoText, EtagsOfKnownTextsAndTheTextOfAnEmptyRecord) {
    // Checked against xxh128sum, which prints the high half first, most significant byte first.
    EXPECT_EQ(MakeEtag(""), "7f498d4624c30160d8984701d306aa99");
    // The tag is the tool's output with its 16 bytes reversed: the tool prints
    // 06b05ab6733a618578af5f94892f3950, and the tag starts with the last byte, 50, and ends with
    // the first, 06.
    EXPECT_EQ(MakeEtag("abc"), "50392f89945faf7885613a73b65ab006");
    VyrGuestContracts::GetGuestInfoResponse empty;
    // A tag is set here to show that the text leaves it out: the expected JSON has no such key.
    empty.etag = "ignored";
    // The keys come out in ascending order although MakeGuestInfoText assigns osInfo first, and an
    // absent part is written as null instead of being dropped.
    EXPECT_EQ(MakeGuestInfoText(empty),
              R"({"filterInfo":null,"networkAdapters":null,"osInfo":null,"storageLayout":null,"systemInfo":null})");
    VyrGuestContracts::GetGuestInfoResponse system = empty;
    system.systemInfo = VyrGuestContracts::GuestSystemInfo{};
    // The shift gives 1073741824 bytes, which is 1 GiB. Filling in one part has to be enough to
    // change the tag.
    system.systemInfo->totalMemoryBytes = 1u << 30;
    system.systemInfo->cpuCoresCount = 4;
    EXPECT_NE(MakeEtag(MakeGuestInfoText(system)), MakeEtag(MakeGuestInfoText(empty)));
}

// Five stored events (the fourth an error report).
class EventMethodsTest : public MethodsTest {
protected:
    void SetUp() override {
        // Event numbers start at 1, so index i becomes Id(i + 1): the error at index 3 is Id(4).
        for (int i = 0; i < 5; ++i) {
            if (i == 3) {
                cc::OnErrorOccurredRequest error;
                storage->Add(error, false, clock.Now());
            } else {
                cc::OnDeviceNotificationRequest notification;
                // The first event alone is of type Net, which lets a test recognise it by its
                // arguments.
                notification.notificationType =
                    i == 0 ? cc::OnDeviceNotificationRequest::NotificationType::Net
                           : cc::OnDeviceNotificationRequest::NotificationType::Disk;
                storage->Add(notification, false, clock.Now());
            }
        }
        // The server starts after the events are stored, so that the first request already finds
        // all five.
        StartServer();
    }

    std::vector<std::string> Ids(const Json& result) {
        std::vector<std::string> ids;
        for (const Json& event : result["events"]) {
            ids.push_back(event["id"].get<std::string>());
        }
        return ids;
    }
    // The prefix ends with its own colon, so a prefix of "7:" and the number 3 give "7:3".
    std::string Id(int number) const { return GetProcessRandomPrefix() + std::to_string(number); }
};

// The cursor is exclusive: after Id(2) with a count of 2 the reply holds Id(3) and Id(4), so a
// client continues by sending the last id it received.
TEST_F(EventMethodsTest, CursorAndCountPageThroughTheEvents) {
    const Json all = Result("Generic.GetEvents", "{}");
    EXPECT_EQ(Ids(all), (std::vector<std::string>{Id(1), Id(2), Id(3), Id(4), Id(5)}));
    EXPECT_EQ(all["events"][0]["type"], "on-device-notification");
    EXPECT_EQ(all["events"][3]["type"], "on-error-occured");
    EXPECT_EQ(all["events"][0]["args"], Json({{"notification-type", "Net"}}));

    EXPECT_EQ(Ids(Result("Generic.GetEvents", R"({"count":2})")),
              (std::vector<std::string>{Id(1), Id(2)}));
    EXPECT_EQ(Ids(Result("Generic.GetEvents", Json{{"after", Id(2)}, {"count", 2}}.dump())),
              (std::vector<std::string>{Id(3), Id(4)}));
    // With the cursor at the newest event and no timeout the reply is an empty list at once;
    // waiting has to be asked for.
    EXPECT_EQ(Ids(Result("Generic.GetEvents", Json{{"after", Id(5)}}.dump())),
              std::vector<std::string>{});
    // An id of another run of the agent starts again from the oldest event.
    EXPECT_EQ(Ids(Result("Generic.GetEvents", R"({"after":"12345:4","count":1})")),
              std::vector<std::string>{Id(1)});
    // One of the requests above has this combination of a count without a cursor, so exactly one
    // line matches.
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[Management] (Generic.GetEvents) Getting events, "
                                               "after: <not set>, count: 2, timeout: <not set>")
                  .size(),
              1u);
}

// These cursors carry this run's prefix, so the rest has to parse as a number; a cursor with a
// foreign prefix is treated as one from another run and is no error.
TEST_F(EventMethodsTest, MalformedCursorsOfThisRunAreErrors) {
    EXPECT_EQ(ErrorText("Generic.GetEvents", Json{{"after", GetProcessRandomPrefix()}}.dump()),
              "invalid stoull argument");
    EXPECT_EQ(ErrorText("Generic.GetEvents", Json{{"after", GetProcessRandomPrefix() + "x1"}}.dump()),
              "invalid stoull argument");
    // Twenty nines exceed 18446744073709551615, the largest 64-bit number, so the digits are valid
    // but the value does not fit.
    EXPECT_EQ(ErrorText("Generic.GetEvents",
                        Json{{"after", GetProcessRandomPrefix() + "99999999999999999999"}}.dump()),
              "stoull argument out of range");
}

TEST(EventIds, PrefixIsASixtyFourBitNumberAndParsing) {
    const std::string& prefix = GetProcessRandomPrefix();
    ASSERT_GE(prefix.size(), 2u);
    EXPECT_EQ(prefix.back(), ':');
    const std::string number = prefix.substr(0, prefix.size() - 1);
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    // Converting to a number and back gives the same text only if the value fits in 64 bits and
    // has no leading zeros.
    EXPECT_EQ(std::to_string(std::stoull(number)), number);
    // Equal addresses show that repeated calls return one object, so ids made at different times
    // in a run share their prefix.
    EXPECT_EQ(&GetProcessRandomPrefix(), &prefix);

    EXPECT_EQ(ParseNumberAfterPrefix("7:", "7:42"), 42u);
    // The number is read as stoull reads it: leading spaces are skipped and reading stops at the
    // first character that is not a digit, which gives 42.
    EXPECT_EQ(ParseNumberAfterPrefix("7:", "7: 42tail"), 42u);
    // A foreign prefix gives no value instead of an exception, which is how an id of another run
    // is told from a malformed one.
    EXPECT_EQ(ParseNumberAfterPrefix("7:", "8:42"), std::nullopt);
    EXPECT_EQ(ParseNumberAfterPrefix("17:", "7:"), std::nullopt);
    // This is 2 to the power of 64 minus 1, the largest value accepted; the last check below adds
    // one to it and overflows.
    EXPECT_EQ(ParseNumberAfterPrefix("7:", "7:18446744073709551615"), 18446744073709551615u);
    EXPECT_THROW(ParseNumberAfterPrefix("7:", "7:"), std::invalid_argument);
    EXPECT_THROW(ParseNumberAfterPrefix("7:", "7:18446744073709551616"), std::out_of_range);
}

TEST_F(EventMethodsTest, ANewEventEndsAWait) {
    // The request blocks until it is answered, so it is posted from a thread of its own while the
    // test adds the event.
    auto early = std::async(std::launch::async, [&] {
        return Result("Generic.GetEvents", Json{{"after", Id(5)}, {"timeout", 5}}.dump());
    });
    // A pending storage timer shows that the request is really waiting. Adding the event earlier
    // would test an ordinary read instead.
    ASSERT_TRUE(vyr::testing::SpinUntil([&] { return storageTimers->Pending() > 0; }));
    storage->Add(cc::OnDeviceNotificationRequest{}, false, clock.Now());
    ASSERT_TRUE(vyr::testing::ReadyWithin(early));
    // Five events were stored in SetUp, so the new one is number 6, and it is the only one after
    // the cursor.
    EXPECT_EQ(Ids(early.get()), std::vector<std::string>{Id(6)});
}

TEST_F(EventMethodsTest, AWaitIsCappedAtSixtySeconds) {
    // Ten minutes asked: the wait ends after sixty seconds of the storage's clock.
    auto capped = std::async(std::launch::async, [&] {
        return Result("Generic.GetEvents", Json{{"after", Id(5)}, {"timeout", 600}}.dump());
    });
    ASSERT_TRUE(vyr::testing::SpinUntil([&] { return storageTimers->Pending() > 0; }));
    // One millisecond short of the cap, the wait must still be open; the next step of one
    // millisecond makes it 60,000.
    storageTimers->Advance(std::chrono::milliseconds(59'999));
    // A wait of zero asks for the state of the future without blocking.
    EXPECT_EQ(capped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    storageTimers->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(vyr::testing::ReadyWithin(capped));
    // A wait that runs out is a normal reply with an empty list, not an error.
    EXPECT_EQ(capped.get()["events"], Json::array());
}

TEST_F(EventMethodsTest, StoppingTheServerEndsAWaitAtOnce) {
    // Post is used in place of Result because an interrupted wait is answered with an error
    // status, which Result would count as a failure.
    auto waiting = std::async(std::launch::async, [&] {
        return Post("Generic.GetEvents", Json{{"after", Id(5)}, {"timeout", 60}}.dump());
    });
    ASSERT_TRUE(vyr::testing::SpinUntil([&] { return storageTimers->Pending() > 0; }));
    // The storage's clock never moves: only the stop can end the wait.
    server->Stop(30000);
    ASSERT_TRUE(vyr::testing::ReadyWithin(waiting));
    const HttpReply reply = waiting.get();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_NE(reply.body.find("interrupt"), std::string::npos) << reply.body;
    // The interrupted session must also be gone, not merely answered.
    EXPECT_EQ(server->LiveSessions(), 0u);
}

// A metric that reports only when the test lets it.
class HeldMetric final : public metrics::Metric {
public:
    // Stores the handler without delivering to it, so a collection that asks this metric has to
    // end by its budget or by an interruption. The count changes under the same lock, since the
    // test thread polls it while a server thread reports.
    void report(metrics::ReportHandler handler) override {
        std::lock_guard lock(mMutex);
        mHeld.push_back(std::move(handler));
        ++mAsked;
    }
    int Asked() const {
        std::lock_guard lock(mMutex);
        return mAsked;
    }

private:
    // Mutable so that the const reader can lock it.
    mutable std::mutex mMutex;
    std::vector<metrics::ReportHandler> mHeld;
    int mAsked = 0;
};

class FixedMetric final : public metrics::Metric {
public:
    explicit FixedMetric(metrics::Value value) : mValue(std::move(value)) {}
    // Delivers inside the call, so the collection has this value while it is still walking the
    // registry.
    void report(metrics::ReportHandler handler) override { handler.Deliver(mValue); }

private:
    metrics::Value mValue;
};

// A metric that answers without a value. The empty value is made where it is delivered: a stored
// empty variant moved into place trips a false uninitialised-use warning of some compilers.
class EmptyMetric final : public metrics::Metric {
public:
    void report(metrics::ReportHandler handler) override { handler.Deliver(metrics::Value()); }
};

class MetricsMethodTest : public MethodsTest {
protected:
    void SetUp() override {
        auto container = std::make_shared<IocContainer>();
        container->RegisterInstance<sys::TimerFactory>(timers);
        // The previous container is kept and replaced before the server starts, so that the
        // collections take their timers from the factory registered here.
        mSavedContainer = std::exchange(GetGlobalIocContainer(), container);
        StartServer();
    }
    void TearDown() override {
        // The server is stopped before the container is put back, so that no running request sees
        // it change.
        MethodsTest::TearDown();
        GetGlobalIocContainer() = mSavedContainer;
    }

    std::shared_ptr<sys::TimerFactory> timers = std::make_shared<sys::AsioTimerFactory>(*service);
    metrics::RegistryBranch branch{{"mgmt-test"}};
    std::shared_ptr<IocContainer> mSavedContainer;
};

// Checks in one metric for each kind of value and one in a nested branch, then compares the whole
// branch at once, so an extra or missing key fails too.
TEST_F(MetricsMethodTest, ValuesOfEveryKindInTheirJsonForms) {
    auto& registry = metrics::Registry::Instance();
    registry.checkIn({"mgmt-test"}, "count", std::make_shared<FixedMetric>(std::uint64_t{42}));
    registry.checkIn({"mgmt-test"}, "name", std::make_shared<FixedMetric>(std::string("vyr")));
    registry.checkIn({"mgmt-test"}, "at",
                     std::make_shared<FixedMetric>(Datetime{events::testing::kFakeStart}));
    registry.checkIn({"mgmt-test"}, "code",
                     std::make_shared<FixedMetric>(MakeErrorCode(kManagementTimeoutCode)));
    // The exception carries no error code, so the reply shows it as generic error 22 and its own
    // text "x" does not appear.
    registry.checkIn({"mgmt-test"}, "failed",
                     std::make_shared<FixedMetric>(std::make_exception_ptr(std::runtime_error("x"))));
    registry.checkIn({"mgmt-test"}, "none", std::make_shared<EmptyMetric>());
    // A longer path becomes a nested object: this value is expected at inner.deep, under the
    // branch the template names.
    registry.checkIn({"mgmt-test", "inner"}, "deep", std::make_shared<FixedMetric>(std::uint64_t{7}));

    const Json result = Result("Generic.GetMetrics", R"({"templates":["mgmt-test"],"timeout":30})");
    // The cast gives the code the signed form in which the reply is expected to carry it.
    const Json timeout = {{"category", "zqk"},
                          {"code", static_cast<std::int32_t>(kManagementTimeoutCode)},
                          {"msg", {"Timeout exceeded"}}};
    // A single text in braces builds an array of one element, so "none" is expected as a list
    // holding the text. The message for error 22 is taken from the library because its wording
    // differs between platforms.
    const Json expected = {{"count", 42},
                           {"name", "vyr"},
                           {"at", "2025-03-01T13:05:09.000Z"},
                           {"code", {{"error", timeout}}},
                           {"failed",
                            {{"error",
                              {{"category", "generic"},
                               {"code", 22},
                               {"msg", {std::generic_category().message(22)}}}}}},
                           {"none", {"<N/A>"}},
                           {"inner", {{"deep", 7}}}};
    EXPECT_EQ(result["metrics"]["mgmt-test"], expected) << result;
    EXPECT_EQ(vyr::testing::LogLines(kLogVerbose, "[Management] (Generic.GetMetrics) mgmt-test").size(),
              1u);
}

TEST_F(MetricsMethodTest, StoppingTheServerEndsACollectionThatWouldWaitAMinute) {
    auto held = std::make_shared<HeldMetric>();
    metrics::Registry::Instance().checkIn({"mgmt-test"}, "held", held);
    auto waiting = std::async(std::launch::async, [&] {
        // No timeout is given, so the budget is the full sixty seconds of a real timer, and a
        // prompt reply can come only from the stop.
        return Post("Generic.GetMetrics", R"({"templates":["mgmt-test"]})");
    });
    // Stopping before the metric has been asked would not exercise a collection that is under way.
    ASSERT_TRUE(vyr::testing::SpinUntil([&] { return held->Asked() > 0; }));
    server->Stop(30000);
    ASSERT_TRUE(vyr::testing::ReadyWithin(waiting));
    const HttpReply reply = waiting.get();
    // Unlike an interrupted wait for events, an interrupted collection still succeeds: the metric
    // that did not answer gets an error entry of its own.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body;
    const Json metrics = Json::parse(reply.body)["result"]["metrics"];
    EXPECT_EQ(metrics["mgmt-test"]["held"]["error"]["category"], "zqk") << reply.body;
}

TEST(MetricsMethodBudget, ClientBudgetsAreCappedAtSixtySeconds) {
    auto fake = std::make_shared<metrics::testing::FakeTimerFactory>();
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<sys::TimerFactory>(fake);
    const auto saved = std::exchange(GetGlobalIocContainer(), container);
    metrics::RegistryBranch branch{{"mgmt-budget"}};
    metrics::Registry::Instance().checkIn({"mgmt-budget"}, "held", std::make_shared<HeldMetric>());
    struct Case {
        std::optional<std::uint32_t> timeout;
        std::int64_t seconds;
    };
    // An absent timeout and anything above 60 give 60, including the largest 32-bit value, while
    // smaller values are kept and 0 stays 0 instead of meaning the default.
    const Case cases[] = {{std::nullopt, 60}, {600u, 60}, {4294967295u, 60}, {2u, 2}, {0u, 0}};
    for (const Case& c : cases) {
        VyrGuestContracts::GetMetricsRequest request;
        request.timeout = c.timeout;
        request.templates = {"mgmt-budget"};
        int answers = 0;
        // The method is called directly, without a server, and the held metric leaves the request
        // open until the timer is fired below.
        GetMetrics::Invoke(std::move(request),
                           [&](const VyrGuestContracts::GetMetricsResponse&) { ++answers; }, nullptr);
        // The fake factory is shared by all the cases, so the last timer in its list is the one
        // this call made.
        const auto timer = fake->Timers().back();
        // The product is computed in 64 bits because the seconds are held as a 64-bit number.
        EXPECT_EQ(timer->Duration(), c.seconds * Datetime::kTicksPerSecond);
        EXPECT_TRUE(timer->Fire());
        EXPECT_EQ(answers, 1);
    }
    // The container is global, so it is put back for the tests that follow in this process.
    GetGlobalIocContainer() = saved;
}

// A metric that, when asked, withdraws the installed components and interrupts them, as the
// server's stop does.
class StoppingMetric final : public metrics::Metric {
public:
    explicit StoppingMetric(std::shared_ptr<ManagementSessionComponents> components)
        : mComponents(std::move(components)) {}
    // Everything happens inside the collection's own call: the handler is kept unanswered, the
    // components are withdrawn, and then the interruption comes. Code that looks for the installed
    // components after this finds none.
    void report(metrics::ReportHandler handler) override {
        mHeld.push_back(std::move(handler));
        ManagementSessionComponents::Set(nullptr);
        mComponents->mInterruptionContext->Interrupt();
    }

private:
    // This reference keeps the interruption context alive after the installed one has been
    // withdrawn.
    std::shared_ptr<ManagementSessionComponents> mComponents;
    std::vector<metrics::ReportHandler> mHeld;
};

TEST(MetricsMethodStop, AStopDuringTheWalkEndsTheCollection) {
    auto fake = std::make_shared<metrics::testing::FakeTimerFactory>();
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<sys::TimerFactory>(fake);
    const auto saved = std::exchange(GetGlobalIocContainer(), container);
    // The collection needs nothing but the interruption context here, so the services are left
    // null.
    auto components = std::make_shared<ManagementSessionComponents>(
        nullptr, nullptr, nullptr, std::weak_ptr<events::EventStorage>(), nullptr, nullptr);
    // Installed before the call, so that the collection can find the context it is to be
    // interrupted through.
    ManagementSessionComponents::Set(components);
    metrics::RegistryBranch branch{{"mgmt-stop"}};
    metrics::Registry::Instance().checkIn({"mgmt-stop"}, "stopping",
                                          std::make_shared<StoppingMetric>(components));

    VyrGuestContracts::GetMetricsRequest request;
    request.templates = {"mgmt-stop"};
    int answers = 0;
    GetMetrics::Invoke(std::move(request),
                       [&](const VyrGuestContracts::GetMetricsResponse&) { ++answers; }, nullptr);
    // The stop came before the collection was walked to its end: it still ends it, without waiting
    // for the budget.
    EXPECT_EQ(answers, 1);
    // The budget running out after the stop must not answer a second time, so the count stays at
    // 1.
    fake->Timers().back()->Fire();
    EXPECT_EQ(answers, 1);
    ManagementSessionComponents::Set(nullptr);
    GetGlobalIocContainer() = saved;
}

}  // namespace
}  // namespace vyr::win_guest
