/*
 * Tests the binding to the signing library. LoadSignLibrary tries the prefix joined directly to
 * the file name, then the bare file name, and prints a failure line and the loader's error for
 * each attempt. It fills the table returned by SignLibraryInterface from SignLibraryEntryNames, or
 * releases the file when any name is absent. PrepareSignLibrary loads, then initialises once and
 * throws platform::Exception on either failure. ShutdownSignLibrary calls EUFinalize only after a
 * successful initialisation, then releases; TStandIn supplies the library file and counts or fails
 * its calls.
 */
#include "hardware/eusignbinding.h"

#include <gtest/gtest.h>

#include <string>

#include "hardware/testutil_standin.h"
#include "platform/exceptions.h"

namespace molvan {

namespace {

class SignLibrary : public ::testing::Test {
 protected:
  // Shutting down after every test, failed ones included, clears the load and initialised state,
  // so each test can expect SignLibraryInterface() to start as nullptr.
  void TearDown() override { ShutdownSignLibrary(); }
  TStandIn standIn;
};

std::string LoadCapturingConsole(const std::string& prefix, bool& loaded) {
  testing::internal::CaptureStdout();
  loaded = LoadSignLibrary(prefix);
  return testing::internal::GetCapturedStdout();
}

TEST_F(SignLibrary, MissingLibraryWritesBothFailuresAndLoadsNothing) {
  bool loaded = true;
  // Both attempts fail: first the prefix plus the file name, then the bare name, and each failure
  // prints its own pair of lines.
  std::string console = LoadCapturingConsole("/no/such/folder/", loaded);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(SignLibraryInterface(), nullptr);
  // The system's messages name the file they could not open.
  EXPECT_EQ(console,
            "LoadLibrary failed for: /no/such/folder/EUSignCP.so\n"
            "Error: /no/such/folder/EUSignCP.so: cannot open shared object file: No such file or directory\n"
            "LoadLibrary failed fallback for: EUSignCP.so\n"
            "Error: EUSignCP.so: cannot open shared object file: No such file or directory\n");
}

TEST_F(SignLibrary, PrefixIsFollowedDirectlyByTheFileName) {
  bool loaded = true;
  // The folder without its trailing separator: ".../eusign-goodEUSignCP.so".
  std::string folder = TStandIn::Folder().substr(0, TStandIn::Folder().size() - 1);
  std::string console = LoadCapturingConsole(folder, loaded);
  EXPECT_FALSE(loaded);
  // rfind at position 0 matches only at the start, so this checks that the output begins with the
  // first failure line.
  EXPECT_EQ(console.rfind("LoadLibrary failed for: " + folder + "EUSignCP.so\n", 0), 0u) << console;
}

TEST_F(SignLibrary, LibraryLackingOneNameIsRefusedSilentlyAndReleased) {
  bool loaded = true;
  // The file here opens but lacks one entry name, so the load is refused without printing
  // anything, unlike a file that cannot be opened.
  std::string console = LoadCapturingConsole(TStandIn::IncompleteFolder(), loaded);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(console, "");
  EXPECT_EQ(SignLibraryInterface(), nullptr);
  // Released, so a good file loads next.
  EXPECT_TRUE(LoadSignLibrary(TStandIn::Folder()));
}

TEST_F(SignLibrary, EveryNameIsBoundIntoItsSlot) {
  ASSERT_TRUE(LoadSignLibrary(TStandIn::Folder()));
  const TSignLibraryEntries* entries = SignLibraryInterface();
  ASSERT_NE(entries, nullptr);
  // The first and last names pin the order: slot i holds the symbol for SignLibraryEntryNames[i],
  // from 0 to kSignLibraryEntryCount - 1.
  EXPECT_STREQ(SignLibraryEntryNames[0], "EUInitialize");
  EXPECT_STREQ(SignLibraryEntryNames[kSignLibraryEntryCount - 1], "EUGetJKSPrivateKeyFile");
  // A second handle to the same file resolves each name again, and the loop compares both
  // addresses slot by slot.
  platform::TLibrary same;
  std::string error;
  ASSERT_TRUE(same.Load(TStandIn::Folder() + "EUSignCP.so", error));
  for (size_t i = 0; i < kSignLibraryEntryCount; ++i)
    EXPECT_EQ(entries->Slots[i], same.Symbol(SignLibraryEntryNames[i])) << SignLibraryEntryNames[i];
  // The typed accessors give the slots as function pointers; casting back to void* lets them be
  // compared with raw symbol addresses.
  EXPECT_EQ(reinterpret_cast<void*>(entries->SignDataInternal()), same.Symbol("EUSignDataInternal"));
  EXPECT_EQ(reinterpret_cast<void*>(entries->FreeMemory()), same.Symbol("EUFreeMemory"));
  // Loading again keeps the table.
  EXPECT_TRUE(LoadSignLibrary("/no/such/folder/"));
  EXPECT_EQ(SignLibraryInterface(), entries);
  UnloadSignLibrary();
  EXPECT_EQ(SignLibraryInterface(), nullptr);
}

TEST_F(SignLibrary, InitialisesOnceRetryingAfterAFailureAndFinalisesOnce) {
  try {
    PrepareSignLibrary("/no/such/folder/");
    ADD_FAILURE() << "no failure";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.Message(), "Failed to load EUSignCP library from /no/such/folder/");
  }
  // EUInitialize now returns 7, and that code appears in the exception text below.
  standIn.FailCall("EUInitialize", 7);
  try {
    PrepareSignLibrary(TStandIn::Folder());
    ADD_FAILURE() << "no failure";
  } catch (const platform::Exception& e) {
    // The library's Windows-1251 text arrives as UTF-8.
    EXPECT_EQ(e.Message(), "Failed to initialize EUSignCP library: Помилка бібліотеки 7");
  }
  // A failed initialisation is not recorded, so the next PrepareSignLibrary call tries again.
  EXPECT_FALSE(SignLibraryInitialized());
  standIn.FailCall("EUInitialize", 0);
  EXPECT_NE(PrepareSignLibrary(TStandIn::Folder()), nullptr);
  EXPECT_NE(PrepareSignLibrary(TStandIn::Folder()), nullptr);
  // A count of 2: one failed call at the second Prepare and one successful call here; the repeated
  // Prepare reuses the initialisation without calling again.
  EXPECT_EQ(standIn.CallCount("EUInitialize"), 2);
  EXPECT_TRUE(SignLibraryInitialized());

  ShutdownSignLibrary();
  ShutdownSignLibrary();
  // The second shutdown finds nothing initialised, so EUFinalize runs once.
  EXPECT_EQ(standIn.CallCount("EUFinalize"), 1);
  EXPECT_FALSE(SignLibraryInitialized());
  EXPECT_EQ(SignLibraryInterface(), nullptr);
}

TEST_F(SignLibrary, ShutdownWithoutInitialiseOnlyReleases) {
  ASSERT_TRUE(LoadSignLibrary(TStandIn::Folder()));
  ShutdownSignLibrary();
  // A load without initialisation is released without calling EUFinalize.
  EXPECT_EQ(standIn.CallCount("EUFinalize"), 0);
  EXPECT_EQ(SignLibraryInterface(), nullptr);
}

}  // namespace

}  // namespace molvan
