/*
 * Exercises the file and symbolic-link calls against a real directory tree on the host. Each test
 * gets a fresh root through VYR_ROOT, so that a name such as \ProgramData\a.log lands in
 * root_/C/ProgramData/a.log and can be checked with std::filesystem as well as through the
 * handles. The fixture's Create wraps ZwCreateFile for the tests, and TearDown compares the count
 * of open handles with the one taken in SetUp, so a test that leaves a handle open fails.
 */
#include "win-filter/kshim/file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The environment belongs to the whole process, so tests of this fixture cannot run side by side
// in threads; separate processes get separate roots through the pid in the name.
class ZwFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("kshim-file-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "C" / "ProgramData");
        const char* previous = std::getenv("VYR_ROOT");
        // getenv returns null for an unset variable, which std::string cannot take, and the text
        // is copied because setenv may replace the storage it points to.
        previous_root_ = previous == nullptr ? "" : previous;
        setenv("VYR_ROOT", root_.c_str(), 1);
        handles_ = kshim::OpenHandleCount();
    }
    void TearDown() override {
        EXPECT_EQ(kshim::OpenHandleCount(), handles_);
        if (previous_root_.empty()) {
            unsetenv("VYR_ROOT");
        } else {
            setenv("VYR_ROOT", previous_root_.c_str(), 1);
        }
        std::filesystem::remove_all(root_);
    }

    NTSTATUS Create(HANDLE root, const char16_t* name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, HANDLE* file, uintptr_t* information = nullptr) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        IO_STATUS_BLOCK io{};
        // SYNCHRONIZE and the synchronous option are added here, so the tests state just the
        // rights they are about; sharing ignores SYNCHRONIZE.
        NTSTATUS status = ZwCreateFile(file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                       share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (information != nullptr) {
            *information = io.Information;
        }
        return status;
    }

    std::string Contents(const std::filesystem::path& path) {
        // Binary mode keeps the line ends as written; a file that cannot be opened gives an empty
        // string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path root_;
    std::string previous_root_;
    size_t handles_ = 0;
};

TEST_F(ZwFileTest, CreatesDirectoriesAndAppendsToFiles) {
    HANDLE directory = nullptr;
    // Kelvo does not exist yet, and the call creates just the last component, so the missing
    // parent gives the path error and not the name error.
    EXPECT_EQ(Create(nullptr, u"\\??\\C:\\ProgramData\\Kelvo\\Backup", FILE_LIST_DIRECTORY, FILE_SHARE_READ,
                     FILE_OPEN_IF, FILE_DIRECTORY_FILE, &directory),
              STATUS_OBJECT_PATH_NOT_FOUND);
    HANDLE kelvo = nullptr;
    uintptr_t information = 0;
    ASSERT_EQ(Create(nullptr, u"\\ProgramData\\Kelvo", FILE_LIST_DIRECTORY, FILE_SHARE_READ, FILE_OPEN_IF,
                     FILE_DIRECTORY_FILE, &kelvo, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, FILE_CREATED);
    ASSERT_EQ(Create(kelvo, u"Backup", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
                     FILE_DIRECTORY_FILE, &directory),
              STATUS_SUCCESS);
    ZwClose(kelvo);

    // The first pass creates the file and leaves 6 bytes; the second opens it and appends 6 more,
    // giving 12 although both passes write with offset 0.
    for (uintptr_t expected : {FILE_CREATED, FILE_OPENED}) {
        HANDLE file = nullptr;
        ASSERT_EQ(Create(directory, u"KelvoVyrFilter.log", FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                         FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, &file, &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, expected);
        IO_STATUS_BLOCK io{};
        LARGE_INTEGER offset{0};  // an append-only handle writes at the end whatever the offset
        ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, "line\r\n", 6, &offset, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(io.Information, 6u);
        FILE_STANDARD_INFORMATION standard{};
        ASSERT_EQ(ZwQueryInformationFile(file, &io, &standard, sizeof standard, FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(standard.EndOfFile.QuadPart, expected == FILE_CREATED ? 6 : 12);
        EXPECT_EQ(standard.Directory, FALSE);
        ZwClose(file);
    }
    ZwClose(directory);
    EXPECT_EQ(Contents(root_ / "C/ProgramData/Kelvo/Backup/KelvoVyrFilter.log"), "line\r\nline\r\n");

    HANDLE file = nullptr;
    // A share mode of 0 is accepted because the append handles are closed by now; the overwrite
    // empties the 12 bytes before the next write.
    ASSERT_EQ(Create(nullptr, u"C:\\ProgramData\\Kelvo\\Backup\\KelvoVyrFilter.log", FILE_READ_DATA | FILE_WRITE_DATA,
                     0, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, &file, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, FILE_OVERWRITTEN);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{4};
    // Two bytes at offset 4 of the empty file make it 6 bytes long, with zeros in 0 to 3, so the
    // 8-byte read below returns 6.
    ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, "ab", 2, &offset, nullptr), STATUS_SUCCESS);
    char buffer[8] = {};
    offset.QuadPart = 0;
    ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, &offset, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 6u);
    EXPECT_EQ(std::string(buffer + 4, 2), "ab");
    // Offset 6 is exactly the end, where a read of a non-zero length finds nothing and reports the
    // end of the file.
    offset.QuadPart = 6;
    EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, &offset, nullptr),
              STATUS_END_OF_FILE);
    FILE_END_OF_FILE_INFORMATION end{{4096}};
    ASSERT_EQ(ZwSetInformationFile(file, &io, &end, sizeof end, FileEndOfFileInformation), STATUS_SUCCESS);
    ASSERT_EQ(ZwFlushBuffersFile(file, &io), STATUS_SUCCESS);
    ZwClose(file);
    EXPECT_EQ(std::filesystem::file_size(root_ / "C/ProgramData/Kelvo/Backup/KelvoVyrFilter.log"), 4096u);
}

