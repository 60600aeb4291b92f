// The control requests against scripted devices: what each wrapper sends, and how every reply that
// cannot be trusted is refused with its code.
#include "win-guest/filter/device-ioctl-ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/windows/win-exception.h"
#include "filter-api/wire.h"
#include "platform/device-setup.h"
#include "threading/test-log-capture.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/fake-device-test-support.h"
#include "win-guest/filter/filter-control.h"

namespace vyr::win_guest {
namespace device_ioctl_ipc_test {
namespace {

namespace fa = filter_api;
using testing::FakeDevices;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;

constexpr char16_t kControl[] = u"\\??\\VYR#0002#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";
constexpr char16_t kVolume[] = u"\\\\.\\HarddiskVolume2";

// Builds messages as rows of u64 words. For example, U64s({2, 1, 10, 2, 20}) gives 40 bytes: a
// count of 2 followed by the pairs (1, 10) and (2, 20).
std::vector<std::uint8_t> U64s(std::initializer_list<std::uint64_t> values) {
    std::vector<std::uint8_t> bytes(values.size() * 8);
    std::size_t i = 0;
    for (std::uint64_t v : values) {
        fa::StoreU64(bytes.data() + 8 * i++, v);
    }
    return bytes;
}

// Copies the UTF-16 units as they are and adds no terminator; a test that needs one puts it into
// the text.
std::vector<std::uint8_t> Wide(std::u16string_view text) {
    std::vector<std::uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// Runs `call` and returns the WinException it threw.
template <class F>
WinException ExpectWinException(F&& call) {
    try {
        call();
    } catch (const WinException& e) {
        return e;
    }
    // ADD_FAILURE records the failure but does not leave the function, so a dummy exception with
    // code 0 is returned and the caller's own checks can still run.
    ADD_FAILURE() << "no WinException";
    return WinException(0, "none", VYR_HERE);
}

class DeviceIoctlTest : public ::testing::Test {
protected:
    // Opens the control device on first use and keeps the handle. A test that counts opens, such
    // as ControlDeviceIsAskedOfTheVolumeWithoutAccessRights, therefore sees none made by the
    // fixture as long as it does not call this.
    platform::DeviceHandle& Control() {
        if (!mHandle.IsValid()) {
            mHandle = OpenFilterDeviceForControl(kControl);
        }
        return *mHandle.Get();
    }

    // Must stay declared before mHandle: members are destroyed in reverse order, so the handle is
    // closed while the fake devices still exist.
    FakeDevices devices;
    WinHandle mHandle;
};

TEST_F(DeviceIoctlTest, ShortStatusReplyIsRefusedWithTheBufferTooSmallCode) {
    // One byte less than the 40-byte status record, the closest a reply can come without being
    // complete.
    devices.OnRequest(
        [](const RecordedRequest&, auto&) { return Reply(std::vector<std::uint8_t>(39)); });
    const WinException e = ExpectWinException([&] { IoctlGetStatus(Control()); });
    // An NTSTATUS becomes an HRESULT by setting bit 0x10000000, so STATUS_BUFFER_TOO_SMALL,
    // 0xC0000023, shows up as 0xD0000023.
    EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), 0xD0000023u);
    EXPECT_THAT(e.what(), ::testing::StartsWith(
                              "Invalid filter driver response: IoctlVyrGetStatusResponse.. "));
}

TEST_F(DeviceIoctlTest, StatusReplyIsReadAsSent) {
    // Five words make exactly the 40 bytes of the record: flags in the first, the block size in
    // the second, and the session id from byte 16 on.
    std::vector<std::uint8_t> reply = U64s({7, 16384, 0, 0, 3});
    // data1 is the first field of the session id and is little-endian, so setting its lowest byte
    // alone makes it 0xAB.
    reply[16] = 0xAB;
    devices.OnRequest([&](const RecordedRequest&, auto&) { return Reply(reply); });
    const fa::IoctlVyrGetStatusResponse status = IoctlGetStatus(Control());
    EXPECT_EQ(status.flags, 7u);
    EXPECT_EQ(status.blockSize, 16384u);
    EXPECT_EQ(status.sessionId.data1, 0xABu);
    const auto sent = devices.RequestsOf(fa::IOCTL_VYR_GET_STATUS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].input.empty());
    EXPECT_EQ(sent[0].capacity, 40u);
}

// Counted replies: the count decides how many entries must be there, and an impossible count is its
// own fault.
TEST_F(DeviceIoctlTest, MetricsReplyChecks) {
    struct Case {
        std::vector<std::uint8_t> reply;
        std::uint32_t code;  // 0: accepted
    };
    // 120 bytes are the 8-byte count and seven entries of 16 bytes, so 8 is the smallest count
    // that does not fit.
    std::vector<std::uint8_t> eight = U64s({8});
    eight.resize(120);
    // 2^60 * 16 is 2^64, which wraps to 0 in 64 bits. Without an overflow check the needed size
    // would come out as the 8-byte head alone, and the reply would pass.
    std::vector<std::uint8_t> huge = U64s({uint64_t{1} << 60});
    huge.resize(120);
    // Here the entries take 2^64 - 16 bytes and, with the head, 2^64 - 8, which a u64 can still
    // hold. The fault is therefore a short buffer and not an overflow.
    std::vector<std::uint8_t> justBelow = U64s({(uint64_t{1} << 60) - 1});
    justBelow.resize(120);
    // 8 + 2 * 16 is 40 bytes, exactly the length of this reply, so the accepted case also tests
    // the boundary.
    std::vector<std::uint8_t> two = U64s({2, 1, 10, 2, 20});
    const Case cases[] = {
        {U64s({}), 0xD0000023u},   // no count word
        {eight, 0xD0000023u},      // 8 entries do not fit in 112 bytes
        {huge, 0xD0000095u},       // 2^60 entries of 16 bytes overflow
        {justBelow, 0xD0000023u},  // the largest count that does not overflow is simply too long
        {two, 0},
    };
    for (const Case& c : cases) {
        devices.OnRequest([&](const RecordedRequest&, auto&) { return Reply(c.reply); });
        if (c.code == 0) {
            const auto metrics = IoctlGetMetrics(Control());
            ASSERT_EQ(metrics.size(), 2u);
            EXPECT_EQ(metrics[1].id, 2u);
            EXPECT_EQ(metrics[1].value, 20u);
        } else {
            const WinException e = ExpectWinException([&] { IoctlGetMetrics(Control()); });
            EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), c.code);
            EXPECT_THAT(e.what(),
                        HasSubstr("Invalid filter driver response: IoctlVyrGetMetricsResponse."));
        }
    }
    const auto sent = devices.RequestsOf(fa::IOCTL_VYR_GET_METRICS);
    ASSERT_FALSE(sent.empty());
    // The request does not depend on the reply, so looking at the first one is enough: it asks for
    // 7 metrics and leaves room for 8 + 7 * 16 = 120 bytes.
    EXPECT_EQ(sent[0].input, U64s({7}));
    EXPECT_EQ(sent[0].capacity, 120u);
}

