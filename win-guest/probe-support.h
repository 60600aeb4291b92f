#pragma once
// What the test programs of the agent (agent-probe, disk-probe) share: their log on standard error,
// their error print-out, this node's TLS identity read from PEM files, and their stop on SIGTERM or
// SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"

namespace vyr::probe {

// The program's log goes to standard error, so that standard output carries only its answers.
class StderrBackend final : public ILoggerBackend {
public:
    void Write(std::int32_t, const std::string& text) override { std::cerr << text << '\n'; }
};

// A process container with the log at `level` on standard error; returns it for more services.
inline std::shared_ptr<IocContainer> SetUpLog(std::int32_t level) {
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<LoggerFrontendStaticConfig>(
        std::make_shared<LoggerFrontendStaticConfig>(
            level, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}));
    container->RegisterInstance<ILoggerBackend>(std::make_shared<StderrBackend>());
    GetGlobalIocContainer() = container;
    GetGlobalLoggerFrontend();
    return container;
}

// The error and every error nested in it, outermost first, each line after "<program>: ".
inline void PrintError(const char* program, const std::exception_ptr& error) {
    for (const std::string& text : ExceptionInfo::FromException(error).msg) {
        std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    }
}

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return text;
}

// This node's certificate and key (PEM files) with a verifier, named `name`, that trusts the next
// node's certificate.
inline std::shared_ptr<ITls> LoadNodeTls(const std::string& name, const std::string& certFile,
                                         const std::string& keyFile,
                                         const std::string& peerCertFile) {
    auto certificate = std::make_shared<Certificate>(ReadText(certFile));
    auto key = std::make_shared<SslPrivateKey>(ReadText(keyFile), certificate->SignatureAlgorithm());
    auto node = std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, std::move(certificate),
                                                std::move(key));
    auto peer = CreateVerifierTlsComponents(name, ReadText(peerCertFile))->Load();
    return CombineTlsComponents(node, peer)->Load();
}

// SIGTERM and SIGINT.
inline sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// First thing in main, before any thread starts: every thread then leaves the stop signals to a
// StopSignalWatcher.
inline void BlockStopSignals() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Calls `onStop` on a thread of its own when SIGTERM or SIGINT arrives, unless Finish came first.
class StopSignalWatcher {
public:
    template <class F>
    explicit StopSignalWatcher(F onStop)
        : mThread([this, onStop = std::move(onStop)]() mutable {
              const sigset_t signals = StopSignals();
              int signal = 0;
              if (sigwait(&signals, &signal) == 0 && !mFinished.load()) {
                  onStop();
              }
          }) {}
    ~StopSignalWatcher() { Finish(); }
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // Ends the watch: from here on a stop signal calls nothing.
    void Finish() {
        if (!mThread.joinable()) {
            return;
        }
        mFinished = true;
        ::kill(::getpid(), SIGTERM);
        mThread.join();
    }

private:
    std::atomic<bool> mFinished{false};
    std::thread mThread;  // after the flag it reads
};

}  // namespace vyr::probe
