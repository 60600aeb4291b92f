/*
 * Serves the kernel's file calls from host files. ZwCreateFile turns the object name into a
 * Windows path and then a host path, applies the disposition and the sharing rules, and hands out
 * a handle to a FILE_OBJECT whose FsContext holds an OpenFile. The other file calls take a
 * reference through ReferenceFile, work on the descriptor or the recorded state and drop the
 * reference. Open modes live in a table guarded by share_lock and keyed by host path, which
 * creating, renaming and deleting the object keep in step. A separate pair of calls at the end
 * resolves the \SystemRoot link.
 */
#include "win-filter/kshim/file.h"
#include "win-filter/kshim/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/path-map.h"
#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/fs-volume.h"
#include "win-filter/kshim/registry-backend.h"
#include "win-filter/kshim/system-time.h"

namespace {

constexpr std::u16string_view kSystemRootLink = u"\\SystemRoot";
constexpr std::u16string_view kSystemRootTarget = u"\\??\\C:\\Windows";

// Generic rights stay in the access mask as the caller gave them and are not expanded at open, so
// the masks list them beside the specific rights; GENERIC_ALL counts as reading, writing and
// deleting.
constexpr ACCESS_MASK kReadAccess = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kDeleteAccess = DELETE | GENERIC_ALL;

// The state behind a file handle of the file calls.
struct OpenFile {
    int fd = -1;
    std::u16string windows_path;  // as opened, for relative names and renames
    std::string host_path;
    ACCESS_MASK access = 0;
    ULONG share = 0;
    bool directory = false;
    // Writes ignore the caller's offset and go to the current end of the file.
    bool append_only = false;
    // Acted on by DeleteFileObject, when the last reference to the object is gone.
    bool delete_on_close = false;
    ULONG attributes = 0;
    // Used when a call passes no byte offset; it is kept here because pread and pwrite do not move
    // the descriptor's own position.
    int64_t position = 0;
};

// Opens of each host path, for the sharing rules.
struct ShareEntry {
    ACCESS_MASK access;
    ULONG share;
};
// ZwCreateFile holds the lock from the compatibility check until the new entry is in the table, so
// two conflicting opens cannot both pass the check.
std::mutex share_lock;
std::multimap<std::string, ShareEntry> open_shares;

bool Has(ACCESS_MASK access, ACCESS_MASK kind) { return (access & kind) != 0; }

// Whether an open with access and share is compatible with every open of the path (under share_lock).
// An open without data access (attributes, synchronize only) takes no part in sharing, as in the kernel.
bool TakesPartInSharing(ACCESS_MASK access) { return Has(access, kReadAccess | kWriteAccess | kDeleteAccess); }

// The rule works in both directions: what the new open wants must be shared by each existing one,
// and what each existing one holds must be shared by the new one. With an entry of
// FILE_APPEND_DATA sharing reads, a FILE_READ_DATA open that also shares just reads passes the
// first three tests and fails on the other's write access. A path without entries is compatible.
bool ShareCompatible(const std::string& path, ACCESS_MASK access, ULONG share) {
    if (!TakesPartInSharing(access)) {
        return true;
    }
    auto [begin, end] = open_shares.equal_range(path);
    for (auto it = begin; it != end; ++it) {
        const ShareEntry& other = it->second;
        if ((Has(access, kReadAccess) && !(other.share & FILE_SHARE_READ)) ||
            (Has(access, kWriteAccess) && !(other.share & FILE_SHARE_WRITE)) ||
            (Has(access, kDeleteAccess) && !(other.share & FILE_SHARE_DELETE)) ||
            (Has(other.access, kReadAccess) && !(share & FILE_SHARE_READ)) ||
            (Has(other.access, kWriteAccess) && !(share & FILE_SHARE_WRITE)) ||
            (Has(other.access, kDeleteAccess) && !(share & FILE_SHARE_DELETE))) {
            return false;
        }
    }
    return true;
}

// Needs share_lock held. Entries with equal access and share are interchangeable, so the first
// match stands for the caller's own; an open that took no part in sharing matches nothing and
// leaves the table alone.
void RemoveShare(const std::string& path, ACCESS_MASK access, ULONG share) {
    auto [begin, end] = open_shares.equal_range(path);
    for (auto it = begin; it != end; ++it) {
        if (it->second.access == access && it->second.share == share) {
            open_shares.erase(it);
            return;
        }
    }
}

// An error without a case of its own becomes STATUS_IO_DEVICE_ERROR. ENOENT gives the name error,
// so callers that know the parent directory is what is missing test for ENOENT first and return
// the path error themselves.
NTSTATUS FromErrno(int error) {
    switch (error) {
        case ENOENT:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case ENOTDIR:
            return STATUS_OBJECT_PATH_NOT_FOUND;
        case EEXIST:
            return STATUS_OBJECT_NAME_COLLISION;
        case EACCES:
        case EPERM:
        case EROFS:
            return STATUS_ACCESS_DENIED;
        case EISDIR:
            return STATUS_FILE_IS_A_DIRECTORY;
        case ENOTEMPTY:
            return STATUS_DIRECTORY_NOT_EMPTY;
        case ENOSPC:
        case EDQUOT:
            return STATUS_DISK_FULL;
        case ENOMEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        case ENAMETOOLONG:
            return STATUS_OBJECT_NAME_INVALID;
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

// Installed by ZwCreateFile as the object's delete routine. The cast needs the object header to be
// at the start of FILE_OBJECT.
void DeleteFileObject(kshim::ObjectHeader* object) {
    auto* file = reinterpret_cast<FILE_OBJECT*>(object);
    auto* open = static_cast<OpenFile*>(file->FsContext);
    if (open != nullptr) {
        if (open->fd >= 0) {
            close(open->fd);
        }
        if (open->delete_on_close) {
            if (open->directory) {
                rmdir(open->host_path.c_str());
            } else {
                unlink(open->host_path.c_str());
            }
        }
        std::lock_guard lock(share_lock);
        RemoveShare(open->host_path, open->access, open->share);
    }
    delete open;
    delete file;
}

// The file state behind a handle with a new reference on its object, or nullptr.
FILE_OBJECT* ReferenceFile(HANDLE handle, OpenFile** open) {
    auto* object = reinterpret_cast<FILE_OBJECT*>(kshim::ReferenceHandle(handle, kshim::kFileObject));
    if (object == nullptr) {
        return nullptr;
    }
    // FsContext is an OpenFile in the objects that ZwCreateFile builds here, and those carry
    // DeleteFileObject; comparing the delete routine therefore serves as the type check for the
    // cast below. On a mismatch the reference just taken is given back, as the caller gets nothing
    // to release.
    if (object->FsContext == nullptr || object->Object.Delete != DeleteFileObject) {
        ObDereferenceObject(object);
        return nullptr;
    }
    *open = static_cast<OpenFile*>(object->FsContext);
    return object;
}

// Length counts bytes, so it is divided by the character size, and no terminator is expected. A
// null string or buffer gives an empty view. The view borrows the buffer.
std::u16string_view View(const UNICODE_STRING* text) {
    if (text == nullptr || text->Buffer == nullptr) {
        return {};
    }
    return {text->Buffer, text->Length / sizeof(WCHAR)};
}

// The Windows path an object name names (joined to its root directory's path when relative).
NTSTATUS WindowsPath(const OBJECT_ATTRIBUTES* attributes, std::u16string* path) {
    std::u16string_view name = View(attributes->ObjectName);
    if (attributes->RootDirectory == nullptr) {
        *path = std::u16string(name);
        return path->empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
    }
    OpenFile* root = nullptr;
    FILE_OBJECT* object = ReferenceFile(attributes->RootDirectory, &root);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Copied out while the reference is held, because dropping it may delete the OpenFile if the
    // handle is closed meanwhile.
    bool is_directory = root->directory;
    std::u16string base = root->windows_path;
    ObDereferenceObject(object);
    if (!is_directory || (!name.empty() && name.front() == u'\\')) {
        return STATUS_INVALID_PARAMETER;
    }
    *path = base;
    // An empty name stands for the root directory itself; otherwise a base of \ProgramData and the
    // name a.log give \ProgramData\a.log.
    if (!name.empty()) {
        *path += u'\\';
        *path += name;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HostPath(const std::u16string& windows_path, std::string* host_path) {
    std::u16string_view path = windows_path;
    // Trailing backslashes go, so that a directory named with and without one reaches the mapping
    // as the same path; a lone backslash is kept.
    while (path.size() > 1 && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    // A path under a registered volume's device name is a path on that volume's drive.
    std::optional<std::u16string> drive_path = kshim::FsVolumeDrivePath(path);
    auto mapped = vyr::platform::MapWindowsPath(drive_path ? std::u16string_view(*drive_path) : path);
    if (!mapped) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    *host_path = mapped->string();
    return STATUS_SUCCESS;
}

bool PassiveLevel() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

bool IsFsVolumeRoot(const UNICODE_STRING* name) {
    std::u16string_view path(name->Buffer, name->Length / sizeof(WCHAR));
    while (path.size() > 1 && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    return kshim::FsVolumeDrivePath(path).has_value();
}

LARGE_INTEGER ToSystemTime(const timespec& time) {
    // Seconds and nanoseconds both become 100 ns units: 1 s and 500 ns give 10,000,000 + 5, added
    // to the offset of the Unix epoch in system time.
    return LARGE_INTEGER{kshim::kUnixEpochIn100ns + static_cast<int64_t>(time.tv_sec) * 10000000 +
                         time.tv_nsec / 100};
}

}  // namespace

NTSTATUS ZwCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io_status,
                      LARGE_INTEGER* /*allocation_size*/, ULONG file_attributes, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, void* /*ea_buffer*/, ULONG /*ea_length*/) {
    KSHIM_ASSERT(PassiveLevel());
    if (file == nullptr || attributes == nullptr || io_status == nullptr || create_disposition > FILE_OVERWRITE_IF ||
        ((create_options & FILE_DIRECTORY_FILE) && (create_options & FILE_NON_DIRECTORY_FILE))) {
        return STATUS_INVALID_PARAMETER;
    }
    // A device (the mount manager, a volume, a disk) is opened as a file object on its stack; a volume that
    // carries a registered file system opens that file system's root instead, as a mounted volume does.
    if (attributes->RootDirectory == nullptr && attributes->ObjectName != nullptr &&
        kshim::IsDeviceName(attributes->ObjectName) && !IsFsVolumeRoot(attributes->ObjectName)) {
        const NTSTATUS opened = kshim::OpenDeviceFile(attributes->ObjectName, access,
                                                      static_cast<USHORT>(share_access), file);
        io_status->Status = opened;
        io_status->Information = NT_SUCCESS(opened) ? FILE_OPENED : 0;
        return opened;
    }
    std::u16string windows_path;
    NTSTATUS status = WindowsPath(attributes, &windows_path);
    std::string host_path;
    if (NT_SUCCESS(status)) {
        status = HostPath(windows_path, &host_path);
    }
    if (!NT_SUCCESS(status)) {
        io_status->Status = status;
        return status;
    }

    // This look at the host decides between opening and creating. A missing entry (ENOENT) is a
    // normal answer that the disposition deals with; another error ends the call.
    struct stat existing {};
    bool exists = stat(host_path.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) {
        return FromErrno(errno);
    }
    bool want_directory = (create_options & FILE_DIRECTORY_FILE) != 0;
    if (exists) {
        bool is_directory = S_ISDIR(existing.st_mode);
        if (create_disposition == FILE_CREATE) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (want_directory && !is_directory) {
            return STATUS_NOT_A_DIRECTORY;
        }
        if ((create_options & FILE_NON_DIRECTORY_FILE) && is_directory) {
            return STATUS_FILE_IS_A_DIRECTORY;
        }
        // With neither type option given, the existing entry decides; a new entry is a file unless
        // a directory was asked for.
        want_directory = is_directory;
    } else if (create_disposition == FILE_OPEN || create_disposition == FILE_OVERWRITE) {
        // Neither disposition creates anything, so the missing name is an error; looking up the
        // parent tells a missing file from a missing directory. The error_code overload keeps the
        // lookup from throwing.
        std::error_code error;
        bool parent_exists = std::filesystem::is_directory(std::filesystem::path(host_path).parent_path(), error);
        return parent_exists ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
    }

    std::lock_guard lock(share_lock);
    // Checked before the host file is opened, because O_TRUNC below would empty a file that
    // another handle has refused to share.
    if (exists && !ShareCompatible(host_path, access, share_access)) {
        io_status->Status = STATUS_SHARING_VIOLATION;
        return STATUS_SHARING_VIOLATION;
    }
    auto open = std::make_unique<OpenFile>();
    uintptr_t information = FILE_OPENED;
    if (want_directory) {
        if (!exists) {
            if (mkdir(host_path.c_str(), 0775) != 0) {
                return errno == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : FromErrno(errno);
            }
            information = FILE_CREATED;
        }
        open->fd = ::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        int flags = O_CLOEXEC;
        // Dispositions other than FILE_OPEN can create or truncate, so they get a writable
        // descriptor even for a read-only request. The caller is still held to its own rights,
        // because ZwReadFile and ZwWriteFile test open->access and not the descriptor's mode.
        flags |= Has(access, kWriteAccess) || create_disposition != FILE_OPEN ? O_RDWR : O_RDONLY;
        if (!exists) {
            // O_EXCL makes the open fail with a collision if the file has appeared since the stat
            // above, so FILE_CREATED is reported just for a file this call made.
            flags |= O_CREAT | O_EXCL;
            information = FILE_CREATED;
        } else if (create_disposition == FILE_OVERWRITE || create_disposition == FILE_OVERWRITE_IF ||
                   create_disposition == FILE_SUPERSEDE) {
            flags |= O_TRUNC;
            information = create_disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
        }
        open->fd = ::open(host_path.c_str(), flags, 0664);
        if (open->fd < 0 && errno == ENOENT) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    if (open->fd < 0) {
        return FromErrno(errno);
    }
    open->windows_path = windows_path;
    open->host_path = host_path;
    open->access = access;
    open->share = share_access;
    open->directory = want_directory;
    // FILE_APPEND_DATA without a right to write elsewhere. With FILE_WRITE_DATA, GENERIC_WRITE or
    // GENERIC_ALL beside it, the caller's offsets are honoured.
    open->append_only = Has(access, FILE_APPEND_DATA) && !Has(access, FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL);
    open->attributes = want_directory ? FILE_ATTRIBUTE_DIRECTORY
                                      : (file_attributes == 0 ? FILE_ATTRIBUTE_NORMAL : file_attributes);

    auto* object = new (std::nothrow) FILE_OBJECT{};
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    kshim::InitializeObject(&object->Object, kshim::kFileObject, DeleteFileObject);
    KeInitializeEvent(&object->Event, NotificationEvent, FALSE);
    OpenFile* state = open.release();
    object->FsContext = state;
    if (TakesPartInSharing(access)) {
        open_shares.emplace(state->host_path, ShareEntry{access, share_access});
    }
    HANDLE handle = kshim::InsertHandle(&object->Object);
    if (handle == nullptr) {
        // Undone by hand and not through DeleteFileObject, which would lock share_lock a second
        // time while this function holds it; std::mutex is not recursive.
        RemoveShare(state->host_path, access, share_access);
        object->FsContext = nullptr;
        close(state->fd);
        delete state;
        delete object;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *file = handle;
    io_status->Status = STATUS_SUCCESS;
    io_status->Information = information;
    return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE file, HANDLE /*event*/, void* /*apc_routine*/, void* /*apc_context*/,
                    IO_STATUS_BLOCK* io_status, void* buffer, ULONG length, LARGE_INTEGER* byte_offset,
                    ULONG* /*key*/) {
    KSHIM_ASSERT(PassiveLevel());
    OpenFile* open = nullptr;
    FILE_OBJECT* object = ReferenceFile(file, &open);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A given offset wins over the stored position, and a successful read moves the position in
    // both cases. In a 6-byte file, 8 bytes asked at offset 4 return 2 and leave the position at
    // 6, where the next read reports the end of the file.
    int64_t offset = byte_offset != nullptr ? byte_offset->QuadPart : open->position;
    ssize_t done = 0;
    if (open->directory) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!Has(open->access, kReadAccess)) {
        status = STATUS_ACCESS_DENIED;
    } else if (offset < 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        done = pread(open->fd, buffer, length, offset);
        if (done < 0) {
            status = FromErrno(errno);
        } else if (done == 0 && length != 0) {
            status = STATUS_END_OF_FILE;
        } else {
            open->position = offset + done;
        }
    }
    io_status->Status = status;
    io_status->Information = NT_SUCCESS(status) ? static_cast<uintptr_t>(done) : 0;
    ObDereferenceObject(object);
    return status;
}

NTSTATUS ZwWriteFile(HANDLE file, HANDLE /*event*/, void* /*apc_routine*/, void* /*apc_context*/,
                     IO_STATUS_BLOCK* io_status, const void* buffer, ULONG length, LARGE_INTEGER* byte_offset,
                     ULONG* /*key*/) {
    KSHIM_ASSERT(PassiveLevel());
    OpenFile* open = nullptr;
    FILE_OBJECT* object = ReferenceFile(file, &open);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t written = 0;
    if (open->directory) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!Has(open->access, kWriteAccess)) {
        status = STATUS_ACCESS_DENIED;
    } else {
        int64_t offset = byte_offset != nullptr ? byte_offset->QuadPart : open->position;
        // The end is looked up at each write, so an append-only handle also follows growth made
        // through other handles.
        if (open->append_only || offset == FILE_WRITE_TO_END_OF_FILE) {
            struct stat info {};
            fstat(open->fd, &info);
            offset = info.st_size;
        }
        if (offset < 0) {
            status = STATUS_INVALID_PARAMETER;
        }
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        // pwrite may store fewer bytes than asked, so the loop goes on from written: with 10 bytes
        // asked and 4 stored, the next call writes 6 at offset + 4. An interrupted call is
        // repeated.
        while (NT_SUCCESS(status) && written < length) {
            ssize_t done = pwrite(open->fd, bytes + written, length - written, offset + static_cast<int64_t>(written));
            if (done < 0) {
                if (errno == EINTR) {
                    continue;
                }
                status = FromErrno(errno);
            } else {
                written += static_cast<size_t>(done);
            }
        }
        if (NT_SUCCESS(status)) {
            open->position = offset + static_cast<int64_t>(written);
        }
    }
    io_status->Status = status;
    // Bytes stored before a failure are counted too, while the position moves on success alone.
    io_status->Information = written;
    ObDereferenceObject(object);
    return status;
}

// Each class fills a local structure and copies it out only when the caller's buffer can hold the
// whole of it, so a buffer that is too short is left untouched and Information is 0.
NTSTATUS ZwQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, void* information, ULONG length,
                                FILE_INFORMATION_CLASS information_class) {
    KSHIM_ASSERT(PassiveLevel());
    OpenFile* open = nullptr;
    FILE_OBJECT* object = ReferenceFile(file, &open);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    struct stat info {};
    ULONG size = 0;
    if (fstat(open->fd, &info) != 0) {
        status = FromErrno(errno);
    } else if (information_class == FileStandardInformation) {
        FILE_STANDARD_INFORMATION standard{};
        // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
        // 4096 bytes.
        standard.AllocationSize.QuadPart = static_cast<int64_t>(info.st_blocks) * 512;
        standard.EndOfFile.QuadPart = open->directory ? 0 : info.st_size;
        standard.NumberOfLinks = static_cast<ULONG>(info.st_nlink);
        standard.DeletePending = open->delete_on_close ? TRUE : FALSE;
        standard.Directory = open->directory ? TRUE : FALSE;
        size = sizeof standard;
        if (length < size) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        } else {
            std::memcpy(information, &standard, size);
        }
    } else if (information_class == FileBasicInformation) {
        FILE_BASIC_INFORMATION basic{};
        // struct stat has no creation time, so the time of the last status change fills both
        // CreationTime and ChangeTime.
        basic.CreationTime = ToSystemTime(info.st_ctim);
        basic.LastAccessTime = ToSystemTime(info.st_atim);
        basic.LastWriteTime = ToSystemTime(info.st_mtim);
        basic.ChangeTime = ToSystemTime(info.st_ctim);
        // The compressed bit comes from a lookup by device and inode and replaces whatever the
        // opening call passed for it.
        basic.FileAttributes = (open->attributes & ~FILE_ATTRIBUTE_COMPRESSED) |
                               (kshim::FsFileCompressed(info.st_dev, info.st_ino) ? FILE_ATTRIBUTE_COMPRESSED : 0);
        size = sizeof basic;
        if (length < size) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        } else {
            std::memcpy(information, &basic, size);
        }
    } else if (information_class == FilePositionInformation) {
        FILE_POSITION_INFORMATION position{{open->position}};
        size = sizeof position;
        if (length < size) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        } else {
            std::memcpy(information, &position, size);
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    io_status->Status = status;
    io_status->Information = NT_SUCCESS(status) ? size : 0;
    ObDereferenceObject(object);
    return status;
}

namespace {

NTSTATUS Rename(OpenFile* open, const FILE_RENAME_INFORMATION* rename_information, ULONG length) {
    // The order of the tests matters: without the first, the unsigned subtraction in the second
    // would wrap for a short buffer and let a long name through. 0xFFFE is the largest even length
    // a USHORT holds.
    if (length < offsetof(FILE_RENAME_INFORMATION, FileName) ||
        rename_information->FileNameLength > length - offsetof(FILE_RENAME_INFORMATION, FileName) ||
        rename_information->FileNameLength > 0xFFFE) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // An odd length is rounded down to whole characters, 15 to 14.
    UNICODE_STRING name{static_cast<USHORT>(rename_information->FileNameLength & ~1u),
                        static_cast<USHORT>(rename_information->FileNameLength & ~1u),
                        const_cast<WCHAR*>(rename_information->FileName)};
    OBJECT_ATTRIBUTES target;
    InitializeObjectAttributes(&target, &name, OBJ_CASE_INSENSITIVE, rename_information->RootDirectory, nullptr);
    std::u16string windows_path;
    NTSTATUS status = WindowsPath(&target, &windows_path);
    std::string host_path;
    if (NT_SUCCESS(status)) {
        status = HostPath(windows_path, &host_path);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Covers the look at the target, the rename and the table update, so no open through
    // ZwCreateFile can register the target in between.
    std::lock_guard lock(share_lock);
    struct stat existing {};
    if (stat(host_path.c_str(), &existing) == 0) {
        if (!rename_information->ReplaceIfExists) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // Replacing is refused while the target has an entry in the table, whatever that open
        // shares.
        if (open_shares.count(host_path) != 0) {
            return STATUS_ACCESS_DENIED;
        }
    }
    if (rename(open->host_path.c_str(), host_path.c_str()) != 0) {
        return errno == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : FromErrno(errno);
    }
    // Removed under the old path before host_path changes; otherwise DeleteFileObject would look
    // under the new path and leave the old entry behind, blocking later opens.
    RemoveShare(open->host_path, open->access, open->share);
    if (TakesPartInSharing(open->access)) {
        open_shares.emplace(host_path, ShareEntry{open->access, open->share});
    }
    open->host_path = host_path;
    open->windows_path = windows_path;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, const void* information, ULONG length,
                              FILE_INFORMATION_CLASS information_class) {
    KSHIM_ASSERT(PassiveLevel());
    OpenFile* open = nullptr;
    FILE_OBJECT* object = ReferenceFile(file, &open);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    switch (information_class) {
        case FileDispositionInformation:
            if (length < sizeof(FILE_DISPOSITION_INFORMATION)) {
                status = STATUS_INFO_LENGTH_MISMATCH;
            } else if (!Has(open->access, kDeleteAccess)) {
                status = STATUS_ACCESS_DENIED;
            } else {
                open->delete_on_close =
                    static_cast<const FILE_DISPOSITION_INFORMATION*>(information)->DeleteFile != 0;
            }
            break;
        case FileEndOfFileInformation:
            if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) {
                status = STATUS_INFO_LENGTH_MISMATCH;
            } else {
                int64_t size = static_cast<const FILE_END_OF_FILE_INFORMATION*>(information)->EndOfFile.QuadPart;
                // ftruncate both shortens and extends; the added part reads as zeros.
                status = size < 0 ? STATUS_INVALID_PARAMETER
                                  : (ftruncate(open->fd, size) == 0 ? STATUS_SUCCESS : FromErrno(errno));
            }
            break;
        case FileValidDataLengthInformation:
            // Data beyond what was written reads as zeros here, as after a valid data length change.
            if (length < sizeof(FILE_VALID_DATA_LENGTH_INFORMATION)) {
                status = STATUS_INFO_LENGTH_MISMATCH;
            }
            break;
        case FilePositionInformation:
            if (length < sizeof(FILE_POSITION_INFORMATION)) {
                status = STATUS_INFO_LENGTH_MISMATCH;
            } else {
                // Takes effect at the next read or write that passes no byte offset.
                open->position = static_cast<const FILE_POSITION_INFORMATION*>(information)->CurrentByteOffset.QuadPart;
            }
            break;
        case FileRenameInformation:
            status = !Has(open->access, kDeleteAccess)
                         ? STATUS_ACCESS_DENIED
                         : Rename(open, static_cast<const FILE_RENAME_INFORMATION*>(information), length);
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
    }
    io_status->Status = status;
    io_status->Information = 0;
    ObDereferenceObject(object);
    return status;
}

NTSTATUS ZwFlushBuffersFile(HANDLE file, IO_STATUS_BLOCK* io_status) {
    KSHIM_ASSERT(PassiveLevel());
    OpenFile* open = nullptr;
    FILE_OBJECT* object = ReferenceFile(file, &open);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // fdatasync writes the data and the metadata needed to read it back, such as a new size, but
    // may leave out the timestamps.
    NTSTATUS status = fdatasync(open->fd) == 0 ? STATUS_SUCCESS : FromErrno(errno);
    io_status->Status = status;
    io_status->Information = 0;
    ObDereferenceObject(object);
    return status;
}

NTSTATUS kshim::VisitFileHandle(HANDLE file, NTSTATUS (*visit)(void* context, const FileHandleView& view),
                                void* context) {
    OpenFile* open = nullptr;
    FILE_OBJECT* object = ReferenceFile(file, &open);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The view points into the OpenFile, which the reference keeps alive during the call; the
    // visitor must not keep the pointer or the descriptor afterwards.
    NTSTATUS status = visit(context, FileHandleView{&open->host_path, open->fd, open->directory});
    ObDereferenceObject(object);
    return status;
}

namespace {

struct LinkObject {
    kshim::ObjectHeader Object;
};

void DeleteLink(kshim::ObjectHeader* object) { delete reinterpret_cast<LinkObject*>(object); }

}  // namespace

NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK /*access*/, OBJECT_ATTRIBUTES* attributes) {
    KSHIM_ASSERT(PassiveLevel());
    // Both names are case-folded, so \systemroot matches as well. A name relative to a root
    // directory is answered as a missing one.
    if (attributes == nullptr || attributes->RootDirectory != nullptr ||
        kshim::RegistryFoldCase(View(attributes->ObjectName)) != kshim::RegistryFoldCase(kSystemRootLink)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto* object = new (std::nothrow) LinkObject{};
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    kshim::InitializeObject(&object->Object, kshim::kSymbolicLinkObject, DeleteLink);
    HANDLE handle = kshim::InsertHandle(&object->Object);
    if (handle == nullptr) {
        delete object;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *link = handle;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returned_length) {
    kshim::ObjectHeader* object = kshim::ReferenceHandle(link, kshim::kSymbolicLinkObject);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The reference served to check the handle's kind; the target is a constant, so nothing of the
    // object is used after this.
    ObDereferenceObject(object);
    auto bytes = static_cast<ULONG>(kSystemRootTarget.size() * sizeof(WCHAR));
    // Set before the size test, so a caller whose buffer is too small learns how much to allocate:
    // 14 characters, 28 bytes. No terminator is counted or written.
    if (returned_length != nullptr) {
        *returned_length = bytes;
    }
    if (target->MaximumLength < bytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(target->Buffer, kSystemRootTarget.data(), bytes);
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}
