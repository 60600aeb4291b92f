#pragma once
// Protocol version constraints: whether a received header's version is acceptable, and which
// version a converter produces. Constraints are immutable and shared through shared pointers; any
// thread may use them.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "common/abstract.h"

namespace vyr {

// "13.0" for 0x0D00: the high byte, ".", the low byte, both in decimal.
std::string ProtocolVersionText(std::uint16_t version);

namespace protocol {

inline constexpr std::uint16_t kAnyVersion = 0xFFFF;

class IVersion : public Abstract<IVersion> {
public:
    virtual bool Accepts(std::uint16_t version) const = 0;
    // The version this constraint stands for; kAnyVersion when it accepts every version.
    virtual std::uint16_t Value() const = 0;
};

class ExactVersion final : public IVersion {
public:
    explicit ExactVersion(std::uint16_t version) : mVersion(version) {}
    bool Accepts(std::uint16_t version) const override { return version == mVersion; }
    std::uint16_t Value() const override { return mVersion; }

private:
    const std::uint16_t mVersion;
};

class AnyVersion final : public IVersion {
public:
    bool Accepts(std::uint16_t) const override { return true; }
    std::uint16_t Value() const override { return kAnyVersion; }
};

// "protocol version: " and the version text, or "<null>" for an empty pointer.
std::ostream& operator<<(std::ostream& stream, const std::shared_ptr<IVersion>& version);

}  // namespace protocol
}  // namespace vyr
