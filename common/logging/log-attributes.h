#pragma once
// The record attributes that head a log line. A service line reads:
//   2025-01-31T08:15:02.123Z [0000004312] (I) <00000.0000b> [AsioThreadPool] Creating 8 IO threads
// (time stamp, thread id, severity tag, coroutine id, then the message). None has state that changes after
// construction; all may be shared by any number of configurations and threads.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/logging/logger-frontend.h"

namespace vyr {

// The current UTC time: "YYYY-MM-DDThh:mm:ss.mmmZ".
class LogDatetimeAttribute final : public LogRecordAttribute {
public:
    std::ostream& Write(std::int32_t level, std::ostream& stream) const override;
};

// "[" + the calling thread's system id in ten zero-filled digits + "]"; the id is asked once per thread.
class LogThreadIdAttribute final : public LogRecordAttribute {
public:
    std::ostream& Write(std::int32_t level, std::ostream& stream) const override;
};

// The tag of the record's level: "(!)", "(E)", "(W)", "(I)", "(V)", "(D)".
class LogSeverityAttribute final : public LogRecordAttribute {
public:
    std::ostream& Write(std::int32_t level, std::ostream& stream) const override;
};

// The calling thread's coroutine id: "<" + bits 49..25 + "." + bits 24..0 + ">", each half as five base-32
// digits of the alphabet "0123456789bcdefghjkmnpqrstuvwxyz".
class LogCoroutineIdRecordAttribute final : public LogRecordAttribute {
public:
    std::ostream& Write(std::int32_t level, std::ostream& stream) const override;
};

// "[" + tag + "]".
class LogTagAttribute final : public LogRecordAttribute {
public:
    explicit LogTagAttribute(const std::string& tag) : mText("[" + tag + "]") {}
    std::ostream& Write(std::int32_t level, std::ostream& stream) const override;

private:
    const std::string mText;
};

// The severity tag of a level 0 to 5 (empty for any other level).
std::string_view SeverityTag(std::int32_t level) noexcept;

// Writes a 50-bit coroutine id as the coroutine-id attribute writes it.
std::ostream& WriteCoroutineId(std::ostream& stream, std::uint64_t id);

// The coroutine id of the calling thread: the id of its current task context when there is one and it is
// not 0, else the id of its current future context. The task runtime, which owns both, installs this once
// at start-up; until then every thread's id is 0.
using CoroutineIdSource = std::uint64_t (*)() noexcept;
void SetCoroutineIdSource(CoroutineIdSource source) noexcept;

}  // namespace vyr
