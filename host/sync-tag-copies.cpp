/*
 * Takes copies of volumes at the moment of a sync tag. Writers pass through WriteGate, and Run
 * closes it, waits until no writer is inside, makes the tag request and copies the disks before
 * opening it again, so a copy holds just the writes that finished before the request. Each copy is
 * built in a hidden folder and renamed when complete. A failed copy is logged and does not fail
 * the request.
 */
#include "host/sync-tag-copies.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "host/disk-file.h"
#include "host/host-log.h"
#include "host/machine-model.h"

namespace vyr::host {

namespace fs = std::filesystem;

void WriteGate::Enter() {
    std::unique_lock lock(mutex_);
    // If the gate is open, the wait returns without releasing the mutex, so Waiting sees only
    // writers that were held back.
    ++waiting_;
    changed_.wait(lock, [this] { return !closed_; });
    --waiting_;
    ++inside_;
}

uint64_t WriteGate::Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void WriteGate::Leave() {
    std::lock_guard lock(mutex_);
    // Only the last writer matters to a closer. Each Enter needs exactly one Leave, or Close waits
    // forever or ends too early.
    if (--inside_ == 0) {
        changed_.notify_all();
    }
}

void WriteGate::Close() {
    std::unique_lock lock(mutex_);
    // Keeps closers apart: a second one waits here until the first has called Open.
    changed_.wait(lock, [this] { return !closed_; });
    // Set before waiting for the writers, so no new one gets in and the number inside can only
    // fall. A thread that is itself inside must not call Close, as it would wait for itself.
    closed_ = true;
    changed_.wait(lock, [this] { return inside_ == 0; });
}

void WriteGate::Open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    // Wakes held writers and waiting closers alike. If a closer is first, the writers go back to
    // waiting.
    changed_.notify_all();
}

std::vector<uint32_t> ParseDeviceNumbers(const std::string& text) {
    std::vector<uint32_t> numbers;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (true) {
        uint32_t number = 0;
        // Accepts digits only, with no sign or space, and reports a number beyond 32 bits as an
        // error.
        const auto [next, error] = std::from_chars(at, end, number);
        if (error != std::errc() || next == at) {
            throw std::invalid_argument("not a list of volume numbers: '" + text + "'");
        }
        numbers.push_back(number);
        if (next == end) {
            return numbers;
        }
        if (*next != ',') {
            throw std::invalid_argument("not a list of volume numbers: '" + text + "'");
        }
        // After a trailing comma this is the end of the text, where the next parse finds no digits
        // and throws. So "2,3" gives two numbers and "2," is refused.
        at = next + 1;
    }
}

SyncTagCopies::SyncTagCopies(SyncTagCopyOptions options, const Machine& machine)
    : options_(std::move(options)) {
    // An empty list means every volume. The stored pointers lead into the machine, which must
    // outlive this object and keep its volumes in place.
    if (options_.volumes.empty()) {
        for (const VolumeModel& volume : machine.volumes) {
            volumes_.push_back(&volume);
        }
    }
    for (const uint32_t number : options_.volumes) {
        const VolumeModel* volume = machine.FindVolumeByDeviceNumber(number);
        if (volume == nullptr) {
            throw std::runtime_error("Sync-tag copies: the machine has no HarddiskVolume" +
                                     std::to_string(number));
        }
        volumes_.push_back(volume);
    }
    std::error_code error;
    fs::create_directories(options_.folder, error);
    if (error) {
        throw std::runtime_error("Sync-tag copies: cannot make " + options_.folder.string() + ": " +
                                 error.message());
    }
}

std::string SyncTagCopies::Name(uint64_t sequence, uint64_t tag) {
    // Two 20-digit numbers, the dash and the terminator need 42 bytes.
    char name[48];
    std::snprintf(name, sizeof name, "%06llu-%llu", static_cast<unsigned long long>(sequence),
                  static_cast<unsigned long long>(tag));
    return name;
}

void SyncTagCopies::Run(uint64_t tag, int64_t sender, const std::function<bool()>& request) {
    gate_.Close();
    try {
        if (request()) {
            // Counted only for accepted requests and while the gate is closed, so concurrent runs
            // get different numbers. A failed copy uses up its number.
            const std::string name = Name(++sequence_, tag);
            const fs::path partial = options_.folder / ("." + name);
            try {
                Copy(partial, sender);
                // The final name appears only once all files are written, so a reader never finds
                // half a copy under it.
                fs::rename(partial, options_.folder / name);
            } catch (const std::exception& e) {
                HostLog("Sync-tag copy " + name + " failed: " + e.what());
                std::error_code ignored;
                fs::remove_all(partial, ignored);
            }
        }
    } catch (...) {
        // Without this, an exception from the request would leave every later writer blocked.
        gate_.Open();
        throw;
    }
    gate_.Open();
}

void SyncTagCopies::Copy(const fs::path& into, int64_t sender) const {
    fs::create_directories(into);
    {
        std::ofstream out(into / "sender", std::ios::trunc);
        out << sender << "\n";
        // Closed before the check, so that an error in flushing the last bytes is seen as well.
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + (into / "sender").string());
        }
    }
    std::vector<std::byte> chunk(1 << 20);
    for (const VolumeModel* volume : volumes_) {
        // A limit of 0 copies the whole volume; a limit beyond its end is cut to its length.
        const uint64_t length = options_.bytes == 0 ? volume->length
                                                    : std::min(options_.bytes, volume->length);
        const fs::path path = into / ("HarddiskVolume" + std::to_string(volume->deviceNumber) + ".img");
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
        }
        for (uint64_t done = 0; done < length;) {
            // The last piece may be shorter: 2.5 MiB is copied as 1, 1 and 0.5 MiB.
            const auto size = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - done));
            const int error = volume->disk->ReadAt(volume->offset + done, {chunk.data(), size});
            if (error != 0 || std::fwrite(chunk.data(), 1, size, out) != size) {
                std::fclose(out);
                throw std::runtime_error("cannot copy " + volume->DeviceName() + " to " + path.string() +
                                         ": " + std::strerror(error != 0 ? error : errno));
            }
            done += size;
        }
        // Buffered data may be written only now, so a full disk can first show here.
        if (std::fclose(out) != 0) {
            throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
        }
    }
}

}  // namespace vyr::host
