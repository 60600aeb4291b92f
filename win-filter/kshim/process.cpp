/*
 * Ties a thread to the process it is serving and turns that process's handles into descriptors and
 * event objects. Scopes form a per-thread stack: the constructor saves the current scope and the
 * destructor restores it, so they must end in reverse order on the thread that made them. Handle
 * lookups read the descriptors passed into the innermost scope, and descriptors for the reply
 * collect there until they are taken.
 */
#include "win-filter/kshim/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace {

thread_local kshim::ProcessScope* current_scope = nullptr;

const OBJECT_TYPE event_type{kshim::kUserEventObject, "Event"};
POBJECT_TYPE event_type_pointer = &event_type;

// An event of another process: an eventfd the process passed. The object owns its own duplicate.
struct UserEvent {
    kshim::ObjectHeader Object;
    int Fd;
};

// The header is the first member of UserEvent, which is what lets a pointer to one be cast to the
// other.
void DeleteUserEvent(kshim::ObjectHeader* object) {
    auto* event = reinterpret_cast<UserEvent*>(object);
    ::close(event->Fd);
    delete event;
}

}  // namespace

POBJECT_TYPE* ExEventObjectType = &event_type_pointer;

namespace kshim {

// ProcessScope names this struct as its friend, so the free functions below reach its private
// members through it.
struct ProcessAccess {
    static uint64_t Id(const ProcessScope* scope) { return scope->process_id_; }
    static const std::vector<int>& Passed(const ProcessScope* scope) { return scope->passed_; }
    static std::vector<int>& Reply(ProcessScope* scope) { return scope->reply_; }
};

ProcessScope::ProcessScope(uint64_t process_id, std::vector<int> passed_descriptors)
    : previous_(current_scope), process_id_(process_id), passed_(std::move(passed_descriptors)) {
    current_scope = this;
}

ProcessScope::~ProcessScope() {
    current_scope = previous_;
    for (int fd : passed_) {
        ::close(fd);
    }
    for (int fd : reply_) {
        ::close(fd);
    }
}

std::vector<int> ProcessScope::TakeReplyDescriptors() {
    std::vector<int> taken;
    // The swap leaves the scope's list empty, so its destructor does not close what the caller now
    // owns.
    taken.swap(reply_);
    return taken;
}

uint64_t CurrentProcessId() { return current_scope != nullptr ? ProcessAccess::Id(current_scope) : 0; }

bool PassDescriptorToCurrentProcess(int fd) {
    if (current_scope == nullptr) {
        return false;
    }
    // The reply gets its own duplicate, so the caller still owns fd and may close it at once.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return false;
    }
    ProcessAccess::Reply(current_scope).push_back(copy);
    return true;
}

int DescriptorOfUserHandle(HANDLE handle) {
    if (current_scope == nullptr) {
        return -1;
    }
    const auto value = reinterpret_cast<uintptr_t>(handle);
    const auto& passed = ProcessAccess::Passed(current_scope);
    // With two descriptors passed, handles 4 and 8 give indexes 0 and 1, while 12 is past the end
    // and 6 is not a multiple of four.
    if (value == 0 || value % 4 != 0 || value / 4 > passed.size()) {
        return -1;
    }
    return passed[value / 4 - 1];
}

NTSTATUS ReferenceUserHandle(HANDLE handle, POBJECT_TYPE type, void** object) {
    const int fd = DescriptorOfUserHandle(handle);
    if (fd < 0) {
        return STATUS_INVALID_HANDLE;
    }
    // Only events travel as descriptors.
    if (type != nullptr && type->Kind != kUserEventObject) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The duplicate lets the event outlive the scope, which closes the passed descriptor when it
    // ends.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* event = new (std::nothrow) UserEvent{};
    if (event == nullptr) {
        ::close(copy);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeObject(&event->Object, kUserEventObject, DeleteUserEvent);
    event->Fd = copy;
    *object = event;
    return STATUS_SUCCESS;
}

void SignalUserEvent(void* object) {
    auto* event = static_cast<UserEvent*>(object);
    // An eventfd takes writes of exactly eight bytes and adds the value to its counter.
    const uint64_t one = 1;
    // A full counter (the reader never drains it) is still a set event: the write may fail with EAGAIN.
    [[maybe_unused]] const ssize_t written = ::write(event->Fd, &one, sizeof(one));
}

}  // namespace kshim