TEST_F(ZwFileTest, SharingIsEnforcedAmongOpenHandles) {
    struct Case {
        ACCESS_MASK first_access;
        ULONG first_share;
        ACCESS_MASK second_access;
        ULONG second_share;
        NTSTATUS status;
    };
    // Sharing is checked in both directions. In the second case the reader is let in because the
    // first open shares reading and the reader shares writing; the third differs in that the
    // reader does not share writing, and is refused. The fourth asks for attributes alone and so
    // passes with a share mode of 0.
    const Case cases[] = {
        {FILE_APPEND_DATA, FILE_SHARE_READ, FILE_APPEND_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {FILE_APPEND_DATA, FILE_SHARE_READ, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, STATUS_SUCCESS},
        {FILE_APPEND_DATA, FILE_SHARE_READ, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {DELETE, 0, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, STATUS_SHARING_VIOLATION},
    };
    for (const auto& c : cases) {
        HANDLE first = nullptr;
        ASSERT_EQ(Create(nullptr, u"\\ProgramData\\shared.log", c.first_access, c.first_share, FILE_OPEN_IF,
                         FILE_NON_DIRECTORY_FILE, &first),
                  STATUS_SUCCESS);
        HANDLE second = nullptr;
        EXPECT_EQ(Create(nullptr, u"\\ProgramData\\shared.log", c.second_access, c.second_share, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE, &second),
                  c.status);
        if (NT_SUCCESS(c.status)) {
            ZwClose(second);
        }
        ZwClose(first);
        HANDLE again = nullptr;
        // Repeating the second open once the first handle is closed shows that closing removes its
        // sharing entry, so the refusals above came from the open handle.
        ASSERT_EQ(Create(nullptr, u"\\ProgramData\\shared.log", c.second_access, c.second_share, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE, &again),
                  STATUS_SUCCESS);
        ZwClose(again);
    }
}

TEST_F(ZwFileTest, RenamesRelativeToADirectoryAndDeletesOnClose) {
    HANDLE directory = nullptr;
    ASSERT_EQ(Create(nullptr, u"\\ProgramData", FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     FILE_OPEN, FILE_DIRECTORY_FILE, &directory),
              STATUS_SUCCESS);
    HANDLE file = nullptr;
    ASSERT_EQ(Create(directory, u"a.log", DELETE | FILE_WRITE_DATA, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &file),
              STATUS_SUCCESS);
    HANDLE other = nullptr;
    ASSERT_EQ(Create(directory, u"a.1.log", FILE_WRITE_DATA, FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                     &other),
              STATUS_SUCCESS);
    // Closed before the rename, because a target that is still open is refused even with
    // ReplaceIfExists.
    ZwClose(other);

    // The structure ends in a name of variable length, so it is laid over a byte buffer with room
    // for the name and aligned for its handle member. The length is in bytes: 7 characters give
    // 14.
    alignas(8) uint8_t buffer[128] = {};
    auto* rename_information = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer);
    const std::u16string target = u"a.1.log";
    rename_information->RootDirectory = directory;
    rename_information->FileNameLength = static_cast<ULONG>(target.size() * 2);
    std::memcpy(rename_information->FileName, target.data(), target.size() * 2);
    IO_STATUS_BLOCK io{};
    rename_information->ReplaceIfExists = FALSE;
    EXPECT_EQ(ZwSetInformationFile(file, &io, buffer, sizeof buffer, FileRenameInformation),
              STATUS_OBJECT_NAME_COLLISION);
    rename_information->ReplaceIfExists = TRUE;
    ASSERT_EQ(ZwSetInformationFile(file, &io, buffer, sizeof buffer, FileRenameInformation), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(root_ / "C/ProgramData/a.log"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "C/ProgramData/a.1.log"));

    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    ASSERT_EQ(ZwSetInformationFile(file, &io, &disposition, sizeof disposition, FileDispositionInformation),
              STATUS_SUCCESS);
    // Setting the disposition just marks the file; the name goes when the handle is closed, and it
    // is the new name, since the rename updated the handle's path.
    EXPECT_TRUE(std::filesystem::exists(root_ / "C/ProgramData/a.1.log"));
    ZwClose(file);
    EXPECT_FALSE(std::filesystem::exists(root_ / "C/ProgramData/a.1.log"));
    ZwClose(directory);
}

TEST_F(ZwFileTest, NamesOutsideTheRootAreRefused) {
    // FILE_OPEN_IF would create a file for a name that was let through, so the refusal has to come
    // from the name itself and not from a missing file.
    for (const char16_t* name : {u"\\??\\C:\\ProgramData\\..\\..\\etc\\passwd", u"\\Device\\HarddiskVolume1\\x",
                                 u"relative\\name", u"\\\\server\\share\\x"}) {
        HANDLE file = nullptr;
        EXPECT_EQ(Create(nullptr, name, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN_IF, 0, &file),
                  STATUS_OBJECT_NAME_INVALID);
    }
    HANDLE file = nullptr;
    // ProgramData exists, so the missing last component gives the name error.
    EXPECT_EQ(Create(nullptr, u"\\ProgramData\\missing.log", FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, &file),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(nullptr, u"\\ProgramData", FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                     &file),
              STATUS_FILE_IS_A_DIRECTORY);
}

TEST_F(ZwFileTest, SystemRootLinkPointsAtTheWindowsDirectory) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\SystemRoot");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE link = nullptr;
    ASSERT_EQ(ZwOpenSymbolicLinkObject(&link, GENERIC_READ, &attributes), STATUS_SUCCESS);
    UNICODE_STRING empty{0, 0, nullptr};
    ULONG needed = 0;
    // A buffer of 0 bytes is refused, but the needed size is still reported: 14 characters of 2
    // bytes make 28, without a terminator.
    EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &empty, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 28u);
    WCHAR buffer[32];
    UNICODE_STRING target{0, sizeof buffer, buffer};
    ASSERT_EQ(ZwQuerySymbolicLinkObject(link, &target, &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(target.Buffer, target.Length / 2), u"\\??\\C:\\Windows");
    ZwClose(link);
    UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\ArcName");
    attributes.ObjectName = &other;
    EXPECT_EQ(ZwOpenSymbolicLinkObject(&link, GENERIC_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
