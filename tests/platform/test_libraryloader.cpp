/*
 * Exercises TLibrary against a shared library loaded by bare name. Symbol lookup returns null for
 * unknown names. A move hands the handle over so only the target reports loaded, and Release
 * unloads it. A failed Load leaves the object unloaded, with the system's message and the path in
 * the error text.
 */
#include "platform/libraryloader.h"

#include <gtest/gtest.h>

#include <utility>

using namespace platform;

TEST(LibraryLoader, LoadsByBareNameFindsSymbolsAndReleasesOnce) {
  TLibrary library;
  std::string error;
  ASSERT_TRUE(library.Load("libz.so.1", error)) << error;
  EXPECT_NE(library.Symbol("zlibVersion"), nullptr);
  EXPECT_EQ(library.Symbol("NoSuchEntryPoint"), nullptr);
  TLibrary moved = std::move(library);
  EXPECT_FALSE(library.Loaded());
  EXPECT_TRUE(moved.Loaded());
  moved.Release();
  EXPECT_FALSE(moved.Loaded());
  EXPECT_EQ(moved.Symbol("zlibVersion"), nullptr);
}

TEST(LibraryLoader, FailureGivesTheSystemsMessageAndLeavesItEmpty) {
  TLibrary library;
  std::string error;
  ASSERT_TRUE(library.Load("libz.so.1", error));
  EXPECT_FALSE(library.Load("/no/such/folder/EUSignCP.so", error));
  EXPECT_FALSE(library.Loaded());
  EXPECT_NE(error.find("/no/such/folder/EUSignCP.so"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}
