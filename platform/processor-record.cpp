/*
 * Turns the text of /proc/cpuinfo into a list of model names and stores that list in the registry
 * below a given machine key. ReadProcessorNames hands the file's text to ParseProcessorNames, and
 * PublishProcessorNames takes the resulting vector. A name's position in the vector becomes its
 * subkey number, so the list must keep an entry even for a processor without a name.
 */
#include "platform/processor-record.h"

#include <fstream>
#include <sstream>

#include "platform/little-endian.h"
#include "platform/utf16.h"

namespace vyr::platform {

namespace {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    // Keys in cpuinfo are padded with tabs before the colon, so "model name\t" has to be cut back
    // before it can match.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// A "processor" line opens an empty entry and a "model name" line fills the newest one. Two
// processors of which only the first has the name X give {"X", ""}. A "model name" before the
// first "processor" line is dropped.
std::vector<std::string> ParseProcessorNames(const std::string& cpuinfo) {
    std::vector<std::string> names;
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = Trim(line.substr(0, colon));
        if (key == "processor") {
            names.emplace_back();
        } else if (key == "model name" && !names.empty()) {
            names.back() = Trim(line.substr(colon + 1));
        }
    }
    return names;
}

NtStatus PublishProcessorNames(const RegistryKey& machine, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        RegistryKey key;
        const std::u16string path =
            std::u16string(kCentralProcessorKey) + u"\\" +
            Utf8ToUtf16(std::to_string(i), Utf16Mode::Lenient).value_or(u"");
        NtStatus status = machine.CreateSubkey(path, key);
        if (!NtSuccess(status)) {
            return status;
        }
        std::u16string text = Utf8ToUtf16(names[i], Utf16Mode::Lenient).value_or(u"");
        // The terminator is part of the stored data, so an empty name becomes two zero bytes.
        text.push_back(u'\0');
        status = key.SetValue(u"ProcessorNameString", REG_SZ, Utf16LeBytes(text));
        if (!NtSuccess(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

std::vector<std::string> ReadProcessorNames() {
    std::ifstream file("/proc/cpuinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return ParseProcessorNames(text.str());
}

}  // namespace vyr::platform
