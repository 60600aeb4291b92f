// The log files of the kernel log library: opening (with the system-root fallback and the "locked"
// names), appending, rotation by size and count, flushing and closing. Windows paths are kept in
// their own form and mapped to the host's file system only where a file is opened; a file another
// program holds locked stands for a sharing violation.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/path-map.h"
#include "win-filter/kshim/debug-print.h"
#include "win-filter/kshim/format.h"
#include "win-filter/kshim/irql.h"
#include "win-filter/log/log-internal.h"

namespace {

const WCHAR kSystemRootName[] = u"\\SystemRoot";
// The terminating null is left out, which gives 11 characters.
constexpr ULONG kSystemRootChars = sizeof(kSystemRootName) / sizeof(WCHAR) - 1;
// Counts characters including the terminator, so a path may have at most 4095. A buffer of this
// size takes 8 KiB of stack.
constexpr ULONG kPathChars = 4096;

// No case gives KLL_STATUS_SHARING_VIOLATION. That status comes only from a failed lock, so an
// open that is denied does not start the search for a "locked" name in LogFile_Create.
NTSTATUS FromErrno(int error) {
    switch (error) {
        case ENOENT:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case ENOTDIR:
            return STATUS_OBJECT_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return STATUS_ACCESS_DENIED;
        case ENOMEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// Lengths are passed in because the text of a UNICODE_STRING need not end in a null. The length
// check comes first so that the loop cannot read past a text shorter than the prefix.
bool StartsWithNoCase(const WCHAR* text, ULONG chars, const WCHAR* prefix, ULONG prefix_chars) {
    if (chars < prefix_chars) {
        return false;
    }
    for (ULONG i = 0; i < prefix_chars; ++i) {
        if (RtlUpcaseUnicodeChar(text[i]) != RtlUpcaseUnicodeChar(prefix[i])) {
            return false;
        }
    }
    return true;
}

// The host path of a Windows path, or an empty string when it cannot be mapped.
std::string HostPath(const WCHAR* text, ULONG chars) {
    const auto mapped = vyr::platform::MapWindowsPath(std::u16string_view(text, chars));
    return mapped ? mapped->string() : std::string();
}

std::string HostPath(const UNICODE_STRING& s) {
    // Length counts bytes, while the mapping expects characters.
    return HostPath(s.Buffer, s.Length / sizeof(WCHAR));
}

// Formats a Windows path into pool memory.
NTSTATUS FormatPath(UNICODE_STRING* out, const WCHAR* format, ...) {
    WCHAR buffer[kPathChars];
    va_list arguments;
    va_start(arguments, format);
    const int chars = _vsnwprintf(buffer, kPathChars, format, arguments);
    va_end(arguments);
    // A negative count means the text was cut off, and a count equal to the buffer size leaves no
    // room for the terminator. An empty result is refused as well, since no path or name may be
    // empty.
    if (chars < 1 || chars >= static_cast<int>(kPathChars)) {
        return STATUS_INTERNAL_ERROR;
    }
    return kllCopyString(out, buffer, static_cast<ULONG>(chars) * sizeof(WCHAR), PagedPool);
}

// The targets of the symbolic links the library reads.
NTSTATUS rtQuerySymbolicLink(const WCHAR* link, ULONG link_chars, UNICODE_STRING* target) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        kllReportError("rtQuerySymbolicLink", 1, STATUS_INVALID_LEVEL);
        return STATUS_INVALID_LEVEL;
    }
    static const WCHAR kWindows[] = u"\\??\\C:\\Windows";
    // Requiring equal lengths turns the prefix comparison into a comparison of the whole name.
    if (link_chars == kSystemRootChars &&
        StartsWithNoCase(link, link_chars, kSystemRootName, link_chars)) {
        return kllCopyString(target, kWindows, sizeof(kWindows) - sizeof(WCHAR), PagedPool);
    }
    kllReportError("rtQuerySymbolicLink", 2, STATUS_OBJECT_NAME_NOT_FOUND);
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Stores the directory in the record with a leading "\SystemRoot" resolved, then checks that it
// exists; it is not created. The old value is freed first and a directory that fails the check is
// freed too, so LogFile_Create can call this again with its fallback.
NTSTATUS LogFile_Create_SetDirectory(LogFile* file, const UNICODE_STRING* directory) {
    const ULONG chars = directory->Length / sizeof(WCHAR);
    // The prefix must end the path or be followed by a separator, so "\SystemRootOld" is taken as
    // an ordinary path.
    const bool systemRoot =
        StartsWithNoCase(directory->Buffer, chars, kSystemRootName, kSystemRootChars) &&
        (chars == kSystemRootChars || directory->Buffer[kSystemRootChars] == u'\\');
    kllFreeString(&file->Directory);
    NTSTATUS status = STATUS_SUCCESS;
    if (systemRoot) {
        const WCHAR* root = nullptr;
        ULONG rootChars = 0;
        status = rtQuerySystemRoot(&root, &rootChars);
        if (!NT_SUCCESS(status)) {
            kllReportError("LogFile_Create_SetDirectory", 1, status);
            return status;
        }
        status = FormatPath(&file->Directory, u"%.*s%.*s", static_cast<int>(rootChars), root,
                            static_cast<int>(chars - kSystemRootChars),
                            directory->Buffer + kSystemRootChars);
    } else {
        status = kllCopyString(&file->Directory, directory->Buffer, directory->Length, PagedPool);
    }
    if (!NT_SUCCESS(status)) {
        kllReportError("LogFile_Create_SetDirectory", 2, status);
        return status;
    }
    const std::string path = HostPath(file->Directory);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        status = path.empty() ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
        kllReportError("LogFile_Create_SetDirectory", 3, status);
        kllFreeString(&file->Directory);
        return status;
    }
    return STATUS_SUCCESS;
}

// Opens (creating) "<directory>\<base name>.log" for appending.
NTSTATUS LogFile_Create_SetFilepath(LogFile* file) {
    kllFreeString(&file->Path);
    NTSTATUS status = FormatPath(&file->Path, u"%wZ\\%wZ.log", &file->Directory, &file->BaseName);
    if (!NT_SUCCESS(status)) {
        kllReportError("LogFile_Create_SetFilepath", 2, status);
        return status;
    }
    const std::string path = HostPath(file->Path);
    const int fd =
        path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno has a meaning only if open was really called, so an unmapped path gets its own
        // status.
        status = path.empty() ? STATUS_OBJECT_PATH_NOT_FOUND : FromErrno(errno);
        kllReportError("LogFile_Create_SetFilepath", 3, status);
        return status;
    }
    // Another writer holding the file stands for a sharing violation.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // Returned without an error report, because the caller answers this status with a warning
        // and another name.
        return KLL_STATUS_SHARING_VIOLATION;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        status = FromErrno(errno);
        ::close(fd);
        kllReportError("LogFile_Create_SetFilepath", 4, status);
        return status;
    }
    // Set only after every step has succeeded. Until then Handle stays -1, so FreeFileRecord does
    // not close a descriptor that was already closed here.
    file->Handle = fd;
    // The file is opened for appending, so the bytes already in it count towards the size limit.
    file->BytesWritten = static_cast<ULONG64>(st.st_size);
    return STATUS_SUCCESS;
}