TEST_F(DeviceIoctlTest, BeginSyncRegionsSendsAtMost32AndClearsDataWithoutTheFlag) {
    // More than the 32 entries one request carries, so that both the cut and the untouched rest
    // can be seen.
    std::vector<fa::SyncRegion> regions(40);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        regions[i] = {i * 4096, 4096};
    }
    // The same value goes out as the request's flags and comes back as the reply's, so each round
    // covers one setting of the data flag.
    for (const std::uint64_t flags : {uint64_t{0}, uint64_t{1}}) {
        devices.OnRequest([&](const RecordedRequest& r, auto&) {
            // The count is the second word of the request, and the device answers with just as
            // many items.
            const std::uint64_t n = fa::LoadU64(r.input.data() + 8);
            std::vector<std::uint8_t> reply(r.capacity, 0);
            fa::StoreU64(reply.data(), flags);
            fa::StoreU64(reply.data() + 8, n);
            for (std::uint64_t i = 0; i < n; ++i) {
                fa::StoreU64(reply.data() + 16 + 16 * i, 100 + i);
                // The data is 1 in both rounds, so a 0 seen by the caller can only come from the
                // wrapper clearing it.
                fa::StoreU64(reply.data() + 24 + 16 * i, 1);
            }
            return Reply(reply);
        });
        std::vector<fa::SyncItem> items(40);
        EXPECT_EQ(IoctlBeginSyncRegions(Control(), flags, regions, items), 32u);
        // Item 31 is the last one answered and has the id 100 + 31.
        EXPECT_EQ(items[31].itemId, 131u);
        // flags happens to equal the expected data: 0 where the wrapper clears it, 1 where the
        // device's value is kept.
        EXPECT_EQ(items[31].data, flags);
        // Entry 32 lies past the last item taken and keeps its initial value.
        EXPECT_EQ(items[32].itemId, 0u);
    }
    const auto sent = devices.RequestsOf(fa::IOCTL_VYR_BEGIN_SYNC_REGIONS);
    ASSERT_EQ(sent.size(), 2u);
    // The 16-byte head holds flags and count, and 32 regions of 16 bytes follow, which makes 528
    // bytes.
    EXPECT_EQ(sent[1].input.size(), 16u + 16u * 32u);
    EXPECT_EQ(fa::LoadU64(sent[1].input.data()), 1u);
    EXPECT_EQ(fa::LoadU64(sent[1].input.data() + 8), 32u);
    // Region 31 starts at byte 512 and its first word is its offset, 126976.
    EXPECT_EQ(fa::LoadU64(sent[1].input.data() + 16 + 16 * 31), 31u * 4096);
}

