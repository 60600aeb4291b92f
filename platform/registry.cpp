/*
 * Keeps a registry tree in the file system: each key is a directory, its subkeys are the
 * directories inside it, and its values sit together in one file. An open key holds a directory
 * descriptor, and its queries read the disk again each time instead of keeping a cache. Creating a
 * subkey, changing values and deleting a key take one registry-wide file lock and look at the disk
 * again under it before they write. Readers take no lock: they rely on the values file being
 * replaced whole by a rename.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/counted-text.h"
#include "platform/little-endian.h"
#include "platform/path-map.h"
#include "platform/unique-fd.h"
#include "platform/utf16.h"

namespace vyr::platform {

// Shared by the keys that descend from one OpenMachine call, so that a subkey still finds the lock
// file after the key it was opened from is gone.
struct RegistryKey::Root {
    std::filesystem::path dir;
    std::filesystem::path lock_file;
};

namespace {

constexpr char kValuesFile[] = ".values";
constexpr char kValuesTemp[] = ".values.tmp";
constexpr char kLockFile[] = ".lock";
constexpr char kMagic[8] = {'V', 'Y', 'R', 'R', 'E', 'G', '0', '1'};
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;

// Callers handle ENOENT themselves where it means something else, such as a key without a values
// file or a directory deleted meanwhile.
NtStatus StatusFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return STATUS_ACCESS_DENIED;
        case ENOMEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        case ENAMETOOLONG:
            return STATUS_OBJECT_NAME_INVALID;
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

using Fd = UniqueFd;

// The registry-wide writer lock: held for the whole read-modify-write of any change.
class WriterLock {
public:
    // flock belongs to the open file description and each call opens a new one, so writers exclude
    // each other between threads as well as between processes. For the same reason a thread that
    // already holds the lock through another object would wait for itself for ever.
    NtStatus Acquire(const std::filesystem::path& lock_file) {
        fd_ = Fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660));
        if (fd_.Get() < 0) {
            return StatusFromErrno(errno);
        }
        // A signal can interrupt the wait, which has no time limit; the loop then asks again.
        while (::flock(fd_.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                return StatusFromErrno(errno);
            }
        }
        return STATUS_SUCCESS;
    }
    // Closing the descriptor releases the lock.

private:
    Fd fd_;
};

// Orders by folded units, a prefix before the longer name. It folds as RegistryNamesEqual does, so
// names equal there are ties here.
bool LessNoCase(std::u16string_view a, std::u16string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = FoldAscii(a[i]);
        const char16_t y = FoldAscii(b[i]);
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

// A key name becomes a directory name. A leading '.' is reserved for the store's own files, which
// also keeps "." and ".." out; '/' would reach into another directory and a null would cut the
// name short. The strict conversion at the end is what lets OpenPath dereference the same
// conversion unchecked.
bool IsValidKeyName(std::u16string_view name) {
    if (name.empty() || name.size() > kRegistryMaxKeyNameChars || name[0] == u'.') {
        return false;
    }
    for (const char16_t c : name) {
        if (c == u'\0' || c == u'/') {
            return false;
        }
    }
    return Utf16ToUtf8(name, Utf16Mode::Strict).has_value();
}

// disk_name keeps the exact bytes for system calls, because name comes from a lenient conversion
// and need not convert back to them.
struct SubkeyEntry {
    std::string disk_name;
    std::u16string name;
};

// The key directories inside dirfd (names beginning with '.' are the store's own files).
NtStatus ListSubkeys(int dirfd, std::vector<SubkeyEntry>& out) {
    // Opened anew rather than duplicated: a duplicate would share the read position with dirfd,
    // and a second listing would begin where the first one ended.
    Fd copy(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (copy.Get() < 0) {
        return StatusFromErrno(errno);
    }
    DIR* dir = ::fdopendir(copy.Get());
    if (dir == nullptr) {
        return StatusFromErrno(errno);
    }
    // The DIR now owns the descriptor and closedir closes it; keeping it in copy as well would
    // close it twice.
    copy.Release();
    out.clear();
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems do not report the entry type, so it is looked up, without following a
        // symbolic link.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
            continue;
        }
        auto name = Utf8ToUtf16(entry->d_name, Utf16Mode::Lenient);
        out.push_back({entry->d_name, std::move(*name)});
    }
    ::closedir(dir);
    // readdir promises no order. Sorting gives EnumerateSubkey the same index for the same set of
    // keys, and comparing the exact names on a tie fixes which one FindSubkey meets first if two
    // differ only in case.
    std::sort(out.begin(), out.end(), [](const SubkeyEntry& a, const SubkeyEntry& b) {
        return LessNoCase(a.name, b.name) || (!LessNoCase(b.name, a.name) && a.name < b.name);
    });
    return STATUS_SUCCESS;
}

// Finds the key directory whose name matches name without case; empty when there is none.
NtStatus FindSubkey(int dirfd, std::u16string_view name, std::string& disk_name) {
    std::vector<SubkeyEntry> entries;
    if (const NtStatus status = ListSubkeys(dirfd, entries); !NtSuccess(status)) {
        return status;
    }
    disk_name.clear();
    for (const auto& entry : entries) {
        if (RegistryNamesEqual(entry.name, name)) {
            disk_name = entry.disk_name;
            break;
        }
    }
    return STATUS_SUCCESS;
}

struct ValueEntry {
    std::u16string name;
    RegistryValue value;
};

// File format, little-endian: "VYRREG01", u32 count, then per value: u32 name bytes (UTF-16LE), u32 type,
// u32 data bytes, the name, the data.
std::vector<uint8_t> SerializeValues(const std::vector<ValueEntry>& values) {
    // One value named "ab" with four bytes of data takes 8 + 4 for the header, 12 for the lengths
    // and type, 4 for the name and 4 for the data: 32 bytes.
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    AppendLe32(out, static_cast<uint32_t>(values.size()));
    for (const auto& v : values) {
        AppendLe32(out, static_cast<uint32_t>(v.name.size() * 2));
        AppendLe32(out, v.value.type);
        AppendLe32(out, static_cast<uint32_t>(v.value.data.size()));
        AppendUtf16Le(out, v.name);
        out.insert(out.end(), v.value.data.begin(), v.value.data.end());
    }
    return out;
}

// Takes nothing in the file on trust: each length is checked against the bytes left before it is
// used. On failure out may hold the entries read so far, so callers must look at the status first.
NtStatus ParseValues(const std::vector<uint8_t>& bytes, std::vector<ValueEntry>& out) {
    out.clear();
    if (bytes.size() < sizeof kMagic + 4 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        return STATUS_REGISTRY_CORRUPT;
    }
    size_t at = sizeof kMagic;
    const uint32_t count = LoadLe32(&bytes[at]);
    at += 4;
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes the end of bytes, so this subtraction cannot wrap. 12 is the size of the
        // three fixed fields.
        if (bytes.size() - at < 12) {
            return STATUS_REGISTRY_CORRUPT;
        }
        const uint32_t name_bytes = LoadLe32(&bytes[at]);
        const uint32_t type = LoadLe32(&bytes[at + 4]);
        const uint32_t data_bytes = LoadLe32(&bytes[at + 8]);
        at += 12;
        // An odd name length cannot be whole UTF-16 units. The limits are the ones SetValue
        // enforces, and the sum is formed in size_t so that it is not cut to 32 bits.
        if (name_bytes % 2 != 0 || name_bytes > kRegistryMaxValueNameChars * 2 ||
            data_bytes > kRegistryMaxValueBytes ||
            bytes.size() - at < static_cast<size_t>(name_bytes) + data_bytes) {
            return STATUS_REGISTRY_CORRUPT;
        }
        ValueEntry entry;
        entry.name = FromUtf16Le(std::span<const uint8_t>(bytes).subspan(at, name_bytes));
        at += name_bytes;
        entry.value.type = type;
        entry.value.data.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                                bytes.begin() + static_cast<ptrdiff_t>(at + data_bytes));
        at += data_bytes;
        out.push_back(std::move(entry));
    }
    // Bytes left after the last value mean that the count and the contents disagree.
    return at == bytes.size() ? STATUS_SUCCESS : STATUS_REGISTRY_CORRUPT;
}

// A key without a values file has no values, which is success with an empty list; mtime is then
// left as the caller set it. Works without the lock, since the opened file stays the same complete
// version even if a writer renames a new one into place.
NtStatus LoadValues(int dirfd, std::vector<ValueEntry>& out, int64_t* mtime = nullptr) {
    out.clear();
    Fd fd(::openat(dirfd, kValuesFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) {
        return errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    // The size is checked before the buffer is allocated from it.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kRegistryMaxFileBytes) {
        return STATUS_REGISTRY_CORRUPT;
    }
    // Counts 100-nanosecond steps since 1601. One second and 500 ns after the start of 1970 gives
    // 11644473601 * 10000000 + 5 = 116444736010000005.
    if (mtime != nullptr) {
        *mtime = (st.st_mtim.tv_sec + kEpochDifference) * 10000000 + st.st_mtim.tv_nsec / 100;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return StatusFromErrno(errno);
        }
        if (n == 0) {
            return STATUS_REGISTRY_CORRUPT;  // shrank under us: only a foreign writer does that
        }
        done += static_cast<size_t>(n);
    }
    return ParseValues(bytes, out);
}

// Replaces the values file durably: temporary file, fsync, rename, fsync of the directory.
NtStatus StoreValues(int dirfd, const std::vector<ValueEntry>& values) {
    const std::vector<uint8_t> bytes = SerializeValues(values);
    // The temporary name is fixed, so the caller must hold the writer lock. O_TRUNC clears what an
    // interrupted write may have left, and ENOENT despite O_CREAT means that the key's directory
    // is gone.
    Fd fd(::openat(dirfd, kValuesTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (fd.Get() < 0) {
        return errno == ENOENT ? STATUS_KEY_DELETED : StatusFromErrno(errno);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept because unlinkat may change errno before it is translated.
            const int error = errno;
            ::unlinkat(dirfd, kValuesTemp, 0);
            return StatusFromErrno(error);
        }
        done += static_cast<size_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (::fsync(fd.Get()) != 0) {
        const int error = errno;
        ::unlinkat(dirfd, kValuesTemp, 0);
        return StatusFromErrno(error);
    }
    fd.Reset();
    if (::renameat(dirfd, kValuesTemp, dirfd, kValuesFile) != 0) {
        const int error = errno;
        ::unlinkat(dirfd, kValuesTemp, 0);
        return StatusFromErrno(error);
    }
    // The rename is already visible to readers here; this makes the directory entry itself last
    // through a crash.
    if (::fsync(dirfd) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

// The pointer refers into values and holds until that vector is changed.
ValueEntry* FindValue(std::vector<ValueEntry>& values, std::u16string_view name) {
    for (auto& v : values) {
        if (RegistryNamesEqual(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

// The root's path is empty, so a key directly below it gets no leading backslash.
std::u16string JoinPath(const std::u16string& parent, std::u16string_view name) {
    std::u16string path = parent;
    if (!path.empty()) {
        path.push_back(u'\\');
    }
    path.append(name);
    return path;
}

}  // namespace

// Lengths are compared first, which is enough because folding replaces one unit by one unit.
bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

RegistryKey::~RegistryKey() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The source is left with descriptor -1, so its destructor closes nothing and CheckLive reports an
// invalid handle.
RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : root_(std::move(other.root_)),
      fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      path_(std::move(other.path_)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        root_ = std::move(other.root_);
        fd_ = std::exchange(other.fd_, -1);
        dir_ = std::move(other.dir_);
        path_ = std::move(other.path_);
    }
    return *this;
}

NtStatus RegistryKey::OpenMachine(const std::filesystem::path& registry_dir, RegistryKey& out) {
    std::error_code ec;
    // The error code is not examined here: if the directory could not be made, the open below
    // fails and reports why.
    std::filesystem::create_directories(registry_dir, ec);
    Fd fd(::open(registry_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return StatusFromErrno(errno);
    }
    // dir_ is set and path_ stays empty, which is how Delete recognises the root.
    RegistryKey key;
    key.root_ = std::make_shared<const Root>(Root{registry_dir, registry_dir / kLockFile});
    key.fd_ = fd.Release();
    key.dir_ = registry_dir;
    out = std::move(key);
    return STATUS_SUCCESS;
}

NtStatus RegistryKey::OpenMachine(RegistryKey& out) { return OpenMachine(VyrRoot() / "registry", out); }

// A descriptor stays valid after its directory is removed, so an open key cannot tell from it
// alone. The link count falls to zero on removal, and that is what shows the key as deleted.
NtStatus RegistryKey::CheckLive() const {
    if (fd_ < 0) {
        return STATUS_INVALID_HANDLE;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return StatusFromErrno(errno);
    }
    return st.st_nlink == 0 ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

NtStatus RegistryKey::OpenSubkey(std::u16string_view path, RegistryKey& out) const {
    return OpenPath(path, false, out, nullptr);
}

NtStatus RegistryKey::CreateSubkey(std::u16string_view path, RegistryKey& out, bool* created) const {
    return OpenPath(path, true, out, created);
}

// Walks the path one name at a time, each step opened relative to the directory before it. With
// create set, missing keys are made on the way; those already made remain if a later step fails.
// out is assigned only on success.
NtStatus RegistryKey::OpenPath(std::u16string_view path, bool create, RegistryKey& out,
                               bool* created) const {
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    std::vector<std::u16string_view> names;
    if (!path.empty()) {
        size_t start = 0;
        while (true) {
            const size_t end = path.find(u'\\', start);
            // "a\b" gives two names. A leading, doubled or trailing backslash gives an empty name,
            // which the check below refuses.
            names.push_back(path.substr(start, end == std::u16string_view::npos ? end : end - start));
            if (end == std::u16string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }
    // The whole path is checked before the walk, so a bad last name does not leave the keys before
    // it created.
    for (const auto name : names) {
        if (!IsValidKeyName(name)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    if (created != nullptr) {
        *created = false;
    }
    // Gives the new key a descriptor of its own, independent of this key's lifetime. For an empty
    // path the result is a second handle to the same key.
    Fd current(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0) {
        return StatusFromErrno(errno);
    }
    std::filesystem::path dir = dir_;
    std::u16string key_path = path_;
    // Declared outside the loop: once taken for the first missing name, the lock is held until the
    // walk returns. Paths that already exist never take it.
    WriterLock lock;
    bool locked = false;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string disk_name;
        if (const NtStatus status = FindSubkey(current.Get(), names[i], disk_name);
            !NtSuccess(status)) {
            return status;
        }
        if (disk_name.empty() && create && !locked) {
            // Look again holding the lock, so that no other writer creates the same name meanwhile.
            if (const NtStatus status = lock.Acquire(root_->lock_file); !NtSuccess(status)) {
                return status;
            }
            locked = true;
            if (const NtStatus status = FindSubkey(current.Get(), names[i], disk_name);
                !NtSuccess(status)) {
                return status;
            }
        }
        if (disk_name.empty()) {
            if (!create) {
                // A missing last name is told apart from a missing key on the way to it.
                return i + 1 == names.size() ? STATUS_OBJECT_NAME_NOT_FOUND
                                             : STATUS_OBJECT_PATH_NOT_FOUND;
            }
            disk_name = *Utf16ToUtf8(names[i], Utf16Mode::Strict);
            if (::mkdirat(current.Get(), disk_name.c_str(), 0755) != 0) {
                return errno == ENOENT ? STATUS_KEY_DELETED : StatusFromErrno(errno);
            }
            ::fsync(current.Get());
            // Reports the last key only; creating just the keys above it leaves the flag false.
            if (created != nullptr && i + 1 == names.size()) {
                *created = true;
            }
        }
        // Fails with ENOENT if the key was deleted after it was found, and refuses a symbolic link
        // put in its place.
        Fd next(::openat(current.Get(), disk_name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (next.Get() < 0) {
            return StatusFromErrno(errno);
        }
        current = std::move(next);
        dir /= disk_name;
        // Uses the spelling on disk, not the caller's: asking for "SOFTWARE" where the directory
        // is "Software" puts "Software" in the path.
        key_path = JoinPath(key_path, *Utf8ToUtf16(disk_name, Utf16Mode::Lenient));
    }
    RegistryKey key;
    key.root_ = root_;
    key.fd_ = current.Release();
    key.dir_ = std::move(dir);
    key.path_ = std::move(key_path);
    out = std::move(key);
    return STATUS_SUCCESS;
}

// Deletes a key that has no subkeys, together with its values. The key object stays open
// afterwards, and its later calls report STATUS_KEY_DELETED.
NtStatus RegistryKey::Delete() const {
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    // The root has no registry path and cannot be deleted.
    if (path_.empty()) {
        return STATUS_ACCESS_DENIED;
    }
    WriterLock lock;
    if (const NtStatus status = lock.Acquire(root_->lock_file); !NtSuccess(status)) {
        return status;
    }
    // Checked again because another writer may have deleted the key while this one waited for the
    // lock.
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    std::vector<SubkeyEntry> subkeys;
    if (const NtStatus status = ListSubkeys(fd_, subkeys); !NtSuccess(status)) {
        return status;
    }
    if (!subkeys.empty()) {
        return STATUS_CANNOT_DELETE;
    }
    // Remove the directory through its parent, after making sure the name still means this directory.
    Fd parent(::open(dir_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0) {
        return StatusFromErrno(errno);
    }
    const std::string name = dir_.filename().string();
    // dir_ is only a remembered path: the key may have been deleted and another created under the
    // same name. Equal device and inode numbers show that the name still leads to the directory
    // held open.
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd_, &mine) != 0 ||
        ::fstatat(parent.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
        return STATUS_KEY_DELETED;
    }
    ::unlinkat(fd_, kValuesTemp, 0);
    // The directory must be empty before it can be removed. A key that never had values has no
    // such file, so ENOENT is no error.
    if (::unlinkat(fd_, kValuesFile, 0) != 0 && errno != ENOENT) {
        return StatusFromErrno(errno);
    }
    if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) {
        // Something other than the store's two values files is still in the directory.
        return errno == ENOTEMPTY || errno == EEXIST ? STATUS_CANNOT_DELETE : StatusFromErrno(errno);
    }
    ::fsync(parent.Get());
    return STATUS_SUCCESS;
}

// Loads the whole values file for each call. out is left untouched unless the value is found.
NtStatus RegistryKey::QueryValue(std::u16string_view name, RegistryValue& out) const {
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    std::vector<ValueEntry> values;
    if (const NtStatus status = LoadValues(fd_, values); !NtSuccess(status)) {
        return status;
    }
    ValueEntry* found = FindValue(values, name);
    if (found == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    out = std::move(found->value);
    return STATUS_SUCCESS;
}

// The shared frame for changes to values: lock, load, let change edit the list, store. change
// returns a status, and a failure leaves the file as it was. It runs with the writer lock held, so
// it must not start another change in this registry.
template <typename Change>
NtStatus RegistryKey::ChangeValues(Change&& change) const {
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    WriterLock lock;
    if (const NtStatus status = lock.Acquire(root_->lock_file); !NtSuccess(status)) {
        return status;
    }
    // The first check spares a closed or deleted key the wait for the lock; this one catches a
    // deletion during that wait.
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    std::vector<ValueEntry> values;
    if (const NtStatus status = LoadValues(fd_, values); !NtSuccess(status)) {
        return status;
    }
    if (const NtStatus status = change(values); !NtSuccess(status)) {
        return status;
    }
    return StoreValues(fd_, values);
}

NtStatus RegistryKey::SetValue(std::u16string_view name, uint32_t type,
                               std::span<const uint8_t> data) const {
    // ParseValues refuses a file with anything longer, so one oversized value would make all the
    // key's values unreadable.
    if (name.size() > kRegistryMaxValueNameChars || data.size() > kRegistryMaxValueBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    return ChangeValues([&](std::vector<ValueEntry>& values) {
        RegistryValue value{type, std::vector<uint8_t>(data.begin(), data.end())};
        // An existing value keeps its place and the spelling of its name; a new one goes to the
        // end.
        if (ValueEntry* found = FindValue(values, name)) {
            found->value = std::move(value);
        } else {
            values.push_back({std::u16string(name), std::move(value)});
        }
        return STATUS_SUCCESS;
    });
}

NtStatus RegistryKey::DeleteValue(std::u16string_view name) const {
    return ChangeValues([&](std::vector<ValueEntry>& values) {
        const auto it = std::find_if(values.begin(), values.end(), [&](const ValueEntry& v) {
            return RegistryNamesEqual(v.name, name);
        });
        if (it == values.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // The values after it move down by one, so a caller that deletes while enumerating must
        // ask for the same index again.
        values.erase(it);
        return STATUS_SUCCESS;
    });
}

// Each call lists the directory afresh, so a subkey created or deleted between two calls can shift
// the indexes. Callers count up from 0 until STATUS_NO_MORE_ENTRIES.
NtStatus RegistryKey::EnumerateSubkey(uint32_t index, std::u16string& name) const {
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    std::vector<SubkeyEntry> subkeys;
    if (const NtStatus status = ListSubkeys(fd_, subkeys); !NtSuccess(status)) {
        return status;
    }
    if (index >= subkeys.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    name = std::move(subkeys[index].name);
    return STATUS_SUCCESS;
}

// Values come in file order, which is the order in which they were first set, not sorted as
// subkeys are.
NtStatus RegistryKey::EnumerateValue(uint32_t index, std::u16string& name,
                                     RegistryValue& value) const {
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    std::vector<ValueEntry> values;
    if (const NtStatus status = LoadValues(fd_, values); !NtSuccess(status)) {
        return status;
    }
    if (index >= values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    name = std::move(values[index].name);
    value = std::move(values[index].value);
    return STATUS_SUCCESS;
}

// Gathers the figures from separate reads without the lock, so a writer at work meanwhile may show
// in some of them and not in others.
NtStatus RegistryKey::QueryInfo(RegistryKeyInfo& out) const {
    if (const NtStatus status = CheckLive(); !NtSuccess(status)) {
        return status;
    }
    std::vector<SubkeyEntry> subkeys;
    if (const NtStatus status = ListSubkeys(fd_, subkeys); !NtSuccess(status)) {
        return status;
    }
    std::vector<ValueEntry> values;
    // Stays 0 for a key without a values file, and the directory's own time then decides.
    int64_t values_time = 0;
    if (const NtStatus status = LoadValues(fd_, values, &values_time); !NtSuccess(status)) {
        return status;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return StatusFromErrno(errno);
    }
    RegistryKeyInfo info;
    info.subkeys = static_cast<uint32_t>(subkeys.size());
    for (const auto& s : subkeys) {
        // Lengths are in bytes, two for each UTF-16 unit and without a terminator: "abc" counts as
        // 6.
        info.max_subkey_name_bytes =
            std::max(info.max_subkey_name_bytes, static_cast<uint32_t>(s.name.size() * 2));
    }
    info.values = static_cast<uint32_t>(values.size());
    for (const auto& v : values) {
        info.max_value_name_bytes =
            std::max(info.max_value_name_bytes, static_cast<uint32_t>(v.name.size() * 2));
        info.max_value_data_bytes =
            std::max(info.max_value_data_bytes, static_cast<uint32_t>(v.value.data.size()));
    }
    // The directory's time moves when entries are added, removed or renamed, the file's when its
    // contents are written; the later of the two is reported.
    const int64_t dir_time =
        (st.st_mtim.tv_sec + kEpochDifference) * 10000000 + st.st_mtim.tv_nsec / 100;
    info.last_write_time = std::max(dir_time, values_time);
    out = info;
    return STATUS_SUCCESS;
}

}  // namespace vyr::platform
