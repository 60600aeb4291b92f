/*
 * Checks the front end through a memory back end that keeps the lines it receives, then the record
 * attributes and the console back end on their own. Fixture ties one configuration, one back end
 * and one FormatLogger together; tests act on the logger or the shared configuration and compare
 * the lines that arrive. FailingAttribute loses records while the prefix is written, Throwing
 * while the message is. LoggedAndDirect runs one pattern through the logger and through
 * Boost.Format itself, so that the two texts can be compared. Tests that install a coroutine id
 * source or redirect the standard streams undo that themselves.
 */
#include "common/logging/logger-frontend.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

#include "common/logging/console-logger-backend.h"
#include "common/logging/log-attributes.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"

namespace vyr {
namespace logger_frontend_test {
namespace {

// The text with every decimal digit replaced by 'N', to compare time stamps and ids by their shape.
std::string Shape(std::string text) {
    for (char& c : text) {
        if (c >= '0' && c <= '9') {
            c = 'N';
        }
    }
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size check comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An attribute that fails while its switch is on, to lose records on purpose.
class FailingAttribute final : public LogRecordAttribute {
public:
    std::ostream& Write(std::int32_t, std::ostream& stream) const override {
        if (failing) {
            throw std::runtime_error("attribute failed");
        }
        return stream << "[ok]";
    }

    // A plain bool is enough: the tests flip it between log calls on the same thread.
    bool failing = true;
};

// The members' order matters: `log` is built from `config` and `backend`, so both must be declared
// before it. The configuration is shared with the logger, which lets a test change the level of a
// logger already in use.
struct Fixture {
    explicit Fixture(std::int32_t level, std::uint32_t historySize = 0,
                     std::vector<std::shared_ptr<LogRecordAttribute>> attributes = {})
        : config(std::make_shared<LoggerFrontendStaticConfig>(level, historySize, std::move(attributes))),
          backend(std::make_shared<MemoryLoggerBackend>()),
          log(config, backend) {}

    std::shared_ptr<LoggerFrontendStaticConfig> config;
    std::shared_ptr<MemoryLoggerBackend> backend;
    FormatLogger log;
};

// Tries the levels 0 to 5 against each configured level. With -1 nothing passes, since even level
// 0 is greater; 6 gives the same result as 5 because no higher level is tried.
TEST(LoggerFrontendTest, LevelFilter) {
    struct Case {
        std::int32_t configured;
        std::vector<std::int32_t> written;
    };
    const Case cases[] = {
        {3, {0, 1, 2, 3}},
        {-1, {}},
        {0, {0}},
        {5, {0, 1, 2, 3, 4, 5}},
        {6, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        Fixture f(c.configured);
        for (std::int32_t level = 0; level <= 5; ++level) {
            f.log.Write(level, "text");
        }
        std::vector<std::int32_t> written;
        for (const auto& line : f.backend->Lines()) {
            written.push_back(line.level);
        }
        EXPECT_EQ(written, c.written) << "configured " << c.configured;
    }
}

TEST(LoggerFrontendTest, LevelChangeTakesEffectAtOnce) {
    Fixture f(3);
    f.log.Write(4, "hidden");
    // The logger reads the level from the shared configuration on each call, so no new front end
    // is needed for the change to show.
    f.config->level.store(4);
    f.log.Write(4, "shown");
    EXPECT_EQ(f.backend->Texts(), std::vector<std::string>{"shown"});
}

TEST(LoggerFrontendTest, FormatsPositionalAndPrintfDirectives) {
    Fixture f(5);
    f.log.LogFormat(3, "[AsioThreadPool] Creating %1% IO threads", std::uint64_t{8});
    f.log.LogFormat(2, "Previous: %1%, next: %2%", std::uint64_t{7}, std::uint64_t{5});
    f.log.LogFormat(3, "Idle time: %d seconds, enabled: %s", 30, "true");
    // The bool prints as 1 because the stream is not set to print words, the wide text arrives as
    // UTF-8 (U+00E9 becomes the bytes c3 a9), and the # flag puts 0x before ff.
    f.log.LogFormat(3, "%1% %2% %3$#x", true, std::u16string(u"w\u00e9"), 255);
    f.log.LogFormat(3, "no arguments");
    f.log.LogFormat(3, "failed: %1%", std::error_code(5, std::generic_category()));
    EXPECT_EQ(f.backend->Texts(), (std::vector<std::string>{"[AsioThreadPool] Creating 8 IO threads",
                                                            "Previous: 7, next: 5",
                                                            "Idle time: 30 seconds, enabled: true",
                                                            "1 w\xc3\xa9 0xff", "no arguments",
                                                            "failed: 0x5 " + std::generic_category().message(5)}));
}

// What a record of `pattern` and `args` reads through the front end, and what Boost.Format makes of the same
// pattern and arguments directly (or, when it fails, the text the front end documents for a failure).
template <class... Args>
std::pair<std::string, std::string> LoggedAndDirect(const char* pattern, const Args&... args) {
    Fixture f(5);
    // `pattern` is a pointer, not a literal whose length the type carries, so it needs the
    // explicit constructor from a string_view.
    f.log.LogFormat(3, string::ConstCharArrayView(std::string_view(pattern)), args...);
    std::string direct;
    try {
        boost::format format(pattern);
        ((format % args), ...);
        direct = format.str();
    } catch (const std::exception& e) {
        std::ostringstream stream;
        // Has to match the failure text in BoostFormater::Format character for character,
        // including the comma and blank after the last argument.
        stream << "Error on trace building: \"" << e.what() << "\". Format string: \"" << pattern << "\" with "
               << sizeof...(Args) << " args: ";
        ((stream << '"' << args << "\", "), ...);
        direct = stream.str();
    }
    const auto texts = f.backend->Texts();
    // Any count other than one yields a text such as "<0 records>", so a lost or extra record
    // shows up as a mismatch instead of an access past the end.
    return {texts.size() == 1 ? texts[0] : "<" + std::to_string(texts.size()) + " records>", direct};
}

enum class Colour { kRed };
// Gives the enumeration a text of its own, which shows that a caller's insertion operator is still
// found when the value travels inside a LogArg.
std::ostream& operator<<(std::ostream& stream, Colour) {
    return stream << "red";
}

TEST(LoggerFrontendTest, FormattingMatchesBoostFormatForThePatternsInUse) {
    const std::string name = "disk-0";
    const std::string_view view = "view";
    // Only the address is printed; nothing reads through this pointer.
    auto* const pointer = reinterpret_cast<void*>(std::uintptr_t{0x7f00beef});
    // The checks after the loop pick entries by position, so a new case belongs at the end. Case
    // 18 has an argument too few and case 19 one too many; for these the failure texts are
    // compared.
    const std::pair<std::string, std::string> results[] = {
        LoggedAndDirect("%1%", 42),
        LoggedAndDirect("[%1%] Attempt (%2%/%3%) failed: %4%; will retry", view, 2, 5U, name),
        LoggedAndDirect("Failed to remove archive file: %s", "/tmp/a b"),
        LoggedAndDirect("Idle time: %d seconds, enabled: %s", 30, true),
        LoggedAndDirect("%x %x 0x%x", 255, -1, std::uint32_t{0xDEADBEEF}),
        LoggedAndDirect("low: %lld (%lld MB), %ld, %lu, %llu", std::int64_t{-5}, std::int64_t{1} << 40, -7L,
                        12UL, std::uint64_t{18446744073709551615ULL}),
        LoggedAndDirect("%02x:%02x:%02x", 5, 171U, std::uint8_t{0x41}),
        LoggedAndDirect("0x%08X 0x%016llx", 0xabcdefU, std::uint64_t{0x12345}),
        LoggedAndDirect("%-8s 0x%016llx|X%-7d|", "rax", std::uint64_t{1}, 12),
        LoggedAndDirect("[State] %1% -> %2% (%3$#x -> %4$#x)", Colour::kRed, "b", 16, 0),
        LoggedAndDirect("[%1%] Read: offset: 0x%2$x, size: %3%, buffer: %4$p", name, 4096, 512U, pointer),
        LoggedAndDirect("{%08lX-%04hX-%04hX-%02hhX%02hhX}", 0x1234ABCDUL, std::uint16_t{0xbeef},
                        std::uint16_t{7}, std::uint8_t{0xff}, std::uint8_t{1}),
        LoggedAndDirect("%02d:%02d:%02d.%03ld [%010ld] %03d", 1, 2, 3, 4L, 99L, -5),
        LoggedAndDirect("100%% of %1%, %1% again", 'c'),
        LoggedAndDirect("%c|%5s|%-5s|%.2s|%1$5d|", std::string("xyz"), "ab", "cd", "efgh"),
        LoggedAndDirect("%1% %2% %3$.3f %4%", 1.5, 2.0 / 3, 0.25, -0.0),
        LoggedAndDirect("%1%%|10t|%2%", "tab", nullptr),
        LoggedAndDirect("no arguments"),
        LoggedAndDirect("%1% %2%", "too few"),
        LoggedAndDirect("%1%", 1, "too many"),
        LoggedAndDirect("%1", 1),
        LoggedAndDirect("%1% and %s", 1, 2),
    };
    for (std::size_t i = 0; i < std::size(results); ++i) {
        EXPECT_EQ(results[i].first, results[i].second) << "case " << i;
    }
    // The reference itself, for a few cases.
    EXPECT_EQ(results[1].first, "[view] Attempt (2/5) failed: disk-0; will retry");
    // 5 and 171 print as hexadecimal numbers, but std::uint8_t is a character type: 0x41 is
    // inserted as the letter A and padded to "0A", not printed as 41.
    EXPECT_EQ(results[6].first, "05:ab:0A");
    // The # flag adds 0x to 16 but not to zero, which stays "0".
    EXPECT_EQ(results[9].first, "[State] red -> b (0x10 -> 0)");
    // The loop only proves that both sides agree; this proves that the failure path was really
    // taken.
    EXPECT_TRUE(StartsWith(results[18].first, "Error on trace building: ")) << results[18].first;
}

// An argument whose insertion operator throws a standard exception or, with `kStandard` false, an int.
template <bool kStandard>
struct Throwing {
    friend std::ostream& operator<<(std::ostream& stream, const Throwing&) {
        if constexpr (kStandard) {
            throw std::runtime_error("argument failed");
        } else {
            throw 7;
        }
        return stream;
    }
};

TEST(LoggerFrontendTest, AThrowingArgumentLosesTheRecord) {
    Fixture f(5);
    // Format catches the standard exception, but listing the arguments for the failure text
    // inserts the same value again, and this second throw leaves Format and loses the record.
    f.log.LogFormat(3, "first %1%", Throwing<true>{});
    // An int is no std::exception, so it passes Format's handler and ends in the catch-all of
    // WriteFormatted. The loss of the first record is reported before this one fails, which is why
    // two reports of one loss each are expected instead of one report of two.
    f.log.LogFormat(3, "second %1% %2%", 1, Throwing<false>{});
    f.log.LogFormat(3, "third %1%", 3);
    // Each loss is reported before the next record that gets through.
    EXPECT_EQ(f.backend->Texts(), (std::vector<std::string>{"1 messages skipped because of errors...",
                                                            "1 messages skipped because of errors...", "third 3"}));
}

// A pattern that does not fit its arguments loses nothing: the failure text takes the message's
// place in the same record, at the record's own level.
TEST(LoggerFrontendTest, FormatFailureWritesTheTraceBuildingText) {
    Fixture f(5);
    f.log.LogFormat(2, "%1% %2%", "one");
    f.log.LogFormat(2, "%1%", 1, "two");
    const auto lines = f.backend->Lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_TRUE(StartsWith(lines[0].text, "Error on trace building: \"")) << lines[0].text;
    // Checks only the two ends of the line, because the text between them is Boost's own wording
    // of the error.
    EXPECT_TRUE(EndsWith(lines[0].text, "\". Format string: \"%1% %2%\" with 1 args: \"one\", ")) << lines[0].text;
    EXPECT_TRUE(StartsWith(lines[1].text, "Error on trace building: \"")) << lines[1].text;
    EXPECT_TRUE(EndsWith(lines[1].text, "\". Format string: \"%1%\" with 2 args: \"1\", \"two\", ")) << lines[1].text;
}

TEST(LoggerFrontendTest, LostRecordsAreReportedBeforeTheNextRecord) {
    auto failing = std::make_shared<FailingAttribute>();
    Fixture f(3, 0, {failing, std::make_shared<LogSeverityAttribute>()});
    for (int i = 0; i < 3; ++i) {
        // From the second call on, the pending report is tried first and fails on the same
        // attribute. Its number is put back before the call adds its own loss, so the counter goes
        // 1, 2, 3 and no loss is counted twice.
        f.log.Write(3, "lost");
    }
    EXPECT_TRUE(f.backend->Lines().empty());
    failing->failing = false;
    f.log.Write(3, "good");
    const auto lines = f.backend->Lines();
    // Ends the test here when the count is wrong, before the elements are indexed.
    ASSERT_EQ(lines.size(), 2U);
    // The report is a record of its own with all attributes, written at level 0: it shows (!)
    // while the record after it shows (I).
    EXPECT_EQ(lines[0], (MemoryLoggerBackend::Line{0, "[ok] (!) 3 messages skipped because of errors..."}));
    EXPECT_EQ(lines[1], (MemoryLoggerBackend::Line{3, "[ok] (I) good"}));
}

TEST(LoggerFrontendTest, LossReportIgnoresTheConfiguredLevel) {
    auto failing = std::make_shared<FailingAttribute>();
    Fixture f(2, 0, {failing});
    f.log.Write(2, "lost");
    failing->failing = false;
    f.log.Write(2, "good");
    const auto lines = f.backend->Lines();
    ASSERT_EQ(lines.size(), 2U);
    // The lost record had level 2, yet the report has level 0.
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].text, "[ok] 1 messages skipped because of errors...");
}

TEST(LoggerFrontendDeathTest, MoreThanAThousandLossesStopTheProcess) {
    // In this style the child process runs the test again from its start, so it builds up its own
    // 1000 losses before the fatal call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto failing = std::make_shared<FailingAttribute>();
    Fixture f(3, 0, {failing});
    // Brings the counter exactly to the limit, which is still allowed.
    for (int i = 0; i < 1000; ++i) {
        f.log.Write(3, "lost");
    }
    // This call first takes the 1000 out for a report, puts them back when the report fails, and
    // then adds its own loss. 1001 is over the limit, and the assertion carries the text of the
    // latest exception.
    EXPECT_DEATH(f.log.Write(3, "one too many"), "Assertion failed: attribute failed");
}

// Fails later than FailingAttribute does: the record is already complete when EndRecord hands it
// over.
class ThrowingBackend final : public ILoggerBackend {
public:
    void Write(std::int32_t, const std::string&) override { throw std::runtime_error("disk gone"); }
};

// Covers the three ways to log: plain, formatted and streamed. From the second call on, the loss
// report meets the same failing back end, and that must not throw either.
TEST(LoggerFrontendTest, NeverThrowsIntoTheCaller) {
    auto config = std::make_shared<LoggerFrontendStaticConfig>(5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{});
    FormatLogger log(config, std::make_shared<ThrowingBackend>());
    EXPECT_NO_THROW(log.Write(1, "a"));
    EXPECT_NO_THROW(log.LogFormat(1, "%1%", 2));
    EXPECT_NO_THROW(log.LogStreamed(1, "x", 3));
}

TEST(LoggerFrontendTest, HistoryKeepsTheNewestTexts) {
    Fixture f(5, 2);
    for (const char* text : {"a", "b", "c"}) {
        f.log.Write(3, text);
    }
    // With room for two texts, pushing "c" drops "a", the oldest.
    EXPECT_EQ(f.log.GetHistory(), (std::vector<std::string>{"b", "c"}));
    // A copy writes to the same back end with its own, empty history.
    FormatLogger copy(f.log);
    EXPECT_TRUE(copy.GetHistory().empty());
    copy.Write(3, "d");
    EXPECT_EQ(copy.GetHistory(), std::vector<std::string>{"d"});
    EXPECT_EQ(f.log.GetHistory(), (std::vector<std::string>{"b", "c"}));
    // The copy shares the back end, so its record arrives there although the original's history
    // does not show it.
    EXPECT_EQ(f.backend->Texts().back(), "d");
}

TEST(LoggerFrontendTest, TaggedFrontEnd) {
    Fixture f(3, 100, {std::make_shared<LogSeverityAttribute>()});
    auto base = std::make_shared<FormatLogger>(f.config, f.backend);
    auto tagged = MakeTaggedLoggerFrontend(base, "ReplicatorConfig");
    // The base configuration asks for 100 kept texts, but a tagged configuration gets 0. The tag
    // is added to a copy of the attribute list, so the original still has its single attribute.
    EXPECT_EQ(tagged->GetConfig()->historySize, 0U);
    EXPECT_EQ(tagged->GetConfig()->attributes.size(), 2U);
    EXPECT_EQ(f.config->attributes.size(), 1U);
    tagged->LogFormat(2, "Started %1%", "x");
    EXPECT_EQ(f.backend->Texts(), std::vector<std::string>{"(W) [ReplicatorConfig] Started x"});
}

TEST(LogAttributesTest, SeverityTags) {
    const char* expected[] = {"(!)", "(E)", "(W)", "(I)", "(V)", "(D)"};
    LogSeverityAttribute attribute;
    for (std::int32_t level = 0; level <= 5; ++level) {
        std::ostringstream stream;
        // Called directly, without a front end, so no blank follows the tag.
        attribute.Write(level, stream);
        EXPECT_EQ(stream.str(), expected[level]);
    }
}

TEST(LogAttributesTest, ThreadIdIsTheSystemIdInTenDigits) {
    LogThreadIdAttribute attribute;
    std::string fromOtherThread;
    long otherId = 0;
    // The lambda writes the outer locals by reference; the join makes reading them afterwards free
    // of a race.
    std::thread([&] {
        std::ostringstream stream;
        attribute.Write(3, stream);
        fromOtherThread = stream.str();
        otherId = ::syscall(SYS_gettid);
    }).join();
    char expected[16];
    std::snprintf(expected, sizeof(expected), "[%010ld]", otherId);
    EXPECT_EQ(fromOtherThread, expected);
    std::ostringstream own;
    // The id must stay decimal even on a stream that was left in hexadecimal mode.
    own << std::hex;
    attribute.Write(3, own);
    std::snprintf(expected, sizeof(expected), "[%010ld]", static_cast<long>(::syscall(SYS_gettid)));
    EXPECT_EQ(own.str(), expected);
    EXPECT_NE(own.str(), fromOtherThread);
}

TEST(LogAttributesTest, CoroutineIds) {
    struct Case {
        std::uint64_t id;
        const char* text;
    };
    // An id prints as two groups of five base-32 digits, 25 bits each. (1 << 25) + 1 therefore has
    // a 1 in both groups, and bits from 50 up are dropped, so (1 << 50) + 5 reads like 5. The
    // digit for 11 is c, not b, so the alphabet is not simply 0-9 followed by a, b, c.
    const Case cases[] = {
        {0, "<00000.00000>"},
        {11, "<00000.0000c>"},
        {(1ULL << 25) + 1, "<00001.00001>"},
        {31, "<00000.0000z>"},
        {32, "<00000.00010>"},
        {(1ULL << 50) + 5, "<00000.00005>"},
        {(1ULL << 50) - 1, "<zzzzz.zzzzz>"},
    };
    for (const auto& c : cases) {
        std::ostringstream stream;
        WriteCoroutineId(stream, c.id);
        EXPECT_EQ(stream.str(), c.text) << c.id;
    }
}

std::uint64_t FixedCoroutineId() noexcept {
    return 11;
}

TEST(LogAttributesTest, RecordAttributesOfAServiceLine) {
    Fixture f(5, 0,
              {std::make_shared<LogDatetimeAttribute>(), std::make_shared<LogThreadIdAttribute>(),
               std::make_shared<LogSeverityAttribute>(), std::make_shared<LogCoroutineIdRecordAttribute>()});
    f.log.Write(3, "plain");
    SetCoroutineIdSource(&FixedCoroutineId);
    f.log.LogFormat(5, "[AsioThreadPool] Creating %1% IO threads", 8);
    // Cleared at once so that later records do not carry the fixed id.
    SetCoroutineIdSource(nullptr);
    const auto texts = f.backend->Texts();
    ASSERT_EQ(texts.size(), 2U);
    // Time and thread id change from run to run, so only their shape is compared. This also hides
    // the coroutine digits, which is why the next check looks at the zeros themselves.
    EXPECT_EQ(Shape(texts[0]), "NNNN-NN-NNTNN:NN:NN.NNNZ [NNNNNNNNNN] (I) <NNNNN.NNNNN> plain");
    EXPECT_TRUE(EndsWith(texts[0], "<00000.00000> plain"));
    EXPECT_NE(texts[1].find("(D) <00000.0000c> [AsioThreadPool] Creating 8 IO threads"), std::string::npos);
    LogTagAttribute empty("");
    std::ostringstream stream;
    empty.Write(0, stream);
    EXPECT_EQ(stream.str(), "[]");
}

TEST(ConsoleLoggerBackendTest, ErrorLevelsGoToStandardError) {
    std::ostringstream out;
    std::ostringstream err;
    // The old buffers must be put back before `out` and `err` are destroyed, or the standard
    // streams would keep pointers to dead buffers. Restoring them before the checks also lets
    // failure messages reach the real output.
    auto* oldOut = std::cout.rdbuf(out.rdbuf());
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    auto backend = CreateConsoleLoggerBackend();
    // Level -1 goes to standard output, so the rule is exactly levels 0 and 1, not everything up
    // to 1.
    for (std::int32_t level : {-1, 0, 1, 2, 3, 4, 5}) {
        backend->Write(level, "L" + std::to_string(level));
    }
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    EXPECT_EQ(err.str(), "L0\nL1\n");
    EXPECT_EQ(out.str(), "L-1\nL2\nL3\nL4\nL5\n");
}

}  // namespace
}  // namespace logger_frontend_test
}  // namespace vyr