// Also releases records that LogFile_Create filled only in part, which relies on the zeroed
// strings and the Handle of -1 set there. Closing the descriptor gives up the lock on the file.
void FreeFileRecord(LogFile* file) {
    if (file->Handle >= 0) {
        ::close(file->Handle);
    }
    kllFreeString(&file->Directory);
    kllFreeString(&file->BaseName);
    kllFreeString(&file->Path);
    ExFreePoolWithTag(file, KLL_TAG_FILE);
}

// The host path of "<directory>\<base name>.<number>[.<retry>].log"; empty on failure.
std::string NumberedPath(const LogFile* file, const WCHAR* format, ULONG number, ULONG retry) {
    WCHAR path[kPathChars];
    const int chars =
        _snwprintf(path, kPathChars, format, &file->Directory, &file->BaseName, number, retry);
    if (chars < 1 || chars >= static_cast<int>(kPathChars)) {
        return std::string();
    }
    return HostPath(path, static_cast<ULONG>(chars));
}

// Renames `from` to "<base>.<number>.log", or to "<base>.<number>.<k>.log" for k = 1 to 4 when that
// fails. Returns whether one of them succeeded.
bool RenameToNumber(const LogFile* file, const std::string& from, ULONG number, int step) {
    const std::string target = NumberedPath(file, u"%wZ\\%wZ.%u.log", number, 0);
    if (!target.empty() && ::rename(from.c_str(), target.c_str()) == 0) {
        return true;
    }
    kllReportWarning("LogFile_ShiftFiles", step, FromErrno(errno));
    for (ULONG k = 1; k <= 4; ++k) {
        const std::string alternative = NumberedPath(file, u"%wZ\\%wZ.%u.%u.log", number, k);
        if (!alternative.empty() && ::rename(from.c_str(), alternative.c_str()) == 0) {
            return true;
        }
        kllReportWarning("LogFile_ShiftFiles", step, FromErrno(errno));
    }
    return false;
}

