#pragma once
// Status values of the persistence code that the kernel substitute does not declare. Values whose kernel
// name is not used elsewhere in the driver are named after their meaning here.
#include "win-filter/kshim/ntstatus.h"

constexpr NTSTATUS STATUS_PARTIAL_COPY = MakeNtStatus(0x8000000D);
constexpr NTSTATUS STATUS_VERIFY_REQUIRED = MakeNtStatus(0x80000010);

// A sidecar whose bytes are not a well-formed document.
constexpr NTSTATUS STATUS_SIDECAR_MALFORMED = MakeNtStatus(0xC0000702);
// A sidecar whose checksum does not match its bytes.
constexpr NTSTATUS STATUS_CRC_ERROR = MakeNtStatus(0xC0000221);
// A stored state that belongs to another session, volume or size, or to a changed volume.
constexpr NTSTATUS STATUS_STATE_MISMATCH = MakeNtStatus(0xC0000272);
// A raw flush that needs more clusters than the store's map holds.
constexpr NTSTATUS STATUS_STORE_MAP_TOO_SMALL = MakeNtStatus(0xC0000904);
// The persistent state was reconciled or given up while a load was running.
constexpr NTSTATUS STATUS_STATE_ALREADY_SETTLED = MakeNtStatus(0xC0000510);
