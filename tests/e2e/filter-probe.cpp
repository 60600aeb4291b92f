// filter-probe: sends the driver's control requests over the filter host's device socket, for the
// end-to-end tests and the demo. A test program, not a product command.
//
// Usage: filter-probe [--socket PATH] COMMAND ARGS
//   version                                  the global control device's GET_VERSION
//   control-device VOLUME                    the control device path the volume names
//   activate VOLUME BLOCK_SIZE [SESSION]     activate the volume's filter
//   status VOLUME                            flags, block size and session
//   read VOLUME CAPACITY COUNT [options]     connect a reader with a ring of CAPACITY bytes, start
//                                            sending, print "CONNECTED" and then one line per
//                                            packet; ends after COUNT packets (0: at SIGTERM/SIGINT)
//       --dump DIR       write each transaction's data to DIR/<packet number>.bin
//       --sync           after START_SENDING, register the whole volume as one sync item and clean
//                        it, as an agent does once it has copied the volume
//       --confirm        confirm delivery of what was read whenever the ring runs empty
//       --quiet          print no packet lines (a summary line at the end)
//       --timeout SEC    give up when no packet arrives for SEC seconds (default 30; 0: never)
//   volume-read VOLUME OFFSET LENGTH         the volume's bytes, read through its device, to stdout
//   dirty-regions VOLUME                     one "REGION offset size" line per dirty region
//   metrics VOLUME                           one "name value" line per metric
// VOLUME is a device path as user mode writes it ("\\.\HarddiskVolume2"). The socket defaults to
// $VYR_ROOT/run/devio.sock. Exit status: 0 success, 1 a refused request or a bad reply, 2 usage,
// 3 time-out waiting for packets.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter-api/control-codes.h"
#include "filter-api/packet.h"
#include "filter-api/records.h"
#include "filter-api/ring-reader.h"
#include "platform/devio-client.h"
#include "platform/devio-server.h"
#include "platform/utf16.h"