TEST_F(DeviceIoctlTest, ItemIdListOf40SendsTheFirst32AndTakesTheAnswersInPlace) {
    devices.OnRequest([](const RecordedRequest& r, auto&) {
        // Echoing the input works because request and reply share one layout: a count, then the
        // ids.
        std::vector<std::uint8_t> reply = r.input;
        fa::StoreU64(reply.data() + 8, 0);  // the first id is not held
        return Reply(reply);
    });
    std::vector<std::uint64_t> ids(40);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = 1000 + i;
    }
    EXPECT_EQ(DoItemIdsListIoctlInplace(Control(), kCleanSyncRegions, ids), 32u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 1001u);
    // Ids beyond the 32 that were sent keep their values. A caller with a longer list has to use
    // the returned count to go on with the rest.
    EXPECT_EQ(ids[39], 1039u);
    const auto sent = devices.RequestsOf(fa::IOCTL_VYR_CLEAN_SYNC_REGIONS);
    ASSERT_EQ(sent.size(), 1u);
    // An 8-byte count and 32 ids of 8 bytes, 264 bytes together.
    EXPECT_EQ(sent[0].input.size(), 8u + 8u * 32u);
    EXPECT_EQ(fa::LoadU64(sent[0].input.data()), 32u);
}

TEST_F(DeviceIoctlTest, ItemIdReplyWithAHugeCountOverflows) {
    devices.OnRequest([](const RecordedRequest& r, auto&) {
        std::vector<std::uint8_t> reply = r.input;
        // Ids are 8 bytes long, so the overflow begins at 2^61 and not at 2^60 as with the 16-byte
        // metrics: 2^61 * 8 is 2^64.
        fa::StoreU64(reply.data(), uint64_t{1} << 61);
        return Reply(reply);
    });
    std::vector<std::uint64_t> ids = {5};
    const WinException e =
        ExpectWinException([&] { DoItemIdsListIoctlInplace(Control(), kDropSyncRegions, ids); });
    EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), 0xD0000095u);
    EXPECT_THAT(e.what(), ::testing::StartsWith("Invalid filter driver response: Response."));
    // The reply is checked before anything is copied, so a refused one leaves the caller's ids as
    // they were.
    EXPECT_EQ(ids[0], 5u);
}

