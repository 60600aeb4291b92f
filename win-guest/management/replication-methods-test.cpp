#include "win-guest/management/replication-methods.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/async-timers.h"
#include "async/test-executors.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-pool.h"
#include "guest/disk/replicator-test-support.h"
#include "guest/disk/restore-point-creator.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "threading/test-log-capture.h"
#include "threading/thread-pool-executor.h"
#include "transport/management/management-test-support.h"
#include "transport/socket-test-support.h"
#include "win-guest/management/management-server.h"
#include "win-guest/management/management-session-components.h"

namespace vyr::win_guest::replication_methods_test {

using guest::testing::FakeReplicator;
using guest::testing::Journal;
using Components = std::shared_ptr<const ManagementSessionComponents>;
using Json = nlohmann::json;

template <class Handler>
struct Outcome {
    bool ended = false;
    std::optional<typename Handler::Response> response;
    std::exception_ptr error;
    InterruptionContextRef interruption;

    // The texts of the error, outermost first.
    std::vector<std::string> Error() const {
        return error ? ExceptionInfo::FromException(error).msg : std::vector<std::string>{"(none)"};
    }
};

template <class Handler>
AsyncTask<Unit> Execute(std::shared_ptr<Outcome<Handler>> outcome, Components components,
                        typename Handler::Request request) {
    try {
        outcome->response = co_await Handler::Execute(*components, std::move(request));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->ended = true;
}

// A real replicator pool of fake replications, a real restore point creator over a fake driver,
// all on a manual executor and manual timers.
class ReplicationMethodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyr::testing::ClearLog();
        guest::GuestReplicatorComponents shared;
        shared.storage = std::make_shared<guest::ReplicationStorage>(dir.Path().string());
        shared.timers = timers;
        pool = std::make_shared<guest::GuestReplicatorPool>(std::move(shared));
        creator = std::make_shared<guest::GuestRestorePointCreator>(driver, timers);
        components = Make(pool, creator);
    }
    void TearDown() override {
        for (const auto& fake : fakes) {
            fake->stopped.Set();
        }
        guest::testing::StartTask(executor, [pool = pool] { return pool->Clear(); });
        executor->RunAll();
    }

    Components Make(std::shared_ptr<guest::GuestReplicatorPool> replicators,
                    std::shared_ptr<guest::GuestRestorePointCreator> restorePoints) {
        return std::make_shared<ManagementSessionComponents>(
            timers, executor, std::move(replicators), std::weak_ptr<events::EventStorage>(),
            std::move(restorePoints), nullptr);
    }

    // A running replication `id` in the pool.
    std::shared_ptr<FakeReplicator> Add(const std::string& id) {
        auto fake = std::make_shared<FakeReplicator>(id, journal);
        fakes.push_back(fake);
        auto made = guest::testing::StartTask(executor, [pool = pool, id, fake] {
            return pool->InitReplicator(id, [fake](guest::GuestReplicatorComponents&) { return fake; });
        });
        executor->RunAll();
        EXPECT_TRUE(made->Succeeded()) << id;
        return fake;
    }

    // Starts the handler's task; the test runs the executor.
    template <class Handler>
    std::shared_ptr<Outcome<Handler>> Start(typename Handler::Request request,
                                            Components with = nullptr) {
        auto outcome = std::make_shared<Outcome<Handler>>();
        AsyncContextPtr context = MakeTaskContext(executor, Handler::kMethod);
        outcome->interruption = context->interruption;
        LaunchDetached(std::move(context),
                       [outcome, with = with ? with : components, request]() mutable {
                           return Execute<Handler>(outcome, with, std::move(request));
                       });
        return outcome;
    }
    template <class Handler>
    std::shared_ptr<Outcome<Handler>> Run(typename Handler::Request request,
                                          Components with = nullptr) {
        auto outcome = Start<Handler>(std::move(request), std::move(with));
        executor->RunAll();
        EXPECT_TRUE(outcome->ended);
        return outcome;
    }

    std::vector<std::string> Running() {
        std::vector<std::string> ids;
        guest::testing::StartTask(executor, [&]() -> AsyncTask<Unit> {
            for (const auto& replicator : co_await pool->GetReplicators()) {
                ids.push_back(replicator->GetReplicationId());
            }
        });
        executor->RunAll();
        return ids;
    }

