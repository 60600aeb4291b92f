// A seeded random walk of a three-volume disk: writes, packets reaching the multiplexer, target
// confirmations, target restarts (a few claiming more than was sent), volume disconnections and
// restarts of the whole multiplexer from its saved state. Plain models of the drivers and of the
// target check what no single-volume test sees: a volume is only ever confirmed up to data the
// target holds, the target sees one gap-free numbering, and every byte of quota comes back once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filter-api/packet.h"
#include "filter-api/wire.h"
#include "guest/volume/multiplexer-harness.h"
#include "guest/volume/volume-multiplexer.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace {

using trace::kMiB;

struct DriverModel {
    std::uint64_t written = 0;    // last packet numbered by the driver
    std::uint64_t confirmed = 0;  // the driver forgets everything up to here
    std::uint64_t next = 1;       // next packet it puts into the ring
    std::uint64_t emitted = 0;    // highest packet it ever put into the ring
    bool connected = false;
    bool started = false;
    bool wantsConnect = true;
    std::map<std::uint64_t, char> kinds;  // 't' transaction, 'z' zero, 'm' marker, 'i' interval
};

struct TargetModel {
    std::uint64_t received = 0;   // newest disk packet held
    std::uint64_t confirmed = 0;  // newest disk packet confirmed to the multiplexer
    // Each write (volume, volume packet) held, with the disk packets of its copies.
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::set<std::uint64_t>> copies;

    void Hold(std::uint32_t volume, std::uint64_t volumePacket, std::uint64_t diskPacket) {
        copies[{volume, volumePacket}].insert(diskPacket);
    }
    // Whether a copy of the write lies at or below the target's confirmation.
    bool Confirmed(std::uint32_t volume, std::uint64_t volumePacket) const {
        const auto it = copies.find({volume, volumePacket});
        return it != copies.end() && !it->second.empty() && *it->second.begin() <= confirmed;
    }
    void TruncateAbove(std::uint64_t packet) {
        for (auto& [write, disk] : copies) {
            disk.erase(disk.upper_bound(packet), disk.end());
        }
        received = packet;
    }
};

class PropertyWalk {
public:
    explicit PropertyWalk(std::uint32_t seed) : mRandom(seed) {
        mVolumes = {{"A", 1 * kMiB, 4 * kMiB, 70, 7}, {"B", 8 * kMiB, 8 * kMiB, 120, 12},
                    {"C", 20 * kMiB, 2 * kMiB}};
        mDrivers.resize(3);
        mDrivers[0].written = mDrivers[0].confirmed = mDrivers[0].emitted = 7;
        mDrivers[1].written = mDrivers[1].confirmed = mDrivers[1].emitted = 12;
        mTarget.received = mTarget.confirmed = 120;
        Restart(nullptr);
    }

    void Step() {
        const int roll = Uniform(0, 99);
        if (roll < 25) {
            Write();
        } else if (roll < 60) {
            Deliver();
        } else if (roll < 72) {
            Confirm();
        } else if (roll < 77) {
            RestartTarget();
        } else if (roll < 82) {
            Disconnect();
        } else if (roll < 94) {
            Reconnect();
        } else if (roll < 96) {
            const std::unique_ptr<trace::Harness> old = std::move(mHarness);
            Restart(old.get());
        } else {
            mHarness->mux->SetCleanState(static_cast<std::uint32_t>(Uniform(0, 2)), Uniform(0, 1) == 1);
        }
        Process();
    }

    // Every byte of quota comes back exactly once: through its handle when it never entered the
    // window, through the window otherwise (whatever is still outstanding is rolled back here).
    void CheckQuota() {
        mWindowReturned += mHarness->window.Rollback(0);
        EXPECT_EQ(mHarness->quota->released + mWindowReturned, mQuotaGiven);
    }

