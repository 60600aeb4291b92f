#pragma once
// The process on whose behalf a thread works. The host serves requests of other processes on its own threads;
// while a thread handles one, it carries that process's context: its id (PsGetCurrentProcessId), the
// descriptors the process passed with the request (which the process names by user handles), and the
// descriptors to pass back with the reply.
//
// User handles: the n-th descriptor passed with a request (n from 0) is named by the handle 4 * (n + 1), as
// Windows numbers handles in multiples of four. A passed eventfd is an event object.
#include <vector>

#include "win-filter/kshim/object.h"

// The type of event objects, for ObReferenceObjectByHandle.
extern POBJECT_TYPE* ExEventObjectType;

namespace kshim {

// User handle of the n-th passed descriptor.
constexpr uint64_t UserHandleOfDescriptor(size_t index) { return 4 * (uint64_t{index} + 1); }

class ProcessScope {
public:
    // Makes the calling thread work for process `process_id` with the given passed descriptors (owned; closed
    // when the scope ends unless a user handle reference took one).
    ProcessScope(uint64_t process_id, std::vector<int> passed_descriptors);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

    // Descriptors the driver asked to pass to the process (owned by the caller from now on).
    std::vector<int> TakeReplyDescriptors();

private:
    ProcessScope* previous_;
    uint64_t process_id_;
    std::vector<int> passed_;
    std::vector<int> reply_;
    friend struct ProcessAccess;
};

// The current scope's process id, or nullptr-equivalent 0 when the thread works for the host itself.
uint64_t CurrentProcessId();

// Duplicates fd into the reply of the current scope; false when the thread works for nobody.
bool PassDescriptorToCurrentProcess(int fd);

// The passed descriptor a user handle names in the current scope; -1 when none.
int DescriptorOfUserHandle(HANDLE handle);

}  // namespace kshim
