/*
 * Checks the records that exception chains and crash messages leave, by comparing what a memory
 * back end collected with the expected lines. Tests that hand over a front end build one of their
 * own, while those that go through the global front end share the back end behind GlobalBackend(),
 * which is emptied at each call. The shared logger has to be in the container before the global
 * front end is first asked for. A test that swaps the global or the thread's front end puts the
 * old state back before its fixture is destroyed.
 */
#include "common/logging/log-exception.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "common/exception.h"
#include "common/ioc-container.h"
#include "common/logging/log-attributes.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"

namespace vyr {
namespace {

// A logger with its own memory back end. The severity tag is its one attribute, so a line reads
// "(E) text" with no time or thread id that would differ between runs. `level` is the highest
// level that gets through: with 0, an error record of level 1 is dropped.
struct Fixture {
    explicit Fixture(std::int32_t level)
        : backend(std::make_shared<MemoryLoggerBackend>()),
          log(std::make_shared<LoggerFrontendStaticConfig>(level, 0,
                                                           std::vector<std::shared_ptr<LogRecordAttribute>>{
                                                               std::make_shared<LogSeverityAttribute>()}),
              backend) {}

    std::shared_ptr<MemoryLoggerBackend> backend;
    FormatLogger log;
};

// The process-wide logger of this test program: installed once, since the global front end is resolved once
// per process.
MemoryLoggerBackend& GlobalBackend() {
    // The lambda runs on the first call only. The container must be in place before anything
    // resolves the global front end, so each test that needs it calls GlobalBackend() before it
    // logs.
    static const auto backend = [] {
        auto memory = std::make_shared<MemoryLoggerBackend>();
        auto container = std::make_shared<IocContainer>();
        container->RegisterInstance<LoggerFrontendStaticConfig>(std::make_shared<LoggerFrontendStaticConfig>(
            3, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{std::make_shared<LogSeverityAttribute>()}));
        container->RegisterInstance<ILoggerBackend>(memory);
        GetGlobalIocContainer() = container;
        return memory;
    }();
    // Lines of earlier tests go away here, so the expected counts do not depend on the order in
    // which tests run. A second call within one test would also drop that test's own lines.
    backend->Clear();
    return *backend;
}

std::string FileOf(const RuntimeException& e) {
    return e.Location().file_name();
}

TEST(LogExceptionTest, ChainOfOwnTypes) {
    Fixture f(5);
    std::string innerFile;
    unsigned innerLine = 0;
    std::string outerFile;
    unsigned outerLine = 0;
    std::exception_ptr chain;
    try {
        try {
            // __LINE__ + 1 names the line of the throw, so the throwing macro must stay directly
            // below this statement. The same holds for outerLine.
            innerLine = __LINE__ + 1;
            VYR_THROW_SYSTEM(std::error_code(5, std::system_category()), "W");
        } catch (const SystemException& e) {
            innerFile = e.Location().file_name();
            outerLine = __LINE__ + 1;
            VYR_THROW_NESTED("T");
        }
    } catch (const RuntimeException& e) {
        outerFile = FileOf(e);
        chain = std::current_exception();
    }
    LogException(f.log, chain, "C");
    // The message for error 5 comes from the system, so the expected text is taken from an equal
    // exception rather than spelled out. The location is not part of what(), which is why another
    // place of construction does no harm.
    const std::string w = SystemException(std::error_code(5, std::system_category()), "W", VYR_HERE).what();
    const std::vector<MemoryLoggerBackend::Line> expected = {
        {1, "(E) C:"},
        {1, "(E) #0 T, at " + outerFile + ":" + std::to_string(outerLine)},
        {1, "(E) #1 " + w + " (system:5), at " + innerFile + ":" + std::to_string(innerLine)},
    };
    EXPECT_EQ(f.backend->Lines(), expected);
}

// One case for each kind of exception that is not the program's own: a thrown int has no message
// at all, a plain std::exception has its text, and the two system_error types add category and
// value.
TEST(LogExceptionTest, KindsOfExceptions) {
    const boost::system::system_error boostError(boost::system::error_code(2, boost::system::generic_category()), "b");
    struct Case {
        std::exception_ptr exception;
        std::string record;
    };
    const Case cases[] = {
        {std::make_exception_ptr(42), "(E) #0 Unknown exception"},
        {std::make_exception_ptr(std::runtime_error("plain")), "(E) #0 plain"},
        {std::make_exception_ptr(std::system_error(std::error_code(9, std::generic_category()), "sys")),
         "(E) #0 " + std::string(std::system_error(std::error_code(9, std::generic_category()), "sys").what()) +
             " (generic:9)"},
        {std::make_exception_ptr(boostError), "(E) #0 " + std::string(boostError.what()) + " (generic:2)"},
    };
    for (const auto& c : cases) {
        // A new fixture per case keeps the count at two records: the head and the single
        // exception.
        Fixture f(5);
        LogException(f.log, c.exception, "head");
        const auto texts = f.backend->Texts();
        ASSERT_EQ(texts.size(), 2U);
        EXPECT_EQ(texts[0], "(E) head:");
        EXPECT_EQ(texts[1], c.record);
    }
}

TEST(LogExceptionTest, ThreeLevelsWithOwnAndStandardTypes) {
    Fixture f(5);
    std::exception_ptr chain;
    try {
        try {
            try {
                throw std::runtime_error("std");
            } catch (...) {
                VYR_THROW_NESTED("runtime");
            }
        } catch (...) {
            // throw_with_nested throws a type derived from both SystemException and
            // std::nested_exception. The logger must therefore recognise the exception through its
            // base class and still find the nested one.
            std::throw_with_nested(SystemException(std::error_code(13, std::generic_category()), "sys", VYR_HERE));
        }
    } catch (...) {
        chain = std::current_exception();
    }
    // Calling LogExceptionChain directly writes no head record, so the three texts are the
    // exceptions alone, at the sink's level 2, "(W)". The count ends one above the last number,
    // #2.
    ExceptionLogSink sink{f.log, 2};
    LogExceptionChain(sink, chain);
    const auto texts = f.backend->Texts();
    ASSERT_EQ(texts.size(), 3U);
    EXPECT_NE(texts[0].find("(W) #0 sys: "), std::string::npos);
    EXPECT_NE(texts[0].find(" (generic:13), at "), std::string::npos);
    EXPECT_NE(texts[1].find("(W) #1 runtime, at "), std::string::npos);
    EXPECT_EQ(texts[2], "(W) #2 std");
    EXPECT_EQ(sink.count, 3U);
}

TEST(LogExceptionTest, EmptyPointerAndFilteredLevelWriteNothing) {
    Fixture f(0);
    // The first call writes nothing because there is no exception, the second because its level 1
    // is above the fixture's limit of 0. The later call at level 0 shows that the limit itself
    // still passes.
    LogException(f.log, nullptr, "head");
    LogException(f.log, std::make_exception_ptr(std::runtime_error("x")), "head");
    EXPECT_TRUE(f.backend->Lines().empty());
    LogException(f.log, 0, std::make_exception_ptr(std::runtime_error("x")), "terminating");
    EXPECT_EQ(f.backend->Texts(), (std::vector<std::string>{"(!) terminating:", "(!) #0 x"}));
}

TEST(LogExceptionTest, CopyKeepsTheHistoryClean) {
    auto backend = std::make_shared<MemoryLoggerBackend>();
    // The second argument, 5, leaves room for all records in the history, so a missing line there
    // was not pushed out by newer ones.
    FormatLogger log(std::make_shared<LoggerFrontendStaticConfig>(3, 5, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
                     backend);
    log.Write(3, "before");
    LogExceptionWithoutHistory(log, std::make_exception_ptr(std::runtime_error("x")), "ctx");
    LogException(log, std::make_exception_ptr(std::runtime_error("y")), "ctx");
    // The back end is shared with the temporary copy and sees both reports; the logger's history
    // has only the one written through itself.
    EXPECT_EQ(backend->Texts(), (std::vector<std::string>{"before", "ctx:", "#0 x", "ctx:", "#0 y"}));
    EXPECT_EQ(log.GetHistory(), (std::vector<std::string>{"before", "ctx:", "#0 y"}));
}

TEST(LogSingletonTest, GlobalAndThreadFrontEnds) {
    MemoryLoggerBackend& global = GlobalBackend();
    GetLoggerFrontend().LogFormat(3, "[Test] %1%", "global");
    Fixture own(5);
    SetThreadLoggerFrontend(&own.log);
    GetLoggerFrontend().LogFormat(3, "[Test] %1%", "own");
    // The thread holds a plain pointer to a logger on this test's stack, so it must be cleared
    // before `own` goes out of scope.
    SetThreadLoggerFrontend(nullptr);
    EXPECT_EQ(global.Texts(), std::vector<std::string>{"(I) [Test] global"});
    EXPECT_EQ(own.backend->Texts(), std::vector<std::string>{"(I) [Test] own"});
    EXPECT_EQ(&GetGlobalLoggerFrontend(), &GetGlobalLoggerFrontend());
}

TEST(LogSingletonTest, DefaultExceptionLoggingGoesToTheStreamFrontEnd) {
    MemoryLoggerBackend& global = GlobalBackend();
    try {
        VYR_THROW("inner failure");
    } catch (...) {
        LogCurrentExceptionGlobal("Failed to start");
    }
    LogExceptionWithPrefix(std::make_exception_ptr(std::runtime_error("x")),
                           "An exception was thrown while stopping replicator ", "r1");
    // A null exception must not even leave the head line, so the count below stays at four: two
    // reports of two records each.
    LogExceptionWithPrefix(nullptr, "never", "shown");
    const auto texts = global.Texts();
    ASSERT_EQ(texts.size(), 4U);
    EXPECT_EQ(texts[0], "(E) Failed to start:");
    // rfind with position 0 tests for a prefix; the file and line after "at " are left open.
    EXPECT_EQ(texts[1].rfind("(E) #0 inner failure, at ", 0), 0U);
    EXPECT_EQ(texts[2], "(E) An exception was thrown while stopping replicator r1:");
    EXPECT_EQ(texts[3], "(E) #0 x");
}

// The service installs its own logger after start-up: later reports reach it, not the bootstrap console.
TEST(LogSingletonTest, ExceptionReportsFollowTheLoggerInPlace) {
    MemoryLoggerBackend& bootstrap = GlobalBackend();
    LogExceptionDefault(std::make_exception_ptr(std::runtime_error("early")), "During start-up");
    EXPECT_EQ(bootstrap.Texts(), (std::vector<std::string>{"(E) During start-up:", "(E) #0 early"}));

    // Keeps the bootstrap logger alive while the global pointer refers to another one, and serves
    // to restore it.
    const std::shared_ptr<FormatLogger> saved = GetGlobalLoggerFrontend();
    Fixture service(3);
    // The deleter does nothing because the fixture owns the logger; an ordinary one would delete a
    // member of a stack object.
    GetGlobalLoggerFrontend() = std::shared_ptr<FormatLogger>(&service.log, [](FormatLogger*) {});
    LogExceptionDefault(std::make_exception_ptr(std::runtime_error("late")), "While running");
    LogExceptionWithPrefix(std::make_exception_ptr(std::runtime_error("stop")), "Stopping ", "r1");
    GetGlobalLoggerFrontend() = saved;

    EXPECT_EQ(service.backend->Texts(), (std::vector<std::string>{"(E) While running:", "(E) #0 late",
                                                                  "(E) Stopping r1:", "(E) #0 stop"}));
    // Still the two records of the early report: neither later report reached the bootstrap
    // logger.
    EXPECT_EQ(bootstrap.Texts().size(), 2U);
    // With the bootstrap logger back in place, reports go there again.
    LogExceptionDefault(std::make_exception_ptr(std::runtime_error("again")), "After");
    EXPECT_EQ(bootstrap.Texts().size(), 4U);
}

// LogCrashMessage takes a va_list, which only a variadic function can produce, hence this wrapper.
void CallLogCrashMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogCrashMessage(format, args);
    va_end(args);
}

TEST(LogSingletonTest, CrashMessagesAreCutTo1023Characters) {
    MemoryLoggerBackend& global = GlobalBackend();
    const std::string longText(2000, 'x');
    CallLogCrashMessage("%s", longText.c_str());
    CallLogCrashMessage("CAUGHT EXCEPTION 0x%x, thread id = %d", 0xC0000005U, 42);
    const auto lines = global.Lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, 1);
    // The limit counts the message without the tag: of 2000 characters 1023 remain, and the four
    // of "(E) " come on top.
    EXPECT_EQ(lines[0].text, "(E) " + std::string(1023, 'x'));
    EXPECT_EQ(lines[1].text, "(E) CAUGHT EXCEPTION 0xc0000005, thread id = 42");
}

}  // namespace
}  // namespace vyr
