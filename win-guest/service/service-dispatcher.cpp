/*
 * Turns blocked process signals into service controls and delivers them to the service's handler
 * on the thread that called Run, while the service main runs on a second thread.
 * SignalControlSource waits on a signalfd and an eventfd, the latter letting other threads
 * interrupt the wait. Run's loop puts each control into a queue and empties it once a handler
 * exists. The two threads share the handler, the queue, the status and the two end flags under
 * mMutex. Whoever changes something the loop must notice changes it first and calls Wake
 * afterwards.
 */
#include "win-guest/service/service-dispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::win_daemon {
namespace {

[[noreturn]] void ThrowErrno(const char* what) {
    // Reads errno, so it has to be called directly after the failed system call.
    ThrowSystemException(std::error_code(errno, std::system_category()), what, VYR_HERE);
}

std::string SignalName(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

}  // namespace

sigset_t ServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    // Must match ControlForSignal: a signal listed only here would be read and dropped by Wait,
    // and one mapped only there would never reach the signalfd.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPWR}) {
        sigaddset(&set, signal);
    }
    return set;
}

void BlockServiceSignals() {
    const sigset_t set = ServiceSignals();
    // pthread_sigmask returns its error number instead of setting errno, so ThrowErrno would
    // report the wrong cause.
    const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (error != 0) {
        ThrowSystemException(std::error_code(error, std::system_category()),
                             "Failed to block the service signals", VYR_HERE);
    }
}

std::optional<std::uint32_t> ControlForSignal(int signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
            return SERVICE_CONTROL_STOP;
        case SIGPWR:
            return SERVICE_CONTROL_SHUTDOWN;
        case SIGUSR1:
            return SERVICE_CONTROL_PRESHUTDOWN;
        case SIGHUP:
            return SERVICE_CONTROL_INTERROGATE;
        default:
            return std::nullopt;
    }
}

SignalControlSource::SignalControlSource() {
    const sigset_t set = ServiceSignals();
    // Non-blocking, so that a read after poll cannot hang when the signal is already gone; Wait
    // then sees EAGAIN and polls again.
    mSignals.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!mSignals.Valid()) {
        ThrowErrno("Failed to open the service signals");
    }
    mWake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mWake.Valid()) {
        ThrowErrno("Failed to create the dispatcher's wake event");
    }
}

std::optional<std::uint32_t> SignalControlSource::Wait() {
    for (;;) {
        pollfd fds[2] = {{mSignals.Get(), POLLIN, 0}, {mWake.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("Failed to wait for the service signals");
        }
        // The wake is looked at first. A signal that is ready at the same time stays pending in
        // the signalfd for the next Wait, and the read resets the event's counter, so several
        // wakes before it end just one wait.
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // A failed read only means another Wait consumed the wake.
            [[maybe_unused]] const ssize_t ignored = ::read(mWake.Get(), &count, sizeof(count));
            return std::nullopt;
        }
        signalfd_siginfo info{};
        const ssize_t got = ::read(mSignals.Get(), &info, sizeof(info));
        if (got != static_cast<ssize_t>(sizeof(info))) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            ThrowErrno("Failed to read a service signal");
        }
        // Ordinary signals do not queue: two SIGTERMs sent before this read arrive as one control.
        const int signal = static_cast<int>(info.ssi_signo);
        const std::optional<std::uint32_t> control = ControlForSignal(signal);
        if (control.has_value()) {
            GetLoggerFrontend().LogFormat(kLogInfo, "[ServiceControl] Received %1%: %2%", SignalName(signal),
                                          ServiceControlName(*control));
            return control;
        }
    }
}

void SignalControlSource::Wake() {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write leaves an earlier wake pending anyway.
    [[maybe_unused]] const ssize_t ignored = ::write(mWake.Get(), &one, sizeof(one));
}

ServiceControlDispatcher::ServiceControlDispatcher(std::shared_ptr<IControlSource> controls,
                                                   std::shared_ptr<IServiceStatusReporter> reporter)
    : mControls(std::move(controls)), mReporter(std::move(reporter)) {}