    platform::TempDir dir;
    std::shared_ptr<vyr::testing::ManualExecutor> executor =
        std::make_shared<vyr::testing::ManualExecutor>();
    std::shared_ptr<guest::testing::SharedManualTimers> timers =
        std::make_shared<guest::testing::SharedManualTimers>();
    std::shared_ptr<guest::testing::FakeFilterControl> driver =
        std::make_shared<guest::testing::FakeFilterControl>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<guest::GuestReplicatorPool> pool;
    std::shared_ptr<guest::GuestRestorePointCreator> creator;
    Components components;
    std::vector<std::shared_ptr<FakeReplicator>> fakes;
};

VyrGuestContracts::ResetReplicationRequest Reset(std::vector<std::string> ids) {
    VyrGuestContracts::ResetReplicationRequest request;
    request.replicationIds = std::move(ids);
    return request;
}

VyrGuestContracts::CreateLongTermRestorePointRequest Point(std::string id, RestorePointType type) {
    VyrGuestContracts::CreateLongTermRestorePointRequest request;
    request.pointId = std::move(id);
    request.pointType = type;
    return request;
}

TEST_F(ReplicationMethodsTest, ResetRemovesTheNamedReplicationsAndTakesUnknownIdsAsRemoved) {
    Add("a");
    Add("b");
    Add("c");
    const auto outcome = Run<ResetReplication>(Reset({"a", "zz", "c"}));
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    EXPECT_TRUE(outcome->response->errors.empty());
    EXPECT_EQ(Running(), std::vector<std::string>{"b"});
    EXPECT_EQ(journal->With("store").size(), 2u);
    EXPECT_EQ(vyr::testing::LogLines(3, "[Management] (Replication.ResetReplication) replicationIds: a,zz,c")
                  .size(),
              1u);

    const auto none = Run<ResetReplication>(Reset({}));
    ASSERT_TRUE(none->response);
    EXPECT_TRUE(none->response->errors.empty());
}

// Every entry runs in a task of its own: one that cannot end holds up the reply, not the others,
// and stopping the request reports it as failed while the reply still comes.
TEST_F(ReplicationMethodsTest, AnInterruptedEntryIsReportedAndTheOthersAreDone) {
    Add("slow")->stopsAtOnce = false;
    Add("quick");
    const auto outcome = Start<ResetReplication>(Reset({"slow", "quick"}));
    executor->RunAll();
    EXPECT_FALSE(outcome->ended);
    EXPECT_EQ(Running(), std::vector<std::string>{});
    EXPECT_EQ(journal->With("quick stopped").size(), 1u);

    outcome->interruption->Interrupt();
    executor->RunAll();
    ASSERT_TRUE(outcome->ended);
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    ASSERT_EQ(outcome->response->errors.size(), 1u);
    const auto& error = outcome->response->errors.front();
    EXPECT_EQ(error.replicationId, "slow");
    ASSERT_GE(error.error.msg.size(), 2u);
    EXPECT_EQ(error.error.msg.front(), "Replication.ResetReplication");
}

TEST_F(ReplicationMethodsTest, LongTermRestorePointCoversEveryReplication) {
    Add("a");
    Add("b");
    const auto outcome =
        Run<CreateLongTermRestorePoint>(Point("p-1", RestorePointType::APP_CONSISTENT));
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    const auto prepared = journal->With("prepare");
    ASSERT_EQ(prepared.size(), 2u);
    for (const std::string& entry : prepared) {
        EXPECT_NE(entry.find("long-term restore point, id: p-1, type: APP_CONSISTENT"),
                  std::string::npos)
            << entry;
    }
    EXPECT_EQ(journal->With("created").size(), 2u);
    EXPECT_EQ(driver->Tags().size(), 1u);
    EXPECT_EQ(timers->timer->waits, std::vector<std::uint64_t>{kLongTermRestorePointTimeoutMs});
    EXPECT_EQ(vyr::testing::LogLines(3, "[Management] (Replication.CreateLongTermRestorePoint) "
                                        "pointId: p-1, pointType: APP_CONSISTENT")
                  .size(),
              1u);
}

TEST_F(ReplicationMethodsTest, LongTermRestorePointFailures) {
    const auto none = Run<CreateLongTermRestorePoint>(Point("p-2", RestorePointType::TECHNICAL));
    EXPECT_FALSE(none->response);
    EXPECT_EQ(none->Error().front(), "No active replicators found.");

    Add("a")->prepare = guest::testing::Step::Fail;
    const auto failed = Run<CreateLongTermRestorePoint>(Point("p-3", RestorePointType::TECHNICAL));
    EXPECT_FALSE(failed->response);
    EXPECT_TRUE(failed->error);
}

