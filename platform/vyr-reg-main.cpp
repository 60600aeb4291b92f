// vyr-reg: the administrator's view of the machine registry under $VYR_ROOT/registry.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry-text.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/win-error.h"

namespace {

using namespace vyr::platform;

// Goes to stdout for a help request and to stderr from Usage, each time as data and not as a
// format string. The commands and argument shapes listed here are matched by hand in Run, and the
// accepted prefixes in StripMachinePrefix, so a change to either needs a change here.
constexpr char kUsage[] =
    "Usage: vyr-reg <command> <key> [arguments]\n"
    "  create-key <key>                       create a key and the keys before it\n"
    "  delete-key <key> [--recursive]         delete a key (with --recursive, its subkeys too)\n"
    "  list <key>                             list a key's subkeys and values\n"
    "  get <key> <name>                       print a value (\"\" names the default value)\n"
    "  set <key> <name> <type> [data...]      write a value; type REG_SZ, REG_EXPAND_SZ,\n"
    "                                         REG_MULTI_SZ (one word per string), REG_DWORD,\n"
    "                                         REG_QWORD (decimal or 0x...), REG_BINARY, REG_NONE (hex)\n"
    "  delete-value <key> <name>              delete a value\n"
    "Keys are paths below HKEY_LOCAL_MACHINE, e.g. \"SOFTWARE\\Kelvo\\Kelvo VYR Agent Service\"\n"
    "(an \"HKLM\\\" or \"HKEY_LOCAL_MACHINE\\\" prefix is accepted). The registry lives in\n"
    "$VYR_ROOT/registry.\n";

// Reports a registry failure and gives exit code 1, where Usage gives 2 for a bad command line.
// The status is turned into a Win32 error only to find its text; the number printed is the
// original status. So 0xC0000034 prints "The system cannot find the file specified. (0xC0000034)",
// and a status without a mapping can still be identified by its number.
int Fail(const std::string& what, NtStatus status) {
    const Win32Error error = NtStatusToWin32(status);
    std::fprintf(stderr, "vyr-reg: %s: %s (0x%08X)\n", what.c_str(), SystemMessage(error).c_str(),
                 static_cast<uint32_t>(status));
    return 1;
}

int Usage(const char* problem) {
    std::fprintf(stderr, "vyr-reg: %s\n%s", problem, kUsage);
    return 2;
}

// For text that is printed, not for text passed back to the registry. The result is dereferenced
// without a test, so this relies on Lenient mode yielding a string for whatever name the registry
// holds.
std::string Narrow(std::u16string_view text) { return *Utf16ToUtf8(text, Utf16Mode::Lenient); }

// Only the path is folded to upper case, so the prefixes in the list must be written in capitals.
// "hklm\Software\A" becomes "Software\A", with the case of the rest kept. A bare "HKLM" without
// its backslash matches neither prefix and comes back unchanged, and at most one prefix is
// removed.
std::string StripMachinePrefix(std::string_view path) {
    for (const std::string_view prefix : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
        if (path.size() >= prefix.size()) {
            bool same = true;
            for (size_t i = 0; i < prefix.size() && same; ++i) {
                const char a = path[i] >= 'a' && path[i] <= 'z' ? static_cast<char>(path[i] - 32)
                                                                 : path[i];
                same = a == prefix[i];
            }
            if (same) {
                return std::string(path.substr(prefix.size()));
            }
        }
    }
    return std::string(path);
}

// Deletes depth first: each subkey's own tree goes before the key itself. The first failure to
// open or delete a child stops the walk and is returned, and what was deleted by then stays
// deleted.
NtStatus DeleteTree(const RegistryKey& key) {
    std::u16string name;
    // The index stays 0 because each pass removes the subkey it found, which moves the next one
    // into first place; counting up would skip every second subkey. Any enumeration failure ends
    // the loop, and the result then comes from deleting the key.
    while (NtSuccess(key.EnumerateSubkey(0, name))) {
        RegistryKey child;
        if (const NtStatus status = key.OpenSubkey(name, child); !NtSuccess(status)) {
            return status;
        }
        if (const NtStatus status = DeleteTree(child); !NtSuccess(status)) {
            return status;
        }
    }
    return key.Delete();
}

// Checks the command line, opens the key and carries out one command. Returns the process exit
// code: 0 for success, 1 from Fail, 2 from Usage.
int Run(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return Usage("a command and a key are needed");
    }
    const std::string& command = args[0];
    // Strict conversion refuses malformed bytes, so a mistyped key is reported instead of being
    // altered into the name of some other key.
    const auto key_path = Utf8ToUtf16(StripMachinePrefix(args[1]), Utf16Mode::Strict);
    if (!key_path) {
        return Usage("the key is not valid UTF-8");
    }
    const std::string key_text = Narrow(*key_path);
    RegistryKey machine;
    if (const NtStatus status = RegistryKey::OpenMachine(machine); !NtSuccess(status)) {
        return Fail("cannot open the registry", status);
    }
    RegistryKey key;
    // Must come before the shared OpenSubkey below, which would fail for a key that does not exist
    // yet.
    if (command == "create-key") {
        if (args.size() != 2) {
            return Usage("create-key takes a key");
        }
        bool created = false;
        if (const NtStatus status = machine.CreateSubkey(*key_path, key, &created);
            !NtSuccess(status)) {
            return Fail("cannot create key [" + key_text + "]", status);
        }
        std::printf("%s [%s]\n", created ? "Created" : "Exists", Narrow(key.Path()).c_str());
        return 0;
    }
    // Every command from here on needs an existing key. In particular, set does not create one,
    // and an unknown command on a missing key reports the open failure and not the usage text.
    if (const NtStatus status = machine.OpenSubkey(*key_path, key); !NtSuccess(status)) {
        return Fail("cannot open key [" + key_text + "]", status);
    }
    if (command == "delete-key") {
        // A third argument counts only if it is exactly --recursive; any other word leaves this
        // false and the size check below rejects the command before anything is deleted.
        const bool recursive = args.size() == 3 && args[2] == "--recursive";
        if (args.size() != 2 && !recursive) {
            return Usage("delete-key takes a key and optionally --recursive");
        }
        if (const NtStatus status = recursive ? DeleteTree(key) : key.Delete(); !NtSuccess(status)) {
            return Fail("cannot delete key [" + key_text + "]", status);
        }
        return 0;
    }
    if (command == "list") {
        if (args.size() != 2) {
            return Usage("list takes a key");
        }
        std::u16string name;
        for (uint32_t i = 0; NtSuccess(key.EnumerateSubkey(i, name)); ++i) {
            std::printf("[%s]\n", Narrow(name).c_str());
        }
        RegistryValue value;
        NtStatus status;
        // The status is kept outside the loop because its last value tells the normal end,
        // STATUS_NO_MORE_ENTRIES, from a real error. Values printed before an error stay printed,
        // but the exit code is then 1.
        for (uint32_t i = 0; NtSuccess(status = key.EnumerateValue(i, name, value)); ++i) {
            std::printf("%s = %s: %s\n", name.empty() ? "(default)" : Narrow(name).c_str(),
                        RegistryTypeName(value.type).c_str(), FormatRegistryData(value).c_str());
        }
        return status == STATUS_NO_MORE_ENTRIES ? 0 : Fail("cannot list [" + key_text + "]", status);
    }
    if (args.size() < 3) {
        return Usage("a value name is needed");
    }
    const auto value_name = Utf8ToUtf16(args[2], Utf16Mode::Strict);
    if (!value_name) {
        return Usage("the value name is not valid UTF-8");
    }
    // The brackets look unbalanced because the messages below add the outer pair: key A and value
    // B come out as "[A] value [B]".
    const std::string value_text = key_text + "] value [" + args[2];
    if (command == "get" && args.size() == 3) {
        RegistryValue value;
        if (const NtStatus status = key.QueryValue(*value_name, value); !NtSuccess(status)) {
            return Fail("cannot read [" + value_text + "]", status);
        }
        std::printf("%s: %s\n", RegistryTypeName(value.type).c_str(),
                    FormatRegistryData(value).c_str());
        return 0;
    }
    if (command == "delete-value" && args.size() == 3) {
        if (const NtStatus status = key.DeleteValue(*value_name); !NtSuccess(status)) {
            return Fail("cannot delete [" + value_text + "]", status);
        }
        return 0;
    }
    // Four arguments are enough, so data may be missing altogether; the word list is then empty
    // and ParseRegistryData decides whether that suits the type.
    if (command == "set" && args.size() >= 4) {
        const auto type = ParseRegistryTypeName(args[3]);
        if (!type) {
            return Usage(("unknown type " + args[3]).c_str());
        }
        const std::vector<std::string> words(args.begin() + 4, args.end());
        const auto value = ParseRegistryData(*type, words);
        if (!value) {
            return Usage(("the data do not fit type " + args[3]).c_str());
        }
        if (const NtStatus status = key.SetValue(*value_name, value->type, value->data);
            !NtSuccess(status)) {
            return Fail("cannot write [" + value_text + "]", status);
        }
        return 0;
    }
    // Also reached by known commands with the wrong number of arguments, such as get with a fourth
    // one, since their conditions above include the count.
    return Usage(("unknown command or wrong arguments: " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Handled before Run, which would reject a lone "help" for want of a key. Help that was asked
    // for goes to stdout with exit code 0.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return Run(args);
}
