/*
 * Exercises the emulated volume from both sides: the Zw file calls that kernel code makes, and the
 * kshim functions that register a volume and write to it raw. The fixture registers one volume for
 * drive S, backed by a folder in a temporary root, so results can be compared with the bytes of
 * the host file. A file gets its clusters when its retrieval pointers are asked for, so the raw
 * write test calls Pointers before it uses a cluster number. Handles are counted around each
 * fixture test, which must therefore close whatever it opens.
 */
#include "win-filter/kshim/fs-volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "win-filter/kshim/temp-vyr-root.h"

namespace {

constexpr char16_t kVolume[] = u"\\Device\\HarddiskVolume9";
constexpr int64_t kCluster = 4096;
// Byte offset of logical cluster 0, which is data_area_sector times bytes_per_sector from SetUp.
// The two must change together, or raw writes would aim at the wrong cluster.
constexpr int64_t kDataArea = 2048 * 512;

class FsVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // MakeFile creates files but not folders, so Store has to exist before a test runs.
        std::filesystem::create_directories(root_.Path() / "S" / "Store");
        kshim::FsVolumeGeometry geometry;
        geometry.bytes_per_sector = 512;
        geometry.sectors_per_cluster = 8;
        geometry.data_area_sector = 2048;
        geometry.total_clusters = 64;
        // Short runs force a file of more than 3 clusters into several extents, which the paging
        // and raw write tests depend on.
        geometry.extent_clusters = 3;
        // The letter is given in lower case on purpose: registration folds it, and the tests
        // expect paths that begin with an upper-case S.
        ASSERT_EQ(kshim::AddFsVolume(kVolume, u's', geometry), STATUS_SUCCESS);
        handles_ = kshim::OpenHandleCount();
    }
    void TearDown() override {
        EXPECT_EQ(kshim::OpenHandleCount(), handles_);
        // Registrations live for the whole process, so without this the next test's AddFsVolume
        // would report a name collision.
        kshim::RemoveFsVolume(kVolume);
    }

    // The default disposition opens existing files only; MakeFile passes FILE_OPEN_IF to create
    // one. On success the caller owns the handle and must close it.
    NTSTATUS Open(const char16_t* name, HANDLE* handle, ULONG disposition = FILE_OPEN) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        return ZwCreateFile(handle, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }

    // A file of the volume holding size bytes, each byte the low bits of its offset's cluster number.
    HANDLE MakeFile(const char16_t* name, size_t size) {
        HANDLE file = nullptr;
        EXPECT_EQ(Open(name, &file, FILE_OPEN_IF), STATUS_SUCCESS);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            // With 4096-byte clusters, offset 4095 holds 0 and offset 4096 holds 1, so a byte that
            // lands in the wrong cluster shows up as a wrong value.
            bytes[i] = static_cast<uint8_t>(i / kCluster);
        }
        IO_STATUS_BLOCK io{};
        LARGE_INTEGER offset{0};
        EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, bytes.data(), static_cast<ULONG>(size), &offset,
                              nullptr),
                  STATUS_SUCCESS);
        return file;
    }

    // One answer to a retrieval pointers request. When the status is neither success nor
    // STATUS_BUFFER_OVERFLOW, starting_vcn stays 0 and extents stays empty.
    struct Reply {
        NTSTATUS status;
        int64_t starting_vcn;
        std::vector<RETRIEVAL_POINTERS_EXTENT> extents;
    };

    // Asks for the extents from vcn on, with an output buffer of exactly 16 bytes of head plus 16
    // for each extent. A room of 0 leaves just the head, which is too small for an answer.
    Reply Pointers(HANDLE file, int64_t vcn, ULONG room_for_extents) {
        std::vector<uint8_t> out(16 + 16 * room_for_extents);
        STARTING_VCN_INPUT_BUFFER start{{vcn}};
        IO_STATUS_BLOCK io{};
        Reply reply{};
        reply.status = ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTERS, &start,
                                       sizeof start, out.data(), static_cast<ULONG>(out.size()));
        // STATUS_BUFFER_OVERFLOW is a warning: the extents that fit are valid, so they are read
        // just as on success.
        if (NT_SUCCESS(reply.status) || reply.status == STATUS_BUFFER_OVERFLOW) {
            ULONG count = 0;
            std::memcpy(&count, out.data(), sizeof count);
            EXPECT_EQ(io.Information, 16u + 16u * count);
            // The extent count sits at offset 0 and the starting cluster at offset 8, with the
            // extents following at 16.
            std::memcpy(&reply.starting_vcn, out.data() + 8, 8);
            reply.extents.resize(count);
            std::memcpy(reply.extents.data(), out.data() + 16, 16 * count);
        }
        return reply;
    }

    std::string Contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    kshim::TempVyrRoot root_;
    // Open handles at the end of SetUp; TearDown expects the same number again.
    size_t handles_ = 0;
};

