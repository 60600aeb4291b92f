// The driver's write road end to end in process: writes through a volume stack of the machine model, with
// the filter inactive, active without an agent (every write marks its blocks dirty), and connected to a
// reader that drains the ring as the agent does. Limits measured in the same run: memcpy between buffers
// that stay in the caches; memcpy into slot after slot of a buffer the size of the volume, which is what
// the volume's own write does (every destination line misses the caches and is read before it is
// overwritten), the floor of an inactive write; memcpy into slot after slot of a buffer the size of the
// ring, the floor of the ring copy (plain stores), and both copies of a captured write together (the
// driver's ring copy after the volume's); and the cost of setting an event, with nobody waiting and
// with another thread waiting on it (to the waking thread). A captured write costs at least its two
// copies and, whenever its commit finds the ring empty, an event set: a wake-up when the reader had
// gone to sleep, a bare set when it had not.
//
// The connected rows time the driver's cost per captured write, not the reader's speed. A reader that
// falls behind until the ring is full makes writes be marked dirty instead of captured, which costs the
// driver less and is not what the row measures; so the writer stops the clock whenever it has written
// half a ring since the ring was last seen empty, and waits for the reader to take everything (the
// reader's view of the ring is populated, so its first lap takes no page faults). A row that still
// finds writes uncaptured is an error. The counters say how many writes paid for waking the reader:
// "events", how often the driver set the event, per write (it does so when a commit finds the ring
// empty); "wakes", how often the waiting reader returned from its wait, per write. A reader that keeps
// up finds the ring empty after nearly every packet, so nearly every write sets the event; a reader
// that is behind is awake and costs fewer. WritesConnectedPaced fixes the other end: before every write
// the reader has drained the ring and gone to sleep, so every write pays the wake-up; it is timed per
// write, the waits between writes not counted. WritesConnectedBehind is the reader that is busy
// elsewhere (an agent sending what it took): it takes nothing while the clock runs and drains each half
// ring while the clock is stopped, so the writer pays neither wake-ups nor a reader competing for memory
// (about one event per half ring): the driver's capture cost on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/copy-pair.h"
#include "filter-api/control-codes.h"
#include "filter-api/packet.h"
#include "filter-api/records.h"
#include "filter-api/ring-reader.h"
#include "win-filter/memory/ipc-ring.h"
#include "win-filter/driver/driver-entry.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/kshim/mdl.h"
#include "win-filter/kshim/process.h"
#include "win-filter/kshim/registry-backend.h"

