/*
 * Stores the replica's disk image through one descriptor opened in the constructor, and the last
 * packet number in a one-line state file. Nothing here ties the two together: the caller has to
 * finish Sync before it calls Store, otherwise a crash could leave a packet number whose data is
 * lost. CopyImageRanges and Store both build under a temporary name and rename at the end, so the
 * final name does not show a half-written result. Failed system calls become exceptions that carry
 * errno and the path.
 */
#include "tests/peer/replica-store.h"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vyr::peer {
namespace {

// Takes the reason from errno, so it has to run before another call can overwrite that value.
[[noreturn]] void Throw(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

void WriteFully(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset,
                const std::string& path) {
    // pwrite may take fewer bytes than asked, so the loop goes on behind what was written: of 10
    // bytes at offset 100 with 4 taken, the next call writes 6 at offset 104.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Throw("Failed to write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Bounds the buffers for zero filling, hashing and copying at 1 MiB, however long the range is.
constexpr std::size_t kChunk = 1 << 20;

}  // namespace

ReplicaImage::ReplicaImage(std::string path, std::uint64_t size)
    : mPath(std::move(path)), mSize(size) {
    // Without O_TRUNC an existing image keeps its data, which the packet number in the state file
    // refers to.
    mFd = ::open(mPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (mFd < 0) {
        Throw("Failed to open the replica image", mPath);
    }
    const off_t end = ::lseek(mFd, 0, SEEK_END);
    // The file is only ever extended. A longer one keeps its length while mSize stays the
    // requested size, so AllocatedBlocks has to clip at mSize.
    if (end < 0 || (static_cast<std::uint64_t>(end) < size &&
                    ::ftruncate(mFd, static_cast<off_t>(size)) != 0)) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here,
        // and errno is kept because close may change it.
        const int error = errno;
        ::close(mFd);
        errno = error;
        Throw("Failed to size the replica image", mPath);
    }
}

ReplicaImage::~ReplicaImage() {
    ::close(mFd);
}

void ReplicaImage::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    WriteFully(mFd, bytes.data(), bytes.size(), offset, mPath);
}

void ReplicaImage::WriteZeros(std::uint64_t offset, std::uint64_t length) {
    // A hole reads as zeros and takes no space; file systems without hole punching get zeros.
    if (::fallocate(mFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return;
    }
    // Any failure of fallocate leads here. It also refuses a length of 0, and then both the buffer
    // and the loop are empty, so nothing is written.
    const std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(length, kChunk), 0);
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk));
        WriteFully(mFd, zeros.data(), n, offset, mPath);
        offset += n;
        length -= n;
    }
}

void ReplicaImage::Read(std::uint64_t offset, std::span<std::uint8_t> into) const {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n =
            ::pread(mFd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Throw("Failed to read", mPath);
        }
        if (n == 0) {
            // Past the end of the file: what a shorter file would have there is zeros.
            std::fill(into.begin() + static_cast<std::ptrdiff_t>(done), into.end(), 0);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void ReplicaImage::Sync() {
    if (::fdatasync(mFd) != 0) {
        Throw("Failed to sync", mPath);
    }
}

std::array<std::uint8_t, 32> ReplicaImage::Digest(std::uint64_t offset,
                                                  std::uint64_t length) const {
    // The hasher takes its input piecewise, so the digest does not depend on the chunk size: 2.5
    // MiB go in as 1 MiB, 1 MiB and 512 KiB. Bytes past the end of the file count as zeros, since
    // Read fills them in.
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, kChunk));
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk));
        Read(offset, std::span(buffer.data(), n));
        blake3_hasher_update(&hasher, buffer.data(), n);
        offset += n;
        length -= n;
    }
    std::array<std::uint8_t, 32> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

void CopyImageRanges(const ReplicaImage& image, const std::vector<ImageRange>& ranges,
                     const std::string& into, const std::string& note) {
    namespace fs = std::filesystem;
    const fs::path final(into);
    // A sibling of the target, for example ".000001-42" beside "000001-42", so the rename stays
    // within one folder.
    const fs::path partial = final.parent_path() / ("." + final.filename().string());
    try {
        fs::create_directories(partial);
        std::vector<std::uint8_t> buffer(kChunk);
        for (const ImageRange& range : ranges) {
            const std::string path = (partial / (std::to_string(range.offset) + ".img")).string();
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (std::uint64_t done = 0; out && done < range.length;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, range.length - done));
                image.Read(range.offset + done, std::span(buffer.data(), n));
                out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
                done += n;
            }
            // Closing flushes what the stream still buffers, so the check comes after it; a write
            // error in the loop also ends up here, because `out` turns false.
            out.close();
            if (!out) {
                Throw("Failed to write", path);
            }
        }
        std::ofstream info(partial / "interval", std::ios::trunc);
        info << note << "\n";
        info.close();
        if (!info) {
            Throw("Failed to write", (partial / "interval").string());
        }
        // Comes last, once every file is closed. If it throws, for example because the target
        // already holds files, the handler below removes the partial folder.
        fs::rename(partial, final);
    } catch (...) {
        // The error_code overload does not throw, so a failed cleanup cannot replace the original
        // exception.
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
}

