#pragma once
// What the replica node keeps on disk: the replica image, a sparse file of a fixed size that
// received data is written into, and the state file, which holds the last packet number whose
// data is durable in the image. The state file is replaced atomically (a temporary file, fsync,
// rename, fsync of the folder), and it is written only after the image has been synced, so after
// a crash the image holds at least everything the state file claims.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vyr::peer {

struct ImageRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ImageRange&) const = default;
};

class ReplicaImage {
public:
    // Opens or creates `path` and makes it `size` bytes long when it is shorter (holes read as
    // zeros). Throws std::system_error naming the path when that fails.
    ReplicaImage(std::string path, std::uint64_t size);
    ~ReplicaImage();
    ReplicaImage(const ReplicaImage&) = delete;
    ReplicaImage& operator=(const ReplicaImage&) = delete;

    std::uint64_t Size() const { return mSize; }
    // The callers check `offset + length <= Size()` first; these throw std::system_error when the
    // file refuses.
    void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void WriteZeros(std::uint64_t offset, std::uint64_t length);
    void Read(std::uint64_t offset, std::span<std::uint8_t> into) const;
    // fdatasync: everything written so far survives a crash.
    void Sync();
    // BLAKE3 digest (32 bytes) of `length` bytes at `offset`.
    std::array<std::uint8_t, 32> Digest(std::uint64_t offset, std::uint64_t length) const;
    // One bit per `blockSize` bytes of the image (block k is bit k % 8 of byte k / 8, least
    // significant bit first), set when the file holds data anywhere in the block and clear where
    // the block is a hole. A file system that cannot tell holes from data gets every bit set.
    std::vector<std::uint8_t> AllocatedBlocks(std::uint64_t blockSize) const;

private:
    std::string mPath;
    std::uint64_t mSize;
    int mFd = -1;
};

// Test hook: copies `ranges` of `image` into the folder `into` (which must not exist), one file per
// range named "<offset>.img", and writes `note` into its file "interval". The files are made under a
// temporary name beside `into` and renamed to it once whole. Throws std::system_error naming what
// failed (and leaves nothing under either name).
void CopyImageRanges(const ReplicaImage& image, const std::vector<ImageRange>& ranges,
                     const std::string& into, const std::string& note);

// The state file: one line "vyr-replica-state 1 last-packet <n>".
class ReplicaState {
public:
    explicit ReplicaState(std::string path) : mPath(std::move(path)) {}

    // The stored last packet number; 0 when the file does not exist. Throws std::runtime_error
    // naming the file when it exists but does not hold a state line.
    std::uint64_t Load() const;
    // Replaces the file atomically; throws std::system_error when a step fails.
    void Store(std::uint64_t lastPacket) const;

private:
    std::string mPath;
};

}  // namespace vyr::peer