namespace {

namespace fa = vyr::filter_api;

constexpr uint64_t kVolumeSize = uint64_t{256} << 20;
constexpr uint64_t kRingCapacity = 64 << 20;

class MemoryVolume : public kshim::IVolumeHandler {
public:
    MemoryVolume() : bytes_(kVolumeSize, 0) {}
    const uint8_t* Bytes() const { return bytes_.data(); }
    NTSTATUS Read(uint64_t offset, void* buffer, uint32_t length, uintptr_t* information) override {
        std::memcpy(buffer, bytes_.data() + offset, length);
        *information = length;
        return STATUS_SUCCESS;
    }
    NTSTATUS Write(uint64_t offset, const void* buffer, uint32_t length, uintptr_t* information) override {
        std::memcpy(bytes_.data() + offset, buffer, length);
        *information = length;
        return STATUS_SUCCESS;
    }
    NTSTATUS Control(uint32_t code, const void*, uint32_t, void* output, uint32_t length,
                     uintptr_t* information) override {
        uint8_t reply[32] = {};
        uint32_t size = 0;
        switch (code) {
            case 0x0007405C:  // length
                std::memcpy(reply, &kVolumeSize, 8);
                size = 8;
                break;
            case 0x004D0000:  // unique id: 16 bytes
                reply[0] = 16;
                std::memset(reply + 2, 0x42, 16);
                size = 18;
                break;
            case 0x00560010:  // is offline: no
                return STATUS_UNSUCCESSFUL;
            case 0x002D1400: {  // access alignment
                const uint32_t logical = 512;
                const uint32_t physical = 4096;
                std::memcpy(reply + 16, &logical, 4);
                std::memcpy(reply + 20, &physical, 4);
                size = 28;
                break;
            }
            default:
                return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (length < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(output, reply, size);
        *information = size;
        return STATUS_SUCCESS;
    }

private:
    std::vector<uint8_t> bytes_;
};

enum class Mode { Inactive, Dirty, Connected, ConnectedPolling, ConnectedPaced, ConnectedBehind };

// One loaded driver with one volume, in the mode a benchmark asks for.
class DriverHarness {
public:
    explicit DriverHarness(Mode mode)
        : polling_(mode == Mode::ConnectedPolling || mode == Mode::ConnectedBehind) {
        root_ = std::filesystem::temp_directory_path() / ("vyr-driver-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "C" / "ProgramData" / "Kelvo" / "Backup");
        ::setenv("VYR_ROOT", root_.c_str(), 1);
        kshim::SetRegistryBackend(&registry_);
        for (const char16_t* key : {u"System", u"System\\CurrentControlSet", u"System\\CurrentControlSet\\Services",
                                    u"System\\CurrentControlSet\\Services\\KelvoVyrFilter",
                                    u"System\\CurrentControlSet\\Services\\KelvoVyrFilter\\Parameters"}) {
            bool created = false;
            std::u16string stored;
            registry_.CreateKey(key, &created, &stored);
        }
        machine_ = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
        machine_->LoadDriver();
        kshim::VolumeSpec spec;
        spec.device_name = u"\\Device\\HarddiskVolume1";
        volume_ = std::make_shared<MemoryVolume>();
        spec.handler = volume_;
        machine_->AddVolume(spec, &stack_);
        if (mode == Mode::Inactive) {
            return;
        }
        std::vector<WCHAR> path(2048);
        uintptr_t information = 0;
        machine_->VolumeControl(stack_, fa::IOCTL_VYR_GET_CONTROL_DEVICE, nullptr, 0, path.data(), 4096,
                                &information);
        machine_->Open(std::u16string(path.data(), information / 2), 0x3, 0x3, 100, &control_);
        std::vector<uint8_t> activate(sizeof(fa::IoctlVyrActivateRequest), 0);
        const fa::IoctlVyrActivateRequest request{{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 16384, 0};
        std::memcpy(activate.data(), &request, sizeof request);
        machine_->Control(control_, fa::IOCTL_VYR_ACTIVATE, activate, 0);
        if (mode == Mode::Dirty) {
            return;
        }
        event_ = ::eventfd(0, EFD_CLOEXEC);
        std::vector<uint8_t> connect(16);
        const uint64_t fields[2] = {kshim::UserHandleOfDescriptor(0), kRingCapacity};
        std::memcpy(connect.data(), fields, 16);
        kshim::ControlReply reply =
            machine_->Control(control_, fa::IOCTL_VYR_CONNECT, connect, sizeof(fa::IoctlVyrConnectResponse),
                              {::dup(event_)});
        fa::IoctlVyrConnectResponse response{};
        if (!NT_SUCCESS(reply.status) || reply.descriptors.size() != 1 ||
            fa::CheckConnectResponse(reply.output.data(), reply.output.size(), kRingCapacity, &response) !=
                fa::FilterMessageStatus::Success) {
            std::abort();
        }
        mapping_size_ = response.mappingSize;
        // Populated, so the reader's first lap takes no page faults the later laps do not.
        mapping_ = ::mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                          reply.descriptors[0], 0);
        ::close(reply.descriptors[0]);
        std::vector<uint8_t> number(8, 0);
        machine_->Control(control_, fa::IOCTL_START_SENDING, number, 0);
        // Connecting gave the volume up as fully dirty; synchronise it as the agent would, so that writes
        // are captured rather than dropped as already dirty.
        const uint64_t begin[4] = {0, 1, 0, kVolumeSize};
        std::vector<uint8_t> regions(sizeof begin);
        std::memcpy(regions.data(), begin, sizeof begin);
        kshim::ControlReply items = machine_->Control(control_, fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, regions, 32);
        uint64_t item[2] = {1, 0};
        if (!NT_SUCCESS(items.status) || items.output.size() < 32) {
            std::abort();
        }
        std::memcpy(&item[1], items.output.data() + 16, 8);
        std::vector<uint8_t> clean(16);
        std::memcpy(clean.data(), item, 16);
        machine_->Control(control_, fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, clean, 16);
        reader_ = std::thread([this] { Drain(); });
    }

    ~DriverHarness() {
        stop_ = true;
        if (event_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(event_, &one, 8);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (control_ != nullptr) {
            machine_->Close(control_);
        }
        machine_->RemoveVolume(stack_);
        machine_->UnloadDriver();
        machine_.reset();
        if (mapping_ != nullptr) {
            ::munmap(mapping_, mapping_size_);
        }
        if (event_ >= 0) {
            ::close(event_);
        }
        kshim::SetRegistryBackend(nullptr);
        std::filesystem::remove_all(root_);
    }

    NTSTATUS Write(uint64_t offset, const void* data, uint32_t length) {
        return machine_->Write(stack_, offset, data, length);
    }

    uint64_t packets() const { return packets_.load(); }
    // Returns once the reader has taken every packet committed so far (the ring is empty), or after 10 s
    // (a reader that stopped). A reader thread that has only just started may need milliseconds before
    // its first read: waiting for its packet count to stand still is not enough.
    void WaitForReader() const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Unread() != 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // Unread bytes in the ring, as the reader sees them.
    uint32_t Unread() const {
        return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(mapping_)).load(std::memory_order_acquire);
    }
    // Returns true once the ring is empty and, for the waiting reader, the reader has had time to go back
    // to sleep on the event; false when the reader has stopped or the ring did not drain within 10 s.
    bool WaitUntilDrained() const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto alive = [&] { return !readerStopped_.load() && std::chrono::steady_clock::now() < limit; };
        while (Unread() != 0) {
            if (!alive()) {
                return false;
            }
        }
        if (!polling_) {
            while (!asleep_.load(std::memory_order_acquire)) {
                if (!alive()) {
                    return false;
                }
            }
            const auto settled = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < settled) {
            }
        }
        return true;
    }
    // While held, the reader takes nothing.
    void Hold(bool hold) { held_.store(hold, std::memory_order_release); }
    uint64_t wakes() const { return wakes_.load(); }
    // Times the driver set the event (the eventfd's counts; the polling reader reads them only here).
    uint64_t events() {
        if (polling_) {
            uint64_t count = 0;
            ::fcntl(event_, F_SETFL, O_NONBLOCK);
            if (::read(event_, &count, 8) == 8) {
                events_ += count;
            }
            ::fcntl(event_, F_SETFL, 0);
        }
        return events_.load();
    }
    const uint8_t* VolumeBytes() const { return volume_->Bytes(); }

private:
    // Reads packets as the agent does: drain until empty, then wait on the event.
    void Drain() {
        fa::RingReader reader(mapping_, kRingCapacity);
        std::vector<uint8_t> packet((1 << 20) + 64);
        while (!stop_) {
            if (held_.load(std::memory_order_acquire)) {
                // Off the processor while held, as an agent busy elsewhere would be.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            const fa::RingReadResult result = reader.Read(packet.data(), packet.size());
            if (result.status == fa::RingReadStatus::Packet) {
                // Only the writes' own packets count as captured writes.
                fa::FilterMessageHeader header;
                std::memcpy(&header, packet.data(), sizeof header);
                if (header.type == static_cast<uint32_t>(fa::PacketType::Transaction)) {
                    ++packets_;
                }
                continue;
            }
            if (result.status != fa::RingReadStatus::Empty) {
                readerStopped_ = true;
                return;
            }
            if (polling_) {
                // An agent that never sleeps: no wake-ups, though the driver still sets the event (no waiter)
                // whenever a commit finds the ring empty.
                std::this_thread::yield();
                continue;
            }
            uint64_t count = 0;
            asleep_.store(true, std::memory_order_release);
            if (::read(event_, &count, 8) == 8) {
                ++wakes_;
                events_ += count;
            }
            asleep_.store(false, std::memory_order_relaxed);
        }
    }

    const bool polling_;
    std::filesystem::path root_;
    kshim::MemoryRegistry registry_;
    std::unique_ptr<kshim::Machine> machine_;
    std::shared_ptr<MemoryVolume> volume_;
    kshim::VolumeStack* stack_ = nullptr;
    kshim::DeviceHandle* control_ = nullptr;
    int event_ = -1;
    void* mapping_ = nullptr;
    uint64_t mapping_size_ = 0;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> packets_{0};
    std::atomic<bool> readerStopped_{false};
    std::atomic<uint64_t> wakes_{0};
    std::atomic<uint64_t> events_{0};
    std::atomic<bool> asleep_{false};
    std::atomic<bool> held_{false};
};

void Memcpy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    vyr::bench::CopyPair pair(size);
    const uint8_t* const from = pair.From();
    uint8_t* const to = pair.To();
    for (auto _ : state) {
        std::memcpy(to, from, size);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// memcpy into slot after slot of a buffer of `bufferSize` bytes.
void MemcpyIntoSlots(benchmark::State& state, uint64_t bufferSize) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buffer(bufferSize, 0);
    vyr::bench::CopySource source(size, buffer.data());
    const uint8_t* const from = source.Data();
    const uint64_t slots = bufferSize / size;
    uint64_t slot = 0;
    for (auto _ : state) {
        uint8_t* const to = buffer.data() + (slot++ % slots) * size;
        std::memcpy(to, from, size);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void MemcpyIntoVolume(benchmark::State& state) { MemcpyIntoSlots(state, kVolumeSize); }

// The same into a buffer the size of the ring: the floor of the ring copy.
void MemcpyIntoRing(benchmark::State& state) { MemcpyIntoSlots(state, kRingCapacity); }

// What a captured write copies: its data into slot after slot of a volume-sized buffer, then into slot
// after slot of ring pages (allocated and mapped as the driver's ring is) with the driver's own ring
// copy. The floor of a captured write's copies, taken together because both go to memory and share its
// bandwidth.
void CopyIntoVolumeAndRing(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> volume(kVolumeSize, 0);
    MDL* const pages = MmAllocatePagesForMdlEx({0}, {-1}, {0}, kRingCapacity, MmCached, 0);
    auto* const ring = pages == nullptr ? nullptr
                                        : static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(pages, NormalPagePriority));
    if (ring == nullptr) {
        state.SkipWithError("no ring pages");
        IoFreeMdl(pages);
        return;
    }
    vyr::bench::CopySource source(size, volume.data());
    const uint8_t* const from = source.Data();
    const uint64_t volumeSlots = kVolumeSize / size;
    const uint64_t ringSlots = kRingCapacity / size;
    uint64_t slot = 0;
    for (auto _ : state) {
        std::memcpy(volume.data() + (slot % volumeSlots) * size, from, size);
        // A packet's data follows its 48-byte header.
        vyr::win_filter::CopyIntoRing(ring + (slot % ringSlots) * size + 48, from, size - 48);
        ++slot;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    IoFreeMdl(pages);
}

// Setting an event that nobody waits on (the reader is awake): what each commit that finds the ring
// empty costs when the reader has not gone to sleep.
void SetEventNoWaiter(benchmark::State& state) {
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t sets = 0;
    for (auto _ : state) {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(event, &one, 8);
        if (++sets % 1024 == 0) {
            state.PauseTiming();
            uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(event, &count, 8);
            state.ResumeTiming();
        }
    }
    ::close(event);
}

// Setting an event (an eventfd, as the driver's ring event is) that another thread waits on: the time the
// setting thread spends in the call. Between wake-ups the waiter is given time to go back to sleep.
void WakeBlockedReader(benchmark::State& state) {
    const int event = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<uint64_t> woken{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop) {
            uint64_t count = 0;
            if (::read(event, &count, 8) == 8) {
                woken.fetch_add(1, std::memory_order_release);
            }
        }
    });
    uint64_t sent = 0;
    for (auto _ : state) {
        while (woken.load(std::memory_order_acquire) != sent) {
        }
        const auto asleep = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < asleep) {
        }
        const uint64_t one = 1;
        const auto begin = std::chrono::steady_clock::now();
        [[maybe_unused]] auto written = ::write(event, &one, 8);
        const auto end = std::chrono::steady_clock::now();
        ++sent;
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    stop = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(event, &one, 8);
    waiter.join();
    ::close(event);
}

void Writes(benchmark::State& state, Mode mode) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    DriverHarness harness(mode);
    vyr::bench::CopySource source(size, harness.VolumeBytes());
    uint8_t* const data = source.Data();
    std::mt19937_64 random(7);
    for (uint32_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(random() | 1);
    }
    const bool connected = mode != Mode::Inactive && mode != Mode::Dirty;
    harness.Hold(mode == Mode::ConnectedBehind);
    // Ring bytes written since the ring was last seen empty; the packet header is 48 bytes.
    const uint64_t packet = uint64_t{size} + 48;
    const uint64_t pauseAt = kRingCapacity / 2;
    uint64_t sinceEmpty = 0;
    const uint64_t slots = kVolumeSize / size;
    uint64_t slot = 0;
    for (auto _ : state) {
        if (mode == Mode::ConnectedPaced) {
            if (!harness.WaitUntilDrained()) {
                state.SkipWithError("the reader stopped or the ring did not drain");
                break;
            }
            const auto begin = std::chrono::steady_clock::now();
            const NTSTATUS status = harness.Write((slot++ % slots) * size, data, size);
            const auto end = std::chrono::steady_clock::now();
            state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
            if (status != STATUS_SUCCESS) {
                state.SkipWithError("write failed");
                break;
            }
            continue;
        }
        if (connected && (sinceEmpty += packet) > pauseAt) {
            state.PauseTiming();
            harness.Hold(false);
            if (!harness.WaitUntilDrained()) {
                state.ResumeTiming();
                state.SkipWithError("the reader stopped or the ring did not drain");
                break;
            }
            harness.Hold(mode == Mode::ConnectedBehind);
            sinceEmpty = packet;
            state.ResumeTiming();
        }
        if (harness.Write((slot++ % slots) * size, data, size) != STATUS_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Writes that became packets (the rest were marked dirty because the ring was full at the time).
    harness.Hold(false);
    if (connected && state.iterations() != 0) {
        harness.WaitForReader();
        const double writes = static_cast<double>(state.iterations());
        const double captured = static_cast<double>(harness.packets()) / writes;
        state.counters["captured"] = captured;
        state.counters["events"] = static_cast<double>(harness.events()) / writes;
        if (mode != Mode::ConnectedPolling && mode != Mode::ConnectedBehind) {
            state.counters["wakes"] = static_cast<double>(harness.wakes()) / writes;
        }
        // A row where the reader fell behind timed a mix of captured and dirty-marked writes: not comparable.
        // Every write must have become exactly one transaction packet.
        if (harness.packets() != state.iterations()) {
            state.SkipWithError("the reader fell behind: some writes were marked dirty instead of captured");
        }
    }
}

void WritesInactive(benchmark::State& state) { Writes(state, Mode::Inactive); }
void WritesDirty(benchmark::State& state) { Writes(state, Mode::Dirty); }
void WritesConnected(benchmark::State& state) { Writes(state, Mode::Connected); }
void WritesConnectedPolling(benchmark::State& state) { Writes(state, Mode::ConnectedPolling); }
void WritesConnectedPaced(benchmark::State& state) { Writes(state, Mode::ConnectedPaced); }
void WritesConnectedBehind(benchmark::State& state) { Writes(state, Mode::ConnectedBehind); }

BENCHMARK(Memcpy)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(MemcpyIntoVolume)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(MemcpyIntoRing)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(CopyIntoVolumeAndRing)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(SetEventNoWaiter)->UseRealTime();
BENCHMARK(WakeBlockedReader)->UseManualTime();
BENCHMARK(WritesInactive)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(WritesDirty)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(WritesConnected)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(WritesConnectedPolling)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(WritesConnectedPaced)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseManualTime();
BENCHMARK(WritesConnectedBehind)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
