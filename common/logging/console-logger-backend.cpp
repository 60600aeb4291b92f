#include "common/logging/console-logger-backend.h"

#include <iostream>
#include <mutex>

namespace vyr {
namespace {

class ConsoleLoggerBackend final : public ILoggerBackend {
public:
    void Write(std::int32_t level, const std::string& text) override {
        std::lock_guard lock(mMutex);
        // Taken as unsigned, a negative level is neither 0 nor 1 and goes to standard output.
        std::ostream& stream = static_cast<std::uint32_t>(level) <= 1 ? std::cerr : std::cout;
        stream << text << '\n';
        stream.flush();
    }

private:
    std::mutex mMutex;
};

}  // namespace

std::shared_ptr<ILoggerBackend> CreateConsoleLoggerBackend() {
    return std::make_shared<ConsoleLoggerBackend>();
}

}  // namespace vyr
