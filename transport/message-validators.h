#pragma once
// Checks of received message bodies by type. None of them throws for a bad body: each logs what it
// found and answers false. Transactions and disk blocks are walked record by record to the exact
// end of the body; microsnapshots are checked by their prefix, metadata and data sizes; every other
// type by the table of its protocol version.
#include <cstdint>
#include <functional>

#include "transport/message-bodies.h"
#include "transport/message.h"

namespace vyr {

class TransactionIterator {
public:
    // (record start, record offset in the body, data size, isZeroData)
    using Callback =
        std::function<void(const std::uint8_t*, std::uint64_t, std::uint32_t, std::uint8_t)>;

    // Calls `callback` for each whole record of a type-4 or type-6 body, in order, and stops
    // silently at the first record that does not pass its check; other types return at once. An
    // empty callback raises std::bad_function_call at the first record.
    static void ForEach(const StreamMessageHeader& header, const IBuffer::Type& body,
                        const Callback& callback);
};

// ForEach over a message's header and body; a message with fewer than two views is
// std::out_of_range.
void ForEachTransaction(const Message& message, const TransactionIterator::Callback& callback);

struct TransactionValidator {
    // True when the records of the body end exactly at its end (an empty body passes).
    static bool Validate(const IBuffer::Type& body, std::uint16_t type);
};

bool ValidateTargetTakeMicrosnapshot(const IBuffer::Type& body, std::uint16_t version);
bool ValidateTargetTakeMicrosnapshotMeta(const IBuffer::Type& body);
// A current-version microsnapshot received in two parts: `prefix` holds its prefix and exactly its
// entries, and its data (`dataLength` bytes) lies elsewhere; the data must be exactly dataSize.
bool ValidateTargetTakeMicrosnapshotSplit(const IBuffer::Type& prefix, std::uint64_t dataLength);

// Checks the metadata whose 15-byte header starts at `meta` inside the body of the state: the
// entries lie in the body; each has sectors, and neither its region nor its data position wraps;
// unless `skipSum`, the bytes of the entries with data add up to `dataSize` and each entry's data
// lies inside the first `dataSize` bytes.
bool CheckMicrosnapshotMetadata(MessageValidationState& state, const std::uint8_t* meta,
                                std::uint64_t bodySize, std::uint64_t dataSize, bool skipSum);

// The failure line of a state, at level 1.
void LogValidationFailure(const MessageValidationState& state);

// The per-version type tables.
struct SupportedProtocolTypes;
namespace iof::v12 {
struct SupportedProtocolTypes;
}

template <class Table>
struct ProtocolTypeValidator {
    // True when the body passes the record check of `type` in this table. Types that must not reach
    // the table and short bodies are logged and give false; nothing is thrown.
    static bool Validate(std::uint16_t type, const IBuffer::Type& body);
};

}  // namespace vyr