TEST_F(DeviceIoctlTest, DirtyRegionsAskFor32FromTheOffsetAndCopyWhatFits) {
    devices.OnRequest([](const RecordedRequest&, auto&) {
        // A count of 3 and the regions (0, 10), (100, 20) and (200, 30), padded to the 520 bytes
        // that 32 regions would need.
        std::vector<std::uint8_t> reply = U64s({3, 0, 10, 100, 20, 200, 30});
        reply.resize(520);
        return Reply(reply);
    });
    std::vector<fa::SyncRegion> regions(2);
    // Three regions are reported but only two fit, so the result is 2 and the third is dropped
    // without an error.
    EXPECT_EQ(IoctlGetDirtyRegions(Control(), 4096, regions), 2u);
    EXPECT_EQ(regions[1].offset, 100u);
    EXPECT_EQ(regions[1].size, 20u);
    const auto sent = devices.RequestsOf(fa::IOCTL_VYR_GET_DIRTY_REGIONS);
    ASSERT_EQ(sent.size(), 1u);
    // The request asks for 32 regions even though the caller has room for two; the cut is made
    // after the reply arrives.
    EXPECT_EQ(sent[0].input, U64s({4096, 32, ~uint64_t{0}}));
    EXPECT_EQ(sent[0].capacity, 520u);
}

TEST_F(DeviceIoctlTest, ActiveFiltersArePagedAndTurnedIntoUserModePaths) {
    // Pages of the driver's list by offset: two entries, then one, then the end.
    const std::u16string first = std::u16string(u"\\Device\\HarddiskVolume3\\") + u'\0' +
                                 u"\\??\\Volume{11111111-2222-3333-4444-555555555555}\\" + u'\0';
    const std::u16string second =
        std::u16string(u"\\\\?\\Volume{AAAAAAAA-2222-3333-4444-555555555555}") + u'\0';
    devices.OnRequest([&](const RecordedRequest& r, auto&) {
        const std::uint64_t offset = fa::LoadU64(r.input.data());
        if (offset == 0) {
            return Reply(Wide(first));
        }
        // Offsets count bytes and not UTF-16 units, hence the factor of 2.
        if (offset == first.size() * 2) {
            return Reply(Wide(second));
        }
        return Reply({});
    });
    EXPECT_EQ(FilterControl().GetActiveFilters(),
              (std::vector<std::u16string>{
                  u"\\\\.\\HarddiskVolume3", u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}",
                  u"\\\\?\\Volume{AAAAAAAA-2222-3333-4444-555555555555}"}));
    // The third request is the one that gets the empty page, which is the only sign that the list
    // has ended.
    EXPECT_EQ(devices.RequestsOf(fa::IOCTL_VYR_LIST_ACTIVE_FILTERS).size(), 3u);
    EXPECT_EQ(devices.RequestsOf(fa::IOCTL_VYR_LIST_ACTIVE_FILTERS)[0].capacity, 4096u);
    ASSERT_FALSE(devices.Opens().empty());
    EXPECT_EQ(devices.Opens()[0].first, u"\\\\.\\VyrFilterControl");
}

TEST_F(DeviceIoctlTest, ActiveFilterListFaults) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, ""},  // an empty first page is an empty list
        {{0x41, 0x00, 0x42},
         "Invalid filter driver response: response size is not a multiple of 2"},
        {Wide(std::u16string(u"C:\\x") + u'\0'), "Invalid filter driver path: C:\\x"},
    };
    for (const auto& [page, error] : cases) {
        devices.OnRequest([&](const RecordedRequest& r, auto&) {
            // Only offset 0 gets the page. If a bad page were accepted, the empty answer after it
            // would end the list normally and the test would reach ADD_FAILURE.
            return fa::LoadU64(r.input.data()) == 0 ? Reply(page) : Reply({});
        });
        if (error.empty()) {
            EXPECT_TRUE(FilterControl().GetActiveFilters().empty());
        } else {
            try {
                FilterControl().GetActiveFilters();
                ADD_FAILURE() << "accepted " << error;
            } catch (const RuntimeException& e) {
                EXPECT_EQ(std::string(e.what()), error);
            }
        }
    }
}

