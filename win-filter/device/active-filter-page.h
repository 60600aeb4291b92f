#pragma once
// One reply of the active-filter list: the full list is the entries end to end (each a volume name and a
// 16-bit NUL); a reply starts `offset` bytes into it and holds only whole entries. The client passes the sum
// of the bytes it has received as the next offset, so an offset that falls inside an entry means the list
// changed between two calls.
#include <cstdint>

#include "win-filter/kshim/ntstatus.h"

struct ActiveFilterPage {
    enum class Step : uint8_t {
        Skip,   // the entry lies before the reply's start
        Place,  // copy the entry at the returned position
        Full,   // the reply is complete; stop the walk
    };

    uint64_t skipLeft;  // bytes of the full list still to pass over
    uint64_t capacity;  // bytes of the output buffer
    uint64_t written = 0;
    uint64_t entries = 0;

    ActiveFilterPage(uint64_t offset, uint64_t outputLength) : skipLeft(offset), capacity(outputLength) {}

    // Decides the next entry of `entrySize` bytes. STATUS_RETRY when the start offset falls inside it;
    // STATUS_BUFFER_TOO_SMALL when not even the reply's first entry fits the buffer. On Place, *position is
    // where the entry goes and the entry is counted as written.
    NTSTATUS Next(uint64_t entrySize, Step* step, uint64_t* position) {
        if (skipLeft != 0) {
            if (skipLeft < entrySize) {
                return STATUS_RETRY;
            }
            skipLeft -= entrySize;
            *step = Step::Skip;
            return STATUS_SUCCESS;
        }
        if (entrySize > capacity - written) {
            if (written == 0) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            *step = Step::Full;
            return STATUS_SUCCESS;
        }
        *position = written;
        written += entrySize;
        ++entries;
        *step = Step::Place;
        return STATUS_SUCCESS;
    }
};
