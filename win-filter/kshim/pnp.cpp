/*
 * Keeps a list of driver callbacks and calls those that match a reported device event. Registering
 * checks the arguments, takes the references a target-device entry needs and appends the entry. A
 * report collects the matching entries under pnp_lock, lets the lock go and runs the callbacks in
 * order of registration. Entries are shared pointers, so one unregistered during a report stays
 * allocated until the report is done with it.
 */
#include "win-filter/kshim/pnp.h"

#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Registration {
    IO_NOTIFICATION_EVENT_CATEGORY category;
    GUID interfaceClass;
    DEVICE_OBJECT* base;  // target-device change: the bottom of the watched stack (referenced)
    FILE_OBJECT* file;    // the file object the registration was made on (referenced)
    DRIVER_NOTIFICATION_CALLBACK_ROUTINE* callback;
    void* context;
};

std::mutex pnp_lock;
std::vector<std::shared_ptr<Registration>> registrations;

// Gives back the references taken at registration; interface entries hold neither, hence the null
// checks.
void Release(Registration* registration) {
    if (registration->base != nullptr) {
        ObDereferenceObject(registration->base);
    }
    if (registration->file != nullptr) {
        ObDereferenceObject(registration->file);
    }
}

// A null interface_class or base leaves out that test, so one function serves both kinds of
// report.
std::vector<std::shared_ptr<Registration>> Matching(IO_NOTIFICATION_EVENT_CATEGORY category,
                                                    const GUID* interface_class, DEVICE_OBJECT* base) {
    std::vector<std::shared_ptr<Registration>> found;
    std::lock_guard lock(pnp_lock);
    for (const auto& registration : registrations) {
        if (registration->category != category) {
            continue;
        }
        if (interface_class != nullptr && !(registration->interfaceClass == *interface_class)) {
            continue;
        }
        if (base != nullptr && registration->base != base) {
            continue;
        }
        found.push_back(registration);
    }
    return found;
}

}  // namespace

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG /*flags*/,
                                        void* category_data, DRIVER_OBJECT* /*driver*/,
                                        DRIVER_NOTIFICATION_CALLBACK_ROUTINE* callback, void* context,
                                        void** entry) {
    if (callback == nullptr || entry == nullptr || category_data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto registration = std::make_shared<Registration>();
    registration->category = category;
    registration->callback = callback;
    registration->context = context;
    if (category == EventCategoryDeviceInterfaceChange) {
        // The GUID is copied, so category_data need not outlive the call.
        registration->interfaceClass = *static_cast<const GUID*>(category_data);
    } else if (category == EventCategoryTargetDeviceChange) {
        auto* file = static_cast<FILE_OBJECT*>(category_data);
        // Checked before any reference is taken, so this return has nothing to give back.
        if (!kshim::IsDeviceFile(file)) {
            return STATUS_INVALID_PARAMETER;
        }
        ObReferenceObject(file);
        registration->file = file;
        // Comparing stack bottoms lets an event on one device reach a file opened on another
        // device of the same stack.
        registration->base = IoGetDeviceAttachmentBaseRef(file->DeviceObject);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(pnp_lock);
    // Added last, when the entry is complete, since a report on another thread can pick it up as
    // soon as the lock is free.
    registrations.push_back(registration);
    *entry = registration.get();
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(void* entry) {
    std::shared_ptr<Registration> removed;
    {
        std::lock_guard lock(pnp_lock);
        for (auto it = registrations.begin(); it != registrations.end(); ++it) {
            // Only addresses are compared and entry is not read through, so an unknown pointer
            // simply matches nothing.
            if (it->get() == entry) {
                removed = *it;
                registrations.erase(it);
                break;
            }
        }
    }
    if (removed == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Runs outside the lock, because dropping a last reference runs the object's delete routine.
    Release(removed.get());
    removed->base = nullptr;
    removed->file = nullptr;
    return STATUS_SUCCESS;
}

namespace kshim {

void ReportInterfaceChange(const GUID& event, const GUID& interface_class, const UNICODE_STRING* link) {
    // Copies the descriptor but not the characters. The callbacks get the address of this local,
    // so it is valid only during the call.
    UNICODE_STRING name = link != nullptr ? *link : UNICODE_STRING{};
    for (const auto& registration : Matching(EventCategoryDeviceInterfaceChange, &interface_class, nullptr)) {
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{1, sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION), event,
                                                          interface_class, &name};
        // The returned status is ignored, so one callback cannot keep the event from the next.
        registration->callback(&notification, registration->context);
    }
}

void ReportTargetDeviceChange(DEVICE_OBJECT* device, const GUID& event) {
    // This reference is held until the callbacks have run, so base stays a live object throughout.
    DEVICE_OBJECT* base = IoGetDeviceAttachmentBaseRef(device);
    for (const auto& registration : Matching(EventCategoryTargetDeviceChange, nullptr, base)) {
        TARGET_DEVICE_REMOVAL_NOTIFICATION notification{1, sizeof(TARGET_DEVICE_REMOVAL_NOTIFICATION), event,
                                                        registration->file};
        registration->callback(&notification, registration->context);
    }
    ObDereferenceObject(base);
}

size_t PnpNotificationCount() {
    std::lock_guard lock(pnp_lock);
    return registrations.size();
}

}  // namespace kshim
