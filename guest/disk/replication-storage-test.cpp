/*
 * Runs the storage against a real state file in a temporary directory and checks what ends up on
 * disk, in memory and in the log. A second storage built over the same directory stands for a
 * restarted process, since the file is the only thing the two share. Damaged input is written as
 * raw bytes before a storage is constructed, because reading happens only in the constructor. The
 * later tests cover failed writes, several threads at once, the periodic writer driven by a
 * scripted timer, and a child process killed while it saves.
 */
#include "guest/disk/replication-storage.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/async-timers.h"
#include "common/fs/fs-impl.h"
#include "service/config-impl.h"
#include "async/interrupt.h"
#include "common/windows/win-test-support.h"
#include "platform/temp-dir-test-util.h"
#include "threading/inline-executor.h"

namespace vyr::guest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every number is derived from `confirmed`, so states built from different values never compare
// equal and a check can tell which save it got back. For 2 the history maps 2 to 20, the last pair
// is 7 and 70, and the last confirmed number is 20.
ReplicationPersistentState StateOf(const std::string& session, std::uint64_t confirmed) {
    ReplicationPersistentState state;
    state.session = session;
    state.packetNumbers.map.history.Add(confirmed, confirmed * 10);
    state.packetNumbers.map.last = {confirmed + 5, confirmed * 10 + 50};
    state.packetNumbers.lastConfirmed = confirmed * 10;
    state.mappingActive = true;
    return state;
}

// Storages built on Directory() within one test all use the file that File() names, so the helpers
// can damage or inspect it behind a storage's back.
class ReplicationStorageTest : public ::testing::Test {
protected:
    std::string Directory() const { return dir.Path().string(); }
    std::filesystem::path File() const { return dir.Path() / kReplicationStateFileName; }