TEST_F(DeviceIoctlTest, AnActiveFilterListThatNeverEndsIsRefused) {
    // Every offset gets the same full page back, as a broken driver might answer.
    const std::u16string page = std::u16string(u"\\Device\\HarddiskVolume3") + u'\0';
    devices.OnRequest([&](const RecordedRequest&, auto&) { return Reply(Wide(page)); });
    try {
        FilterControl().GetActiveFilters();
        ADD_FAILURE() << "an endless list was accepted";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid filter driver response: the list of active filters does not end "
                  "within 256 pages");
    }
    // The limit is tested before a request is sent, so exactly that many requests go out and no
    // further one.
    EXPECT_EQ(devices.RequestsOf(fa::IOCTL_VYR_LIST_ACTIVE_FILTERS).size(), kActiveFilterPageLimit);
}

TEST_F(DeviceIoctlTest, AFailedRequestNamesItAndCarriesTheWin32ErrorAsHresult) {
    devices.OnRequest([](const RecordedRequest&, auto&) {
        return testing::Failure(platform::STATUS_DEVICE_NOT_READY);
    });
    const WinException e = ExpectWinException([&] { IoctlGetStatus(Control()); });
    // A request the device itself fails is reported through its Win32 error, unlike a refused
    // reply, whose code is made from an NTSTATUS as in the short status test.
    EXPECT_EQ(e.Code(), platform::HResultFromWin32(platform::ERROR_NOT_READY));
    EXPECT_THAT(e.what(),
                ::testing::StartsWith(
                    "Failed to send IOCTL request 'IOCTL_VYR_GET_STATUS' (code 0xcf532048). "));
}

TEST_F(DeviceIoctlTest, IteratedRequestReportsMoreDataInsteadOfFailing) {
    devices.OnRequest([](const RecordedRequest& r, auto&) {
        // STATUS_BUFFER_OVERFLOW is a warning and not an error: the 24 bytes delivered are good,
        // and more are waiting. Any other start gets a last piece of 16 bytes with plain success.
        if (fa::LoadU64(r.input.data()) == 0) {
            return Reply(std::vector<std::uint8_t>(24, 7), platform::STATUS_BUFFER_OVERFLOW);
        }
        return Reply(std::vector<std::uint8_t>(16, 1));
    });
    std::vector<std::uint8_t> out(24);
    std::uint64_t start = 0;
    // The pair holds the bytes received and whether more data remains.
    EXPECT_EQ(SendIoctlIterated(Control(), kGetVolumeBitmap, &start, 8, out.data(), out.size()),
              (std::pair<std::uint64_t, bool>{24, true}));
    start = 1;
    EXPECT_EQ(SendIoctlIterated(Control(), kGetVolumeBitmap, &start, 8, out.data(), out.size()),
              (std::pair<std::uint64_t, bool>{16, false}));
    // The plain form fails on the same answer.
    start = 0;
    // Start is 0 again, so the device gives the same partial answer; SendIoctl has no way to
    // report "more" and throws ERROR_MORE_DATA.
    const WinException e = ExpectWinException(
        [&] { SendIoctl(Control(), kGetVolumeBitmap, &start, 8, out.data(), 24); });
    EXPECT_EQ(e.Code(), platform::HResultFromWin32(platform::ERROR_MORE_DATA));
}

TEST_F(DeviceIoctlTest, ControlDeviceIsAskedOfTheVolumeWithoutAccessRights) {
    devices.OnRequest([](const RecordedRequest& r, auto&) {
        EXPECT_EQ(r.code, fa::IOCTL_VYR_GET_CONTROL_DEVICE);
        EXPECT_EQ(r.capacity, 4096u);
        return Reply(Wide(kControl));
    });
    EXPECT_EQ(GetControlDeviceForVolume(kVolume), kControl);
    // A single open shows that the volume's own answer was used and no search over other devices
    // took place.
    ASSERT_EQ(devices.Opens().size(), 1u);
    EXPECT_EQ(devices.Opens()[0], (std::pair<std::u16string, std::uint32_t>{kVolume, 0}));
}