namespace {

namespace fa = vyr::filter_api;
using vyr::platform::DeviceHandle;
using vyr::platform::NtStatus;

// Windows access-mask values as a driver's clients pass them; 3 is share-read (1) plus share-write
// (2), so an open here does not itself exclude other readers or writers.
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kShareReadWrite = 3;

// A refused request or a reply that does not check out.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The cast gives %X the unsigned 32-bit value it expects; "0x", eight digits and the NUL take 11
// of the 16 bytes.
std::string Hex(NtStatus status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    return text;
}

// Strict conversion: a path that is not valid UTF-8 throws instead of being altered and naming
// some other device.
std::u16string Wide(const std::string& text) {
    auto wide = vyr::platform::Utf8ToUtf16(text, vyr::platform::Utf16Mode::Strict);
    if (!wide) {
        throw Failure("not UTF-8: " + text);
    }
    return *wide;
}

// Lenient, unlike Wide, because the result is only shown. Open calls this while it builds its
// error message, and a throw here would hide the status being reported.
std::string Narrow(const std::u16string& text) {
    return vyr::platform::Utf16ToUtf8(text, vyr::platform::Utf16Mode::Lenient).value_or("?");
}

// Write access makes the opener the volume's controller (one at a time); read access allows the
// read-only requests (status, metrics) beside it.
std::unique_ptr<DeviceHandle> Open(const std::filesystem::path& socket, const std::u16string& path,
                                   bool write = true) {
    std::unique_ptr<DeviceHandle> handle;
    // `handle` is handed out only on STATUS_SUCCESS, so callers dereference the result without a
    // null check.
    const NtStatus status = DeviceHandle::Open(
        socket, path, write ? kGenericRead | kGenericWrite : kGenericRead, kShareReadWrite, handle);
    if (status != vyr::platform::STATUS_SUCCESS) {
        throw Failure("Failed to open " + Narrow(path) + ": " + Hex(status));
    }
    return handle;
}

// A request that must succeed; returns the bytes the device placed in `output`.
uint32_t Request(DeviceHandle& handle, uint32_t code, std::span<const uint8_t> input,
                 std::span<uint8_t> output, const char* what, std::span<const int> fdsIn = {},
                 std::vector<vyr::platform::UniqueFd>* fdsOut = nullptr) {
    const auto result = handle.Control(code, input, output, fdsIn, fdsOut);
    // Anything but STATUS_SUCCESS counts as a refusal. On success the byte count is returned
    // because it can be smaller than `output`; callers check it before they trust the contents of
    // their buffer.
    if (result.status != vyr::platform::STATUS_SUCCESS) {
        throw Failure(std::string(what) + " failed: " + Hex(result.status));
    }
    return result.bytes;
}

// A view of the object's own bytes with no copy, so `value` must outlive the request and have the
// exact layout the driver expects. Arrays work too: for a uint64_t[2] the span covers 16 bytes,
// not a pointer.
template <typename T>
std::span<const uint8_t> Bytes(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// Eleven conversions must succeed: data1 to data3 and the eight bytes of data4. Those eight go
// through `d4` because %2x stores a whole unsigned int, which would overrun a one-byte element of
// data4; they are narrowed afterwards.
fa::Guid ParseGuid(const std::string& text) {
    fa::Guid guid{};
    unsigned d4[8];
    if (std::sscanf(text.c_str(), "{%8" SCNx32 "-%4" SCNx16 "-%4" SCNx16 "-%2x%2x-%2x%2x%2x%2x%2x%2x}",
                    &guid.data1, &guid.data2, &guid.data3, &d4[0], &d4[1], &d4[2], &d4[3], &d4[4],
                    &d4[5], &d4[6], &d4[7]) != 11) {
        throw Failure("not a GUID in braces: " + text);
    }
    for (int i = 0; i < 8; ++i) {
        guid.data4[i] = static_cast<uint8_t>(d4[i]);
    }
    return guid;
}

// Prints the form ParseGuid reads, in upper case. 32 digits, four hyphens and two braces make 38
// characters, which with the NUL fit the 40-byte buffer.
std::string GuidText(const fa::Guid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

// Runs one command per public method. The only state kept is the socket path: a method opens the
// handles it needs and they close when it returns or throws. Results go to stdout, while refused
// requests and bad replies leave as Failure, which main turns into exit status 1.
class Probe {
public:
    explicit Probe(std::filesystem::path socket) : socket_(std::move(socket)) {}

    void Version() {
        auto handle = Open(socket_, fa::kGlobalControlDevicePath);
        uint8_t reply[sizeof(fa::FilterVersion)] = {};
        const uint32_t bytes =
            Request(*handle, fa::IOCTL_VYR_GET_VERSION, {}, reply, "GET_VERSION");
        fa::FilterVersion version{};
        // The reply is accepted only after its byte count has been checked; `version` is printed
        // from what this check filled in.
        if (fa::CheckVersionResponse(reply, bytes, &version) != fa::FilterMessageStatus::Success) {
            throw Failure("GET_VERSION: short reply of " + std::to_string(bytes) + " bytes");
        }
        std::printf("VERSION %u.%u.%u\n", version.major, version.minor, version.build);
    }

    // Asks the volume's own device for the path of its control device. The open is read-only, so
    // looking up the path does not claim the volume's controller place.
    std::u16string ControlDevicePath(const std::string& volume) {
        auto handle = Open(socket_, Wide(volume), false);
        std::vector<uint8_t> reply(fa::kControlDevicePathBufferSize);
        const uint32_t bytes =
            Request(*handle, fa::IOCTL_VYR_GET_CONTROL_DEVICE, {}, reply, "GET_CONTROL_DEVICE");
        // The reply is raw UTF-16, so an odd byte count would cut a code unit in half, and an
        // empty path could not be opened.
        if (bytes == 0 || bytes % 2 != 0) {
            throw Failure("GET_CONTROL_DEVICE: a path of " + std::to_string(bytes) + " bytes");
        }
        // The length comes from the byte count, not from a terminator: 44 bytes become 22 code
        // units.
        std::u16string path(bytes / 2, u'\0');
        std::memcpy(path.data(), reply.data(), bytes);
        return path;
    }

    // Needs the controller's write access, so it is refused while another controller holds the
    // volume. A malformed session throws while the request is being built, before ACTIVATE is
    // sent.
    void Activate(const std::string& volume, uint64_t blockSize, const std::string& session) {
        auto control = OpenControl(volume);
        fa::IoctlVyrActivateRequest request{ParseGuid(session), blockSize, 0};
        Request(*control, fa::IOCTL_VYR_ACTIVATE, Bytes(request), {}, "ACTIVATE");
        std::printf("ACTIVATED %s block size %" PRIu64 "\n", volume.c_str(), blockSize);
    }

    // Opened read-only so that it can be asked while another process, such as a running `read`, is
    // the volume's controller.
    void Status(const std::string& volume) {
        auto control = OpenControl(volume, false);
        uint8_t reply[sizeof(fa::IoctlVyrGetStatusResponse)] = {};
        const uint32_t bytes = Request(*control, fa::IOCTL_VYR_GET_STATUS, {}, reply, "GET_STATUS");
        fa::IoctlVyrGetStatusResponse status{};
        // Copies the reply into `status` only if it checks out; the numeric check result goes into
        // the message to tell one kind of bad reply from another.
        const auto check = fa::CheckStatusResponse(reply, bytes, &status);
        if (check != fa::FilterMessageStatus::Success) {
            throw Failure("GET_STATUS: bad reply (" + std::to_string(static_cast<int>(check)) + ")");
        }
        std::printf("STATUS active=%d persistent=%d valid=%d blockSize=%" PRIu64 " session=%s\n",
                    (status.flags & fa::kStatusActive) != 0 ? 1 : 0,
                    (status.flags & fa::kStatusPersistentStateReady) != 0 ? 1 : 0,
                    (status.flags & fa::kStatusValid) != 0 ? 1 : 0, status.blockSize,
                    GuidText(status.sessionId).c_str());
    }

    // Reads through the volume's device, not its control device. The whole range is held in memory
    // and fetched by a single read, so `length` is also the size of the allocation.
    void VolumeRead(const std::string& volume, uint64_t offset, uint64_t length) {
        auto handle = Open(socket_, Wide(volume), false);
        std::vector<uint8_t> bytes(length);
        const auto result = handle->Read(offset, bytes);
        // A short read is a failure even with a success status. Nothing has been written by then,
        // so stdout does not receive part of the range from a failed read.
        if (result.status != vyr::platform::STATUS_SUCCESS || result.bytes != length) {
            throw Failure("read of " + std::to_string(length) + " bytes at " +
                          std::to_string(offset) + ": " + Hex(result.status) + ", " +
                          std::to_string(result.bytes) + " bytes");
        }
        // Raw bytes with no heading or newline, so that the output can be redirected to a file or
        // compared directly.
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }

    // Lists the regions page by page, with one reply buffer sized for a full page and reused for
    // each request. `from` is the byte offset at which the next page begins.
    void DirtyRegions(const std::string& volume) {
        auto control = OpenControl(volume);
        std::vector<uint8_t> reply(fa::DirtyRegionsReplySize(fa::kMaxListEntries));
        uint64_t from = 0;
        for (;;) {
            const fa::IoctlVyrGetDirtyRegionsRequest request{from, fa::kMaxListEntries, 0};
            const uint32_t bytes = Request(*control, fa::IOCTL_VYR_GET_DIRTY_REGIONS,
                                           Bytes(request), reply, "GET_DIRTY_REGIONS");
            uint64_t count = 0;
            // `from` and the entry limit are passed along so that the reply is checked against the
            // request it answers; only the `count` found here bounds the loop below.
            const auto check = fa::CheckDirtyRegionsResponse(reply.data(), bytes, from,
                                                             fa::kMaxListEntries, &count);
            if (check != fa::FilterMessageStatus::Success) {
                throw Failure("GET_DIRTY_REGIONS: bad reply (" +
                              std::to_string(static_cast<int>(check)) + ")");
            }
            for (uint64_t i = 0; i < count; ++i) {
                const fa::SyncRegion region = fa::DirtyRegionAt(reply.data(), i);
                std::printf("REGION %" PRIu64 " %" PRIu64 "\n", region.offset, region.size);
                // Moves to the end of the region just printed, so the next page starts after it: a
                // region at 65536 of 4096 bytes gives 69632.
                from = region.offset + region.size;
            }
            // A page that is not full is the last one. If the final page happens to be exactly
            // full, one more request is made and an empty reply ends the loop.
            if (count < fa::kMaxListEntries) {
                return;
            }
        }
    }

    // Read access is enough here, as for Status. The request's input is the number of entries
    // wanted, as eight bytes, and the reply buffer is sized for that same number.
    void Metrics(const std::string& volume) {
        auto control = OpenControl(volume, false);
        std::vector<uint8_t> reply(fa::MetricsReplySize(fa::kMetricCount));
        const uint64_t wanted = fa::kMetricCount;
        const uint32_t bytes =
            Request(*control, fa::IOCTL_VYR_GET_METRICS, Bytes(wanted), reply, "GET_METRICS");
        uint64_t count = 0;
        if (fa::CheckMetricsResponse(reply.data(), bytes, wanted, &count) !=
            fa::FilterMessageStatus::Success) {
            throw Failure("GET_METRICS: bad reply");
        }
        // Goes by the count taken from the checked reply, not by the number asked for, and names
        // an entry by the id it carries.
        for (uint64_t i = 0; i < count; ++i) {
            const fa::FilterMetricEntry entry = fa::MetricAt(reply.data(), i);
            std::printf("%s %" PRIu64 "\n", fa::FilterMetricName(entry.id), entry.value);
        }
    }

    // Run fills this from the command line and rejects an invalid capacity before Read sees it. An
    // empty `dump` means that no files are written.
    struct ReadOptions {
        uint64_t capacity = 0;
        uint64_t count = 0;
        std::string dump;
        bool sync = false;
        bool confirm = false;
        bool quiet = false;
        int timeoutSeconds = 30;
    };

    // Connects as the volume's controller, maps the ring the host returns, starts the sending and
    // then drains the ring until a limit, a stop signal, a time-out or an unusable ring ends the
    // loop. `control` stays open throughout, as confirmations are sent on it. Returns 0, 1 or 3 as
    // the exit status; failures of the set-up or of a request throw instead.
    int Read(const std::string& volume, const ReadOptions& options) {
        auto control = OpenControl(volume);
        // The host signals this descriptor when there is something to read. Non-blocking, so that
        // the read which resets it at the bottom of the loop can never hang.
        vyr::platform::UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!event.Valid()) {
            throw Failure(std::string("eventfd: ") + std::strerror(errno));
        }
        // The first passed descriptor is the caller's handle 4.
        const fa::IoctlVyrConnectRequest request{4, options.capacity};
        uint8_t reply[sizeof(fa::IoctlVyrConnectResponse)] = {};
        std::vector<vyr::platform::UniqueFd> fds;
        const int passed[] = {event.Get()};
        const uint32_t bytes = Request(*control, fa::IOCTL_VYR_CONNECT, Bytes(request), reply,
                                       "CONNECT", passed, &fds);
        // Exactly one descriptor, the ring's memory, must come back, and the reply must be
        // complete before it is copied into the struct below.
        if (fds.size() != 1 || bytes < sizeof(fa::IoctlVyrConnectResponse)) {
            throw Failure("CONNECT: " + std::to_string(fds.size()) + " descriptors and " +
                          std::to_string(bytes) + " bytes in the reply");
        }
        fa::IoctlVyrConnectResponse response{};
        std::memcpy(&response, reply, sizeof response);
        // The mapping's size is derived from the capacity and is not the capacity itself; the same
        // value must be used for mmap and munmap.
        const uint64_t mappingSize = fa::RingMappingSize(options.capacity);
        // MAP_SHARED makes both processes work on the same memory. A private mapping would keep
        // this side's writes from the host.
        void* mapping =
            ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0].Get(), 0);
        if (mapping == MAP_FAILED) {
            throw Failure(std::string("mmap of the ring: ") + std::strerror(errno));
        }
        // The host cannot know where the ring is mapped here: the reply carries our own address.
        response.ringAddress = reinterpret_cast<uintptr_t>(mapping);
        // The check below examines the raw reply bytes, so the local address has to be written
        // into them as well as into `response`.
        std::memcpy(reply + offsetof(fa::IoctlVyrConnectResponse, ringAddress),
                    &response.ringAddress, sizeof response.ringAddress);
        if (fa::CheckConnectResponse(reply, sizeof reply, options.capacity, &response) !=
            fa::FilterMessageStatus::Success) {
            throw Failure("CONNECT: the reply does not describe the ring asked for");
        }
        // START_SENDING takes an eight-byte input, here zero. It is sent only after the ring has
        // been mapped and checked.
        const uint64_t none = 0;
        Request(*control, fa::IOCTL_START_SENDING, Bytes(none), {}, "START_SENDING");
        if (options.sync) {
            Synchronise(*control);
        }
        // Printed after the optional synchronisation, so whoever waits for this line knows that
        // both steps are done. The flush matters when stdout is a pipe, where the line would
        // otherwise sit in the buffer.
        std::printf("CONNECTED\n");
        std::fflush(stdout);

        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        // Delivers the signals Run has blocked. One that arrived during the set-up is still
        // pending and shows up at the first poll.
        vyr::platform::UniqueFd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC));

        fa::RingReader reader(mapping, options.capacity);
        // As large as the ring's capacity, so the buffer does not have to grow for a large packet.
        std::vector<uint8_t> packet(options.capacity);
        uint64_t packets = 0;
        uint64_t transactionBytes = 0;
        uint64_t lastNumber = 0;
        // Both numbers start at 0, so no confirmation is sent before a packet has been read.
        uint64_t confirmed = 0;
        int result = 0;
        // Drains the ring before it waits: packets that were there before the first poll are
        // handled without needing a signal. A stop signal or a time-out is therefore looked at
        // only once the ring has run empty.
        for (;;) {
            const fa::RingReadResult read = reader.Read(packet.data(), packet.size());
            if (read.status == fa::RingReadStatus::Packet) {
                fa::PacketView view{};
                fa::CheckPacket(packet.data(), read.size, &view);
                lastNumber = view.packetNumber;
                ++packets;
                if (view.type == fa::PacketType::Transaction ||
                    view.type == fa::PacketType::ZeroTransaction) {
                    // The field that Print shows as the transaction's length. Zero transactions
                    // add theirs too, although they are not dumped as data.
                    transactionBytes += view.field40;
                }
                Print(view, options);
                // Leaves before the confirmation step, so packets read since the ring was last
                // empty are not confirmed by this run.
                if (options.count != 0 && packets >= options.count) {
                    break;
                }
                continue;
            }
            // Neither a packet nor empty: the ring cannot be read any further. The loop ends with
            // status 1, but the summary is still printed.
            if (read.status != fa::RingReadStatus::Empty) {
                std::fprintf(stderr, "filter-probe: the ring is unusable (status %d, reason %d)\n",
                             static_cast<int>(read.status), static_cast<int>(read.reason));
                result = 1;
                break;
            }
            // One request covers a whole burst: after packets 5, 6 and 7 only 7 is sent. If the
            // ring is found empty again with nothing new read, the numbers are equal and no
            // request is made.
            if (options.confirm && lastNumber > confirmed) {
                Request(*control, fa::IOCTL_VYR_CONFIRM_DELIVERY, Bytes(lastNumber), {},
                        "CONFIRM_DELIVERY");
                confirmed = lastNumber;
            }
            pollfd waits[2] = {{event.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
            // Poll takes milliseconds: 30 becomes 30000, and 0 becomes -1, which waits without
            // limit. The time starts afresh with each wait, so it measures silence and not the
            // length of the run.
            const int ready = ::poll(waits, 2, options.timeoutSeconds > 0 ? options.timeoutSeconds * 1000 : -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                std::fprintf(stderr, "filter-probe: no packet for %d s after %" PRIu64 " packets\n",
                             options.timeoutSeconds, packets);
                result = 3;
                break;
            }
            // An ordinary end: `result` stays 0, and the summary follows.
            if ((waits[1].revents & POLLIN) != 0) {
                break;
            }
            uint64_t signalled = 0;
            // Reading resets the eventfd's counter to zero; without it poll would return at once
            // for ever. Several signals may have merged into one count, which is why the loop then
            // drains the whole ring. The reset comes before that drain, so a packet signalled
            // later wakes the next poll.
            [[maybe_unused]] const ssize_t n = ::read(event.Get(), &signalled, sizeof signalled);
        }
        // Reached from every way out of the loop, so time-outs and an unusable ring report their
        // totals too.
        std::printf("READ %" PRIu64 " packets, %" PRIu64 " transaction bytes\n", packets,
                    transactionBytes);
        std::fflush(stdout);
        ::munmap(mapping, mappingSize);
        return result;
    }

private:
    // Registers [0, volume size) as a sync item and cleans it.
    static void Synchronise(DeviceHandle& control) {
        // The volume's size is not passed in; it is taken from the filter's own TotalBytes metric.
        std::vector<uint8_t> metrics(fa::MetricsReplySize(fa::kMetricCount));
        const uint64_t wanted = fa::kMetricCount;
        uint64_t count = 0;
        const uint32_t bytes =
            Request(control, fa::IOCTL_VYR_GET_METRICS, Bytes(wanted), metrics, "GET_METRICS");
        if (fa::CheckMetricsResponse(metrics.data(), bytes, wanted, &count) !=
                fa::FilterMessageStatus::Success ||
            count < static_cast<uint64_t>(fa::FilterMetric::TotalBytes)) {
            throw Failure("GET_METRICS: bad reply");
        }
        // Metric ids start at 1 and entries at 0, so id n is read from index n - 1. The count
        // check above makes sure that the reply reaches this entry.
        const uint64_t size =
            fa::MetricAt(metrics.data(), static_cast<uint64_t>(fa::FilterMetric::TotalBytes) - 1).value;
        // The region must follow its header directly, as the request is sent as the bytes of this
        // one object. It carries a single region, from offset 0 to the volume's size.
        struct {
            fa::IoctlVyrBeginSyncRegionsHeader header;
            fa::SyncRegion region;
        } begin{{0, 1}, {0, size}};
        uint8_t items[fa::BeginSyncRegionsReplySize(1)] = {};
        const uint32_t itemBytes = Request(control, fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, Bytes(begin),
                                           items, "BEGIN_SYNC_REGIONS");
        fa::IoctlVyrBeginSyncRegionsHeader header{};
        // A well-formed reply is not enough: an item id of 0 means that the region was not
        // registered, and there would be nothing to clean.
        if (fa::CheckBeginSyncRegionsResponse(items, itemBytes, 1, &header) !=
                fa::FilterMessageStatus::Success ||
            fa::SyncItemAt(items, 0).itemId == 0) {
            throw Failure("BEGIN_SYNC_REGIONS: the volume was not registered");
        }
        // An id list is its length followed by the ids, here one id. The check below gets `clean +
        // 1` to step over the length.
        const uint64_t clean[2] = {1, fa::SyncItemAt(items, 0).itemId};
        uint8_t cleaned[fa::ItemIdListReplySize(1)] = {};
        const uint32_t cleanedBytes = Request(control, fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, Bytes(clean),
                                              cleaned, "CLEAN_SYNC_REGIONS");
        uint64_t answered = 0;
        // The reply must name the same item that was sent; any other id in its place means that
        // the item was not cleaned.
        if (fa::CheckItemIdListResponse(cleaned, cleanedBytes, clean + 1, 1, &answered) !=
                fa::FilterMessageStatus::Success ||
            fa::ItemIdAt(cleaned, 0) != clean[1]) {
            throw Failure("CLEAN_SYNC_REGIONS: the volume was not cleaned");
        }
    }

    // Two opens in turn: the volume's device, closed again once it has named the path, and then
    // the control device. Without `write` set to false the caller becomes the controller.
    std::unique_ptr<DeviceHandle> OpenControl(const std::string& volume, bool write = true) {
        return Open(socket_, ControlDevicePath(volume), write);
    }

    // Called for each packet Read takes from the ring. The dump comes before the quiet test, so
    // `--quiet` silences the lines but still writes the files.
    static void Print(const fa::PacketView& view, const ReadOptions& options) {
        const char* traffic = view.traffic == fa::TrafficClass::Dirty ? "dirty" : "clean";
        const char* type = fa::PacketTypeName(static_cast<uint32_t>(view.type));
        const bool transaction = view.type == fa::PacketType::Transaction ||
                                 view.type == fa::PacketType::ZeroTransaction;
        // Only plain transactions carry data to save; a zero transaction gets its line but no
        // file.
        if (transaction && view.type == fa::PacketType::Transaction && !options.dump.empty()) {
            const std::string path =
                options.dump + "/" + std::to_string(view.packetNumber) + ".bin";
            // Packet 12 goes to DIR/12.bin, replacing a file of that name. The directory must
            // already exist, since opening a stream does not create it.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(view.body), static_cast<std::streamsize>(view.bodySize));
            // Also catches a file that could not be opened, because the stream is then already in
            // a failed state.
            if (!out) {
                throw Failure("Failed to write " + path);
            }
        }
        if (options.quiet) {
            return;
        }
        if (transaction) {
            std::printf("PACKET %" PRIu64 " %s %s offset=%" PRIu64 " length=%" PRIu64 "\n",
                        view.packetNumber, type, traffic, view.field32, view.field40);
        } else {
            std::printf("PACKET %" PRIu64 " %s %s\n", view.packetNumber, type, traffic);
        }
        // Flushed line by line so that a test reading through a pipe sees a packet when it is
        // handled, not when the buffer fills.
        std::fflush(stdout);
    }

    std::filesystem::path socket_;
};

