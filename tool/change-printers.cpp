/*
 * Turns network and storage change notifications into JSON objects and writes each as one line on
 * standard output. The two Json functions only build objects, so they can be checked without
 * capturing output; the two Print functions hand the result to a shared line writer. No state is
 * kept between calls.
 */
#include "tool/change-printers.h"

#include <iostream>
#include <string>

#include "common/utf16.h"

namespace vyr::tool {

namespace {

using StorageEventType = win_guest::StorageChangeMonitor::Event::Type;

std::string StorageEventText(StorageEventType type) {
    switch (type) {
        case StorageEventType::Add:
            return "add";
        case StorageEventType::Remove:
            return "remove";
        case StorageEventType::Change:
            return "change";
    }
    // Reached only by a value that matches no case, so an odd event still gives a line.
    return "unknown";
}

void PrintLine(const nlohmann::json& object) {
    // std::endl flushes as well as ending the line, so a reader at the other end of a pipe gets
    // each change at once.
    std::cout << object.dump() << std::endl;
}

}  // namespace

nlohmann::json NetworkChangeJson(const std::optional<win_guest::NetworkInterfaceEntry>& entry,
                                 win_guest::NetworkChangeMonitor::Event event) {
    nlohmann::json object = nlohmann::json::object();
    object["event"] = win_guest::ToString(event);
    // Without an entry the object holds the event alone. With one, name and index are tested
    // separately, so one failed look-up does not drop the other.
    if (entry) {
        if (const std::optional<std::string> name = entry->Name()) {
            object["name"] = *name;
        }
        if (const std::optional<uint32_t> index = entry->IfIndex()) {
            object["ifIndex"] = *index;
        }
        object["ifType"] = entry->IfType();
    }
    return object;
}

nlohmann::json StorageChangeJson(const win_guest::StorageChangeMonitor::Device& device,
                                 const win_guest::StorageChangeMonitor::Event& event) {
    nlohmann::json object = nlohmann::json::object();
    object["event"] = StorageEventText(event.type);
    // For Add and Remove the GUID is not looked at, even if the event carries one.
    if (event.type == StorageEventType::Change) {
        object["guid"] = event.custom.ToString();
        const std::string name = win_guest::CustomEventName(event.custom);
        if (!name.empty()) {
            object["friendlyName"] = name;
        }
    }
    object["deviceKind"] = win_guest::ToString(device.kind);
    // Throws on a path with a lone surrogate, which is before PrintLine runs, so no partial line
    // is written.
    object["device"] = ToUtf8(device.path);
    return object;
}

void PrintNetworkChangeEvent(const std::optional<win_guest::NetworkInterfaceEntry>& entry,
                             win_guest::NetworkChangeMonitor::Event event) {
    PrintLine(NetworkChangeJson(entry, event));
}

void PrintStorageChangeEvent(const win_guest::StorageChangeMonitor::Device& device,
                             const win_guest::StorageChangeMonitor::Event& event) {
    PrintLine(StorageChangeJson(device, event));
}

}  // namespace vyr::tool