// A volume that cannot name its control device: every device answers the unique-id query with
// "vol2", except `other`, which answers "volx".
platform::DeviceReply SearchOnlyReply(const RecordedRequest& r, const std::u16string& other) {
    if (r.code == fa::IOCTL_VYR_GET_CONTROL_DEVICE) {
        return testing::Failure(platform::STATUS_INVALID_DEVICE_REQUEST);
    }
    // A little-endian length of 4 in two bytes, followed by the four bytes of the id. The last
    // byte alone decides whether a device matches the volume.
    std::vector<std::uint8_t> id = {
        4, 0, 'v', 'o', 'l', r.path == other ? std::uint8_t('x') : std::uint8_t('2')};
    // Padding to the full capacity means that only the length word tells where the id ends.
    id.resize(r.capacity);
    return Reply(id);
}

TEST_F(DeviceIoctlTest, SearchFindsTheInterfaceWithTheVolumesIdSkippingDeniedOnes) {
    const std::u16string denied = u"\\??\\VYR#0001#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";
    const std::u16string other = u"\\??\\VYR#0003#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";
    devices.RefuseOpen(denied, platform::STATUS_ACCESS_DENIED);
    devices.OnRequest([&](const RecordedRequest& r, auto&) { return SearchOnlyReply(r, other); });
    ::vyr::testing::ClearLog();
    EXPECT_EQ(
        GetControlDeviceForVolume(kVolume,
                                  [&] {
                                      // The order matters: the search has to get past a device it
                                      // may not open and one with the wrong id before it reaches
                                      // the match.
                                      return std::vector<std::u16string>{denied, other, kControl};
                                  }),
        kControl);
    EXPECT_EQ(::vyr::testing::LogLines(
                  2, "[GetControlDeviceForVolume] Failed to query control device for")
                  .size(),
              1u);
    EXPECT_EQ(::vyr::testing::LogLines(4, "is denied, trying next").size(), 1u);
    // With the driver running, the search's own failure is what the caller gets.
    testing::FilterServiceStandIn service;
    service.Install();
    service.Run();
    try {
        // The one candidate answers "volx" while the volume answers "vol2", so the search runs out
        // of interfaces.
        GetControlDeviceForVolume(kVolume, [&] { return std::vector<std::u16string>{other}; });
        ADD_FAILURE() << "found a control device";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot find filter driver control interface for volume \\\\.\\HarddiskVolume2");
    }
}

TEST_F(DeviceIoctlTest, SearchListsTheControlInterfaceClassThroughTheDeviceInstaller) {
    const std::u16string other = u"\\\\?\\VYR#0003#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";
    const std::u16string mine = u"\\\\?\\VYR#0002#{4d8a0bd5-10b9-4244-88de-9750bc3995c4}";
    std::vector<std::uint8_t> askedClass;
    devices.OnRequest([&](const RecordedRequest& r, auto&) {
        // The listing goes through the same fake devices as the driver requests, so the handler
        // has to tell it apart by its code.
        if (r.code == platform::kIoctlDeviceSetupList) {
            EXPECT_EQ(r.path, platform::kDeviceSetupDevicePath);
            askedClass = r.input;
            const std::vector<platform::DeviceInterfaceEntry> entries = {{other, false, {}},
                                                                         {mine, false, {}}};
            return Reply(platform::EncodeDeviceInterfaceList(entries));
        }
        return SearchOnlyReply(r, other);
    });
    // No list function is passed, unlike in the test above, so the built-in listing is what runs.
    EXPECT_EQ(GetControlDeviceForVolume(kVolume), mine);
    // The class asked for is the control devices' {4D8A0BD5-10B9-4244-88DE-9750BC3995C4}.
    const std::vector<std::uint8_t> controlClass = {0xD5, 0x0B, 0x8A, 0x4D, 0xB9, 0x10, 0x44, 0x42,
                                                    0x88, 0xDE, 0x97, 0x50, 0xBC, 0x39, 0x95, 0xC4};
    EXPECT_EQ(askedClass, controlClass);
}

}  // namespace
}  // namespace device_ioctl_ipc_test
}  // namespace vyr::win_guest