// Rotates the files: numbered ones move up, the live one becomes number 1 and an empty live file
// is opened. Failures before the close leave the old file open and usable; if the reopening fails,
// Handle stays -1. LogFile_Write tells the two outcomes apart by that value.
NTSTATUS LogFile_ShiftFiles(LogFile* file) {
    if (file == nullptr || file->Handle < 0) {
        kllReportError("LogFile_ShiftFiles", 1, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        kllReportError("LogFile_ShiftFiles", 2, STATUS_INVALID_LEVEL);
        return STATUS_INVALID_LEVEL;
    }
    const std::string directory = HostPath(file->Directory);
    struct stat st {};
    // Checked before anything is moved or closed. A vanished directory also clears
    // LOG_CONTROL_FILE, whereas the parameter and IRQL failures above leave the settings alone.
    if (directory.empty() || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        logConfig_ClearControlBits(LOG_CONTROL_FILE);
        kllReportError("LogFile_ShiftFiles", 3, STATUS_OBJECT_PATH_NOT_FOUND);
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // Older numbered files move up by one, newest last, so nothing is overwritten before it moved.
    for (ULONG n = file->CurrentNumber; n >= 1; --n) {
        // An earlier rename may have had to settle for a name with an extra number, so those are
        // tried when the plain name is missing. The first one found moves to the plain name of n +
        // 1 if possible, which drops the extra number again.
        std::string source = NumberedPath(file, u"%wZ\\%wZ.%u.log", n, 0);
        for (ULONG k = 1; k <= 4 && (source.empty() || ::access(source.c_str(), F_OK) != 0); ++k) {
            kllReportWarning("LogFile_ShiftFiles", 7, STATUS_OBJECT_NAME_NOT_FOUND);
            source = NumberedPath(file, u"%wZ\\%wZ.%u.%u.log", n, k);
        }
        // A gap in the numbering is passed over and does not stop the rotation.
        if (!source.empty() && ::access(source.c_str(), F_OK) == 0) {
            RenameToNumber(file, source, n + 1, 10);
        }
    }
    // With a limit of 5 and a count starting at 0, the number rises to 3 and stays there, since 3
    // + 1 is not below 4. The loop then moves files 3, 2 and 1 to 4, 3 and 2, so four numbered
    // files and the live one make five.
    if (file->CurrentNumber + 1 < file->NumberLimit - 1) {
        ++file->CurrentNumber;
        logConfig_SetCurrentNumber(file->CurrentNumber);
        // The record carries the number alone, with only its bit in Mask. A failed store is just a
        // warning, because the rotation works from the value in memory.
        LogConfigRecord record{};
        record.Mask = 1u << LogSettingCurrentNumber;
        record.CurrentNumber = file->CurrentNumber;
        if (!NT_SUCCESS(logConfig_Store(&record))) {
            kllReportWarning("LogFile_ShiftFiles", 11, STATUS_UNSUCCESSFUL);
        }
    }
    ::close(file->Handle);
    // Marks the record as closed in case the reopening below fails.
    file->Handle = -1;
    const std::string current = HostPath(file->Path);
    // A limit of 1 leaves no room for numbered files, so the live file is simply emptied by
    // O_TRUNC below. The truncation also applies when no rename succeeded, and keeps the file's
    // size in step with the BytesWritten of 0.
    if (file->NumberLimit > 1) {
        RenameToNumber(file, current, 1, 15);
    }
    const int fd =
        ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const NTSTATUS status = FromErrno(errno);
        logConfig_ClearControlBits(LOG_CONTROL_FILE);
        kllReportError("LogFile_ShiftFiles", 16, status);
        return status;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    file->Handle = fd;
    file->BytesWritten = 0;
    return STATUS_SUCCESS;
}

}  // namespace

// Resolves the system root once and keeps it in g_kll; later calls return the kept text. The
// caller borrows the pointer, which is valid until rtFreeSystemRoot, and must not free it.
NTSTATUS rtQuerySystemRoot(const WCHAR** root, ULONG* chars) {
    // Negative values are relative times in units of 100 ns, and 10000 of them make a millisecond.
    LARGE_INTEGER timeout{-100 * 10000};  // 100 ms
    NTSTATUS status =
        KeWaitForSingleObject(&g_kll.SystemRootLock, Executive, KernelMode, FALSE, &timeout);
    // Compared with STATUS_SUCCESS itself because NT_SUCCESS also accepts STATUS_TIMEOUT, and
    // after a timeout the lock is not held.
    if (status != STATUS_SUCCESS) {
        kllReportError("rtQuerySystemRoot", 1, status);
        return status == STATUS_TIMEOUT ? STATUS_TIMEOUT : status;
    }
    if (g_kll.SystemRoot == nullptr) {
        UNICODE_STRING target{};
        status = rtQuerySymbolicLink(kSystemRootName, kSystemRootChars, &target);
        if (!NT_SUCCESS(status)) {
            kllReportError("rtQuerySystemRoot", 2, status);
        } else {
            DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "Query: SystemRoot: link: %S\n",
                       target.Buffer);
            static const WCHAR kArcName[] = u"\\ArcName";
            ULONG length = target.Length / sizeof(WCHAR);
            // The 8 is the length of "\ArcName" without its terminator. Such a target names a boot
            // device and not a directory path, so it is refused.
            if (StartsWithNoCase(target.Buffer, length, kArcName, 8)) {
                status = KLL_STATUS_ARC_NAME_REFUSED;
                kllReportError("rtQuerySystemRoot", 3, status);
            } else {
                // A trailing separator is dropped because the text appended later begins with one:
                // "C:\Windows\" and "\Logs" would otherwise give two in a row.
                if (length > 0 && target.Buffer[length - 1] == u'\\') {
                    --length;
                }
                // One character more than the length is allocated for the terminator. The tag must
                // match the one used in rtFreeSystemRoot.
                auto* copy = static_cast<WCHAR*>(ExAllocatePoolWithTag(
                    NonPagedPoolNx, (length + 1) * sizeof(WCHAR), KLL_TAG_SETTINGS));
                if (copy == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    kllReportError("rtQuerySystemRoot", 5, status);
                } else {
                    std::memcpy(copy, target.Buffer, length * sizeof(WCHAR));
                    copy[length] = 0;
                    g_kll.SystemRoot = copy;
                    g_kll.SystemRootChars = length;
                }
            }
            kllFreeString(&target);
        }
    }
    *root = g_kll.SystemRoot;
    *chars = g_kll.SystemRootChars;
    // The event serves as the lock, so every path after a successful wait has to reach this line.
    // A return added above it would make later callers time out.
    KeSetEvent(&g_kll.SystemRootLock, IO_NO_INCREMENT, FALSE);
    return g_kll.SystemRoot != nullptr ? STATUS_SUCCESS : status;
}