TEST_F(FsVolumeTest, DeviceNamesMapToTheDriveFolder) {
    // The device part matches regardless of case, while the rest of the path is passed on
    // unchanged.
    EXPECT_EQ(kshim::FsVolumeDrivePath(u"\\device\\harddiskvolume9\\Store\\a.bin"), u"S:\\Store\\a.bin");
    EXPECT_EQ(kshim::FsVolumeDrivePath(kVolume), u"S:\\");
    // HarddiskVolume90 begins with the registered name, but the next character is a digit and not
    // a backslash, so it is another device.
    EXPECT_EQ(kshim::FsVolumeDrivePath(u"\\Device\\HarddiskVolume90\\Store"), std::nullopt);
    EXPECT_EQ(kshim::FsVolumeDrivePath(u"C:\\Store"), std::nullopt);

    HANDLE file = MakeFile(u"\\Device\\HarddiskVolume9\\Store\\a.bin", 10);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    EXPECT_EQ(Contents(root_.Path() / "S" / "Store" / "a.bin").size(), 10u);
    HANDLE other = nullptr;
    EXPECT_EQ(Open(u"\\Device\\HarddiskVolume90\\Store\\a.bin", &other), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(FsVolumeTest, VolumeQueriesReportTheGeometry) {
    HANDLE volume = nullptr;
    ASSERT_EQ(Open(kVolume, &volume), STATUS_SUCCESS);
    FILE_FS_FULL_SIZE_INFORMATION full{};
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &io, &full, sizeof full, FileFsFullSizeInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(full.BytesPerSector, 512u);
    EXPECT_EQ(full.SectorsPerAllocationUnit, 8u);
    EXPECT_EQ(full.TotalAllocationUnits.QuadPart, 64);
    // One byte short is enough to be refused, and the length is checked before the handle is
    // looked at.
    EXPECT_EQ(ZwQueryVolumeInformationFile(volume, &io, &full, sizeof full - 1, FileFsFullSizeInformation),
              STATUS_INFO_LENGTH_MISMATCH);

    RETRIEVAL_POINTER_BASE base{};
    ASSERT_EQ(ZwFsControlFile(volume, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTER_BASE, nullptr, 0,
                              &base, sizeof base),
              STATUS_SUCCESS);
    // The base is counted in sectors, not bytes: 2048, where kDataArea is 2048 * 512.
    EXPECT_EQ(base.FileAreaOffset.QuadPart, 2048);
    EXPECT_EQ(io.Information, sizeof base);
    EXPECT_EQ(ZwFsControlFile(volume, nullptr, nullptr, nullptr, &io, 0x90000, nullptr, 0, nullptr, 0),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ZwClose(volume), STATUS_SUCCESS);

    // A file on a drive no volume was registered for has no volume to ask.
    std::filesystem::create_directories(root_.Path() / "C");
    HANDLE elsewhere = nullptr;
    ASSERT_EQ(Open(u"C:\\", &elsewhere), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryVolumeInformationFile(elsewhere, &io, &full, sizeof full, FileFsFullSizeInformation),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ZwClose(elsewhere), STATUS_SUCCESS);
}

TEST_F(FsVolumeTest, RetrievalPointersListRunsInPages) {
    // The one byte past nine full clusters needs a tenth, so this also covers rounding up.
    HANDLE file = MakeFile(u"S:\\Store\\a.bin", 9 * kCluster + 1);  // 10 clusters
    // Runs of 3 clusters with a free cluster after each, from cluster 1.
    Reply all = Pointers(file, 0, 8);
    ASSERT_EQ(all.status, STATUS_SUCCESS);
    EXPECT_EQ(all.starting_vcn, 0);
    // Pairs of the cluster after the extent and its logical start. Clusters 0-2 sit at 1-3,
    // cluster 4 stays free, and clusters 3-5 begin at 5; the last extent holds just cluster 9, at
    // 13.
    const int64_t expected[][2] = {{3, 1}, {6, 5}, {9, 9}, {10, 13}};
    ASSERT_EQ(all.extents.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all.extents[i].NextVcn.QuadPart, expected[i][0]) << i;
        EXPECT_EQ(all.extents[i].Lcn.QuadPart, expected[i][1]) << i;
    }

    // Four extents exist and two fit, so the reply is a warning with the first two filled in.
    Reply page = Pointers(file, 0, 2);
    EXPECT_EQ(page.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(page.extents.size(), 2u);
    // A start inside a run reports the whole run.
    Reply middle = Pointers(file, 7, 2);
    EXPECT_EQ(middle.status, STATUS_SUCCESS);
    // Cluster 7 lies in the run that covers 6 to 8, so the reply starts at 6. That run and the
    // last one fill the room of two exactly, hence no warning.
    EXPECT_EQ(middle.starting_vcn, 6);
    EXPECT_EQ(middle.extents.size(), 2u);
    // The file's clusters are 0 to 9, so 10 is the first start beyond its end.
    EXPECT_EQ(Pointers(file, 10, 2).status, STATUS_END_OF_FILE);
    EXPECT_EQ(Pointers(file, 0, 0).status, STATUS_BUFFER_TOO_SMALL);

    // Holes report as unallocated, one extent per stretch.
    kshim::SetFsVolumeHoles(kVolume, 2, 5);
    Reply holes = Pointers(file, 0, 8);
    ASSERT_EQ(holes.status, STATUS_SUCCESS);
    // The hole covers clusters 2 to 6. It cuts the first run after cluster 1, swallows the second
    // and takes cluster 6 from the third, whose remainder begins one cluster later at 10. The
    // three unallocated pieces come back as one extent ending at 7.
    const int64_t with_holes[][2] = {{2, 1}, {7, -1}, {9, 10}, {10, 13}};
    ASSERT_EQ(holes.extents.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(holes.extents[i].NextVcn.QuadPart, with_holes[i][0]) << i;
        EXPECT_EQ(holes.extents[i].Lcn.QuadPart, with_holes[i][1]) << i;
    }
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(FsVolumeTest, ClusterWritesReachTheFileThatHoldsThem) {
    HANDLE file = MakeFile(u"S:\\Store\\a.bin", 4 * kCluster);
    // This call is what gives the file its clusters; before it, a raw write would find no owner
    // for them.
    Reply reply = Pointers(file, 0, 8);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    // Cluster 3 of the file is the first cluster of its second run.
    int64_t lcn = reply.extents[1].Lcn.QuadPart;
    std::vector<uint8_t> block(1024, 0xC3);
    ULONG written = 0;
    // Starts one sector into the cluster, so that the offset within a cluster is tested along with
    // the cluster number.
    ASSERT_EQ(kshim::WriteFsVolume(kVolume, kDataArea + lcn * kCluster + 512, block.data(), 1024, &written),
              STATUS_SUCCESS);
    EXPECT_EQ(written, 1024u);
    std::string contents = Contents(root_.Path() / "S" / "Store" / "a.bin");
    ASSERT_EQ(contents.size(), 4u * kCluster);
    for (size_t i = 0; i < contents.size(); ++i) {
        // Just the 1024 written bytes, file offsets 12800 to 13823, may change; the others keep
        // the pattern from MakeFile.
        bool rewritten = i >= 3 * kCluster + 512 && i < 3 * kCluster + 1536;
        ASSERT_EQ(static_cast<uint8_t>(contents[i]), rewritten ? 0xC3 : i / kCluster) << i;
    }

    // Free clusters take writes without keeping them; ranges outside the window or not in whole sectors fail.
    EXPECT_EQ(kshim::WriteFsVolume(kVolume, kDataArea + 60 * kCluster, block.data(), 1024, &written), STATUS_SUCCESS);
    EXPECT_EQ(Contents(root_.Path() / "S" / "Store" / "a.bin"), contents);
    // The first lies one sector before the data area. The second starts in the window's last
    // sector, so 1024 bytes run 512 past the end. The third is not a multiple of 512.
    const uint64_t bad_offsets[] = {kDataArea - 512, kDataArea + 64 * kCluster - 512, kDataArea + 100};
    for (uint64_t offset : bad_offsets) {
        EXPECT_EQ(kshim::WriteFsVolume(kVolume, offset, block.data(), 1024, &written), STATUS_INVALID_PARAMETER)
            << offset;
    }
    EXPECT_EQ(kshim::WriteFsVolume(u"\\Device\\Other", kDataArea, block.data(), 512, &written),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(FsVolumeTest, CompressionIsAnAttributeOfTheFile) {
    HANDLE file = MakeFile(u"S:\\Store\\a.bin", 10);
    HANDLE second = nullptr;
    ASSERT_EQ(Open(u"S:\\Store\\a.bin", &second), STATUS_SUCCESS);
    // Sets the mark and then clears it through one handle while reading it through the other,
    // which shows that it belongs to the file and not to the handle.
    for (USHORT format : {COMPRESSION_FORMAT_DEFAULT, COMPRESSION_FORMAT_NONE}) {
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_SET_COMPRESSION, &format, sizeof format,
                                  nullptr, 0),
                  STATUS_SUCCESS);
        FILE_BASIC_INFORMATION basic{};
        ASSERT_EQ(ZwQueryInformationFile(second, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
        EXPECT_EQ((basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0, format != COMPRESSION_FORMAT_NONE);
    }
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(FsVolumeTest, MarkHandleWantsAVolumeHandleOfTheSameVolume) {
    HANDLE file = MakeFile(u"S:\\Store\\a.bin", 10);
    HANDLE volume = nullptr;
    ASSERT_EQ(Open(kVolume, &volume), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    MARK_HANDLE_INFO mark{0, volume, MARK_HANDLE_PROTECT_CLUSTERS};
    EXPECT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_MARK_HANDLE, &mark, sizeof mark, nullptr, 0),
              STATUS_SUCCESS);
    // This handle is on the same volume but names a file, not the volume's root, so it does not
    // count as a volume handle.
    mark.VolumeHandle = file;
    EXPECT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_MARK_HANDLE, &mark, sizeof mark, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // A length of 16 is shorter than the structure, so the request is refused before the handle in
    // it is read.
    EXPECT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_MARK_HANDLE, &mark, 16, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(volume), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST(FsVolumeRegistration, RefusesGeometryOutOfRange) {
    kshim::TempVyrRoot root;
    struct Case {
        const char* what;
        ULONG bytes_per_sector;
        ULONG sectors_per_cluster;
        int64_t data_area_sector;
        int64_t total_clusters;
        char16_t letter;
    };
    // Each row breaks one rule and is otherwise valid. For example, 512 * 8192 is 4 MiB, above the
    // 2 MiB cluster limit, and INT64_MAX / 256 sectors of 512 bytes give a byte offset that does
    // not fit.
    const Case cases[] = {
        {"small sector", 256, 8, 0, 64, u'S'},        {"odd sector", 768, 8, 0, 64, u'S'},
        {"odd cluster", 512, 3, 0, 64, u'S'},         {"huge cluster", 512, 8192, 0, 64, u'S'},
        {"negative area", 512, 8, -1, 64, u'S'},      {"area overflow", 512, 8, INT64_MAX / 256, 64, u'S'},
        {"window overflow", 512, 8, 0, INT64_MAX / 1024, u'S'},
        {"bad letter", 512, 8, 0, 64, u'1'},
    };
    for (const Case& c : cases) {
        kshim::FsVolumeGeometry geometry{c.bytes_per_sector, c.sectors_per_cluster, c.data_area_sector,
                                         c.total_clusters, 0};
        EXPECT_EQ(kshim::AddFsVolume(u"\\Device\\Bad", c.letter, geometry), STATUS_INVALID_PARAMETER) << c.what;
    }
    kshim::FsVolumeGeometry good{512, 8, 0, 64, 0};
    ASSERT_EQ(kshim::AddFsVolume(u"\\Device\\Good", u'G', good), STATUS_SUCCESS);
    // The letter differs, so the refusal comes from the name alone, compared without regard to
    // case.
    EXPECT_EQ(kshim::AddFsVolume(u"\\DEVICE\\GOOD", u'H', good), STATUS_OBJECT_NAME_COLLISION);
    kshim::RemoveFsVolume(u"\\Device\\Good");
    EXPECT_EQ(kshim::FsVolumeDrivePath(u"\\Device\\Good\\a"), std::nullopt);
}

}  // namespace
