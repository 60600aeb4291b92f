/*
 * Checks the dumper from its file names and archives up to whole runs against a real temporary
 * directory. The fixture's dumper works from a fake timer, so nothing waits: the first Fire runs
 * recovery, and each later one runs a dump. The tests then compare the directory listing, the file
 * contents and the captured log lines. Archives are read back with the system's tar, which must
 * support zstd.
 */
#include "metrics/dumper.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/fs/fs-impl.h"
#include "common/fs/fs-test-support.h"
#include "common/logging/memory-logger-backend.h"
#include "metrics/fake-timer.h"
#include "metrics/metric-kinds.h"
#include "metrics/test-shell.h"
#include "threading/test-log-capture.h"

namespace vyr::metrics {
namespace {

using fs::testing::ReadFile;
using fs::testing::TempDirectory;
using fs::testing::WriteFile;
using testing::Shell;

// Lists subdirectories and dot files as well, so leftovers such as a temporary archive show up in
// the comparisons. Sorting is needed because directory iteration has no defined order.
std::vector<std::string> Files(const boost::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Numbers start at 1 and have a single spelling, so 0 and 01 are refused. The longest bad number
// is 2^64, one more than a 64-bit unsigned integer can hold.
TEST(DumperNames, ArchiveNumbersAreWrittenWithoutLeadingZeros) {
    EXPECT_EQ(Dumper::CreateArchiveName(12), "metrics.12.tar.zst");
    EXPECT_EQ(Dumper::ParseArchiveName("metrics.1.tar.zst"), 1u);
    EXPECT_EQ(Dumper::ParseArchiveName("metrics.42.tar.zst"), 42u);
    EXPECT_EQ(Dumper::ParseArchiveName("metrics.3.tar.gz", ".tar.gz"), 3u);
    for (const char* bad :
         {"metrics.0.tar.zst", "metrics.01.tar.zst", "metrics.x.tar.zst", "metrics.1.tar.gz",
          "metrics..tar.zst", "metric.1.tar.zst", "metrics.1.tar.zstx", "metrics.-1.tar.zst",
          "metrics.18446744073709551616.tar.zst"}) {
        // Written out instead of using EXPECT_THROW because the message is compared too.
        // ADD_FAILURE lets the loop go on to the remaining names.
        try {
            Dumper::ParseArchiveName(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cannot parse archive number from file name '") + bad + "'");
        }
    }
}

// The time counts 10'000 units per millisecond: 17'000'000'000'420'000 / 10'000 =
// 1'700'000'000'042, which parsing must give back. The name has 19 characters of date and time
// plus the 9 of "_042.cbor", 28 in all. The date itself is not compared, since local time depends
// on the machine's time zone.
TEST(DumperNames, MetricFileNamesCarryLocalTimeAndMilliseconds) {
    const Datetime time{17'000'000'000'420'000};  // 1700000000.042 s
    const std::string name = Dumper::CreateMetricFileName(time);
    ASSERT_EQ(name.size(), 28u) << name;
    EXPECT_EQ(name.substr(19), "_042.cbor");
    EXPECT_EQ(Dumper::ParseMetricFileName(name), 1'700'000'000'042u);
    // Milliseconds take exactly three digits, so both 42 and 0421 are refused, as are other
    // extensions and the undated name.
    for (const char* bad :
         {"2026-12-14_21-05-09_42.cbor", "2026-12-14_21-05-09_0421.cbor",
          "2026-12-14_21-05-09_042.json", "last_metrics.cbor", "2026-12-14_21-05-09_04x.cbor",
          // Names that end inside the time pattern: nothing may be read past their end.
          "2026-12-14_21-05-09", "2026-12-14_21-05-0", "2026-12-14_21-05-09_"}) {
        EXPECT_THROW(Dumper::ParseMetricFileName(bad), RuntimeException) << bad;
    }
    // The extension is a parameter: the name refused above with the default one passes when
    // ".json" is asked for.
    EXPECT_NO_THROW(Dumper::ParseMetricFileName("2026-12-14_21-05-09_042.json", ".json"));
}

// Giving b before a shows that the archive follows the list and does not sort it. The 4097 bytes
// are one more than eight 512-byte tar blocks, so the content needs padding, while the empty file
// has no content blocks at all.
TEST(Archiver, PacksTheFilesUnderTheirBareNamesInOrder) {
    TempDirectory directory;
    WriteFile(directory / "b.cbor", std::string(4097, 'x'));
    WriteFile(directory / "a.cbor", "");
    // An empty list returns an empty name and creates no temporary archive.
    EXPECT_EQ(Dumper::Archiver::CreateArchives(directory.path(), {}), "");
    EXPECT_FALSE(boost::filesystem::exists(directory / ".tmp.tar.zst"));

    ASSERT_EQ(Dumper::Archiver::CreateArchives(directory.path(), {"b.cbor", "a.cbor"}),
              ".tmp.tar.zst");
    const std::string archive = (directory / ".tmp.tar.zst").string();
    EXPECT_EQ(Shell("tar --zstd -tf '" + archive + "'"), "b.cbor\na.cbor\n");
    EXPECT_EQ(Shell("tar --zstd -xOf '" + archive + "' b.cbor"), std::string(4097, 'x'));
    EXPECT_EQ(Shell("tar --zstd -xOf '" + archive + "' a.cbor"), "");
}

// The first file exists and the second does not, so the failure comes with a valid entry in the
// list. The temporary archive must not remain after the exception.
TEST(Archiver, AMissingFileFailsTheArchiveAndLeavesNothing) {
    TempDirectory directory;
    WriteFile(directory / "a.cbor", "a");
    try {
        Dumper::Archiver::CreateArchives(directory.path(), {"a.cbor", "gone.cbor"});
        FAIL() << "no exception";
    } catch (const SystemException& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to get file stat"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(boost::filesystem::exists(directory / ".tmp.tar.zst"));
}

// Gives each test its own directory, registry, timer and log. The registry holds one constant
// metric, general/value with the value 7, so dumps have something to collect.
class DumperTest : public ::testing::Test {
protected:
    DumperTest() {
        registry.checkIn({"general"}, "value",
                         std::make_shared<ConstValueMetric>(Value(std::uint64_t{7})));
    }

    // Takes the settings by value, so setting the directory leaves a caller's table unchanged.
    // After the directory and the interval come the size limit of the metric files, the size limit
    // of the archives, the count limit of the metric files and the count limit of the archives.
    std::unique_ptr<Dumper> Make(Dumper::Settings settings) {
        settings.outputDirectory = directory.path() / "out";
        return Dumper::Create(logger, fs, timer, registry, settings);
    }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& line : backend->Lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    // Compares whole lines and not parts of them, so an expected text must include its
    // "[metrics::Dumper::...]" prefix.
    bool Logged(const std::string& text) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // Declared first and so destroyed last, after the other members.
    TempDirectory directory;
    Registry registry;
    std::shared_ptr<fs::FsImpl> fs = std::make_shared<fs::FsImpl>();
    std::shared_ptr<testing::FakeTimer> timer = std::make_shared<testing::FakeTimer>();
    // Must stay above `logger`, whose initialiser uses it.
    std::shared_ptr<MemoryLoggerBackend> backend = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<LoggerFrontendBase> logger = std::make_shared<LoggerFrontendBase>(
        std::make_shared<LoggerFrontendStaticConfig>(
            5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
        backend);
};

// With interval 0 not even recovery is scheduled, so the timer has nothing pending. Construction
// still writes its seven lines, and the size is asserted first because the checks after it index
// into them.
TEST_F(DumperTest, AnIntervalOfZeroDisablesTheDumper) {
    auto dumper = Make({"", 0, 1, 1, 1, 1});
    EXPECT_FALSE(timer->Pending());
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "[metrics::Dumper::ctor] dump interval: 0");
    EXPECT_EQ(lines[6], "[metrics::Dumper::start] dumper is disabled");
    dumper.reset();
    EXPECT_EQ(Lines().back(), "[metrics::Dumper::dtor] object has been destroyed");
}

// Archives 2, 5 and 9 become 1, 2 and 3 in the same order. Each file contains its original name,
// which shows what was moved where: 2 has to move to 1 before 5 can take 2, or its content would
// be lost. The four names that do not parse keep their place and are not counted.
TEST_F(DumperTest, ArchivesAreRenumberedWithoutGapsAtStart) {
    boost::filesystem::create_directories(directory / "out");
    for (const char* name :
         {"metrics.2.tar.zst", "metrics.5.tar.zst", "metrics.9.tar.zst", "metrics.01.tar.zst",
          "metrics.0.tar.zst", "metrics.1.tar.gz", "2026-12-14_21-05-09_42.cbor"}) {
        WriteFile(directory.path() / "out" / name, name);
    }
    auto dumper = Make({"", 1000, 100, 1000, 100, 100});
    // The interval of 1000 reaches the timer multiplied by 10'000.
    EXPECT_EQ(timer->Duration(), 10'000'000);
    ASSERT_TRUE(timer->Fire());
    const auto out = directory.path() / "out";
    EXPECT_EQ(Files(out), (std::vector<std::string>{"2026-12-14_21-05-09_42.cbor",
                                                    "metrics.0.tar.zst", "metrics.01.tar.zst",
                                                    "metrics.1.tar.gz", "metrics.1.tar.zst",
                                                    "metrics.2.tar.zst", "metrics.3.tar.zst"}));
    EXPECT_EQ(ReadFile(out / "metrics.1.tar.zst"), "metrics.2.tar.zst");
    EXPECT_EQ(ReadFile(out / "metrics.2.tar.zst"), "metrics.5.tar.zst");
    EXPECT_EQ(ReadFile(out / "metrics.3.tar.zst"), "metrics.9.tar.zst");
    // Each of the three archives holds its own 17-character name, hence 3 * 17 = 51 bytes. The
    // dated name with two-digit milliseconds does not count as a metric file.
    EXPECT_TRUE(Logged(
        "[metrics::Dumper::restore] dumper state has been restored, metric file count: 0, metric "
        "file size: 0, archives count: 3, archives size: 51"));
}

// The limit of three lets three files stand. The fourth dump passes it, and all four files go into
// one archive and leave the directory.
TEST_F(DumperTest, TheHistoryIsArchivedOnceItPassesTheCountLimit) {
    auto dumper = Make({"", 1000, 1'000'000, 1'000'000, 3, 100});
    ASSERT_TRUE(timer->Fire());  // recovery
    const auto out = directory.path() / "out";
    for (int dump = 1; dump <= 3; ++dump) {
        ASSERT_TRUE(timer->Fire());
        EXPECT_EQ(Files(out).size(), static_cast<std::size_t>(dump)) << dump;
    }
    const auto history = Files(out);
    ASSERT_TRUE(timer->Fire());  // the fourth file passes the limit of three
    const auto archive = (out / "metrics.1.tar.zst").string();
    EXPECT_EQ(Files(out), std::vector<std::string>{"metrics.1.tar.zst"});
    std::string listed;
    for (const auto& name : history) {
        listed += name + "\n";
    }
    const std::string names = Shell("tar --zstd -tf '" + archive + "'");
    // The fourth file is written and archived within one Fire, so its name was never seen in the
    // directory. The known three are compared as the start of the listing, and the line count
    // covers the fourth.
    EXPECT_EQ(names.substr(0, listed.size()), listed);
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 4);

    // The next archive takes number 1 and shifts the first to 2.
    for (int dump = 0; dump < 4; ++dump) {
        ASSERT_TRUE(timer->Fire());
    }
    EXPECT_EQ(Files(out), (std::vector<std::string>{"metrics.1.tar.zst", "metrics.2.tar.zst"}));
    // The same listing under number 2 shows that the first archive was moved and not packed anew.
    EXPECT_EQ(Shell("tar --zstd -tf '" + (out / "metrics.2.tar.zst").string() + "'"), names);
}

// With both the size and the count limit of the metric files at 0 there are no dated files: the
// two dumps after recovery write the same metrics.cbor, the second replacing the first.
TEST_F(DumperTest, WithoutHistoryOnlyTheLatestFileIsKept) {
    auto dumper = Make({"", 1000, 0, 1000, 0, 100});
    ASSERT_TRUE(timer->Fire());
    ASSERT_TRUE(timer->Fire());
    ASSERT_TRUE(timer->Fire());
    EXPECT_EQ(Files(directory.path() / "out"), std::vector<std::string>{"metrics.cbor"});
    // In CBOR the byte A4 opens a map of four pairs, so the file starts with a map.
    EXPECT_EQ(ReadFile(directory.path() / "out" / "metrics.cbor").substr(0, 1), "\xA4");
}

// After recovery and two dumps the limit of two is just reached. The third dump passes it, but its
// archive cannot be made, so one dated file has to go without being archived. The "blocked" entry
// keeps the obstacle from being removed as an empty directory.
TEST_F(DumperTest, AFailingArchiveKeepsTheFilesWithinTheirLimits) {
    auto dumper = Make({"", 1000, 1'000'000, 1'000'000, 2, 100});
    ASSERT_TRUE(timer->Fire());
    ASSERT_TRUE(timer->Fire());
    ASSERT_TRUE(timer->Fire());
    // A directory where the temporary archive must go makes archiving fail.
    boost::filesystem::create_directories(directory.path() / "out" / ".tmp.tar.zst" / "blocked");
    ASSERT_TRUE(timer->Fire());
    auto files = Files(directory.path() / "out");
    // The obstacle is in the listing too and must not count as a metric file.
    files.erase(std::remove(files.begin(), files.end(), ".tmp.tar.zst"), files.end());
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(
        Logged("[metrics::Dumper::dump] failed to create temporary archives with metrics:"));
}

// Here packing succeeds and numbering fails, unlike in the test before. Archive 1 cannot move to
// 2, so number 1 is not free for the new archive, which stays under its temporary name. The dated
// files must then stay as well, even past their limit, until a later dump completes the numbering.
TEST_F(DumperTest, ArchivedFilesStayUntilTheirArchiveHasItsNumber) {
    const auto out = directory.path() / "out";
    boost::filesystem::create_directories(out);
    WriteFile(out / "metrics.1.tar.zst", "older archive");
    // A directory where the older archive must move makes the numbering fail.
    boost::filesystem::create_directories(out / "metrics.2.tar.zst" / "blocked");
    auto dumper = Make({"", 1000, 1'000'000, 1'000'000, 2, 100});
    ASSERT_TRUE(timer->Fire());  // recovery
    for (int dump = 0; dump < 3; ++dump) {
        ASSERT_TRUE(timer->Fire());
    }
    auto dated = Files(out);
    dated.erase(std::remove_if(dated.begin(), dated.end(),
                               [](const std::string& name) {
                                   return name.find(".cbor") == std::string::npos;
                               }),
                dated.end());
    // Three files remain although the limit is two, since they are not trimmed while their archive
    // waits for a number.
    ASSERT_EQ(dated.size(), 3u);
    EXPECT_TRUE(
        Logged("[metrics::Dumper::dump] failed to rename temporary archives with metrics:"));
    EXPECT_EQ(Shell("tar --zstd -tf '" + (out / ".tmp.tar.zst").string() + "' | wc -l"), "3\n");

    // Once the numbering succeeds, the archive is number 1 and its files go.
    boost::filesystem::remove_all(out / "metrics.2.tar.zst");
    ASSERT_TRUE(timer->Fire());
    for (const auto& name : dated) {
        EXPECT_FALSE(boost::filesystem::exists(out / name)) << name;
    }
    EXPECT_EQ(ReadFile(out / "metrics.2.tar.zst"), "older archive");
    std::string listed;
    for (const auto& name : dated) {
        listed += name + "\n";
    }
    // The archive lists exactly the three earlier files, so the one written by the fourth dump is
    // not in it.
    EXPECT_EQ(Shell("tar --zstd -tf '" + (out / "metrics.1.tar.zst").string() + "'"), listed);
}

TEST_F(DumperTest, LimitsTrimArchivesAndFilesByMode) {
    // Each row starts from 3 * 17 = 51 bytes of archives. A size limit of 40 leaves two of them,
    // as 34 fits and 51 does not. An archive count limit of 0 removes them all, and three dumps
    // are then trimmed to two files. A file size limit of 1 is passed by the first dump, whose
    // archive takes number 1 and moves the others to 2, 3 and 4.
    struct Case {
        const char* what;
        Dumper::Settings settings;  // the directory is set by Make
        int dumps;
        std::vector<std::string> archives;  // left after the dumps
        std::size_t datedFiles;
    };
    // Three archives exist at start, 17 bytes each (their content is their name), 1 the newest.
    const Case cases[] = {
        {"archive count limit",
         {"", 1000, 1'000'000, 1'000'000, 100, 2},
         1,
         {"metrics.1.tar.zst", "metrics.2.tar.zst"},
         1},
        {"archive size limit",
         {"", 1000, 1'000'000, 40, 100, 100},
         1,
         {"metrics.1.tar.zst", "metrics.2.tar.zst"},
         1},
        {"archives off: every archive goes, files trimmed to their count",
         {"", 1000, 1'000'000, 1'000'000, 2, 0},
         3,
         {},
         2},
        {"a file past the size limit is archived at once",
         {"", 1000, 1, 1'000'000, 100, 100},
         1,
         {"metrics.1.tar.zst", "metrics.2.tar.zst", "metrics.3.tar.zst", "metrics.4.tar.zst"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = directory.path() / "out";
        // The rows share one fixture, so what the previous row left must go before the three
        // archives are written again.
        boost::filesystem::remove_all(out);
        boost::filesystem::create_directories(out);
        for (const char* name : {"metrics.1.tar.zst", "metrics.2.tar.zst", "metrics.3.tar.zst"}) {
            WriteFile(out / name, name);
        }
        auto dumper = Make(c.settings);
        ASSERT_TRUE(timer->Fire());  // recovery
        for (int dump = 0; dump < c.dumps; ++dump) {
            ASSERT_TRUE(timer->Fire());
        }
        std::vector<std::string> archives;
        std::size_t dated = 0;
        for (const auto& name : Files(out)) {
            // A prefix test. It would also catch an undated metrics.cbor, which then fails the
            // comparison with the expected archives, while a leftover temporary archive is
            // reported as unexpected below.
            if (name.rfind("metrics.", 0) == 0) {
                archives.push_back(name);
            } else if (name.size() > 5 && name.substr(name.size() - 5) == ".cbor") {
                ++dated;
            } else {
                ADD_FAILURE() << "unexpected file " << name;
            }
        }
        EXPECT_EQ(archives, c.archives);
        EXPECT_EQ(dated, c.datedFiles);
        // The survivors are the newest, renumbered from 1 without gaps.
        if (c.archives.size() == 2) {
            // Archive 3 was the oldest and is the one dropped, so 1 and 2 keep both their numbers
            // and their contents.
            EXPECT_EQ(ReadFile(out / "metrics.1.tar.zst"), "metrics.1.tar.zst");
            EXPECT_EQ(ReadFile(out / "metrics.2.tar.zst"), "metrics.2.tar.zst");
        }
        if (c.archives.size() == 4) {
            EXPECT_EQ(
                Shell("tar --zstd -tf '" + (out / "metrics.1.tar.zst").string() + "' | wc -l"),
                "1\n");
            // Former number 3 is now 4, while number 1 is a real archive holding the single new
            // file.
            EXPECT_EQ(ReadFile(out / "metrics.4.tar.zst"), "metrics.3.tar.zst");
        }
        dumper.reset();
    }
}

// Each failed attempt sets the timer again until the tenth, after which nothing is pending. The
// log must show ten failures and end with the line that says the dumper stops. The file in the way
// has to survive all the attempts.
TEST_F(DumperTest, RecoveryIsTriedTenTimesThenTheDumperStops) {
    // A regular file where the directory should be: it exists but cannot be listed.
    WriteFile(directory.path() / "out", "not a directory");
    auto dumper = Make({"", 1000, 100, 1000, 100, 100});
    for (int attempt = 1; attempt <= 10; ++attempt) {
        ASSERT_TRUE(timer->Fire()) << "no recovery attempt " << attempt;
    }
    EXPECT_FALSE(timer->Pending());
    const auto lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[metrics::Dumper::dump] failed to restore dumper state:"),
              10);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[metrics::Dumper::restore] attempt: 10"), 1);
    EXPECT_EQ(lines.back(),
              "[metrics::Dumper::restore] max attempts count is exceeded, stopping ...");
    EXPECT_EQ(ReadFile(directory.path() / "out"), "not a directory");
}

// The contents of the old directory end up in the new one, without the numbered .tar.gz archive,
// the dated .json file and metrics.json. Names that only share an extension with them, such as
// a.json, stay. The old directory is gone afterwards.
TEST(DumperUpgrade, OnlyTheOlderDumpersFilesAreDeletedOnce) {
    TempDirectory directory;
    auto fs = std::make_shared<fs::FsImpl>();
    const auto old = directory / "old";
    const auto fresh = directory / "new";
    boost::filesystem::create_directories(old);
    for (const char* name :
         {"a.json", "metrics.1.tar.gz", "x.cbor", "2026-12-14_21-05-09_042.json", "metrics.json"}) {
        WriteFile(old / name, "x");
    }
    Dumper::UpgradeDirectory1301(old, fresh, fs);
    EXPECT_FALSE(boost::filesystem::exists(old));
    EXPECT_EQ(Files(fresh), (std::vector<std::string>{".v1301", "a.json", "x.cbor"}));
    // The .v1301 file is present by now, so the second call leaves alone an archive that the first
    // would have deleted.
    WriteFile(fresh / "metrics.2.tar.gz", "x");
    Dumper::UpgradeDirectory1301(old, fresh, fs);
    EXPECT_TRUE(boost::filesystem::exists(fresh / "metrics.2.tar.gz"));
}

// The output path is taken by a regular file, so the upgrade cannot be carried out. It must return
// without throwing, keep the file's content and log the retry once. Clearing the log first keeps
// lines of earlier tests out of that count.
TEST(DumperUpgrade, AFileAtTheOutputPathIsLeftAloneAndTheUpgradeRetried) {
    ::vyr::testing::ClearLog();
    TempDirectory directory;
    auto fs = std::make_shared<fs::FsImpl>();
    WriteFile(directory / "new", "not a directory");
    Dumper::UpgradeDirectory1301(directory / "old", directory / "new", fs);
    EXPECT_EQ(ReadFile(directory / "new"), "not a directory");
    EXPECT_EQ(
        ::vyr::testing::LogLines(1, "[Dumper::UpgradeDirectory1301] Will be retried next time")
            .size(),
        1u);
}

}  // namespace
}  // namespace vyr::metrics
