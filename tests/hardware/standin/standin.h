#pragma once
// Control of the stand-in signing library from the tests. The test opens the
// same file the registrar loads (one instance per process) and looks these up.

#include <cstdint>

extern "C" {
// Back to the start: every counter zero, no failure, key expiry 2030-06-15 12:30.
using TStandInReset = void (*)();
using TStandInSetKeyExpiry = void (*)(int year, int month, int day, int hour, int minute);
// The entry point of that name returns the code from now on (0: succeeds again).
using TStandInFailCall = void (*)(const char* entryName, uint32_t code);
using TStandInCallCount = int (*)(const char* entryName);
// Signature texts handed out and not yet handed back with EUFreeMemory.
using TStandInOutstanding = int (*)();
// What EUSetFileStoreSettings received: the folder and the seven values.
using TStandInFileStore = const char* (*)(uint32_t* values);
}
