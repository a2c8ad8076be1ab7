// The transactions a database records as prepared (RDB$TRANSACTIONS) and the
// library's description of their parts.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/firebird.h"
#include "platform/threads.h"

namespace platform {

namespace {

// A description that vanished under its read, read again.
constexpr int kDescriptionAttempts = 5;
constexpr uint32_t kDescriptionPauseMs = 10;

}  // namespace

std::vector<TFbPreparedTransaction> TFbPreparedTransaction::ListPrepared(TFbDatabase& database) {
  // A row of a transaction in limbo is itself written by that transaction.
  TFbTransaction transaction(database, "read_committed rec_version read nowait ignore_limbo");
  TFbTransactionScope scope(transaction);
  std::vector<int64_t> ids;
  TFbQuery query(database, transaction);
  query.SetSQL("SELECT RDB$TRANSACTION_ID FROM RDB$TRANSACTIONS ORDER BY RDB$TRANSACTION_ID");
  for (query.ExecQuery(); !query.Eof(); query.Next()) ids.push_back(query.Field(0).AsInt64());
  // The commit of a prepared transaction deletes its row, and the row's
  // description can vanish before the row does: a description that cannot
  // be read is read again, and a row gone meanwhile has ended and is left out.
  query.SetSQL(
      "SELECT RDB$TRANSACTION_STATE, RDB$TRANSACTION_DESCRIPTION FROM RDB$TRANSACTIONS "
      "WHERE RDB$TRANSACTION_ID = :ID");
  std::vector<TFbPreparedTransaction> list;
  for (const int64_t id : ids) {
    for (int attempt = 1;; ++attempt) {
      query.ParamByName("ID").SetInt64(id);
      try {
        query.ExecQuery();
      } catch (const EFbError& e) {
        if (e.ConnectionLost() || attempt == kDescriptionAttempts) throw;
        Sleep(kDescriptionPauseMs);
        continue;
      }
      if (!query.Eof()) {
        TFbPreparedTransaction prepared;
        prepared.ID = id;
        prepared.State = query.Field(0).AsInteger();
        prepared.ParseDescription(query.Field(1).AsRaw());
        list.push_back(std::move(prepared));
      }
      query.Close();
      break;
    }
  }
  scope.Commit();
  return list;
}

void TFbPreparedTransaction::ParseDescription(const std::string& bytes) {
  // The library's form: a version byte, then items of a code byte, a length
  // byte and that many bytes; each database path starts a part, the
  // transaction id that follows it (low byte first) belongs to that part.
  enum : unsigned char { kVersion = 1, kHostSite = 1, kDatabasePath = 2, kTransactionID = 3 };
  Host.clear();
  Parts.clear();
  if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != kVersion) return;
  size_t pos = 1;
  while (pos < bytes.size()) {
    if (pos + 2 > bytes.size()) {
      Parts.clear();
      return;
    }
    const unsigned char code = static_cast<unsigned char>(bytes[pos]);
    const size_t length = static_cast<unsigned char>(bytes[pos + 1]);
    pos += 2;
    if (pos + length > bytes.size()) {
      Parts.clear();
      return;
    }
    const std::string value = bytes.substr(pos, length);
    pos += length;
    if (code == kHostSite && Host.empty()) {
      Host = value;
    } else if (code == kDatabasePath) {
      Parts.push_back(TPart{value, 0});
    } else if (code == kTransactionID) {
      if (Parts.empty() || length == 0 || length > 8) {
        Parts.clear();
        return;
      }
      int64_t id = 0;
      for (size_t i = 0; i < length; ++i)
        id |= static_cast<int64_t>(static_cast<unsigned char>(value[i])) << (8 * i);
      Parts.back().TransactionID = id;
    }
  }
}

}  // namespace platform
