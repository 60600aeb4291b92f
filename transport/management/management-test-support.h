#pragma once
// For the management tests: timers the test fires by hand, and curl as the client, whose reply is
// read back as the status line, the header fields in order and the body.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "metrics/test-shell.h"
#include "platform/temp-dir-test-util.h"
#include "threading/callable-holder.h"
#include "threading/timer.h"
#include "transport/timer-factory.h"

namespace vyr::testing {

// Timers that complete only when the test fires them; a cancelled wait completes with
// operation-aborted at once.
class HandFiredTimers final : public ITimerFactory,
                              public std::enable_shared_from_this<HandFiredTimers> {
public:
    struct Wait {
        std::int64_t milliseconds = 0;
        detail::CallableHolderPtr<std::error_code> handler;
    };

    class HandFiredTimer final : public ITimer {
    public:
        explicit HandFiredTimer(std::shared_ptr<HandFiredTimers> owner) : mOwner(std::move(owner)) {}
        void Wait(std::int64_t milliseconds,
                  detail::CallableHolderPtr<std::error_code> handler) override {
            std::lock_guard lock(mOwner->mMutex);
            mOwner->mWaits.push_back(milliseconds);
            mWaitIndex = mOwner->mPending.size();
            mOwner->mPending.push_back(std::move(handler));
        }
        void Cancel() override {
            detail::CallableHolderPtr<std::error_code> handler;
            {
                std::lock_guard lock(mOwner->mMutex);
                if (mWaitIndex < mOwner->mPending.size()) {
                    handler = std::move(mOwner->mPending[mWaitIndex]);
                }
            }
            if (handler) {
                (*handler)(std::make_error_code(std::errc::operation_canceled));
            }
        }

    private:
        std::shared_ptr<HandFiredTimers> mOwner;
        std::size_t mWaitIndex = static_cast<std::size_t>(-1);
    };

    std::shared_ptr<ITimer> Create(IAsioService&) override {
        return std::make_shared<HandFiredTimer>(shared_from_this());
    }

    // The durations of every wait started so far, in order.
    std::vector<std::int64_t> Waits() {
        std::lock_guard lock(mMutex);
        return mWaits;
    }
    // Completes wait number `index` (in start order) as expired; false when it already completed.
    bool Fire(std::size_t index) {
        detail::CallableHolderPtr<std::error_code> handler;
        {
            std::lock_guard lock(mMutex);
            if (index < mPending.size()) {
                handler = std::move(mPending[index]);
            }
        }
        if (!handler) {
            return false;
        }
        (*handler)(std::error_code());
        return true;
    }

private:
    std::mutex mMutex;
    std::vector<std::int64_t> mWaits;
    std::vector<detail::CallableHolderPtr<std::error_code>> mPending;
};

struct HttpReply {
    int curlStatus = -1;
    std::string statusLine;
    // Header fields in the order they came.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    std::vector<std::string> FieldNames() const {
        std::vector<std::string> names;
        for (const auto& field : fields) {
            names.push_back(field.first);
        }
        return names;
    }
    std::string Field(const std::string& name) const {
        for (const auto& field : fields) {
            if (field.first == name) {
                return field.second;
            }
        }
        return {};
    }
    bool Has(const std::string& name) const {
        for (const auto& field : fields) {
            if (field.first == name) {
                return true;
            }
        }
        return false;
    }
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Posts `body` to `url` with curl; `options` go to curl as they stand (for example "--compressed"
// or the TLS files). The head is written by curl with -D, the body as received (decoded when
// --compressed is given).
inline HttpReply Curl(const std::string& url, const std::string& body,
                      const std::string& options = "") {
    platform::TempDir dir;
    const auto request = dir.Path() / "request";
    std::ofstream(request, std::ios::binary) << body;
    const std::string command = "curl -s -m 20 -H 'Expect:' -H 'Content-Type: application/json' " +
                                options + " --data-binary @'" + request.string() + "' -D '" +
                                (dir.Path() / "head").string() + "' -o '" +
                                (dir.Path() / "body").string() + "' '" + url + "'";
    HttpReply reply;
    reply.curlStatus = metrics::testing::RunShell(command).status;
    std::istringstream head(ReadWholeFile(dir.Path() / "head"));
    std::string line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (reply.statusLine.empty()) {
            reply.statusLine = line;
            continue;
        }
        const auto colon = line.find(": ");
        if (colon != std::string::npos) {
            reply.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    reply.body = ReadWholeFile(dir.Path() / "body");
    return reply;
}

}  // namespace vyr::testing
