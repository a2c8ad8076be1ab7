// The commodity history check: one commodity's movements (m_tovar) read from
// the sender and from every receiver, and for each receiver the edit distance
// between the two row lists with the edit script that turns the sender's list
// into the receiver's.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/logger.h"
#include "platform/firebird.h"
#include "platform/format.h"
#include "platform/json.h"
#include "replication/threadsync.h"

namespace tervik {

using platform::TFbDatabase;
using platform::TFbQuery;
using platform::TFbTransaction;
using platform::TJsonValue;

namespace {

// Rows come ordered by date_op, then id, so the sender's list and each receiver's list line up for
// the row-by-row edit distance; date_op is cast to char(10) so it reaches the row as text.
constexpr const char* kHistorySql =
    "select tovar_id, tovar_code, cast(date_op as char(10)) as date_op, amount, pos_id, doc_id, doc_type, "
    "snd_storage, rcv_storage from m_tovar where tovar_id = :ID order by date_op, id";

// Each TCheckPlace holds one unit of runningChecks; the counter is read and changed only under
// checksLock.
std::mutex checksLock;  // guards runningChecks
std::condition_variable checkEnded;
int runningChecks = 0;

// One of the kMaxHistoryChecks places, held for the whole check.
class TCheckPlace {
 public:
  // Waits at most kHistoryCheckWaitMs for a free place. The predicate is rechecked on every wake,
  // so a spurious wake cannot overfill the places. On timeout the constructor throws before the
  // increment, and no destructor runs, so the count stays right.
  explicit TCheckPlace(int32_t tovarID) {
    std::unique_lock<std::mutex> lock(checksLock);
    if (!checkEnded.wait_for(lock, std::chrono::milliseconds(kHistoryCheckWaitMs),
                             [] { return runningChecks < kMaxHistoryChecks; })) {
      // The lock is released before logging, so other checks do not wait on the log write.
      lock.unlock();
      AppLogger->LogFmt(llWarn, "History check of commodity %d refused: %d checks are running",
                        {tovarID, kMaxHistoryChecks});
      throw EHistoryChecksBusy("Too many history checks at once, try again later");
    }
    ++runningChecks;
  }
  ~TCheckPlace() {
    {
      std::lock_guard<std::mutex> guard(checksLock);
      --runningChecks;
    }
    // Exactly one place was freed, so waking one waiter is enough.
    checkEnded.notify_one();
  }
  // Copying is deleted so that each place is given back exactly once.
  TCheckPlace(const TCheckPlace&) = delete;
  TCheckPlace& operator=(const TCheckPlace&) = delete;
};

// Accepts an optional sign, then digits with at most one dot, and needs at least one digit. For
// example "-12.500" passes, while "1.5E+2", "." and "" are rejected.
bool IsPlainDecimal(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0, dots = 0;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9')
      ++digits;
    else if (text[i] == '.' && dots == 0)
      ++dots;
    else
      return false;
  }
  return digits > 0;
}

// The amount column as decimal text: exact for NUMERIC/DECIMAL columns (the
// client layer gives their scaled value as text), three rounded decimals for
// floating-point ones.
std::string AmountText(const platform::TFbField& field) {
  // Text such as "1.5E+2" from a floating-point column fails the check below and becomes "150.000"
  // through %.3f.
  std::string text = field.AsString();
  if (IsPlainDecimal(text)) return text;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", field.AsDouble());
  return buffer;
}

// Each row becomes its whole JSON text, so two rows count as equal only when every field's text
// matches.
std::vector<std::string> RowTexts(const TJsonValue& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.Count());
  for (const auto& row : rows.Items()) texts.push_back(row.ToString());
  return texts;
}

}  // namespace

// Example "-12.3456": the sign is stripped, whole "12", fraction "3456". The fourth fraction digit
// is 6, so it rounds up: "12345" becomes "12346", and the result is "-12", the separator, then
// "346". With a carry, "0.9996" gives "0999", then "1000", and is trimmed to "1".
std::string FormatHistoryAmount(const std::string& decimalText) {
  std::string text = decimalText;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  const size_t dot = text.find('.');
  std::string whole = dot == std::string::npos ? text : text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);

  // Round half away from zero to three decimals, on the digits themselves.
  const bool roundUp = fraction.size() > 3 && fraction[3] >= '5';
  if (fraction.size() > 3) fraction.resize(3);
  if (roundUp) {
    std::string digits = whole + fraction;
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0)
      ++digits[i];
    else
      digits.insert(digits.begin(), '1');
    // A carry can lengthen digits by one, as in "999" to "1000". The fraction keeps its fixed
    // length, so the whole part takes the extra digit.
    whole = digits.substr(0, digits.size() - fraction.size());
    fraction = digits.substr(digits.size() - fraction.size());
  }

  // "#" placeholders print no insignificant digit: no leading zeros (not even
  // the one before the separator) and no trailing ones.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string result = whole;
  if (!fraction.empty()) result += platform::FormatDecimalSeparator() + fraction;
  // The sign is added only when a digit is left, so "-0.0001" gives an empty result without "-".
  if (negative && !result.empty()) result.insert(result.begin(), '-');
  return result;
}