void ServiceControlDispatcher::Run(ServiceMain serviceMain) {
    std::thread mainThread([this, serviceMain = std::move(serviceMain)] {
        try {
            serviceMain();
        } catch (...) {
            LogException(GetLoggerFrontend(), std::current_exception(), "[ServiceControl] Service main failed");
            std::lock_guard lock(mMutex);
            // A service main that throws may never report SERVICE_STOPPED, and without this the
            // loop would wait for it forever.
            mStopped = true;
        }
        {
            std::lock_guard lock(mMutex);
            mMainReturned = true;
        }
        // Comes after the flag is set. In the opposite order the loop could use up the wake, still
        // find the flag false and block again with nothing left to end the wait.
        mControls->Wake();
    });
    for (;;) {
        ControlHandler handler;
        std::deque<std::uint32_t> pending;
        {
            std::lock_guard lock(mMutex);
            // Both are needed: the service may report STOPPED while its main is still running, or
            // its main may return long before the stop. Controls still queued at this point are
            // not delivered.
            if (mStopped && mMainReturned) {
                break;
            }
            if (mHandler) {
                // Handler and queue are taken out under the lock and used after it, because a
                // handler may call SetStatus, which locks the same mutex. Without a handler the
                // queue stays as it is.
                handler = mHandler;
                pending.swap(mWaiting);
            }
        }
        for (std::uint32_t control : pending) {
            Deliver(control, handler);
        }
        if (!pending.empty()) {
            // Checks the end flags again before blocking, as a handler just called may have
            // stopped the service.
            continue;
        }
        std::optional<std::uint32_t> control;
        try {
            control = mControls->Wait();
        } catch (...) {
            // Without controls nobody could stop the service later: stop it now, in order.
            LogException(GetLoggerFrontend(), std::current_exception(), "[ServiceControl] Control wait failed");
            control = SERVICE_CONTROL_STOP;
            std::unique_lock lock(mMutex);
            if (!mHandler) {
                // The service thread needs mMutex to set its end flag, so joining it with the lock
                // held would deadlock.
                lock.unlock();
                mainThread.join();
                return;
            }
        }
        if (!control.has_value()) {
            // An empty result is a wake: the next round looks at the end flags and the handler
            // again.
            continue;
        }
        std::lock_guard lock(mMutex);
        // Controls pass through the queue even when a handler is registered, so they are delivered
        // in the order they were read; the next round hands this one over.
        mWaiting.push_back(*control);
        if (!mHandler) {
            GetLoggerFrontend().LogFormat(kLogInfo, "[ServiceControl] %1% waits for the control handler",
                                          ServiceControlName(*control));
        }
    }
    mainThread.join();
}

// Must be called without mMutex, which LastStatus locks. An interrogation is logged here and still
// goes on to the handler.
void ServiceControlDispatcher::Deliver(std::uint32_t control, const ControlHandler& handler) {
    if (control == SERVICE_CONTROL_INTERROGATE) {
        GetLoggerFrontend().LogFormat(kLogInfo, "[ServiceControl] Interrogated: %1%",
                                      DescribeServiceStatus(LastStatus()));
    }
    const std::uint32_t result = handler(control);
    if (result != NO_ERROR_RESULT) {
        GetLoggerFrontend().LogFormat(kLogVerbose, "[ServiceControl] %1% not handled: %2%",
                                      ServiceControlName(control), result);
    }
}

void ServiceControlDispatcher::RegisterControlHandler(ControlHandler handler) {
    {
        std::lock_guard lock(mMutex);
        mHandler = std::move(handler);
    }
    // Ends a wait in progress, so controls queued before the registration are delivered now rather
    // than after the next signal.
    mControls->Wake();
}

void ServiceControlDispatcher::SetStatus(const ServiceStatus& status) {
    {
        std::lock_guard lock(mMutex);
        mStatus = status;
    }
    // Reported outside the lock and before mStopped is set, so the reported stop cannot end Run
    // until the reporter has dealt with that final status.
    mReporter->Report(status);
    if (status.currentState == SERVICE_STOPPED) {
        {
            std::lock_guard lock(mMutex);
            mStopped = true;
        }
        mControls->Wake();
    }
}

ServiceStatus ServiceControlDispatcher::LastStatus() const {
    std::lock_guard lock(mMutex);
    // Returns a copy made under the lock; before the first SetStatus it is the default-constructed
    // status.
    return mStatus;
}

}  // namespace vyr::win_daemon
