// The sender's Firebird server stopped and started again under a running
// database worker. It stops this checkout's test server (never another
// Firebird server), which every Firebird test of the checkout uses, so CTest
// runs it alone.

#include <stdlib.h>

#include <string>

#include "replication/testutil_threadsync.h"

namespace tervik {

namespace {

TEST_F(ThreadSyncTest, SenderServerStoppedAndStartedAgainIsReconnectedAndPendingRowsApplied) {
  AddReceivers(2);
  StartWorker();
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (1, 'A', 'Перший')");
  ASSERT_TRUE(WaitUntil([&] { return InStep(1); }, 20000));

  fbtest::TServerBack serverBack;
  ASSERT_EQ(0, fbtest::FirebirdServer("stop"));
  // A dead server sends no event: the periodic ping finds the loss.
  EXPECT_TRUE(log.WaitFor("Connection to sender database lost unexpectedly.", 15000));
  EXPECT_TRUE(log.WaitFor("Database connection error: ", 10000));

  TLogCapture afterRestart;
  ASSERT_EQ(0, fbtest::FirebirdServer("start"));
  // Rows logged while the worker is still reconnecting are found by the
  // pending check at connection.
  fbtest::RunSql(sender, "INSERT INTO R_TOVAR (ID, CODE, NAME) VALUES (2, 'B', 'Другий')");
  fbtest::RunSql(sender, "UPDATE R_TOVAR SET CODE = 'C' WHERE ID = 1");
  EXPECT_TRUE(afterRestart.WaitFor("Sender DB connected.", 20000));
  ASSERT_TRUE(WaitUntil([&] { return InStep(3); }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return Status("DBWorker").StatusMessage == "Listening for events"; }, 10000));

  // And the next change after reconnection arrives through the event again.
  fbtest::RunSql(sender, "DELETE FROM R_TOVAR WHERE ID = 2");
  EXPECT_TRUE(WaitUntil([&] { return InStep(4); }, 20000));
}

}  // namespace

}  // namespace tervik