TJsonValue GetCommodityHistory(TFbDatabase& Database, TFbTransaction& Transaction, int32_t TovarID) {
  TJsonValue rows = TJsonValue::Array();
  TFbQuery query(Database, Transaction);
  query.SetSQL(kHistorySql);
  query.ParamByName("ID").SetInt64(TovarID);
  // A failed read leaves the (possibly shared) transaction rolled back.
  query.ReadRows([&](const TFbQuery& q) {
    TJsonValue row = TJsonValue::Object();
    row.AddPair("tovar_id", TJsonValue::Integer(q.FieldByName("tovar_id").AsInteger()));
    row.AddPair("tovar_code", TJsonValue::String(q.FieldByName("tovar_code").AsString()));
    row.AddPair("date_op", TJsonValue::String(q.FieldByName("date_op").AsString()));
    // The amount is normalised before it goes into the row, so numeric and floating-point columns
    // in different databases give the same text.
    row.AddPair("amount", TJsonValue::String(FormatHistoryAmount(AmountText(q.FieldByName("amount")))));
    row.AddPair("pos_id", TJsonValue::Integer(q.FieldByName("pos_id").AsInteger()));
    row.AddPair("doc_id", TJsonValue::Integer(q.FieldByName("doc_id").AsInteger()));
    row.AddPair("doc_type", TJsonValue::String(q.FieldByName("doc_type").AsString()));
    row.AddPair("snd_storage", TJsonValue::String(q.FieldByName("snd_storage").AsString()));
    row.AddPair("rcv_storage", TJsonValue::String(q.FieldByName("rcv_storage").AsString()));
    rows.Add(std::move(row));
  });
  return rows;
}

// A full-matrix Levenshtein distance over row texts. The cell count is checked before anything is
// allocated, so that, for example, 3000 rows against 3000 rows (9,006,001 cells) are refused at
// once if the limit is lower.
int32_t HistoryTextDistance(const std::vector<std::string>& A, const std::vector<std::string>& B,
                            std::string& Operations) {
  const size_t n = A.size(), m = B.size();
  const uint64_t cells = static_cast<uint64_t>(n + 1) * static_cast<uint64_t>(m + 1);
  if (cells > kMaxHistoryCells)
    throw EHistoryCheckError(platform::Format(
        "History comparison refused: %u sender rows and %u receiver rows need %u matrix cells (limit %u)",
        {static_cast<uint64_t>(n), static_cast<uint64_t>(m), cells, kMaxHistoryCells}));

  // Equal texts get equal numbers, so each of the n x m comparisons is one
  // integer comparison instead of two string comparisons.
  std::unordered_map<std::string, int32_t> ids;
  std::vector<int32_t> a(n), b(m);
  // The size is read before the insert, so new texts get 0, 1, 2 and so on, and a duplicate text
  // keeps the number it already has.
  for (size_t i = 0; i < n; ++i) a[i] = ids.emplace(A[i], static_cast<int32_t>(ids.size())).first->second;
  for (size_t j = 0; j < m; ++j) b[j] = ids.emplace(B[j], static_cast<int32_t>(ids.size())).first->second;

  const size_t width = m + 1;
  std::vector<int32_t> D(static_cast<size_t>(cells));
  auto at = [&](size_t i, size_t j) -> int32_t& { return D[i * width + j]; };
  // Border cells: reaching the empty receiver list takes i deletions, and building from an empty
  // sender list takes j insertions.
  for (size_t i = 0; i <= n; ++i) at(i, 0) = static_cast<int32_t>(i);
  for (size_t j = 0; j <= m; ++j) at(0, j) = static_cast<int32_t>(j);
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const int32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Example A=[x,y], B=[y]. D(1,1)=1, and D(2,1)=min(D(1,0)+0, D(2,0)+1,
      // D(1,1)+1)=min(1,3,2)=1.
      at(i, j) = std::min({at(i - 1, j - 1) + cost, at(i, j - 1) + 1, at(i - 1, j) + 1});
    }

  // Walk back from the end; the order of the cases fixes the tie-break:
  // a deletion before an insertion before a replacement.
  std::vector<std::string> script;
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    // Continuing the example at (2,1): delete needs D(1,1)+1=2 and insert needs D(2,0)+1=3,
    // neither equal to 1. The diagonal is a match, so nothing is recorded. At (1,0) the delete
    // fits, giving "delete x".
    if (i > 0 && at(i - 1, j) + 1 == at(i, j)) {
      script.push_back("delete " + A[i - 1]);
      --i;
    } else if (j > 0 && at(i, j - 1) + 1 == at(i, j)) {
      script.push_back("insert " + B[j - 1]);
      --j;
    } else if (i > 0 && j > 0) {
      if (a[i - 1] != b[j - 1]) script.push_back("replace " + A[i - 1] + " -> " + B[j - 1]);
      --i;
      --j;
    } else if (i > 0) {
      --i;
    } else {
      --j;
    }
  }
  // Steps were collected from the end, so they are joined in reverse to read first to last. Each
  // delete, insert or replace costs one, so the step count equals the distance.
  Operations.clear();
  for (auto it = script.rbegin(); it != script.rend(); ++it) {
    if (!Operations.empty()) Operations += "; ";
    Operations += *it;
  }
  return at(n, m);
}

