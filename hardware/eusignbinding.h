#pragma once
// The signing library EUSignCP: a closed library of an outside vendor, loaded
// at run time and bound by name into one process-wide table of 296 entry
// points (hardware/eusignbinding.names, in slot order). It counts as loaded
// only when every name is found.
//
// Locking. The library keeps its key and certificate settings as process-wide
// state and is not safe for concurrent calls: every call into it, loading and
// binding included, is made while holding SignLibraryLock(). Lock order: this
// lock, then the context's lock, then the logger's lock; nothing takes this
// lock while holding one of the others.
//
// Texts. Texts the library hands out are Windows-1251; every one goes through
// SignLibraryText before it is logged or put into a message. Texts we pass
// (paths, the key password) are our strings as they are, zero-terminated.
//
// Lifetime. Once loaded, the library stays until ShutdownSignLibrary, which the
// program's main body calls after its service loop has ended (every worker
// stopped): finalised there when it was initialised, then released. Nothing
// is done from a static destructor.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/threads.h"

namespace molvan {

constexpr size_t kSignLibraryEntryCount = 296;

// The entry-point names in slot order.
extern const char* const SignLibraryEntryNames[kSignLibraryEntryCount];

// Our declarations of the entry points the service calls. Every one returns a
// 32-bit error code (0: success) except EUGetErrorDesc, EUFinalize,
// EUResetPrivateKey, EUFreeCertOwnerInfo and EUFreeMemory.
using TEUInitialize = uint32_t (*)();
using TEUFinalize = void (*)();
using TEUResetPrivateKey = void (*)();
using TEUFreeCertOwnerInfo = void (*)(void* ownerInfo);
using TEUFreeMemory = void (*)(void* memory);
using TEUGetErrorDesc = const char* (*)(uint32_t code);
using TEUSignDataInternal = uint32_t (*)(int32_t appendCert, const unsigned char* data, uint32_t dataLength,
                                         char** signedDataBase64, unsigned char** signedData,
                                         uint32_t* signedDataLength);
using TEUGetFileStoreSettings = uint32_t (*)(char* path, uint32_t* checkCRLs, uint32_t* autoRefresh,
                                             uint32_t* ownCRLsOnly, uint32_t* fullAndDeltaCRLs,
                                             uint32_t* autoDownloadCRLs, uint32_t* saveLoadedCerts,
                                             uint32_t* expireTime);
using TEUSetFileStoreSettings = uint32_t (*)(const char* path, uint32_t checkCRLs, uint32_t autoRefresh,
                                             uint32_t ownCRLsOnly, uint32_t fullAndDeltaCRLs,
                                             uint32_t autoDownloadCRLs, uint32_t saveLoadedCerts,
                                             uint32_t expireTime);
using TEUReadPrivateKeyFile = uint32_t (*)(const char* keyPath, const char* password, void* ownerInfo);
using TEUEnumOwnCertificates = uint32_t (*)(uint32_t index, void** certificateInfo);

// Records exchanged with the library, laid out without gaps.
constexpr size_t kFileStorePathSize = 1041;        // path buffer of EUGetFileStoreSettings
constexpr size_t kCertOwnerInfoSize = 140;         // a 32-bit flag, then 17 text pointers
constexpr size_t kCertOwnerSubjectOffset = 36;     // the fifth text pointer: the key owner
constexpr size_t kCertificateExpiryOffset = 236;   // SYSTEMTIME of the own certificate's expiry

// The table of entry points; valid until ShutdownSignLibrary.
struct TSignLibraryEntries {
  void* Slots[kSignLibraryEntryCount] = {};

  TEUInitialize Initialize() const;
  TEUFinalize Finalize() const;
  TEUResetPrivateKey ResetPrivateKey() const;
  TEUFreeCertOwnerInfo FreeCertOwnerInfo() const;
  TEUFreeMemory FreeMemory() const;
  TEUGetErrorDesc GetErrorDesc() const;
  TEUSignDataInternal SignDataInternal() const;
  TEUGetFileStoreSettings GetFileStoreSettings() const;
  TEUSetFileStoreSettings SetFileStoreSettings() const;
  TEUReadPrivateKeyFile ReadPrivateKeyFile() const;
  TEUEnumOwnCertificates EnumOwnCertificates() const;

  // SignLibraryText of EUGetErrorDesc of the code.
  std::string ErrorText(uint32_t code) const;
};

// The lock around every call into the library (recursive).
platform::TCriticalSection& SignLibraryLock();

// Loads the folder prefix followed directly by "EUSignCP.so" (no separator is
// added), else the bare name through the system's search order, writing two
// lines to standard output for each failed load; then binds every name.
// True when the table is complete; a library that lacks a name is released
// again (nothing is written) so that a later attempt can load a mended file.
bool LoadSignLibrary(const std::string& folderPrefix);
// The table while the library is loaded, else nullptr.
const TSignLibraryEntries* SignLibraryInterface();
// Releases a loaded library; does nothing otherwise.
void UnloadSignLibrary();
// Windows-1251 text of the library as UTF-8; a null pointer gives "".
std::string SignLibraryText(const char* text);

// The first use of the library by a fiscal registrar: loads it from libPath
// when not loaded, and calls EUInitialize once per process (again after a
// failure). Raises platform::Exception with "Failed to load EUSignCP library
// from %s", "Failed to get EUSignCP interface" or "Failed to initialize
// EUSignCP library: %s". Takes SignLibraryLock itself.
const TSignLibraryEntries* PrepareSignLibrary(const std::string& libPath);
// Whether EUInitialize has succeeded (and ShutdownSignLibrary not yet run).
bool SignLibraryInitialized();

// Process end, after every user of the library has stopped: EUFinalize when
// the library was initialised, then the release. Safe without any use and
// when called twice.
void ShutdownSignLibrary();

}  // namespace molvan