// Returns the usage exit status so that callers can write `return Usage();`.
int Usage() {
    std::fprintf(stderr,
                 "Usage: filter-probe [--socket PATH] version | control-device VOLUME | "
                 "activate VOLUME BLOCK_SIZE [SESSION] | status VOLUME | "
                 "read VOLUME CAPACITY COUNT [--dump DIR] [--sync] [--confirm] [--quiet] [--timeout SEC] | "
                 "volume-read VOLUME OFFSET LENGTH | dirty-regions VOLUME | metrics VOLUME\n");
    return 2;
}

// Base 0 lets the prefix choose: 4096 and 0x1000 are the same number, while 010 is octal and gives
// 8.
uint64_t Number(const std::string& text) {
    size_t used = 0;
    const unsigned long long value = std::stoull(text, &used, 0);
    // stoull stops at the first character it cannot use, so "12k" would pass as 12 without this
    // test. The exception type is the one main answers with the usage text.
    if (used != text.size()) {
        throw std::invalid_argument(text);
    }
    return value;
}

// Picks the command by name and argument count together, so a known command with the wrong number
// of arguments ends in Usage like an unknown one.
int Run(std::vector<std::string> args) {
    std::filesystem::path socket = vyr::platform::DefaultDeviceSocketPath();
    // `--socket` is recognised only ahead of the command. The pair is then erased, so that args[0]
    // is the command whether or not it was given.
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return Usage();
    }
    // The reader takes its stop signals through a signalfd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any device is opened: a stop signal that arrives while `read` is still
    // connecting stays pending for its signalfd instead of killing the process.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    Probe probe(socket);
    const std::string& command = args[0];
    if (command == "version" && args.size() == 1) {
        probe.Version();
    } else if (command == "control-device" && args.size() == 2) {
        std::printf("%s\n", Narrow(probe.ControlDevicePath(args[1])).c_str());
    } else if (command == "activate" && (args.size() == 3 || args.size() == 4)) {
        probe.Activate(args[1], Number(args[2]),
                       args.size() == 4 ? args[3] : "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    } else if (command == "status" && args.size() == 2) {
        probe.Status(args[1]);
    } else if (command == "volume-read" && args.size() == 4) {
        probe.VolumeRead(args[1], Number(args[2]), Number(args[3]));
    } else if (command == "dirty-regions" && args.size() == 2) {
        probe.DirtyRegions(args[1]);
    } else if (command == "metrics" && args.size() == 2) {
        probe.Metrics(args[1]);
    } else if (command == "read" && args.size() >= 4) {
        Probe::ReadOptions options;
        options.capacity = Number(args[2]);
        options.count = Number(args[3]);
        // Indexes 0 to 3 hold the command, volume, capacity and count. An option with a value
        // takes it through `++i`; if the value is missing, the test on `i + 1` fails and the
        // option falls through to Usage.
        for (size_t i = 4; i < args.size(); ++i) {
            if (args[i] == "--dump" && i + 1 < args.size()) {
                options.dump = args[++i];
            } else if (args[i] == "--sync") {
                options.sync = true;
            } else if (args[i] == "--confirm") {
                options.confirm = true;
            } else if (args[i] == "--quiet") {
                options.quiet = true;
            } else if (args[i] == "--timeout" && i + 1 < args.size()) {
                options.timeoutSeconds = static_cast<int>(Number(args[++i]));
            } else {
                return Usage();
            }
        }
        // Checked before Read opens anything, so a bad capacity is a usage error and not a refused
        // request.
        if (!fa::IsValidRingCapacity(options.capacity) || options.capacity == 0) {
            return Usage();
        }
        return probe.Read(args[1], options);
    } else {
        return Usage();
    }
    return 0;
}

}  // namespace

// Turns exceptions into exit statuses. The invalid_argument handler must come first, as that type
// derives from std::exception and would otherwise end as status 1 without the usage text. A number
// too large for Number throws out_of_range and takes the second handler.
int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "filter-probe: not a number: %s\n", e.what());
        return Usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "filter-probe: %s\n", e.what());
        return 1;
    }
}
