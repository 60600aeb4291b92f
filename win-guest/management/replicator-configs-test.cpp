/*
 * Checks how request records become replicator settings: connection addresses, TLS, RPO and
 * digests, the block shift, and the GPT or MBR layout of a synthetic disk. Small builders at the
 * top and in the middle make valid records. Each test alters the one or two values it is about,
 * then compares the result's fields or the exact failure text. The texts are compared literally,
 * so rewording a message in the converter or in the layers it calls breaks these tests. The tests
 * share no mutable state and can run in any order.
 */
#include "win-guest/management/replicator-configs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/blob.h"
#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/ssl-signature.h"
#include "transport/tcp-resolver.h"

namespace vyr::win_guest::replicator_configs_test {
namespace {

using namespace VyrGuestContracts;
using vyr::test::FailureText;

// The node certificate travels as Base64 around the PEM text, while the peer certificate is passed
// as plain PEM. The bytes are copied into a Blob first because the encoder is given one.
std::string Base64(std::string_view bytes) {
    Blob blob(MallocAllocator::Instance(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), blob.data());
    return SslSignature::Encode(blob);
}

// A record that converts as it stands: it has an address, a port and a connection id, and leaves
// TLS and the digest policy at their defaults.
ReplicationConfig Config(std::vector<std::string> addresses, std::uint32_t port = 33000) {
    ReplicationConfig config;
    config.connection.targetAddresses = std::move(addresses);
    config.connection.targetPort = port;
    config.connection.connectionId = "conn-1";
    return config;
}

CommonReplicationConfig Rpo(std::uint32_t seconds) {
    return CommonReplicationConfig{seconds};
}

// Covers the joining of host and port together with the reverse step, so that what the converter
// writes is also what the transport can read.
TEST(MakeReplicatorConfigTest, AddressesGetThePortAndSplitBackAtTheLastColon) {
    struct Case {
        std::vector<std::string> addresses;
        std::uint32_t port;
        std::vector<std::string> expected;
    };
    // A bare IPv6 address gains brackets, since its own colons would otherwise run into the port:
    // "fe80::1" with port 7 becomes "[fe80::1]:7". An address already in brackets does not get a
    // second pair. Port 0 passes through, as only the upper bound is checked.
    const Case cases[] = {
        {{"10.1.2.3"}, 33000, {"10.1.2.3:33000"}},
        {{"10.1.2.3", "[fe80::1]"}, 33000, {"10.1.2.3:33000", "[fe80::1]:33000"}},
        {{"fe80::1", "replica.example"}, 7, {"[fe80::1]:7", "replica.example:7"}},
        {{"[::1]"}, 0, {"[::1]:0"}},
    };
    for (const Case& c : cases) {
        const auto made = MakeReplicatorConfig("r-1", Config(c.addresses, c.port), Rpo(30));
        EXPECT_EQ(made.connection.addresses, c.expected);
        EXPECT_EQ(made.connection.connectionId, "conn-1");
        EXPECT_EQ(made.connection.connectTimeoutMs, guest::kGuestConnectionRetryIntervalMs);
        for (const std::string& address : made.connection.addresses) {
            // The transport splits host and port at the last colon and resolves the host as it is.
            const auto [host, port] = SplitHostPort(address);
            EXPECT_EQ(port, std::to_string(c.port)) << address;
            EXPECT_EQ(host.find_first_of("[]"), std::string::npos) << address;
        }
    }
}

TEST(MakeReplicatorConfigTest, EmptyAddressListFailsFirst) {
    ReplicationConfig config = Config({});
    // The record is wrong in three ways: no address, unreadable TLS texts and, below, an RPO of 0.
    // Expecting the address message pins the order of the checks.
    config.connection.outgoingTls = OutgoingTlsConfig{"not*base64", "not a certificate"};
    EXPECT_EQ(FailureText([&] { MakeReplicatorConfig("r-1", config, Rpo(0)); }),
              "Target IP address is missing.");
}

TEST(MakeReplicatorConfigTest, DigestPolicyRpoAndCleaning) {
    struct Case {
        ReplicationConfig::DigestPolicy policy;
        std::uint32_t rpo;
        bool calcDigests;
    };
    // The RPO values sit at both ends of the accepted range, 1 and the largest 32-bit number, and
    // must arrive unchanged in the 64-bit field. The digest policy flips only calcDigests, while
    // cleanUnallocated stays true in all three cases.
    for (const Case& c : {Case{ReplicationConfig::DigestPolicy::DISABLE, 30, false},
                          Case{ReplicationConfig::DigestPolicy::USE_ON_MAPPING, 1, true},
                          Case{ReplicationConfig::DigestPolicy::USE_ON_MAPPING,
                               std::numeric_limits<std::uint32_t>::max(), true}}) {
        ReplicationConfig config = Config({"10.0.0.1"});
        config.digestPolicy = c.policy;
        const auto made = MakeReplicatorConfig("r-1", config, Rpo(c.rpo));
        EXPECT_EQ(made.calcDigests, c.calcDigests);
        EXPECT_EQ(made.rpo, std::uint64_t{c.rpo});
        EXPECT_TRUE(made.cleanUnallocated);
        // The settings handed on per disk must carry the same RPO as the replicator configuration
        // they come from.
        EXPECT_EQ(made.DiskSettings().rpo, std::uint64_t{c.rpo});
    }
    EXPECT_EQ(FailureText([] { MakeReplicatorConfig("r-1", Config({"10.0.0.1"}), Rpo(0)); }),
              "Invalid RPO: 0 seconds.");
}

TEST(MakeReplicatorConfigTest, TlsIsAllOrNothing) {
    const auto& chain = vyr::testing::Chain();
    // One text holds the leaf certificate followed by its private key, and the pair is encoded as
    // a whole. The peer text is the root of the same chain.
    const std::string node = Base64(chain.leaf.Pem() + chain.leaf.key.Pem());
    const std::string peer = chain.root.Pem();
    const auto with = [](std::optional<std::string> own, std::optional<std::string> next) {
        ReplicationConfig config = Config({"10.0.0.1"});
        config.connection.outgoingTls = OutgoingTlsConfig{std::move(own), std::move(next)};
        return config;
    };

    EXPECT_FALSE(MakeReplicatorConfig("r-1", Config({"10.0.0.1"}), Rpo(30)).nodeTls);
    // An empty peer text counts as absent, so a TLS record with no node certificate and an empty
    // peer still means no TLS at all.
    EXPECT_FALSE(MakeReplicatorConfig("r-1", with(std::nullopt, ""), Rpo(30)).nodeTls);

    const auto both = MakeReplicatorConfig("r-1", with(node, peer), Rpo(30));
    ASSERT_TRUE(both.nodeTls);
    ASSERT_TRUE(both.nodeTls->Certificate());
    // Both sides are parsed certificates turned back into text, so the comparison is not disturbed
    // by the private key that follows the certificate in the node text.
    EXPECT_EQ(both.nodeTls->Certificate()->ToString(), Certificate(chain.leaf.Pem()).ToString());
    EXPECT_TRUE(both.nodeTls->PrivateKey());
    EXPECT_TRUE(both.nodeTls->Verifier());

    // Half the settings never mean plain TCP, nor TLS to a peer nobody verifies.
    for (const auto& half : {with(node, std::nullopt), with(node, ""), with(std::nullopt, peer)}) {
        const std::string text = FailureText([&] { MakeReplicatorConfig("r-1", half, Rpo(30)); });
        EXPECT_TRUE(text.starts_with("Incomplete TLS configuration: ")) << text;
    }
    // The asterisk is outside the Base64 alphabet. The peer certificate is valid here, so the
    // failure can only come from reading the node text.
    EXPECT_EQ(FailureText([&] { MakeReplicatorConfig("r-1", with("not*base64", peer), Rpo(30)); }),
              "attempt to decode a value not in base64 char set");
}

TEST(GetBlockShiftTest, PowersOfTwoOnly) {
    EXPECT_EQ(GetBlockShift(16384), 14u);
    EXPECT_EQ(GetBlockShift(4096), 12u);
    EXPECT_EQ(GetBlockShift(1), 0u);
    EXPECT_EQ(GetBlockShift(std::uint64_t{1} << 63), 63u);
    // These sizes have no bit set, two bits set (12288 is 8192 + 4096) and all 64 bits set. The
    // first matters most, because zero has no logarithm and must not yield a shift.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{12288}, ~std::uint64_t{0}}) {
        EXPECT_EQ(FailureText([&] { GetBlockShift(size); }),
                  "Invalid filter driver block size: " + std::to_string(size));
    }
}

// The seed goes into the first field and the last byte, so a copy that loses either end of the
// GUID no longer compares equal. Distinct seeds reveal swapped disk, partition and type GUIDs.
Guid MakeGuid(std::uint8_t seed) {
    Guid guid;
    guid.Data1 = seed;
    guid.Data4[7] = seed;
    return guid;
}

// A valid GPT disk of 1 MiB. The first partition starts at sector 34 (34 * 512 = 17408) and ends
// at byte 82944, well before the second one at 131072. Tests that need a refused disk change one
// field of it.
SyntheticDisk GptDisk() {
    SyntheticDisk disk;
    disk.diskId = "disk-7";
    disk.capacity = 1 << 20;
    disk.logicalSectorSize = 512;
    SyntheticGptDriveLayout layout;
    layout.diskId = MakeGuid(1);
    SyntheticGptPartition first;
    first.offset = 17408;
    first.length = 65536;
    first.id = MakeGuid(2);
    first.type = MakeGuid(3);
    // The highest and the lowest bit are set, so cutting the attributes to 32 bits or mishandling
    // the top bit would show.
    first.attributes = 0x8000000000000001ull;
    first.name = "Basic data partition";
    // The "ü" takes two bytes in UTF-8 but one unit in UTF-16, so copying the path byte by byte
    // would not pass.
    first.volume = SyntheticPartitionVolume{"\\\\?\\Volume{ü}", "vol-1", 65536};
    SyntheticGptPartition second;
    second.offset = 131072;
    second.length = 4096;
    second.id = MakeGuid(4);
    second.type = MakeGuid(5);
    layout.partitions = {first, second};
    disk.driveLayout = layout;
    return disk;
}

// The type of the first partition is the caller's choice, because it is 32 bits wide in the
// request and 8 bits in the result. The second partition is fixed, not bootable and without a
// volume.
SyntheticDisk MbrDisk(std::uint32_t type) {
    SyntheticDisk disk;
    disk.diskId = "disk-8";
    disk.capacity = 1 << 20;
    disk.logicalSectorSize = 4096;
    SyntheticMbrDriveLayout layout;
    layout.signature = 0xA1B2C3D4;
    layout.partitions = {SyntheticMbrPartition{4096, 8192, type, true,
                                               SyntheticPartitionVolume{"\\\\.\\D:", "vol-2", 8192}},
                         SyntheticMbrPartition{16384, 4096, 0x07, false, std::nullopt}};
    disk.driveLayout = layout;
    return disk;
}

TEST(MakeSyntheticDiskConfigTest, GptLayoutCarriesEveryMember) {
    const guest::SyntheticDiskConfig made = MakeSyntheticDiskConfig(GptDisk(), 14);
    EXPECT_EQ(made.diskId, "disk-7");
    const auto& layout = std::get<guest::SyntheticGptDiskConfig>(made.layout);
    EXPECT_EQ(layout.bootCodePath, "");
    EXPECT_EQ(layout.sectorSize, 512u);
    EXPECT_EQ(layout.blockShift, 14);
    EXPECT_EQ(layout.capacity, 1u << 20);
    EXPECT_EQ(layout.diskGuid, MakeGuid(1));
    ASSERT_EQ(layout.partitions.size(), 2u);
    const auto& first = layout.partitions[0];
    EXPECT_EQ(first.uniqueGuid, MakeGuid(2));
    EXPECT_EQ(first.typeGuid, MakeGuid(3));
    EXPECT_EQ(first.attributes, 0x8000000000000001ull);
    EXPECT_EQ(first.offset, 17408u);
    EXPECT_EQ(first.length, 65536u);
    const auto& volume = std::get<guest::SyntheticVolumeConfig>(first.content);
    EXPECT_EQ(volume.device, u"\\\\?\\Volume{ü}");
    EXPECT_EQ(volume.id, "vol-1");
    EXPECT_EQ(volume.capacity, 65536u);
    // The request's volume is built with no file system type or swap UUID, so both texts stay
    // empty in the result.
    EXPECT_EQ(volume.filesystemType, "");
    EXPECT_EQ(volume.swapUuid, "");
    // A partition without a volume keeps its place in the list and holds the empty alternative, so
    // the numbering of the partitions does not shift.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(layout.partitions[1].content));
    EXPECT_EQ(layout.partitions[1].offset, 131072u);
}

TEST(MakeSyntheticDiskConfigTest, MbrLayoutNarrowsThePartitionType) {
    // 255 is the largest type that fits in 8 bits. The call with 256 further down must fail, as
    // plain narrowing would turn it into 0.
    const guest::SyntheticDiskConfig made = MakeSyntheticDiskConfig(MbrDisk(255), 12);
    const auto& layout = std::get<guest::SyntheticMbrDiskConfig>(made.layout);
    EXPECT_EQ(made.diskId, "disk-8");
    EXPECT_EQ(layout.signature, 0xA1B2C3D4u);
    EXPECT_EQ(layout.sectorSize, 4096u);
    EXPECT_EQ(layout.blockShift, 12);
    EXPECT_EQ(layout.capacity, 1u << 20);
    ASSERT_EQ(layout.partitions.size(), 2u);
    EXPECT_EQ(layout.partitions[0].type, 255);
    EXPECT_TRUE(layout.partitions[0].bootable);
    EXPECT_EQ(std::get<guest::SyntheticVolumeConfig>(layout.partitions[0].content).device,
              u"\\\\.\\D:");
    EXPECT_EQ(layout.partitions[1].type, 0x07);
    EXPECT_FALSE(layout.partitions[1].bootable);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(layout.partitions[1].content));

