// The driver's log calls until the kernel log library joins this library: each line goes straight to the
// debugger output as "<component> <level> <text>". The library's own definitions replace this file.
#include <cstdarg>
#include <string>

#include "win-filter/kshim/debug-print.h"
#include "win-filter/kshim/format.h"
#include "win-filter/logging.h"

namespace {

const char* const kComponents[] = {"    ", "VOL ", "SNAP", "CTRL", "OCD ", "DRV ", "DEV ", "QUE "};
const char* const kLevels[] = {"ERR ", "WARN", "TRAC", "INFO", "DETL"};

void Print(uint32_t component, uint32_t level, const std::string& text) {
    const char* component_tag = component < 8 ? kComponents[component] : "LOG ";
    const char* level_tag = (level & 0x0FFFFFFF) < 5 ? kLevels[level & 0x0FFFFFFF] : "????";
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s [%s]: %s\n", component_tag, level_tag,
               text.c_str());
}

}  // namespace

NTSTATUS logPrintExA(uint32_t component, uint32_t level, const char* format, ...) {
    std::string text;
    va_list arguments;
    va_start(arguments, format);
    kshim::FormatKernelV(text, format, arguments);
    va_end(arguments);
    Print(component, level, text);
    return STATUS_SUCCESS;
}

NTSTATUS logPrintExW(uint32_t component, uint32_t level, const WCHAR* format, ...) {
    std::u16string wide;
    va_list arguments;
    va_start(arguments, format);
    kshim::FormatKernelWideV(wide, format, arguments);
    va_end(arguments);
    std::string text;
    for (char16_t c : wide) {
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    Print(component, level, text);
    return STATUS_SUCCESS;
}
