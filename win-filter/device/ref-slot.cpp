#include "win-filter/device/ref-slot.h"

void RefCount::Init() {
    count = 0;
    KeInitializeEvent(&released, SynchronizationEvent, FALSE);
}

void RefCount::Add() { InterlockedIncrement(&count); }

void RefCount::Drop() {
    if (InterlockedDecrement(&count) == 0) {
        KeSetEvent(&released, IO_NO_INCREMENT, FALSE);
    }
}

// The event is set exactly once per drain to 0 and stays set until this wait consumes it.
void RefCount::WaitReleased() { KeWaitForSingleObject(&released, Executive, KernelMode, FALSE, nullptr); }
