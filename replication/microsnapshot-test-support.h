#pragma once
// For microsnapshot tests: a replicator configuration with its log in memory, and a
// decoder of microsnapshot messages written apart from the code that builds them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffers/default-buffers.h"
#include "replication/microsnapshot-settings.h"
#include "replication/replicator-config.h"
#include "replication/replicator-state.h"
#include "replication/replicator-test-log.h"
#include "transport/message-validators.h"
#include "transport/message.h"

namespace vyr::testing {

// A replicator configuration whose log lines stay in memory.
struct TestReplicator {
    static constexpr const char* kId =
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";
    ReplicatorTestLog log{kId};
    std::shared_ptr<ReplicatorConfig> config = std::make_shared<ReplicatorConfig>(
        kId, log.Logger(), [] { return std::set<std::string>{"10.0.0.5"}; });

    void Settings(const MicrosnapshotSettings& s) {
        config->SetMicrosnapshotSetting0(s.messageDataMiB);
        config->SetMicrosnapshotSetting1(s.metaEntryMiB);
        config->SetMicrosnapshotSetting2(s.maxPackets);
        config->SetMicrosnapshotSetting3(s.spareLimit);
        config->SetMicrosnapshotSetting4(s.newDataPercent);
        config->SetMicrosnapshotSetting5(s.newDataMiB);
    }
    void SetMarker(std::uint32_t traffic, std::uint32_t rpo) {
        config->ReplicatorState()->TargetSetMarker(StateSide::In, {traffic, 1'600'000'000, rpo, 1});
    }
    // The lines of `level` that contain `part`.
    std::vector<std::string> Lines(int level, const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& text : log.Texts(level)) {
            if (text.find(part) != std::string::npos) {
                found.push_back(text);
            }
        }
        return found;
    }
};

inline std::shared_ptr<IBuffers> TestBuffers() {
    return DefaultBuffers::CreateUnlimited(nullptr);
}

// The body of a message (views 1 and after) in one piece.
inline std::vector<std::uint8_t> FlatBody(const Message& message) {
    std::vector<std::uint8_t> body;
    const auto& views = message.GetViews();
    for (std::size_t i = 1; i < views.size(); ++i) {
        const std::uint8_t* at = views[i].Data();
        body.insert(body.end(), at, at + views[i].length);
    }
    return body;
}

// A disk as bytes with the kind of each byte: 0 never written, 1 zero range, 2 data.
struct DiskModel {
    explicit DiskModel(std::uint64_t size) : kind(size, 0), bytes(size, 0) {}
    void Data(std::uint64_t position, const std::uint8_t* data, std::uint64_t length) {
        std::memset(kind.data() + position, 2, length);
        std::memcpy(bytes.data() + position, data, length);
    }
    void Zero(std::uint64_t position, std::uint64_t length) {
        std::memset(kind.data() + position, 1, length);
        std::memset(bytes.data() + position, 0, length);
    }
    std::vector<std::uint8_t> kind;
    std::vector<std::uint8_t> bytes;
};

// Applies microsnapshot messages to a disk the way a receiver reads them: built-in entries are
// followed by the message's data, consumed entry by entry; with separate meta the type-26
// messages carry only data, which the entries of the closing type-27 message consume in order.
// Every message must be well formed (header size = body views, validators pass).
class MicrosnapshotDecoder {
public:
    explicit MicrosnapshotDecoder(DiskModel& disk) : mDisk(disk) {}

    void Apply(const Message& message) {
        const StreamMessageHeader header = StreamMessageHeader::Read(message.Header());
        ASSERT_EQ(message.GetViews()[0].length, StreamMessageHeader::kSize);
        const std::vector<std::uint8_t> body = FlatBody(message);
        ASSERT_EQ(header.bodySize, body.size());
        ASSERT_EQ(header.version, PROTOCOL_VERSION_CURRENT);
        const IBuffer::Type view{TestBuffers()->Create(body.size() + 1), 0, body.size()};
        std::memcpy(view.Data(), body.data(), body.size());
        if (header.type == protocol::TARGET_TAKE_MICROSNAPSHOT_META) {
            ASSERT_TRUE(ValidateTargetTakeMicrosnapshotMeta(view));
            const std::uint32_t count = platform::LoadLe32(body.data() + 17);
            ASSERT_EQ(body.size(), 32u + 20ull * count);
            std::uint64_t used = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                Entry(body.data() + 32 + 20ull * i, mSeparateData.data(), mSeparateData.size(),
                      used);
            }
            ASSERT_EQ(used, mSeparateData.size());
            mSeparateData.clear();
            return;
        }
        ASSERT_EQ(header.type, protocol::TARGET_TAKE_MICROSNAPSHOT);
        ASSERT_TRUE(ValidateTargetTakeMicrosnapshot(view, PROTOCOL_VERSION_CURRENT));
        const std::uint32_t dataSize = platform::LoadLe32(body.data() + 4);
        const std::uint32_t count = platform::LoadLe32(body.data() + 41);
        const std::uint64_t dataAt = 56 + 20ull * count;
        ASSERT_EQ(body.size(), dataAt + dataSize);
        std::uint64_t used = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            Entry(body.data() + 56 + 20ull * i, body.data() + dataAt, dataSize, used);
        }
        if (count == 0) {
            mSeparateData.insert(mSeparateData.end(), body.data() + dataAt,
                                 body.data() + dataAt + dataSize);
        } else {
            ASSERT_EQ(used, dataSize);
        }
    }

private:
    void Entry(const std::uint8_t* at, const std::uint8_t* data, std::uint64_t size,
               std::uint64_t& used) {
        const std::uint64_t position = platform::LoadLe64(at);
        const std::uint64_t marker = platform::LoadLe64(at + 8);
        const std::uint64_t length = 512ull * platform::LoadLe32(at + 16);
        ASSERT_LE(position + length, mDisk.kind.size());
        if (marker == ~0ull) {
            mDisk.Zero(position, length);
            return;
        }
        ASSERT_EQ(marker, 0u);
        ASSERT_LE(used + length, size);
        mDisk.Data(position, data + used, length);
        used += length;
    }

    DiskModel& mDisk;
    std::vector<std::uint8_t> mSeparateData;
};

}  // namespace vyr::testing