    std::uint64_t Confirmations() const { return mConfirmations; }

private:
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(mRandom); }
    std::uint64_t Uniform64(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(mRandom);
    }

    void Restart(trace::Harness* old) {
        std::vector<trace::VolumeSetup> volumes = mVolumes;
        std::vector<ReplicationPersistentState> saved(volumes.size());
        if (old != nullptr) {
            old->mux->StoreState([&](const std::string&, const std::string& name,
                                     const ReplicationPersistentState& state) {
                saved[name[0] - 'A'] = state;
            });
            // The old disk replicator's window and quota tracker go with it.
            mWindowReturned += old->window.Rollback(0);
        }
        mHarness = std::make_unique<trace::Harness>(volumes);
        if (old != nullptr) {
            // The harness makes entries from the set-up; replace them by the saved states.
            std::vector<VolumeMultiplexer::EntrySpec> entries;
            for (std::size_t i = 0; i < volumes.size(); ++i) {
                VolumeMultiplexer::EntrySpec entry;
                entry.volume = VolumeInfo(u"\\\\?\\Volume{x}", volumes[i].name, volumes[i].offset,
                                         volumes[i].capacity, 12);
                entry.session = saved[i].session;
                entry.packetNumbers = saved[i].packetNumbers;
                entries.push_back(std::move(entry));
            }
            mHarness->quota = old->quota;
            mHarness->mux = std::make_unique<VolumeMultiplexer>(
                mHarness->actions, mHarness->actions, "disk", std::move(entries));
            mHarness->actions.Queue().clear();
        }
        for (auto& driver : mDrivers) {
            driver.connected = false;
            driver.started = false;
            driver.wantsConnect = true;
        }
        // The target's connection comes back with the new multiplexer.
        const std::uint64_t p = Uniform64(mTarget.confirmed, mTarget.received);
        mTarget.TruncateAbove(p);
        mHarness->mux->OnTargetStartSending(p);
    }

    void Write() {
        auto& driver = mDrivers[Uniform(0, 2)];
        const int kind = Uniform(0, 9);
        driver.kinds[++driver.written] = kind < 6 ? 't' : kind < 7 ? 'z' : kind < 8 ? 'm' : 'i';
    }

    void Deliver() {
        const auto v = static_cast<std::uint32_t>(Uniform(0, 2));
        auto& driver = mDrivers[v];
        if (!driver.connected || !driver.started || driver.next > driver.written) {
            return;
        }
        const std::uint64_t packet = driver.next++;
        driver.emitted = std::max(driver.emitted, packet);
        const bool dirty = Uniform(0, 3) == 0;
        std::unique_ptr<win_guest::FilterLocalMessage> message;
        switch (driver.kinds[packet]) {
            case 't':
                message = trace::MakePacket(filter_api::PacketType::Transaction, packet, dirty,
                                            packet * 512 % (2 * kMiB), 512);
                break;
            case 'z':
                message = trace::MakePacket(filter_api::PacketType::ZeroTransaction, packet, dirty,
                                            0, 4096);
                break;
            case 'm':
                message = trace::MakePacket(filter_api::PacketType::TrafficMarker, packet, dirty, 0, 0);
                break;
            default:
                message = trace::MakePacket(filter_api::PacketType::IntervalMarker, packet, dirty, 0, 0);
                break;
        }
        if (Uniform(0, 1) == 0 && driver.kinds[packet] == 't') {
            message->SetReservation(mHarness->quota, 512);
            mQuotaGiven += 512;
        }
        mHarness->mux->OnSourceMessage(v, *message);
    }

    void Confirm() {
        if (mTarget.received == mTarget.confirmed) {
            return;
        }
        // Now and then a confirmation beyond what the target holds, which must change nothing.
        if (Uniform(0, 19) == 0) {
            mHarness->mux->OnTargetDeliveryConfirm(mHarness->mux->Sent() + Uniform64(1, 5));
            return;
        }
        mTarget.confirmed = Uniform64(mTarget.confirmed + 1, mTarget.received);
        mHarness->mux->OnTargetDeliveryConfirm(mTarget.confirmed);
    }

    void RestartTarget() {
        if (Uniform(0, 9) == 0) {
            // A target claiming packets that were never sent: everything is sent again from 0.
            const std::uint64_t claimed = mHarness->mux->Sent() + Uniform64(1, 50);
            mHarness->mux->OnTargetStartSending(claimed);
            mTarget.received = claimed;
            return;
        }
        const std::uint64_t p = Uniform64(mTarget.confirmed, mTarget.received);
        mTarget.TruncateAbove(p);
        mHarness->mux->OnTargetStartSending(p);
    }

    void Disconnect() {
        const auto v = static_cast<std::uint32_t>(Uniform(0, 2));
        if (mDrivers[v].connected) {
            mHarness->mux->OnSourceDisconnected(v);
            mDrivers[v].connected = false;
            mDrivers[v].started = false;
        }
    }

    void Reconnect() {
        const auto v = static_cast<std::uint32_t>(Uniform(0, 2));
        if (!mDrivers[v].connected && mDrivers[v].wantsConnect) {
            mDrivers[v].connected = true;
            mDrivers[v].wantsConnect = false;
            mHarness->mux->OnSourceConnected(v, "S", false);
        }
    }

    // Carries the queued actions out against the models.
    void Process() {
        for (auto& any : mHarness->actions.Queue()) {
            if (auto* t = std::get_if<action::TakeTransaction>(&any)) {
                Receive(t->packetNumber);
                const std::uint32_t v = t->diskOffset >= 20 * kMiB ? 2 : t->diskOffset >= 8 * kMiB ? 1 : 0;
                const std::uint64_t volumePacket = filter_api::LoadU64(t->header.Data() + 16);
                mTarget.Hold(v, volumePacket, t->packetNumber);
                if (const std::uint64_t bytes = t->release.Detach(); bytes != 0) {
                    mHarness->window.Add(t->packetNumber, bytes);
                }
            } else if (const auto* m = std::get_if<action::SetMarker>(&any)) {
                Receive(m->packetNumber);
            } else if (const auto* e = std::get_if<action::EndShortTermInterval>(&any)) {
                Receive(e->packetNumber);
            } else if (const auto* s = std::get_if<action::StartSending>(&any)) {
                auto& driver = mDrivers[s->volume];
                ASSERT_TRUE(driver.connected);
                ASSERT_LE(s->volumePacketNumber, driver.emitted);
                driver.started = true;
                driver.next = std::max(s->volumePacketNumber, driver.confirmed) + 1;
            } else if (const auto* c = std::get_if<action::ConfirmDelivery>(&any)) {
                CheckConfirmation(c->volume, c->volumePacketNumber);
            } else if (const auto* connect = std::get_if<action::Connect>(&any)) {
                mDrivers[connect->volume].wantsConnect = true;
            } else if (const auto* w = std::get_if<action::ConfirmWindow>(&any)) {
                mWindowReturned += mHarness->window.Confirm(w->packetNumber);
            } else if (const auto* r = std::get_if<action::RollbackWindow>(&any)) {
                mWindowReturned += mHarness->window.Rollback(r->packetNumber);
            }
        }
        mHarness->actions.Queue().clear();
    }

    void Receive(std::uint64_t packet) {
        // One numbering without holes from the target's start point on.
        ASSERT_EQ(packet, mTarget.received + 1);
        mTarget.received = packet;
    }

    void CheckConfirmation(std::uint32_t v, std::uint64_t upTo) {
        auto& driver = mDrivers[v];
        ++mConfirmations;
        ASSERT_LE(upTo, driver.emitted) << "volume " << v << " confirmed beyond what it sent";
        for (std::uint64_t u = driver.confirmed + 1; u <= upTo; ++u) {
            const char kind = driver.kinds[u];
            if (kind == 't' || kind == 'z') {
                ASSERT_TRUE(mTarget.Confirmed(v, u))
                    << "volume " << v << " packet " << u << " confirmed up to " << upTo
                    << " but the target confirmed no copy of it (confirmed " << mTarget.confirmed
                    << ")";
            }
        }
        driver.confirmed = std::max(driver.confirmed, upTo);
    }

    std::mt19937 mRandom;
    std::vector<trace::VolumeSetup> mVolumes;
    std::vector<DriverModel> mDrivers;
    TargetModel mTarget;
    std::unique_ptr<trace::Harness> mHarness;
    std::uint64_t mQuotaGiven = 0;
    std::uint64_t mWindowReturned = 0;
    std::uint64_t mConfirmations = 0;
};

TEST(VolumeMultiplexerProperty, NoVolumeIsConfirmedPastDataTheTargetDoesNotHold) {
    std::uint64_t confirmations = 0;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::ClearLog();
        PropertyWalk walk(seed);
        for (int step = 0; step < 400 && !::testing::Test::HasFatalFailure(); ++step) {
            walk.Step();
        }
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        walk.CheckQuota();
        confirmations += walk.Confirmations();
    }
    // The walk must actually exercise confirmations, not only pass vacuously.
    EXPECT_GT(confirmations, 1000U);
}

}  // namespace
}  // namespace vyr::guest