    EXPECT_EQ(FailureText([] { MakeSyntheticDiskConfig(MbrDisk(256), 12); }),
              "bad numeric conversion: positive overflow");
}

TEST(MakeSyntheticDiskConfigTest, RefusedDisks) {
    SyntheticDisk badDevice = GptDisk();
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is
    // malformed and strict conversion refuses it.
    std::get<SyntheticGptDriveLayout>(badDevice.driveLayout).partitions[0].volume->device =
        "\xC3\x28";
    EXPECT_EQ(FailureText([&] { MakeSyntheticDiskConfig(badDevice, 14); }), "Conversion failed");

    SyntheticDisk overlapping = GptDisk();
    // The first partition ends at 17408 + 65536 = 82944, so a second one starting at 65536 lies
    // partly inside it. The message counts partitions from 1, not from 0.
    std::get<SyntheticGptDriveLayout>(overlapping.driveLayout).partitions[1].offset = 65536;
    EXPECT_EQ(FailureText([&] { MakeSyntheticDiskConfig(overlapping, 14); }),
              "Invalid synthetic disk 'disk-7': partition 1 (offset 17408, length 65536) and "
              "partition 2 (offset 65536, length 4096) overlap");

    SyntheticDisk oddSector = MbrDisk(7);
    // 520 is 512 + 8, so two bits are set. The partition offset 4096 is no multiple of 520 either,
    // yet the sector size itself is what gets reported.
    oddSector.logicalSectorSize = 520;
    EXPECT_EQ(FailureText([&] { MakeSyntheticDiskConfig(oddSector, 14); }),
              "Invalid synthetic disk 'disk-8': the logical sector size 520 is not a power of two");
}

// A disk with a layout but no partitions is valid and converts to an empty list.
TEST(MakeSyntheticDiskConfigTest, LayoutWithoutPartitions) {
    SyntheticDisk disk = GptDisk();
    std::get<SyntheticGptDriveLayout>(disk.driveLayout).partitions.clear();
    const auto made = MakeSyntheticDiskConfig(disk, 14);
    EXPECT_TRUE(std::get<guest::SyntheticGptDiskConfig>(made.layout).partitions.empty());
}

}  // namespace
}  // namespace vyr::win_guest::replicator_configs_test