std::vector<std::uint8_t> ReplicaImage::AllocatedBlocks(std::uint64_t blockSize) const {
    // Both divisions round up: 2.5 MiB in 1 MiB blocks are 3 blocks, which take 1 byte. The block
    // size must not be 0.
    const std::uint64_t blocks = (mSize + blockSize - 1) / blockSize;
    std::vector<std::uint8_t> map(static_cast<std::size_t>((blocks + 7) / 8), 0);
    auto mark = [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t k = first; k < end && k < blocks; ++k) {
            // Block 10, for example, sets bit 2 of byte 1.
            map[k / 8] = static_cast<std::uint8_t>(map[k / 8] | (1u << (k % 8)));
        }
    };
    std::uint64_t at = 0;
    while (at < mSize) {
        // Each pass handles one stretch of data: SEEK_DATA finds its start at or after `at`,
        // SEEK_HOLE its end.
        const off_t data = ::lseek(mFd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break;  // nothing but holes from here to the end of the file
            }
            mark(0, blocks);  // no way to tell: every block may hold data
            break;
        }
        off_t hole = ::lseek(mFd, data, SEEK_HOLE);
        if (hole < 0) {
            // Without an answer, the rest of the image counts as data, since a block wrongly
            // reported as a hole would hide its content.
            hole = static_cast<off_t>(mSize);
        }
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), mSize);
        // In a file longer than mSize the next data may start beyond the image; nothing is left to
        // mark then.
        if (static_cast<std::uint64_t>(data) >= end) {
            break;
        }
        // The start rounds down and the end up, so partly filled blocks count: data from 1.5 to
        // 2.25 MiB marks the 1 MiB blocks 1 and 2.
        mark(static_cast<std::uint64_t>(data) / blockSize, (end + blockSize - 1) / blockSize);
        at = end;
    }
    return map;
}

namespace {
constexpr const char* kStateTag = "vyr-replica-state 1 last-packet ";
}

std::uint64_t ReplicaState::Load() const {
    std::ifstream file(mPath);
    if (!file) {
        // Only a missing file means position 0. One that exists but cannot be opened is an error,
        // because 0 would disown data already received.
        if (!std::filesystem::exists(mPath)) {
            return 0;
        }
        throw std::runtime_error("Failed to read the replica state file " + mPath);
    }
    std::string line;
    std::getline(file, line);
    const std::string tag = kStateTag;
    // Decimal digits only, to the end of the line: no sign, no blanks, no value beyond 64 bits.
    std::uint64_t value = 0;
    // The tag must stand at the start, with at least one character after it.
    bool sound = line.size() > tag.size() && line.rfind(tag, 0) == 0;
    if (sound) {
        const char* end = line.data() + line.size();
        const auto [at, error] = std::from_chars(line.data() + tag.size(), end, value, 10);
        sound = error == std::errc() && at == end;
    }
    if (!sound) {
        throw std::runtime_error("The replica state file " + mPath +
                                 " does not hold a state line: '" + line.substr(0, 80) + "'");
    }
    return value;
}

void ReplicaState::Store(std::uint64_t lastPacket) const {
    const std::string temporary = mPath + ".tmp";
    const std::string text = kStateTag + std::to_string(lastPacket) + "\n";
    // O_TRUNC clears what an earlier failed attempt may have left under this name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Throw("Failed to create", temporary);
    }
    try {
        WriteFully(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0,
                   temporary);
        // Must come before the rename; otherwise a crash could leave the final name on a file
        // whose content never reached the disk.
        if (::fsync(fd) != 0) {
            Throw("Failed to sync", temporary);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), mPath.c_str()) != 0) {
        Throw("Failed to rename " + temporary + " to", mPath);
    }
    // The rename itself is durable only once the folder is synced.
    const std::string folder = std::filesystem::path(mPath).parent_path().empty()
                                   ? std::string(".")
                                   : std::filesystem::path(mPath).parent_path().string();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        Throw("Failed to open the folder", folder);
    }
    const int synced = ::fsync(dir);
    ::close(dir);
    if (synced != 0) {
        Throw("Failed to sync the folder", folder);
    }
}

}  // namespace vyr::peer