int32_t HistoryDistance(const TJsonValue& SenderRows, const TJsonValue& ReceiverRows,
                        std::string& Operations) {
  return HistoryTextDistance(RowTexts(SenderRows), RowTexts(ReceiverRows), Operations);
}

std::string CheckCommodityHistory(TDBWorkerThread& worker, int32_t TovarID) {
  // The place is held across the sender read and every receiver, and is given back by the
  // destructor even when a step throws.
  const TCheckPlace place(TovarID);
  TJsonValue senderRows;
  worker.WithSender([&](TFbDatabase& database, TFbTransaction& transaction) {
    if (!database.Connected()) throw platform::EFbError("Sender database is not connected");
    senderRows = GetCommodityHistory(database, transaction, TovarID);
  });

  TJsonValue result = TJsonValue::Object();
  result.AddPair("status", TJsonValue::String("ok"));
  result.AddPair("sender_length", TJsonValue::String(std::to_string(senderRows.Count())));
  TJsonValue receivers = TJsonValue::Array();
  // There is no catch per receiver, so a failure at any receiver ends the whole check without a
  // result.
  for (const TDBReceiver& receiver : worker.GetReceivers()) {
    TJsonValue rows;
    {
      // A connection of its own for this step only; released (disconnected)
      // when the block ends, also on failure.
      TCallAttachment attachment(worker, "history check");
      TFbDatabase& database = attachment.Database();
      database.SetDatabaseName(receiver.DBName);
      database.SetUserName(receiver.DBUser);
      database.SetPassword(receiver.DBPass);
      database.SetCharSet("WIN1251");
      database.SetConnectTimeout(kConnectTimeoutSeconds);
      // The transaction is declared after the attachment, so it is destroyed first, before the
      // block's disconnect.
      TFbTransaction transaction(database);
      attachment.Connect();
      rows = GetCommodityHistory(database, transaction, TovarID);
      AppLogger->LogFmt(llDebug, "Received data from %s", {receiver.DBName});
    }
    std::string operations;
    // The distance is computed after the receiver's attachment is released, so the matrix work
    // does not keep the receiver connected.
    const int32_t distance = HistoryDistance(senderRows, rows, operations);
    AppLogger->LogFmt(llDebug, "Calculated Levenstein distance is %d", {distance});
    TJsonValue item = TJsonValue::Object();
    item.AddPair("receiver_name", TJsonValue::String(receiver.DBName));
    // The lengths and distance are sent as strings, like sender_length.
    item.AddPair("length", TJsonValue::String(std::to_string(rows.Count())));
    item.AddPair("distance", TJsonValue::String(std::to_string(distance)));
    item.AddPair("operations", TJsonValue::String(operations));
    receivers.Add(std::move(item));
  }
  result.AddPair("receivers", std::move(receivers));
  AppLogger->Log(llDebug, "Processed all receivers");
  return result.ToString();
}

}  // namespace tervik
