// The database worker's operations behind the replication API routes: the
// replication status, the receiver list and the initialisation of
// replication in the sender database. They run on API connection threads.

#include <exception>
#include <string>

#include "framework/logger.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/firebird.h"
#include "platform/format.h"
#include "platform/json.h"
#include "replication/threadsync.h"

namespace tervik {

using platform::TFbDatabase;
using platform::TFbQuery;
using platform::TFbTransaction;
using platform::TFbTransactionScope;
using platform::TJsonValue;

namespace {

// The tables whose changes the sender logs, with IS_DOCHEADER.
struct TSeedRow {
  // Bound to :P1 as TABLE_NAME for each row.
  const char* TableName;
  // Either 0 or 1; bound to :P2 as an int64 for IS_DOCHEADER.
  int IsDocHeader;
};

// The rows are inserted in this order, one ExecQuery each.
constexpr TSeedRow kSeedRows[] = {
    {"cr_group_tags", 0}, {"cr_tovar_tags", 0},
    {"c_docum", 0},       {"c_eanserial", 0},
    {"c_grouptovar", 0},  {"inc_delivery", 1},
    {"inc_order", 1},     {"inc_price", 0},
    {"inc_return", 1},    {"int_move", 1},
    {"int_off", 1},       {"int_revision", 1},
    {"m_money", 0},       {"out_bill", 1},
    {"out_check", 1},     {"out_delivery", 1},
    {"out_order", 1},     {"out_return", 1},
    {"r_banks", 0},       {"r_cachedesks", 0},
    {"r_contragents", 0}, {"r_contragents_subtypes", 0},
    {"r_currencies", 0},  {"r_currency_courses", 0},
    {"r_groups", 0},      {"r_prices", 0},
    {"r_storages", 0},    {"r_tovar", 0},
    {"r_workers", 0},     {"s_cash", 0},
    {"s_discounts", 0},   {"s_netmarket", 0},
    {"s_selections", 0},  {"s_tovarcredyt", 0},
    {"tag_names", 0},     {"tag_values", 0},
};
// Pins the table count, so adding or removing a row also means changing this number.
static_assert(sizeof(kSeedRows) / sizeof(kSeedRows[0]) == 36);

// Installs replication on the connected sender. Seeding RPL_TABLES and
// running RPL_INSTALL share one transaction, so a failed installation
// leaves no seeded rows behind and a later call installs instead of
// answering that replication is already initialised.
std::string Install(TFbDatabase& database, TFbTransaction& transaction, int& code) {
  // The thrown EFbError reaches InitializeReplication, which answers 500.
  if (!database.Connected()) throw platform::EFbError("Sender database is not connected");
  TFbQuery query(database, transaction);
  int64_t count = 0;
  query.SetSQL("SELECT count(*) from RPL_TABLES");
  query.ReadRows([&](const TFbQuery& row) { count = row.Field(0).AsInt64(); });
  // Any row at all counts as installed. The warning uses the same 201 as success, so callers tell
  // the two apart only by "status".
  if (count > 0) {
    code = 201;
    return "{\"status\": \"warning\", \"message\": \"Replication is already initialized\"}";
  }

  // An exception from any insert or from RPL_INSTALL skips the Commit below.
  TFbTransactionScope install(transaction);
  query.SetSQL("INSERT INTO RPL_TABLES(  TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES (  :P1, 1, :P2)");
  // Prepared once; only the two parameters are rebound per row, giving 36 executions.
  query.Prepare();
  for (const auto& row : kSeedRows) {
    query.ParamByName("P1").SetString(row.TableName);
    query.ParamByName("P2").SetInt64(row.IsDocHeader);
    query.ExecQuery();
  }
  // Replaces the prepared insert with the installation procedure, in the same scope.
  query.SetSQL("EXECUTE PROCEDURE RPL_INSTALL");
  query.ExecQuery();
  install.Commit();
  code = 201;
  return "{\"status\":\"ok\", \"message\":\"Replication initialised\"}";
}

}  // namespace

std::string GetReplicationStatus(TDBWorkerThread& worker, platform::TDateTime startupTime) {
  TJsonValue status = TJsonValue::Object();
  std::string state = "disconnected";
  // Connecting is checked first, so a worker that reports both connecting and connected shows
  // "connecting".
  if (worker.IsConnecting())
    state = "connecting";
  else if (worker.IsSenderConnected())
    state = "connected";
  status.AddPair("status", TJsonValue::String(state));
  status.AddPair("currentTimestamp", TJsonValue::String(platform::DateTimeToText(platform::Now())));
  // The startup time is the caller's value; only the current time is read here.
  status.AddPair("startupTimestamp", TJsonValue::String(platform::DateTimeToText(startupTime)));
  return status.ToString();
}

std::string GetReceiversJson(TDBWorkerThread& worker) {
  TJsonValue list = TJsonValue::Array();
  // One object per receiver state, in the order the worker returns them; no receivers gives an
  // empty array.
  for (const auto& state : worker.GetReceiverStates()) {
    const TDBReceiver& r = state.Receiver;
    TJsonValue item = TJsonValue::Object();
    item.AddPair("id", TJsonValue::Integer(r.ID));
    item.AddPair("dbName", TJsonValue::String(r.DBName));
    item.AddPair("lastID", TJsonValue::Integer(r.LastID));
    item.AddPair("status", TJsonValue::String(state.ExecutorStatus));
    item.AddPair("execCalls", TJsonValue::Integer(r.ExecCalls));
    item.AddPair("sqlExecuted", TJsonValue::Integer(r.SQLExecuted));
    // An empty error leaves the key out instead of sending an empty string.
    if (!r.LastError.empty()) item.AddPair("lastError", TJsonValue::String(r.LastError));
    list.Add(std::move(item));
  }
  return list.ToString();
}

// The answer code comes back through code: 201 from Install, or 500 when anything thrown escapes
// WithSender.
std::string InitializeReplication(TDBWorkerThread& worker, int& code) {
  std::string body;
  try {
    worker.WithSender(
        [&](TFbDatabase& database, TFbTransaction& transaction) { body = Install(database, transaction, code); });
  } catch (const std::exception& e) {
    const std::string className = platform::ExceptionClassName(e);
    AppLogger->LogFmt(llError, "Error on replication init. %s: %s", {className, e.what()});
    code = 500;
    // Both parts are escaped, so quotes or backslashes in an exception text cannot break the JSON
    // body.
    body = "{\"status\":\"error\", \"message\": \"" + platform::JsonEscape(className) + " - " +
           platform::JsonEscape(e.what()) + "\"}";
  }
  return body;
}

}  // namespace tervik
