#pragma once
// A module of the process and the procedures found in it by name. On this platform the modules are
// the stand-ins this layer provides for the system libraries the agent looks procedures up in
// ("ntdll"); names are compared without regard to case, with or without ".dll". A module taken from
// the loaded ones is not owned and never freed; one loaded by this wrapper is owned and freed by
// its destructor. Thread-safe for lookups; one wrapper is not meant to be freed from two threads at
// once.
#include <string>
#include <string_view>

namespace vyr {

class WinModule {
public:
    // load false: the already-loaded module (GetModuleHandle); true: loads it (LoadLibrary) and
    // owns it. Failure: WinException "Failed to retrieve handle for dynamic library: <name>"
    // ("load" for loading).
    explicit WinModule(std::u16string name, bool load = false);
    ~WinModule();
    WinModule(const WinModule&) = delete;
    WinModule& operator=(const WinModule&) = delete;

    // The procedure's address. Failure: WinException "Failed to get procedure address: <procedure>
    // (<module>)".
    void* GetProcAddrImpl(std::string_view procedure) const;
    template <typename Function>
    Function* GetProcAddr(std::string_view procedure) const {
        return reinterpret_cast<Function*>(GetProcAddrImpl(procedure));
    }

    bool IsOwned() const { return !mNotOwned; }
    bool HasHandle() const { return mHandle != nullptr; }
    // Frees an owned module; a module that is not owned, or has no handle, is left alone. Never
    // throws: a failure is logged. The handle of an owned module is cleared either way.
    void Free() noexcept;

private:
    std::u16string mName;
    bool mNotOwned;
    const void* mHandle = nullptr;
};

}  // namespace vyr
