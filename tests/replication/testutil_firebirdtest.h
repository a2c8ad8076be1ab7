#pragma once
// The fixture of the Firebird client layer's tests: one database per test
// program, made before its first test and dropped after its last, and an
// attachment to it for each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/firebird.h"
#include "replication/testutil_firebird.h"

namespace tervik {


class FirebirdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem_ = fbtest::ServerProblem();
    if (problem_.empty()) {
      try {
        shared_ = fbtest::CreateSender();
      } catch (const std::exception& e) {
        problem_ = std::string("cannot create the shared test database: ") + e.what();
      }
    }
  }
  static void TearDownTestSuite() {
    if (!shared_.empty()) fbtest::DropDatabase(shared_);
    shared_.clear();
  }
  void SetUp() override {
    if (!problem_.empty()) FAIL() << problem_;
    db_ = fbtest::Connect(shared_);
  }

  // A row of R_TOVAR with a fresh id.
  int NextId() { return ++lastId_; }

  inline static std::string problem_;
  inline static std::string shared_;
  inline static int lastId_ = 0;
  std::unique_ptr<platform::TFbDatabase> db_;
};

}  // namespace tervik