// A service that has not set up a part gets a clear error, and nothing else is touched.
TEST_F(ReplicationMethodsTest, MissingServicePartsAreNamed) {
    Add("a");
    const auto noPool = Run<ResetReplication>(Reset({"a"}), Make(nullptr, creator));
    EXPECT_EQ(noPool->Error().front(),
              "The replicator pool is not available: the service has not set it up.");
    const auto noCreator = Run<CreateLongTermRestorePoint>(
        Point("p", RestorePointType::CRASH_CONSISTENT), Make(pool, nullptr));
    EXPECT_EQ(noCreator->Error().front(),
              "The restore point creator is not available: the service has not set it up.");
    EXPECT_EQ(Running(), std::vector<std::string>{"a"});
    EXPECT_TRUE(journal->With("prepare").empty());
}

// The methods as a client reaches them: curl posting to a management server over plain TCP, with
// a replicator pool on a real thread pool.
class ReplicationMethodsServerTest : public vyr::testing::ServiceFixture {
protected:
    ReplicationMethodsServerTest() : mSaved(service::config::ServiceConfig::Instance()->Get()) {}

    void TearDown() override {
        server.reset();
        pool.Stop();
        service::config::ServiceConfig::Instance()->Set(mSaved);
    }

    void StartServer(std::shared_ptr<guest::GuestReplicatorPool> replicators) {
        VyrGuestContracts::Config changes;
        changes.UseTlsManagementProtocol = false;
        service::config::ServiceConfig::Instance()->Set(changes);
        auto timers = std::make_shared<AsyncAsioTimers>(service->io_context());
        auto components = std::make_shared<ManagementSessionComponents>(
            timers, executors.Handle(), std::move(replicators),
            std::weak_ptr<events::EventStorage>(),
            std::make_shared<guest::GuestRestorePointCreator>(
                std::make_shared<guest::testing::FakeFilterControl>(), timers),
            nullptr);
        ManagementServerOptions options;
        options.destructorWaitMs = 1000;
        server = std::make_unique<ManagementServer>(service, 0, components, nullptr, options);
        server->Start();
    }

    vyr::testing::HttpReply Post(const std::string& method, const std::string& args) {
        return vyr::testing::Curl("http://127.0.0.1:" + std::to_string(server->Port()) + "/",
                                  R"({"method":")" + method + R"(","args":)" + args + "}");
    }

    std::shared_ptr<guest::GuestReplicatorPool> MakePool() {
        guest::GuestReplicatorComponents shared;
        shared.storage = std::make_shared<guest::ReplicationStorage>(dir.Path().string());
        return std::make_shared<guest::GuestReplicatorPool>(std::move(shared));
    }

    platform::TempDir dir;
    ThreadPoolExecutor executors{2};
    std::unique_ptr<ManagementServer> server;

private:
    VyrGuestContracts::Config mSaved;
};

TEST_F(ReplicationMethodsServerTest, TheServerDispatchesTheReplicationMethods) {
    StartServer(MakePool());
    const auto reset = Post("Replication.ResetReplication", R"({"replicationIds":["r-1"]})");
    EXPECT_EQ(reset.statusLine, "HTTP/1.1 200 OK") << reset.body;
    EXPECT_EQ(Json::parse(reset.body, nullptr, false), Json::parse(R"({"result":{"errors":[]}})"));

    const auto point = Post("Replication.CreateLongTermRestorePoint",
                            R"({"pointId":"p","pointType":"CRASH_CONSISTENT"})");
    EXPECT_EQ(point.statusLine, "HTTP/1.1 206 Partial Content") << point.body;
    const Json body = Json::parse(point.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << point.body;
    EXPECT_EQ(body["error"]["msg"], Json::array({"No active replicators found."}));
}

TEST_F(ReplicationMethodsServerTest, WithoutAPoolTheMethodsAnswerAnError) {
    StartServer(nullptr);
    const auto reset = Post("Replication.ResetReplication", R"({"replicationIds":["r-1"]})");
    EXPECT_EQ(reset.statusLine, "HTTP/1.1 206 Partial Content") << reset.body;
    const Json body = Json::parse(reset.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << reset.body;
    EXPECT_EQ(body["error"]["msg"][0],
              "The replicator pool is not available: the service has not set it up.");
}

}  // namespace vyr::win_guest::replication_methods_test
