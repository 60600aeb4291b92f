/*
 * Backs a framework string with a pool buffer that its record points to, so the text can be
 * replaced while the object stays the same. Creation and assignment both fill a fresh
 * zero-terminated buffer before the record changes hands, and the teardown routine frees whichever
 * buffer the record holds last. No lock guards the record here, so reading a string while another
 * thread assigns to it needs the caller's own ordering.
 */
#include "win-filter/kshim/wdf-string.h"

#include <cstring>

#include "win-filter/kshim/pool.h"

namespace {

constexpr ULONG kStringTag = 0x53666457;  // "WdfS"

struct StringRecord {
    UNICODE_STRING text;
};

void TeardownString(WDFOBJECT object) {
    auto* record = static_cast<StringRecord*>(kshim::WdfRecord(object, kshim::WdfKind::String));
    if (record->text.Buffer != nullptr) {
        ExFreePoolWithTag(record->text.Buffer, kStringTag);
    }
}

}  // namespace

NTSTATUS WdfStringCreate(const UNICODE_STRING* text, WDF_OBJECT_ATTRIBUTES* attributes, WDFSTRING* string) {
    USHORT length = text == nullptr ? 0 : text->Length;
    // Leaves room for the terminator in the USHORT MaximumLength: 0xFFFC bytes of text plus 2 give
    // 0xFFFE. Odd byte counts are refused because the terminator is placed by character index.
    if (length > 0xFFFC || length % sizeof(WCHAR) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* buffer =
        static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size_t{length} + sizeof(WCHAR), kStringTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != 0) {
        std::memcpy(buffer, text->Buffer, length);
    }
    buffer[length / sizeof(WCHAR)] = 0;
    WDFOBJECT object = nullptr;
    NTSTATUS status = kshim::CreateWdfObject(kshim::WdfKind::String, sizeof(StringRecord), attributes,
                                             TeardownString, &object);
    if (!NT_SUCCESS(status)) {
        // The record does not own the buffer yet, so teardown could not free it.
        ExFreePoolWithTag(buffer, kStringTag);
        return status;
    }
    auto* record = static_cast<StringRecord*>(kshim::WdfRecord(object, kshim::WdfKind::String));
    record->text.Buffer = buffer;
    record->text.Length = length;
    record->text.MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
    *string = static_cast<WDFSTRING>(object);
    return STATUS_SUCCESS;
}

void WdfStringGetUnicodeString(WDFSTRING string, UNICODE_STRING* text) {
    *text = static_cast<StringRecord*>(kshim::WdfRecord(string, kshim::WdfKind::String))->text;
}

namespace kshim {

NTSTATUS AssignWdfString(WDFSTRING string, const WCHAR* text, size_t characters) {
    // 0x7FFD characters are 0xFFFA bytes, and 0xFFFC with the terminator, which still fits a
    // USHORT.
    if (characters > 0x7FFD) {
        return STATUS_INVALID_PARAMETER;
    }
    const size_t bytes = characters * sizeof(WCHAR);
    auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes + sizeof(WCHAR), kStringTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (bytes != 0) {
        std::memcpy(buffer, text, bytes);
    }
    buffer[characters] = 0;
    auto* record = static_cast<StringRecord*>(WdfRecord(string, WdfKind::String));
    // Freed after the copy, so text may point into the string's own old buffer. A UNICODE_STRING
    // fetched earlier through WdfStringGetUnicodeString dangles from here on and must be fetched
    // again.
    if (record->text.Buffer != nullptr) {
        ExFreePoolWithTag(record->text.Buffer, kStringTag);
    }
    record->text.Buffer = buffer;
    record->text.Length = static_cast<USHORT>(bytes);
    record->text.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace kshim
