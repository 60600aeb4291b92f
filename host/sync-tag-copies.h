#pragma once
// Test-only copies of volumes at the driver-wide sync tags. An end-to-end test checks that the replica,
// at the restore point a tag cuts, holds what the volumes held when the driver put that tag into their
// streams. That check needs an exact copy: while copies are on, every write to a filtered volume passes
// a gate, and a sync-tag request closes the gate and waits until no write is left between its disk write
// and its completion path. The driver then places the tag on every volume between the writes before it
// and those after it, and the volumes' bytes at that moment are what the copy takes.
// Off unless KelvoVyrFilterHost is started with --sync-tag-copies; nothing else changes when off.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vyr::host {

struct Machine;
struct VolumeModel;

// Writers pass while it is open. Close waits until the writers inside have left and keeps new ones out
// until Open; writers arriving while a Close waits wait as well, so a steady stream of writes cannot
// starve it. Closers are served one at a time. Thread-safe.
class WriteGate {
public:
    void Enter();
    void Leave();
    void Close();
    // REQUIRES: the caller closed the gate.
    void Open();
    // Writers waiting to enter.
    uint64_t Waiting();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t inside_ = 0;
    uint64_t waiting_ = 0;
    bool closed_ = false;
};

struct SyncTagCopyOptions {
    std::filesystem::path folder;
    // Bytes copied from the start of each volume; 0 or more than the volume: all of it.
    uint64_t bytes = 0;
    // Device numbers (HarddiskVolumeN) of the volumes copied; empty: every volume of the machine.
    std::vector<uint32_t> volumes;
};

class SyncTagCopies {
public:
    // `machine` must outlive this object. Creates the folder; throws std::runtime_error when a device
    // number names no volume or the folder cannot be made.
    SyncTagCopies(SyncTagCopyOptions options, const Machine& machine);
    SyncTagCopies(const SyncTagCopies&) = delete;
    SyncTagCopies& operator=(const SyncTagCopies&) = delete;

    WriteGate& Gate() { return gate_; }
    const std::filesystem::path& Folder() const { return options_.folder; }

    // Runs `request`, the driver's handling of the sync-tag request for `tag` sent by process `sender`,
    // with the gate closed; when it reports success, copies the volumes into
    // <folder>/<sequence>-<tag>/HarddiskVolume<N>.img, with the file "sender" holding the sender's process
    // id, before opening the gate (sequence: 000001 for the first tag copied). The copy appears under its
    // final name only once it is whole. A failed copy is reported on the host's log and leaves no folder.
    void Run(uint64_t tag, int64_t sender, const std::function<bool()>& request);

    // The folder name of a copy: the sequence as six digits, "-", the tag.
    static std::string Name(uint64_t sequence, uint64_t tag);

private:
    // Throws std::runtime_error naming what failed.
    void Copy(const std::filesystem::path& into, int64_t sender) const;

    SyncTagCopyOptions options_;
    std::vector<const VolumeModel*> volumes_;
    WriteGate gate_;
    uint64_t sequence_ = 0;  // guarded by the closed gate
};

// The options' volume list "2,3" as device numbers; throws std::invalid_argument on anything else.
std::vector<uint32_t> ParseDeviceNumbers(const std::string& text);

}  // namespace vyr::host