    void WriteBytes(const Bytes& bytes) const {
        // Truncation matters where one test writes several inputs in turn: a shorter one must not
        // keep the tail of the one before.
        std::ofstream out(File(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    Bytes ReadBytes() const {
        std::ifstream in(File(), std::ios::binary);
        // Stream buffer iterators hand over each byte unchanged, whitespace included. A missing
        // file gives an empty vector, so callers assert that the write succeeded first.
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The warning lines the storage logged.
    std::vector<std::string> Warnings() const {
        std::vector<std::string> texts;
        for (const auto& line : log.backend->Lines()) {
            // Lower levels are more severe: these tests expect 1 for a failed write and 2 for a
            // warning. An empty result therefore rules out errors as well as warnings.
            if (line.level <= 2) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }

    platform::TempDir dir;
    test::ThreadLogCapture log;
};

TEST(ReplicationStorageDirectory, TheConfiguredDirectoryLiesUnderTheRoot) {
    platform::TempVyrRoot root;
    test::ThreadLogCapture log;
    fs::FsImpl fs;
    const std::string directory = PrepareReplicationStorageDirectory(
        fs, service::config::ConfigImpl<VyrGuestContracts::Config>::CreateWithDefaults()
                ->GetStorageDirectory());
    // The directory comes back in its Windows form; it is the storage's constructor that turns it
    // into the native path under the temporary root, as the Path() check below shows.
    EXPECT_EQ(directory, "C:\\ProgramData\\Kelvo\\Halvane\\Service");
    const std::filesystem::path base = root.Path() / "C" / "ProgramData" / "Kelvo";
    EXPECT_TRUE(std::filesystem::is_directory(base / "Halvane" / "Service"));
    EXPECT_TRUE(std::filesystem::is_directory(base / "VyrGuestData" / "Filter"));
    ReplicationStorage storage(directory);
    EXPECT_EQ(storage.Path(), base / "Halvane" / "Service" / "KelvoVyrAgent.VolumeStorage.dat");
    storage.SaveState("r", "v", {});
    EXPECT_TRUE(storage.WriteFile());
    EXPECT_TRUE(std::filesystem::exists(storage.Path()));
}

TEST_F(ReplicationStorageTest, FileBytesForOneReplication) {
    ReplicationStorage storage(Directory());
    storage.SaveState("r", "v", StateOf("s", 1));
    ASSERT_TRUE(storage.WriteFile());
    const Bytes bytes = ReadBytes();
    // 0xA1 opens a map of one entry, 0x61 a text of one byte, 0xA3 a map of three entries and 0x6D
    // a text of 13 bytes. The library keeps object keys sorted, which puts mappingActive first and
    // session last whatever order they were set in.
    const Bytes head = {0xA1, 0x61, 'r', 0xA1, 0x61, 'v', 0xA3, 0x6D, 'm', 'a', 'p', 'p', 'i',
                        'n', 'g', 'A', 'c', 't', 'i', 'v', 'e', 0xF5, 0x6D, 'p', 'a', 'c', 'k'};
    // Stops the test before the iterator arithmetic below could leave the buffer; the 27 bytes of
    // the head also cover the 10 taken from the end.
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head);
    // The last member is the session, "s".
    EXPECT_EQ(Bytes(bytes.end() - 10, bytes.end()),
              (Bytes{0x67, 's', 'e', 's', 's', 'i', 'o', 'n', 0x61, 's'}));
    EXPECT_FALSE(std::filesystem::exists(File().string() + ".tmp"));
}

TEST_F(ReplicationStorageTest, StatesSurviveARestartAndStayApartPerReplication) {
    {
        // The storage has no destructor that saves, so what the second one finds comes from the
        // explicit WriteFile at the end of this scope.
        ReplicationStorage storage(Directory());
        EXPECT_FALSE(storage.LoadState("r1", "v").has_value());
        EXPECT_TRUE(log.Has("[r1] [ReplicationStorage] No saved state for v"));
        storage.SaveState("r1", "v", StateOf("a", 1));
        storage.SaveState("r2", "v", StateOf("b", 2));
        storage.SaveState("r1", "v", StateOf("c", 3));  // replaces
        ASSERT_TRUE(storage.WriteFile());
    }
    ReplicationStorage again(Directory());
    EXPECT_EQ(again.LoadState("r1", "v"), StateOf("c", 3));
    EXPECT_EQ(again.LoadState("r2", "v"), StateOf("b", 2));
    EXPECT_TRUE(log.Has("[r2] [ReplicationStorage] Loaded state for v: session: b, packets: "
                        "confirmed: 20, map: {2 -> 20}, 7 -> 70, mapping: 1"));
    // A volume unknown to a known replication is an ordinary miss, logged below warning level,
    // which the next check relies on.
    EXPECT_FALSE(again.LoadState("r1", "w").has_value());
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ReplicationStorageTest, RemovedReplicationsLeaveTheFileAtTheNextWrite) {
    ReplicationStorage storage(Directory());
    storage.SaveState("r1", "v", StateOf("a", 1));
    storage.SaveState("r2", "v", StateOf("b", 2));
    ASSERT_TRUE(storage.WriteFile());
    EXPECT_TRUE(storage.RemoveReplication("r1"));
    // The second removal finds nothing and reports false. It must not clear the pending change of
    // the first, or the conditional write below would be skipped and r1 would come back after the
    // restart.
    EXPECT_FALSE(storage.RemoveReplication("r1"));
    ASSERT_TRUE(storage.WriteFileIfChanged());
    ReplicationStorage again(Directory());
    EXPECT_FALSE(again.LoadState("r1", "v").has_value());
    EXPECT_EQ(again.LoadState("r2", "v"), StateOf("b", 2));
}

TEST_F(ReplicationStorageTest, WritesOnlyWhenChanged) {
    ReplicationStorage storage(Directory());
    // Nothing to write counts as success, and a storage that started without a file does not
    // create one until a state is saved.
    EXPECT_TRUE(storage.WriteFileIfChanged());
    EXPECT_FALSE(std::filesystem::exists(File()));
    storage.SaveState("r", "v", StateOf("a", 1));
    EXPECT_TRUE(storage.WriteFileIfChanged());
    const auto written = std::filesystem::last_write_time(File());
    // Deleting the file makes a skipped write visible: the storage looks at its own change flag
    // and not at the disk, so the file stays missing until the unconditional WriteFile.
    std::filesystem::remove(File());
    EXPECT_TRUE(storage.WriteFileIfChanged());
    EXPECT_FALSE(std::filesystem::exists(File())) << "nothing changed since the last write";
    EXPECT_TRUE(storage.WriteFile());
    // Greater or equal, because two writes close together can get the same timestamp on a file
    // system with coarse clock ticks.
    EXPECT_GE(std::filesystem::last_write_time(File()), written);
}

Bytes Cbor(const nlohmann::json& json) {
    return nlohmann::json::to_cbor(json);
}

TEST_F(ReplicationStorageTest, MalformedFilesLoadAsAnEmptyDocumentWithAWarning) {
    nlohmann::json good;
    StateOf("s", 1).Serialize(good["r"]["v"]);
    Bytes valid = Cbor(good);
    Bytes trailing = valid;
    trailing.push_back(0);
    // The outermost map is complete only with its last byte, so any shorter prefix ends inside an
    // item. Where exactly depends on the encoded size, which is why the expected reason gives no
    // number.
    Bytes truncated(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2));
    Bytes tagged = {0xC1, 0xA0};  // a tag on an empty map
    // Each level takes one byte, so the expected offset 17 shows that parsing stops at the depth
    // limit instead of recursing through the whole input.
    Bytes deep(100000, 0x81);     // arrays of one element nested 100,000 deep
    deep.push_back(0x00);
    // The eight bytes after 0xBB give an entry count of 2^63 - 1 while one byte follows. The count
    // has to be checked against the bytes left before anything is sized by it.
    Bytes hugeMap = {0xBB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // The same for a text: the length is 2^40, its content would start at offset 10, and the input
    // is 11 bytes long, so one byte is left.
    Bytes hugeText = {0xA1, 0x7B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61};
    // A complete, empty map in CBOR's indefinite-length form. It is well formed by the standard,
    // yet the reader accepts definite lengths only.
    Bytes indefinite = {0xBF, 0xFF};
    Bytes random(300);
    // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 generator(3);
    for (auto& byte : random) {
        byte = static_cast<std::uint8_t>(generator());
    }
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;  // the end of the warning
    };
    const Case cases[] = {
        {"trailing byte", trailing, "1 bytes after the item at offset "},
        {"array", Cbor(nlohmann::json::array({1, 2})), "the document is array, not a map"},
        {"number", Cbor(7), "the document is number, not a map"},
        {"truncated", truncated, "at offset "},
        {"tagged", tagged, "tagged item at offset 1"},
        {"deep", deep, "nesting deeper than 16 at offset 17"},
        {"huge map", hugeMap, "map of 9223372036854775807 entries with 1 bytes left at offset 9"},
        {"huge text", hugeText, "string of 1099511627776 bytes with 1 left at offset 10"},
        {"indefinite", indefinite, "indefinite length at offset 0"},
        {"random", random, ""},
        {"empty", {}, "end of data where an item was expected at offset 0"},
    };
    for (const Case& c : cases) {
        WriteBytes(c.bytes);
        // Each case counts its own warnings, so the lines of the previous one have to go before
        // the constructor reads the file.
        log.backend->Clear();
        ReplicationStorage storage(Directory());
        EXPECT_EQ(storage.Document(), nlohmann::json::object()) << c.name;
        const std::vector<std::string> warnings = Warnings();
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        const std::string prefix =
            "[ReplicationStorage] Failed to read state file " + File().string() + ": ";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(warnings[0].rfind(prefix, 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
        EXPECT_EQ(log.backend->Lines()[0].level, 2) << c.name;
    }
    // A missing file is the first start: no warning.
    std::filesystem::remove(File());
    log.backend->Clear();
    ReplicationStorage fresh(Directory());
    EXPECT_EQ(fresh.Document(), nlohmann::json::object());
    EXPECT_TRUE(Warnings().empty());
    // And the valid bytes of the same document load.
    WriteBytes(valid);
    // Shows that the trailing and truncated variants above were refused for their damage and not
    // for the document they were made from.
    EXPECT_EQ(ReplicationStorage(Directory()).Document(), good);
}

TEST_F(ReplicationStorageTest, AStateThatCannotBeReadIsLoggedAndSkipped) {
    nlohmann::json document;
    StateOf("s", 1).Serialize(document["r"]["v"]);
    // One missing member is enough to make the whole state unreadable, while volume w beside it in
    // the same replication has to load as usual.
    document["r"]["v"].erase("mappingActive");
    StateOf("t", 2).Serialize(document["r"]["w"]);
    WriteBytes(Cbor(document));
    ReplicationStorage storage(Directory());
    EXPECT_FALSE(storage.LoadState("r", "v").has_value());
    EXPECT_EQ(storage.LoadState("r", "w"), StateOf("t", 2));
    const std::vector<std::string> warnings = Warnings();
    // The failure is logged as a context line followed by its nested causes on lines of their own,
    // so a single bad state yields several warnings.
    ASSERT_GE(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "[r][ReplicationStorage] Failed to deserialize state for v:");
    EXPECT_NE(warnings[1].find("Failed to deserialize packet mapping state."), std::string::npos)
        << warnings[1];
}

TEST_F(ReplicationStorageTest, SaveIntoAReplicationThatIsNotAMapThrowsAndChangesNothing) {
    WriteBytes(Cbor(nlohmann::json{{"r", 5}}));
    ReplicationStorage storage(Directory());
    // The member r exists and is a number, so indexing it by volume name throws in the JSON
    // library. The document must come out unchanged, and loading from such a member counts as
    // having no state.
    EXPECT_THROW(storage.SaveState("r", "v", StateOf("s", 1)), std::exception);
    EXPECT_EQ(storage.Document(), (nlohmann::json{{"r", 5}}));
    EXPECT_FALSE(storage.LoadState("r", "v").has_value());
}

TEST_F(ReplicationStorageTest, AFailedWriteIsLoggedAndKeepsTheOldFile) {
    ReplicationStorage storage(Directory());
    storage.SaveState("r", "v", StateOf("a", 1));
    ASSERT_TRUE(storage.WriteFile());
    const Bytes before = ReadBytes();
    // The temporary file's name taken by a directory: the write cannot start.
    std::filesystem::create_directory(File().string() + ".tmp");
    storage.SaveState("r", "v", StateOf("b", 2));
    // SaveState logs a line of its own. Clearing after it leaves the write error as the one line
    // expected below.
    log.backend->Clear();
    EXPECT_FALSE(storage.WriteFile());
    EXPECT_EQ(ReadBytes(), before);
    const auto lines = log.backend->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text.rfind("[ReplicationStorage] Failed to write state file " +
                                      File().string() + ": ",
                                  0),
              0u);
    // Still changed: the next chance writes it.
    std::filesystem::remove(File().string() + ".tmp");
    // A failed write keeps the change flag set, so the conditional write still has work to do and
    // the file ends up with state b in place of a.
    EXPECT_TRUE(storage.WriteFileIfChanged());
    EXPECT_EQ(ReplicationStorage(Directory()).LoadState("r", "v"), StateOf("b", 2));
}

// Saves, loads and writes from several threads at once (run it under ThreadSanitizer too): every
// save lands, and the file read afterwards holds them all.
TEST_F(ReplicationStorageTest, ConcurrentUseKeepsEverySave) {
    ReplicationStorage storage(Directory());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&storage, t] {
            test::ThreadLogCapture quiet;
            const std::string replication = "r" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                storage.SaveState(replication, "v" + std::to_string(i), StateOf("s", i));
                // Each thread uses its own replication id, so no other thread can replace the
                // value between the save and this load, although all of them share the document
                // and the file.
                EXPECT_EQ(storage.LoadState(replication, "v" + std::to_string(i)), StateOf("s", i));
                // Writes happen at i = 0, 10, 20, 30 and 40, so they overlap with saves of the
                // other threads.
                if (i % 10 == 0) {
                    EXPECT_TRUE(storage.WriteFileIfChanged());
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Saves 41 to 49 of a thread follow its last own write and may exist only in memory. This
    // write, made after all joins, has to bring the file level with the document: 4 replications
    // of 50 volumes.
    ASSERT_TRUE(storage.WriteFileIfChanged());
    const nlohmann::json loaded = ReplicationStorage(Directory()).Document();
    EXPECT_EQ(loaded, storage.Document());
    ASSERT_EQ(loaded.size(), 4u);
    for (const auto& replication : loaded.items()) {
        EXPECT_EQ(replication.value().size(), 50u) << replication.key();
    }
}

// A timer whose waits end at once, each after running the next step of a script; after the
// script the wait is interrupted.
class ScriptedTimer final : public IAsyncTimer {
public:
    explicit ScriptedTimer(std::vector<std::function<void()>> steps) : mSteps(std::move(steps)) {}
    AsyncTask<Unit> Wait(std::uint64_t milliseconds) override {
        // Recorded before the script is checked, so the interrupted wait counts too: three steps
        // give four periods.
        periods.push_back(milliseconds);
        if (mNext == mSteps.size()) {
            ThrowInterrupt();
        }
        // The step runs inside the wait, before the write that follows it, so a step sees the
        // result of the writes after earlier waits and its own changes are written right after it.
        mSteps[mNext++]();
        co_return;
    }
    std::vector<std::uint64_t> periods;

private:
    std::vector<std::function<void()>> mSteps;
    std::size_t mNext = 0;
};

TEST_F(ReplicationStorageTest, PeriodicWritesStoreChangesOnly) {
    ReplicationStorage storage(Directory());
    // The first wait is followed by no write, as nothing changed. The second step confirms that
    // and saves a state, which is written when its wait ends; the third step reads it back through
    // a new storage. The fourth wait throws and ends the loop.
    ScriptedTimer timer({
        [] {},
        [&] {
            EXPECT_FALSE(std::filesystem::exists(File())) << "nothing to write yet";
            storage.SaveState("r", "v", StateOf("a", 1));
        },
        [&] {
            EXPECT_EQ(ReplicationStorage(Directory()).LoadState("r", "v"), StateOf("a", 1));
        },
    });
    EXPECT_THROW(RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "write-state"),
                                [&]() -> AsyncTask<Unit> {
                                    return storage.RunPeriodicWrites(timer, 30000);
                                }),
                 Interrupt);
    EXPECT_EQ(timer.periods, (std::vector<std::uint64_t>{30000, 30000, 30000, 30000}));
}

// A writer killed at any point of a save leaves the previous or the new document, never a torn
// or an empty one.
TEST_F(ReplicationStorageTest, AWriterKilledMidSaveLeavesTheOldOrTheNewDocument) {
    // Two documents large enough that a kill often lands inside a write, each held by a storage of
    // its own over the same file.
    ReplicationStorage first(Directory());
    ReplicationStorage second(Directory());
    // The numbers run from 1000 to 1299 in one document and from 5000 to 5299 in the other, so the
    // two differ in every volume and a mixture would equal neither.
    for (int volume = 0; volume < 300; ++volume) {
        const std::string name = "volume-" + std::to_string(volume);
        first.SaveState("r", name, StateOf("session", 1000 + volume));
        second.SaveState("r", name, StateOf("session", 5000 + volume));
    }
    ASSERT_TRUE(first.WriteFile());
    for (int round = 0; round < 8; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The child works on its own copies of both storages, so the parent's documents stay fixed
        // and serve as the reference in every round.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The child never leaves this loop normally, so it cannot return into the test
            // framework or run the fixture's destructors, which belong to the parent.
            for (std::uint64_t save = 0;; ++save) {
                (save % 2 == 0 ? second : first).WriteFile();
                const char tick = 1;
                // The tick is sent once, after the first save has finished, so the kill lands
                // during or after a later save. Leaving through _Exit skips destructors in the
                // child.
                if (save == 0 && ::write(ready[1], &tick, 1) != 1) {
                    std::_Exit(1);
                }
            }
        }
        ::close(ready[1]);
        char tick = 0;
        // Blocks until the child's first save is done. The parent has closed its copy of the
        // writing end, so a child that dies early gives end of file here and not a hang.
        ASSERT_EQ(::read(ready[0], &tick, 1), 1);
        ::close(ready[0]);
        // Let the child run on into a later save for a varying number of its own writes.
        for (int spin = 0; spin < round * 5; ++spin) {
            ::sched_yield();
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Only once the child is reaped is it certain that nothing writes to the file any more.
        // The check after it tells a kill from the child's own exit with 1.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        log.backend->Clear();
        const nlohmann::json loaded = ReplicationStorage(Directory()).Document();
        EXPECT_TRUE(loaded == first.Document() || loaded == second.Document()) << "round " << round;
        // A torn file would load as an empty document with a warning, so silence here confirms
        // that the file was whole.
        EXPECT_TRUE(Warnings().empty()) << "round " << round;
    }
}

}  // namespace
}  // namespace vyr::guest
