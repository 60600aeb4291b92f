#pragma once
// The kernel's file calls over the host's file system. A file name is a Windows path ("\??\C:\...", "C:\...",
// a root-relative "\ProgramData\..." or "\SystemRoot\..."), or a name relative to an open directory handle;
// it is translated under VYR_ROOT by the platform's one path mapping, and a name the mapping refuses (a ".."
// component, a device path) gives STATUS_OBJECT_NAME_INVALID. Sharing is enforced among the handles of this
// process as the kernel does (STATUS_SHARING_VIOLATION). All calls are synchronous and require PASSIVE_LEVEL.
#include <string>

#include "win-filter/kshim/dispatcher.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/unicode-string.h"

constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK DELETE = 0x00010000;

constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;

// Create dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x01;
constexpr ULONG FILE_WRITE_THROUGH = 0x02;
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x08;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x10;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;

constexpr ULONG FILE_ATTRIBUTE_SYSTEM = 0x004;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x010;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x080;
constexpr ULONG FILE_ATTRIBUTE_COMPRESSED = 0x800;

// IO_STATUS_BLOCK Information of a create.
constexpr uintptr_t FILE_SUPERSEDED = 0;
constexpr uintptr_t FILE_OPENED = 1;
constexpr uintptr_t FILE_CREATED = 2;
constexpr uintptr_t FILE_OVERWRITTEN = 3;

enum FILE_INFORMATION_CLASS : ULONG {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileRenameInformation = 10,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
    FileValidDataLengthInformation = 39,
};

struct FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
};

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};

struct FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
};

struct FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
};

struct FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
};

struct FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
};

struct FILE_VALID_DATA_LENGTH_INFORMATION {
    LARGE_INTEGER ValidDataLength;
};

// A file object: what a file handle names. FsContext belongs to whoever opened the object (the file calls
// here, or a device's own open).
struct DEVICE_OBJECT;
struct FILE_OBJECT {
    kshim::ObjectHeader Object;
    KEVENT Event;
    void* FsContext;
    void* FsContext2;
    DEVICE_OBJECT* DeviceObject;  // for a file opened on a device: the top of its stack (referenced)
    HANDLE Process;               // the process that opened it
    ACCESS_MASK DesiredAccess;
    USHORT ShareAccess;
    void* FrameworkFile;          // the framework's file object of a framework device, or null
};

// The byte offset that asks a write to append.
constexpr int64_t FILE_WRITE_TO_END_OF_FILE = -1;

NTSTATUS ZwCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io_status,
                      LARGE_INTEGER* allocation_size, ULONG file_attributes, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, void* ea_buffer, ULONG ea_length);

// byte_offset null: at the handle's current position (after the data for an append-only handle).
NTSTATUS ZwReadFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context, IO_STATUS_BLOCK* io_status,
                    void* buffer, ULONG length, LARGE_INTEGER* byte_offset, ULONG* key);
NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context, IO_STATUS_BLOCK* io_status,
                     const void* buffer, ULONG length, LARGE_INTEGER* byte_offset, ULONG* key);

NTSTATUS ZwQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, void* information, ULONG length,
                                FILE_INFORMATION_CLASS information_class);
NTSTATUS ZwSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, const void* information, ULONG length,
                              FILE_INFORMATION_CLASS information_class);
NTSTATUS ZwFlushBuffersFile(HANDLE file, IO_STATUS_BLOCK* io_status);

// Symbolic links: only "\SystemRoot" exists; its target is "\??\C:\Windows". Link handles close with ZwClose.
NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// Copies the target into target (MaximumLength bytes available); STATUS_BUFFER_TOO_SMALL with the needed size
// in returned_length when it does not fit.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returned_length);

namespace kshim {

// What the file-system controls need of an open file of the file calls, valid while visit runs.
struct FileHandleView {
    const std::string* host_path;
    int fd;
    bool directory;
};

// Calls visit with the open file behind a handle (a reference on its object held meanwhile) and returns what
// visit returns; STATUS_INVALID_HANDLE when the handle names no file of these calls.
NTSTATUS VisitFileHandle(HANDLE file, NTSTATUS (*visit)(void* context, const FileHandleView& view), void* context);

}  // namespace kshim
