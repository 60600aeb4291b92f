#pragma once
// TestCoordinator: an HTTPS server on 127.0.0.1 (ephemeral port) that plays the coordinator service
// for tests. It demands a client certificate that chains to the certificates it is told to trust,
// records every request (raw head, fields as parsed, body, the connection it came on, the SHA-1
// fingerprint of the client's certificate) and answers each through a script. Each connection runs
// on a thread of its own; the destructor ends them all.
//
// Written with Boost.Beast and Boost.Asio's SSL stream only; it shares no code with the agent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vyr::coordinator_test {

struct Request {
    std::size_t connection = 0;  // 1 for the first connection accepted
    std::string head;            // the bytes up to and including the empty line
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;  // in the order sent
    std::string body;
    std::string clientFingerprint;  // SHA-1 of the client certificate, upper-case hex
    std::chrono::steady_clock::time_point received;  // when the whole request had arrived
    std::chrono::steady_clock::time_point replied;   // when the reply was written
};

struct Reply {
    unsigned status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
};

// Given the request and its number (0 for the first), the reply to send.
using Script = std::function<Reply(const Request&, std::size_t index)>;

struct Options {
    std::string certificatePem;  // presented to the client
    std::string keyPem;
    std::vector<std::string> trustedPems;  // client certificates chain to one of these
    Script script;                         // empty: 200 with {} for every request
};

class TestCoordinator {
public:
    explicit TestCoordinator(Options options);
    ~TestCoordinator();
    TestCoordinator(const TestCoordinator&) = delete;
    TestCoordinator& operator=(const TestCoordinator&) = delete;

    std::uint16_t Port() const;

    // Every request so far, once at least `count` have arrived; what there is after `limit`.
    std::vector<Request> WaitForRequests(std::size_t count, std::chrono::milliseconds limit);
    std::vector<Request> Requests();
    // Connections accepted so far (handshake done or not).
    std::size_t Connections();
    // When the client ended connection `connection` (1-based); empty when it has not by `limit`.
    std::optional<std::chrono::steady_clock::time_point> WaitForClose(
        std::size_t connection, std::chrono::milliseconds limit);
    // TLS handshakes that failed (a client certificate missing or not trusted, for example).
    std::size_t FailedHandshakes();

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vyr::coordinator_test