// Takes no lock, so it must run only when nobody still uses a pointer from rtQuerySystemRoot.
// Clearing both fields makes a later query resolve the link afresh.
void rtFreeSystemRoot() {
    if (g_kll.SystemRoot != nullptr) {
        ExFreePoolWithTag(g_kll.SystemRoot, KLL_TAG_SETTINGS);
        g_kll.SystemRoot = nullptr;
        g_kll.SystemRootChars = 0;
    }
}

// On success the caller owns the record and releases it with LogFile_Close; on failure *out is
// untouched. Failures also clear LOG_CONTROL_FILE, except a call at the wrong IRQL, which says
// nothing about the settings.
NTSTATUS LogFile_Create(LogFile** out) {
    LogSettings& s = g_kll.Settings;
    if (s.Directory.Buffer == nullptr || s.Template.Buffer == nullptr) {
        logConfig_ClearControlBits(LOG_CONTROL_FILE);
        kllReportError("LogFile_Create", 1, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        kllReportError("LogFile_Create", 2, STATUS_INVALID_LEVEL);
        return STATUS_INVALID_LEVEL;
    }
    auto* file =
        static_cast<LogFile*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(LogFile), KLL_TAG_FILE));
    if (file == nullptr) {
        logConfig_ClearControlBits(LOG_CONTROL_FILE);
        kllReportError("LogFile_Create", 3, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(file, 0, sizeof(*file));
    // Zero is a valid descriptor, so after the memset the field needs -1 to mean "not open".
    file->Handle = -1;
    file->SizeLimit = logConfig_GetFileSize();
    file->NumberLimit = logConfig_GetNumberLimit();
    file->CurrentNumber = logConfig_GetCurrentNumber();
    // A current number above the limit is cut back: 9 with a limit of 5 becomes 4.
    if (file->CurrentNumber > file->NumberLimit) {
        file->CurrentNumber = file->NumberLimit - 1;
        logConfig_SetCurrentNumber(file->CurrentNumber);
    }
    NTSTATUS status = LogFile_Create_SetDirectory(file, &s.Directory);
    if (!NT_SUCCESS(status)) {
        kllReportWarning("LogFile_Create", 4, status);
        // The fallback is the system root directory itself, resolved by the same function.
        UNICODE_STRING fallback = RTL_CONSTANT_STRING(u"\\SystemRoot");
        status = LogFile_Create_SetDirectory(file, &fallback);
        if (!NT_SUCCESS(status)) {
            kllReportError("LogFile_Create", 5, status);
        }
    }
    // From here each stage runs only if the one before succeeded, so all failures meet in the
    // single cleanup near the end.
    if (NT_SUCCESS(status)) {
        status = kllCopyString(&file->BaseName, s.Template.Buffer, s.Template.Length, PagedPool);
        if (!NT_SUCCESS(status)) {
            kllReportError("LogFile_Create", 6, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = LogFile_Create_SetFilepath(file);
        if (status == KLL_STATUS_SHARING_VIOLATION) {
            kllReportWarning("LogFile_Create", 7, status);
            // The unchanged template is kept aside because BaseName is replaced on each try.
            // Building on BaseName would pile up suffixes such as ".locked-1.locked-2".
            UNICODE_STRING original{};
            status = kllCopyString(&original, s.Template.Buffer, s.Template.Length, PagedPool);
            // Tries ".locked-1" to ".locked-5" and stops at the first result that is not a sharing
            // violation, be it success or another error. If all five are held, the violation stays
            // in status and creation fails. Rotation follows the chosen name, as in
            // "KelvoVyrFilter.locked-1.1.log".
            for (int i = 1; NT_SUCCESS(status) && i <= 5; ++i) {
                kllFreeString(&file->BaseName);
                status = FormatPath(&file->BaseName, u"%wZ.locked-%i", &original, i);
                if (!NT_SUCCESS(status)) {
                    kllReportError("LogFile_Create", 8, STATUS_INTERNAL_ERROR);
                    break;
                }
                status = LogFile_Create_SetFilepath(file);
                if (status != KLL_STATUS_SHARING_VIOLATION) {
                    break;
                }
                kllReportWarning("LogFile_Create", 9, status);
            }
            kllFreeString(&original);
        }
    }
    if (!NT_SUCCESS(status)) {
        logConfig_ClearControlBits(LOG_CONTROL_FILE);
        FreeFileRecord(file);
        return status;
    }
    *out = file;
    return STATUS_SUCCESS;
}

// Appends one block, rotating first if needed, so a block is not split between two files. A closed
// record or a raised IRQL is refused without a report.
NTSTATUS LogFile_Write(LogFile* file, const char* data, ULONG length) {
    if (file == nullptr || file->Handle < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_INVALID_LEVEL;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    // Reaching the limit exactly also rotates: 10485000 bytes written plus 760 new ones equal a
    // limit of 10485760. A block larger than the limit is still written whole, after the rotation.
    if (file->BytesWritten + length >= file->SizeLimit) {
        const NTSTATUS status = LogFile_ShiftFiles(file);
        if (!NT_SUCCESS(status)) {
            kllReportWarning("LogFile_Write", 3, status);
            // A rotation that failed early leaves the old file open, and the block is then
            // appended to it beyond the limit. Only a closed file ends the write.
            if (file->Handle < 0) {
                kllReportError("LogFile_Write", 4, status);
                return status;
            }
        }
    }
    ULONG done = 0;
    // write may take fewer bytes than asked, so the loop continues behind those already taken, and
    // a call interrupted by a signal is repeated.
    while (done < length) {
        const ssize_t n = ::write(file->Handle, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as a failure, because repeating it could loop forever.
        if (n <= 0) {
            const NTSTATUS status = n < 0 ? FromErrno(errno) : STATUS_UNSUCCESSFUL;
            kllReportError("LogFile_Write", 5, status);
            return status;
        }
        done += static_cast<ULONG>(n);
    }
    file->BytesWritten += length;
    return STATUS_SUCCESS;
}

// Waits until the file's data has reached the storage device. It needs an open file and
// PASSIVE_LEVEL, as writing does.
NTSTATUS LogFile_Flush(LogFile* file) {
    if (file == nullptr || file->Handle < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_INVALID_LEVEL;
    }
    if (::fdatasync(file->Handle) != 0) {
        const NTSTATUS status = FromErrno(errno);
        kllReportError("LogFile_Flush", 5, status);
        return status;
    }
    return STATUS_SUCCESS;
}

// Accepts null. The record is freed, so the pointer must not be used afterwards. Nothing is
// flushed here, so a caller that needs the data on the device calls LogFile_Flush first.
void LogFile_Close(LogFile* file) {
    if (file != nullptr) {
        FreeFileRecord(file);
    }
}
