/*
 * Decides which front end a log call reaches: the calling thread's override when one is set,
 * otherwise the global logger, resolved from the IoC container on first use and then held in a
 * static. Stream-composing callers share one cached copy of that choice, rebuilt when its
 * configuration or back end is another object. The crash log line goes to the global logger even
 * on a thread with an override.
 */
#include "common/logging/log-singleton.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include "common/assert.h"
#include "common/crash-handler.h"
#include "common/ioc-container.h"
#include "common/logging/log-attributes.h"

namespace vyr {
namespace {

thread_local LoggerFrontendBase* tThreadLogger = nullptr;

std::shared_ptr<FormatLogger> ResolveGlobalLogger() {
    try {
        auto container = GetGlobalIocContainer();
        if (!container) {
            ThrowRuntimeException("The global IoC container is not installed", VYR_HERE);
        }
        // A FormatLogger that the program registered beforehand is used as it is; the factory only
        // fills the gap.
        if (!container->IsRegistered<FormatLogger>()) {
            container->RegisterFactory<FormatLogger>([](IocContainer& c) {
                return std::make_shared<FormatLogger>(c.Resolve<LoggerFrontendStaticConfig>(),
                                                      c.Resolve<ILoggerBackend>());
            });
        }
        return container->Resolve<FormatLogger>();
    } catch (const std::exception& e) {
        AssertWithMessage(e.what(), __FILE__, __LINE__);
    }
}

}  // namespace

std::shared_ptr<FormatLogger>& GetGlobalLoggerFrontend() {
    static std::shared_ptr<FormatLogger> frontEnd = ResolveGlobalLogger();
    return frontEnd;
}

LoggerFrontendBase& GetLoggerFrontend() {
    if (tThreadLogger != nullptr) {
        return *tThreadLogger;
    }
    return *GetGlobalLoggerFrontend();
}

void SetThreadLoggerFrontend(LoggerFrontendBase* frontEnd) noexcept {
    tThreadLogger = frontEnd;
}

std::shared_ptr<StreamLogger> GetStreamLoggerFrontend() {
    static std::mutex mutex;
    static std::shared_ptr<StreamLogger> copy;
    const LoggerFrontendBase& current = GetLoggerFrontend();
    std::lock_guard lock(mutex);
    // Compares the objects' addresses, not their contents. The mutex guards the shared slot, and a
    // caller still holding a replaced copy keeps it alive through its own pointer.
    if (!copy || copy->GetConfig() != current.GetConfig() || copy->GetBackend() != current.GetBackend()) {
        copy = std::make_shared<StreamLogger>(current);
    }
    return copy;
}

std::shared_ptr<LoggerFrontendStaticConfig> AddLogTag(const std::shared_ptr<LoggerFrontendStaticConfig>& config,
                                                      const std::vector<std::string>& tags) {
    auto attributes = config->attributes;
    for (const auto& tag : tags) {
        attributes.push_back(std::make_shared<LogTagAttribute>(tag));
    }
    // The level is read once here, so a later level change in `config` does not reach the new
    // configuration.
    return std::make_shared<LoggerFrontendStaticConfig>(config->level.load(), 0, std::move(attributes));
}

std::shared_ptr<FormatLogger> MakeTaggedLoggerFrontend(const std::shared_ptr<LoggerFrontendBase>& base,
                                                       std::string tag) {
    return std::make_shared<FormatLogger>(AddLogTag(base->GetConfig(), {std::move(tag)}), base->GetBackend());
}

void PrintCrashMessage(const char* format, va_list args) {
    // Crash handlers call this: straight to the descriptor, past the standard output's lock and buffer.
    char buffer[4096];
    // Room is kept for the line feed: a text of 5000 characters is cut to 4094, the line feed
    // lands at index 4094 and 4095 bytes go out.
    const int length = std::vsnprintf(buffer, sizeof(buffer) - 1, format, args);
    std::size_t size = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof(buffer) - 2);
    buffer[size++] = '\n';
    WriteFully(STDOUT_FILENO, buffer, size);
}

void LogCrashMessage(const char* format, va_list args) {
    char buffer[1024];
    // vsnprintf cuts the text to 1023 characters and its terminator.
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    const char* text = length < 0 ? "<encoding error>" : buffer;
    // Passed as an argument rather than as the pattern, so percent signs in the text are not read
    // as directives.
    GetGlobalLoggerFrontend()->LogFormat(kLogError, "%1%", text);
}

}  // namespace vyr
