/*
 * Exercises the token store functions directly: initialising, creating, looking up, revoking,
 * listing, reading leniently and migrating, plus the date text the file uses. The fixture
 * TokenStoreTest points the three folder variables at a fresh temporary root and sets a file name
 * for the test, which also drops any store a previous test loaded. Restart repeats that reset to
 * mimic a service restart, so the next call reads the file again. FixClock installs a clock that
 * reads a shared atomic, so a test can move time forward. Parameterised suites feed file contents
 * to the reader, corrupt files to every operation, and folder layouts to the migration.
 */
#include "framework/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/logcapture.h"
#include "platform/folders.h"
#include "platform/json.h"

using platform::TDateTime;
using platform::TDateTimeParts;

namespace {

// The time fields default to zero, so At(y, mo, d) is midnight of that day.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return platform::EncodeDateTime(TDateTimeParts{y, mo, d, h, mi, s, ms});
}

// One minute, given that a whole day is 1.0: 24 × 60 = 1440 minutes. The expiry tests add and
// subtract it from a fixed time.
constexpr double kMinute = 1.0 / 1440;

// Creates the parent folders, then writes the bytes verbatim in binary mode, so CRLF endings and a
// byte order mark reach the file unchanged.
void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::ForceDirectories(platform::ExtractFilePath(path)));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good());
}

// Plain file names, without their folder, so they can be compared with fileName.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  return names;
}

// Every test runs on its own folders, named through the three variables, and
// its own token file name, so that the process-wide store starts empty.
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty root path would put the three folders at the file system root.
    ASSERT_FALSE(root.Path().empty());
    programData = root.Path() + "/pd";
    localAppData = root.Path() + "/lad";
    appData = root.Path() + "/ad";
    // Held in unique_ptr so they can be built once the paths are known. Each restores its variable
    // when the fixture is destroyed.
    envPD = std::make_unique<TScopedEnv>("ProgramData", programData);
    envLAD = std::make_unique<TScopedEnv>("LOCALAPPDATA", localAppData);
    envAD = std::make_unique<TScopedEnv>("APPDATA", appData);
    // Setting the file name also forgets the loaded store, which gives each test an empty store
    // and is what Restart relies on.
    SetTokenFileName(fileName);
  }

  void TearDown() override {
    // Restores the real clock and the default file name, so a later suite does not see this test's
    // settings.
    platform::SetClock({});
    SetTokenFileName("tokens.json");
  }

  void FixClock(TDateTime value) {
    clock->store(value);
    // The lambda copies the shared_ptr, which keeps the atomic alive for as long as the clock
    // function is installed. Later calls only change the stored value.
    platform::SetClock([c = clock] { return c->load(); });
  }

  // The default location under ProgramData, where every save goes while ProgramData is set.
  std::string DefaultPath() const { return programData + "/Norvel/Conf/" + fileName; }

  // Forgets the loaded store, as a restart of the service would.
  void Restart() { SetTokenFileName(fileName); }

  TLogCapture log;
  TTempDir root;
  std::string fileName = "tervik.json";
  std::string programData, localAppData, appData;
  std::unique_ptr<TScopedEnv> envPD, envLAD, envAD;
  // Starts at zero and is only read once FixClock has installed the clock.
  std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(0);
};

// ---------------------------------------------------------------------------
// The file

TEST_F(TokenStoreTest, InitialiseWritesTheExactFileWithMode0600) {
  FixClock(At(2026, 12, 13, 14, 5, 9));
  std::string token;
  ASSERT_TRUE(InitialiseAdminToken(token));
  // The version-4 UUID layout in upper case: the third group starts with 4 and the fourth with 8,
  // 9, A or B.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << token;

  // The exact bytes of the file: a single line, spaced separators, a CRLF ending, and an absent
  // expiry written as the number 0.
  EXPECT_EQ(FileText(DefaultPath()),
            "{ \"tokens\" : { \"" + token +
                "\" : { \"role\" : \"administrator\", \"description\" : \"Initial administrator token\", "
                "\"created\" : \"13.12.2026 14:05:09\", \"expires\" : 0 } } }\r\n");
  struct stat st;
  ASSERT_EQ(stat(DefaultPath().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.Contains("[INFO ] Saved token DB to \"" + DefaultPath() + "\""));
  // Replaced atomically: no temporary file is left beside it.
  EXPECT_THAT(FolderEntries(programData + "/Norvel/Conf"), ::testing::ElementsAre(fileName));

  TTokenInfo info;
  ASSERT_TRUE(LookupToken(token, info));
  EXPECT_EQ(info.Role, "administrator");
  EXPECT_EQ(info.Expires, 0);
  EXPECT_DOUBLE_EQ(info.Created, At(2026, 12, 13, 14, 5, 9));

  // second starts non-empty to show that a refused initialisation clears its output argument.
  std::string second = "unchanged";
  EXPECT_FALSE(InitialiseAdminToken(second));
  EXPECT_EQ(second, "");
  EXPECT_TRUE(LookupToken(token, info));
}

TEST_F(TokenStoreTest, SavesEveryTokenInCreationOrderAndReadsItBack) {
  FixClock(At(2026, 3, 4, 5, 6, 7));
  std::string a, b, c;
  // The description holds quotes, a backslash and a slash. In the file the quotes and the
  // backslash are escaped and the slash is not.
  CreateToken(a, "worker", "till \"3\" \\ back/office", At(2027, 1, 2));
  CreateToken(b, "probationer", "Cashier", At(2027, 1, 2, 23, 59, 58));
  // Non-ASCII UTF-8 bytes are written raw, not escaped.
  CreateToken(c, "administrator", "Kasa \xd0\x9a", 0);
  EXPECT_EQ(FileText(DefaultPath()),
            "{ \"tokens\" : { \"" + a +
                "\" : { \"role\" : \"worker\", \"description\" : \"till \\\"3\\\" \\\\ back/office\", "
                "\"created\" : \"04.03.2026 05:06:07\", \"expires\" : \"02.01.2027\" }, \"" +
                b +
                "\" : { \"role\" : \"probationer\", \"description\" : \"Cashier\", "
                "\"created\" : \"04.03.2026 05:06:07\", \"expires\" : \"02.01.2027 23:59:58\" }, \"" +
                c +
                "\" : { \"role\" : \"administrator\", \"description\" : \"Kasa \xd0\x9a\", "
                "\"created\" : \"04.03.2026 05:06:07\", \"expires\" : 0 } } }\r\n");

  // After Restart the list comes from the file, so its order and values show what was saved.
  Restart();
  TTokenDictionary list = ListTokens();
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Items()[0].first, a);
  EXPECT_EQ(list.Items()[1].first, b);
  EXPECT_EQ(list.Items()[2].first, c);
  const TTokenInfo& first = list.Items()[0].second;
  EXPECT_EQ(first.Role, "worker");
  EXPECT_EQ(first.Description, "till \"3\" \\ back/office");
  EXPECT_DOUBLE_EQ(first.Created, At(2026, 3, 4, 5, 6, 7));
  EXPECT_DOUBLE_EQ(first.Expires, At(2027, 1, 2));
  EXPECT_DOUBLE_EQ(list.Items()[1].second.Expires, At(2027, 1, 2, 23, 59, 58));

  // Revoking the last tokens leaves an empty object, still a token file.
  for (const auto& token : {a, b, c}) EXPECT_TRUE(RevokeToken(token));
  // Each revocation saves at once. After the last one the file holds an empty tokens object, not
  // an empty file.
  EXPECT_EQ(FileText(DefaultPath()), "{ \"tokens\" : {} }\r\n");
  EXPECT_TRUE(TokenStoreExists());
}

TEST_F(TokenStoreTest, RevokeAndLookupAreExactAndCaseSensitive) {
  std::string token;
  CreateToken(token, "worker", "w", 0);
  std::string saved = FileText(DefaultPath());
  // A second capture started after the creation, so it holds only what the failed calls below log.
  TLogCapture after;
  TTokenInfo info;
  std::string lower = token;
  // The keys are hexadecimal with hyphens, so lower-casing changes only the letters A to F.
  for (char& ch : lower) ch = static_cast<char>(tolower(ch));
  EXPECT_FALSE(LookupToken(lower, info));
  EXPECT_FALSE(RevokeToken(lower));
  EXPECT_FALSE(RevokeToken(""));
  EXPECT_FALSE(after.Contains("Saved token DB"));  // a failed revocation saves nothing
  EXPECT_EQ(FileText(DefaultPath()), saved);
  EXPECT_TRUE(RevokeToken(token));
  EXPECT_FALSE(LookupToken(token, info));
  EXPECT_FALSE(RevokeToken(token));
  // After a restart the revocation still holds, because it was saved.
  Restart();
  EXPECT_FALSE(LookupToken(token, info));
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(TokenStoreTest, TenConcurrentCreationsAreAllSaved) {
  constexpr int kThreads = 10;
  std::vector<std::string> tokens(kThreads);
  // The latch releases all the threads together, so their creations overlap as much as possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      CreateToken(tokens[i], "worker", "client " + std::to_string(i), 0);
    });
  for (auto& t : threads) t.join();

  std::set<std::string> distinct(tokens.begin(), tokens.end());
  // Ten distinct keys: no two threads got the same token.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  // Reloading from the file shows that every creation was saved and that none overwrote another.
  Restart();
  TTokenDictionary list = ListTokens();
  EXPECT_EQ(list.Count(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    TTokenInfo info;
    ASSERT_TRUE(LookupToken(tokens[i], info)) << i;
    EXPECT_EQ(info.Description, "client " + std::to_string(i));
  }
}

TEST_F(TokenStoreTest, ConcurrentInitialisationsGiveExactlyOneToken) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    // Each round uses a new file name, so it starts with no file at all.
    fileName = "round" + std::to_string(round) + ".json";
    Restart();
    std::vector<std::string> tokens(kThreads);
    std::atomic<int> successes{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (InitialiseAdminToken(tokens[i])) ++successes;
      });
    for (auto& t : threads) t.join();
    // Exactly one thread may succeed. The others must see the winner's store and return false.
    ASSERT_EQ(successes.load(), 1) << "round " << round;

    std::string winner;
    // The losers' outputs are cleared, so the only non-empty key is the winner's.
    for (const auto& t : tokens)
      if (!t.empty()) winner = t;
    TTokenInfo info;
    EXPECT_TRUE(LookupToken(winner, info));
    Restart();
    TTokenDictionary list = ListTokens();
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Items()[0].first, winner);
  }
}

// Eight threads make the first lookup after a restart at the same time, and all eight must find
// the token.
TEST_F(TokenStoreTest, ConcurrentFirstLookupsLoadTheFileOnce) {
  std::string token;
  CreateToken(token, "worker", "w", 0);
  Restart();
  std::atomic<int> found{0};
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      TTokenInfo info;
      if (LookupToken(token, info)) ++found;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8);
}

// ---------------------------------------------------------------------------
// Expiry

TEST_F(TokenStoreTest, AnExpiredTokenIsRemovedAndTheFileSaved) {
  TDateTime now = At(2026, 5, 1, 10, 0, 0);
  FixClock(now);
  std::string shortLived, lasting, past;
  // Three tokens: one expiring in a minute, one that never expires, and one that expired a minute
  // ago.
  CreateToken(shortLived, "worker", "short", now + kMinute);
  CreateToken(lasting, "worker", "lasting", 0);
  CreateToken(past, "worker", "past", now - kMinute);

  TTokenInfo info;
  EXPECT_TRUE(LookupToken(shortLived, info));
  FixClock(now + kMinute);  // exactly at the expiry it is still valid
  EXPECT_TRUE(LookupToken(shortLived, info));

  FixClock(now + 2 * kMinute);
  // Listing leaves the expired token out but does not remove it.
  TTokenDictionary list = ListTokens();
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Items()[0].first, lasting);
  EXPECT_NE(FileText(DefaultPath()).find(shortLived), std::string::npos);

  TLogCapture after;
  EXPECT_FALSE(LookupToken(shortLived, info));
  EXPECT_EQ(info.Description, "short");  // the record is handed out even when it has expired
  std::string saved = FileText(DefaultPath());
  // Only the token that was looked up is removed. The already expired one stays in the file until
  // its own lookup.
  EXPECT_EQ(saved.find(shortLived), std::string::npos);
  EXPECT_NE(saved.find(past), std::string::npos);
  EXPECT_TRUE(after.Contains("[INFO ] Saved token DB to \"" + DefaultPath() + "\""));
  // The second expired token is removed and saved by its own lookup, in the same way.
  EXPECT_FALSE(LookupToken(past, info));
  EXPECT_EQ(FileText(DefaultPath()).find(past), std::string::npos);
  EXPECT_TRUE(LookupToken(lasting, info));

  // The removal survives a restart, and the lasting token is kept.
  Restart();
  EXPECT_FALSE(LookupToken(shortLived, info));
  EXPECT_TRUE(LookupToken(lasting, info));
}

// ---------------------------------------------------------------------------
// Reading

struct TExpectedToken {
  std::string Token;
  std::string Role;
  std::string Description;
  // Zero where the entry has no readable value.
  TDateTime Created;
  TDateTime Expires;
};

struct TReadCase {
  std::string Name;
  std::string Content;
  // Listing order, which follows the order of the entries in the file.
  std::vector<TExpectedToken> Tokens;  // as listed, in order
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const TReadCase& c, std::ostream* os) {
  *os << c.Name;
}

class TokenReadTest : public TokenStoreTest, public ::testing::WithParamInterface<TReadCase> {};

TEST_P(TokenReadTest, ReadsLeniently) {
  const TReadCase& c = GetParam();
  WriteText(DefaultPath(), c.Content);
  // The clock is set before every expiry that the cases expect to see listed, so none of them is
  // left out as expired.
  FixClock(At(2026, 1, 1));
  TTokenDictionary list = ListTokens();
  ASSERT_EQ(list.Count(), c.Tokens.size());
  for (size_t i = 0; i < c.Tokens.size(); ++i) {
    const auto& [token, info] = list.Items()[i];
    const TExpectedToken& e = c.Tokens[i];
    EXPECT_EQ(token, e.Token);
    EXPECT_EQ(info.Role, e.Role);
    EXPECT_EQ(info.Description, e.Description);
    EXPECT_DOUBLE_EQ(info.Created, e.Created);
    EXPECT_DOUBLE_EQ(info.Expires, e.Expires);
  }
  // Whatever its shape, an existing file means the store is initialised.
  std::string token;
  EXPECT_FALSE(InitialiseAdminToken(token));
}

// A function, not a global: the date helpers must not run during static initialisation.
TDateTime Created() {
  // Every case with a readable created value uses this same time.
  return At(2025, 12, 13, 14, 5, 9);
}

// Missing or wrongly typed fields read as empty text or zero, and the first of two duplicate keys
// wins. A numeric created or expires reads as zero, an invalid date text reads as zero, and a file
// without a tokens object yields no tokens without raising.
INSTANTIATE_TEST_SUITE_P(
    Files, TokenReadTest,
    ::testing::Values(
        TReadCase{"CommentsAndTrailingCommas",
                  "// tokens of the till\r\n{ \"tokens\" : { /* first */ \"A-1\" : { \"role\" : \"worker\", "
                  "\"description\" : \"d\", \"created\" : \"13.12.2025 14:05:09\", \"expires\" : 0, }, "
                  "\"B-2\" : { \"role\" : \"administrator\", }, }, }\r\n",
                  {{"A-1", "worker", "d", Created(), 0}, {"B-2", "administrator", "", 0, 0}}},
        TReadCase{"FirstDuplicateWins",
                  R"({"tokens":{"A":{"role":"worker","role":"administrator"},"B":{"role":"x"},)"
                  R"("A":{"role":"probationer"},"B":5}})",
                  {{"A", "worker", "", 0, 0}, {"B", "x", "", 0, 0}}},
        TReadCase{
            "ExpiryForms",
            R"({"tokens":{"num":{"expires":0},"none":{},"bad":{"expires":"soon"},"empty":{"expires":""},)"
            R"("t":{"expires":"13.12.2026T14:05:09","created":"13.12.2025T14:05:09"},)"
            R"("date":{"expires":"13.12.2026"},"number":{"created":45000,"expires":46000}}})",
            {{"num", "", "", 0, 0},
             {"none", "", "", 0, 0},
             {"bad", "", "", 0, 0},
             {"empty", "", "", 0, 0},
             {"t", "", "", Created(), At(2026, 12, 13, 14, 5, 9)},
             {"date", "", "", 0, At(2026, 12, 13)},
             {"number", "", "", 0, 0}}},
        TReadCase{"OtherMembersAndNamesAsTheyStand",
                  R"({"version":2,"tokens":{" lower-case ":{"role":"worker","owner":"x","description":7}}})",
                  {{" lower-case ", "worker", "", 0, 0}}},
        TReadCase{"TokensIsAnArray", R"({"tokens":[{"role":"worker"}]})", {}},
        TReadCase{"TopLevelArray", R"([{"tokens":{"A":{}}}])", {}},
        TReadCase{"NoTokensMember", R"({"token":{"A":{}}})", {}}),
    [](const auto& info) { return info.param.Name; });

TEST_F(TokenStoreTest, AFileOfTheWrongShapeIsReadAgainLater) {
  // A tokens array reads as no tokens, but it is not kept as the loaded store, so after the file
  // is rewritten the next lookup reads it again.
  WriteText(DefaultPath(), R"({"tokens":[]})");
  TTokenInfo info;
  EXPECT_FALSE(LookupToken("A", info));
  WriteText(DefaultPath(), R"({"tokens":{"A":{"role":"worker"}}})");
  EXPECT_TRUE(LookupToken("A", info));
}

TEST_F(TokenStoreTest, ANegativeExpiryNeverExpiresIsNotListedAndIsWrittenAsZero) {
  WriteText(DefaultPath(), R"({"tokens":{"old":{"role":"worker","expires":"01.01.1899 10:00:00"}}})");
  FixClock(At(2026, 1, 1));
  // A negative expiry is below the fixed time but is not treated as expired: the lookup still
  // finds the token, while the listing leaves it out.
  EXPECT_EQ(ListTokens().Count(), 0u);
  TTokenInfo info;
  ASSERT_TRUE(LookupToken("old", info));
  EXPECT_LT(info.Expires, 0);
  std::string other;
  // Creating another token rewrites the whole file. The old entry is written with expires 0 and
  // with its missing created value as zero date text.
  CreateToken(other, "worker", "w", 0);
  EXPECT_NE(FileText(DefaultPath())
                .find(R"("old" : { "role" : "worker", "description" : "", )"
                      R"("created" : "30.12.1899", "expires" : 0 })"),
            std::string::npos)
      << FileText(DefaultPath());
}

struct TCorruptCase {
  std::string Name;
  std::string Content;
};

void PrintTo(const TCorruptCase& c, std::ostream* os) {
  *os << c.Name;
}

class TokenCorruptTest : public TokenStoreTest, public ::testing::WithParamInterface<TCorruptCase> {};

TEST_P(TokenCorruptTest, IsRefusedUntilRepaired) {
  WriteText(DefaultPath(), GetParam().Content);
  TTokenInfo info;
  std::string token;
  // Every operation that needs the store raises while the file cannot be parsed.
  EXPECT_THROW(LookupToken("A", info), platform::Exception);
  EXPECT_THROW(ListTokens(), platform::Exception);
  EXPECT_THROW(CreateToken(token, "worker", "w", 0), platform::Exception);
  EXPECT_THROW(RevokeToken("A"), platform::Exception);
  // Initialising returns false instead of raising, because the file exists.
  EXPECT_FALSE(InitialiseAdminToken(token));
  EXPECT_EQ(FileText(DefaultPath()), GetParam().Content);  // nothing overwrote it

  // Once repaired, the file is read on the next call. The failure was not remembered.
  WriteText(DefaultPath(), R"({"tokens":{"A":{"role":"worker"}}})");
  EXPECT_TRUE(LookupToken("A", info));
  EXPECT_EQ(info.Role, "worker");
}

// Cases: truncated JSON, an empty file, an entry that is a string, a leading UTF-8 byte order
// mark, and a second document after the first.
INSTANTIATE_TEST_SUITE_P(Files, TokenCorruptTest,
                         ::testing::Values(TCorruptCase{"NotJson", "{ \"tokens\" : { \"A\" : "},
                                           TCorruptCase{"Empty", ""},
                                           TCorruptCase{"EntryNotAnObject", R"({"tokens":{"A":{},"B":"x"}})"},
                                           TCorruptCase{"ByteOrderMark", "\xEF\xBB\xBF{\"tokens\":{}}"},
                                           TCorruptCase{"TwoDocuments", R"({"tokens":{}} {})"}),
                         [](const auto& info) { return info.param.Name; });

// A change whose file could not be written did not happen: it raises (the
// route answers 500), and the store in memory and the file stay as they were,
// so a retry or a restart sees the same tokens. The default folder cannot be
// made while ProgramData names a file (tests run as root: a read-only folder
// would not stop the write).
TEST_F(TokenStoreTest, ASaveFailureRaisesAndChangesNothing) {
  const TDateTime now = At(2026, 5, 1, 10, 0, 0);
  FixClock(now);
  std::string kept, expiring;
  CreateToken(kept, "worker", "kept", 0);
  CreateToken(expiring, "worker", "expiring", now + kMinute);
  const std::string before = FileText(DefaultPath());
  // A plain file to point ProgramData at, so the default folder cannot be created below it.
  WriteText(root.Path() + "/blocker", "not a folder");
  TTokenInfo info;
  {
    TScopedEnv blocked("ProgramData", root.Path() + "/blocker");
    std::string created;
    EXPECT_THROW(CreateToken(created, "worker", "w", 0), ETokenStoreError);
    EXPECT_THROW(RevokeToken(kept), ETokenStoreError);
    // The failed creation and revocation left the store in memory as it was, with both tokens in
    // their order.
    EXPECT_TRUE(LookupToken(kept, info));
    TTokenDictionary list = ListTokens();
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Items()[0].first, kept);
    EXPECT_EQ(list.Items()[1].first, expiring);

    // The token check refuses an expired token and raises nothing, though
    // its removal could not be saved.
    FixClock(now + 2 * kMinute);
    TLogCapture check;
    EXPECT_FALSE(LookupToken(expiring, info));
    EXPECT_TRUE(check.Contains("[WARN ] Expired token not removed from the token DB: Cannot create file \"" +
                               root.Path() + "/blocker/Norvel/Conf/" + fileName + "\". Not a directory"));
  }
  // The file is byte for byte what it was before the blocked calls.
  EXPECT_EQ(FileText(DefaultPath()), before);

  // The next save that succeeds removes it.
  EXPECT_FALSE(LookupToken(expiring, info));
  // With ProgramData restored, the second lookup of the expired token saves its removal.
  EXPECT_EQ(FileText(DefaultPath()).find(expiring), std::string::npos);
  Restart();
  EXPECT_TRUE(LookupToken(kept, info));
  // After a restart only the kept token is listed, because the expired one is gone from the file.
  EXPECT_EQ(ListTokens().Count(), 1u);
}

TEST_F(TokenStoreTest, AFailedInitialisationLeavesNoToken) {
  WriteText(root.Path() + "/blocker", "not a folder");
  {
    TScopedEnv blocked("ProgramData", root.Path() + "/blocker");
    std::string token;
    EXPECT_THROW(InitialiseAdminToken(token), ETokenStoreError);
    // The failed initialisation leaves no file and no token in memory, so the next initialisation
    // can still succeed.
    EXPECT_FALSE(TokenStoreExists());
    EXPECT_EQ(ListTokens().Count(), 0u);
  }
  std::string token;
  ASSERT_TRUE(InitialiseAdminToken(token));
  TTokenDictionary list = ListTokens();
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Items()[0].first, token);
}

// ---------------------------------------------------------------------------
// Regional dates

struct TDateCase {
  TDateTime Value;
  std::string Text;
};

TEST(TokenDates, WrittenInTheRegionalForm) {
  // Each value with the text it must be written as. The time part is left out when it is exactly
  // midnight, and milliseconds are never written.
  const std::vector<TDateCase> cases = {
      {At(2026, 12, 13, 14, 5, 9), "13.12.2026 14:05:09"},
      {At(2026, 12, 13), "13.12.2026"},
      {At(2027, 1, 5, 3, 4, 5), "05.01.2027 03:04:05"},
      {At(2027, 1, 5, 0, 0, 1), "05.01.2027 00:00:01"},
      {At(2027, 1, 5, 0, 0, 0, 500), "05.01.2027"},  // milliseconds are not shown
      {At(2027, 1, 5, 23, 59, 59, 999), "05.01.2027 23:59:59"},
      {0, "30.12.1899"},
      {At(1899, 1, 1, 10, 0, 0), "01.01.1899 10:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenDateTimeToText(c.Value), c.Text);
    // back starts at -1, so a parse that left it untouched would show up.
    TDateTime back = -1;
    ASSERT_TRUE(TryTokenTextToDateTime(c.Text, back)) << c.Text;
    // The round trip compares text, not values, because the written text has already dropped the
    // milliseconds.
    EXPECT_EQ(TokenDateTimeToText(back), c.Text);  // reads back to the precision it carries
  }
}

TEST(TokenDates, ReadInTheRegionalForm) {
  // Accepted forms: a space or an upper-case T between date and time, surrounding and doubled
  // spaces, one-digit day, month and hour, a missing seconds part, milliseconds, and a leap day.
  const std::vector<TDateCase> valid = {
      {At(2026, 12, 13, 14, 5, 9), "13.12.2026 14:05:09"},
      {At(2026, 12, 13, 14, 5, 9), "13.12.2026T14:05:09"},
      {At(2026, 12, 13, 14, 5, 9), " 13.12.2026  14:05:09 "},
      {At(2026, 12, 13), "13.12.2026"},
      {At(2026, 2, 1, 3, 4), "1.2.2026 3:04"},
      {At(2026, 2, 1, 3, 4, 5, 678), "01.02.2026 03:04:05.678"},
      {At(2024, 2, 29), "29.02.2024"},
  };
  for (const auto& c : valid) {
    TDateTime value = 0;
    EXPECT_TRUE(TryTokenTextToDateTime(c.Text, value)) << c.Text;
    EXPECT_DOUBLE_EQ(value, c.Value) << c.Text;
  }
  // Rejected forms: year first, a two-digit or five-digit year, other separators, an impossible
  // day, month, hour or minute, a lone hour, a lower-case t, and trailing text.
  for (const std::string text :
       {"", " ", "soon", "2026-12-13 14:05:09", "2026-12-13T14:05:09", "13.12.26", "13/12/2026", "32.12.2026",
        "29.02.2026", "13.13.2026", "13.12.2026 24:00:00", "13.12.2026 14:60", "13.12.2026 14",
        "13.12.2026t14:05:09", "13.12.2026 14:05:09 x", "13.12.2026x", "00.12.2026", "13.12.20261"}) {
    // The value starts at 7 to show that a failed parse sets the output to 0.
    TDateTime value = 7;
    EXPECT_FALSE(TryTokenTextToDateTime(text, value)) << text;
    EXPECT_EQ(value, 0) << text;
  }
}

// ---------------------------------------------------------------------------
// Folders

TEST_F(TokenStoreTest, CandidateFoldersInOrderSkippingUnsetVariables) {
  std::string exe = platform::ExeFolder();
  // Search order: the default Conf folder under ProgramData, then ProgramData, LOCALAPPDATA and
  // APPDATA, each with the same subfolder, and last the executable's folder.
  EXPECT_THAT(
      TokenSearchPaths("x.json"),
      ::testing::ElementsAre(programData + "/Norvel/Conf/x.json", programData + "/Norvel/x.json",
                             localAppData + "/Norvel/x.json", appData + "/Norvel/x.json", exe + "x.json"));
  EXPECT_EQ(TokenDefaultDir(), programData + "/Norvel/Conf/");
  {
    TScopedEnv noPD("ProgramData", "");
    TScopedEnv noLAD("LOCALAPPDATA", "");
    TScopedEnv mixedCase("LocalAppData", "");
    // The variable is set but empty, which is skipped just as if it were unset. With ProgramData
    // gone, the default folder falls back to the executable's.
    setenv("LOCALAPPDATA", "", 1);  // set but empty
    EXPECT_THAT(TokenSearchPaths("x.json"),
                ::testing::ElementsAre(appData + "/Norvel/x.json", exe + "x.json"));
    EXPECT_EQ(TokenDefaultDir(), exe);
  }
  {
    TScopedEnv noLAD("LOCALAPPDATA", "");
    TScopedEnv lower("localappdata", root.Path() + "/lower/");
    // The lower-case variable is read when the upper-case one is empty. Its trailing slash is not
    // doubled: root + "/lower/" gives root/lower/ followed by the subfolder.
    EXPECT_EQ(TokenSearchPaths("x.json")[2], root.Path() + "/lower/Norvel/x.json");
  }
}

TEST_F(TokenStoreTest, ReadsTheFirstCandidateAndSavesToTheDefaultFolder) {
  std::string old = appData + "/Norvel/" + fileName;
  WriteText(old, R"({"tokens":{"OLD":{"role":"administrator"}}})");
  EXPECT_TRUE(TokenStoreExists());
  // The only existing candidate is the APPDATA file, so it is the one read.
  EXPECT_EQ(TokenFilePath(), old);
  TTokenInfo info;
  ASSERT_TRUE(LookupToken("OLD", info));
  std::string token;
  CreateToken(token, "worker", "w", 0);
  EXPECT_EQ(FileText(old), R"({"tokens":{"OLD":{"role":"administrator"}}})");  // stays where it was
  // The save went to the default path and carried the old token with it.
  EXPECT_NE(FileText(DefaultPath()).find("\"OLD\""), std::string::npos);

  // A candidate searched before the default does not hide the default file.
  WriteText(programData + "/Norvel/" + fileName, R"({"tokens":{}})");
  // The default file wins even though a file now exists in a candidate folder searched before it.
  EXPECT_EQ(TokenFilePath(), DefaultPath());
}

// Without ProgramData the default folder is the executable's, searched last;
// the default file must still be the one read, or revoked tokens come back.
TEST_F(TokenStoreTest, WhatIsSavedIsWhatIsReadAtTheNextStart) {
  // The process id keeps the name unique, because the executable's folder is shared and is not
  // removed with the temporary root.
  fileName = "tokens-test-" + std::to_string(getpid()) + ".json";
  std::string exeFile = platform::ExeFolder() + fileName;
  // Deletes the file when the test ends, even after an assertion has returned early.
  struct TRemove {
    std::string path;
    ~TRemove() { unlink(path.c_str()); }
  } cleanup{exeFile};
  TScopedEnv noPD("ProgramData", "");
  Restart();
  std::string old = localAppData + "/Norvel/" + fileName;
  WriteText(old, R"({"tokens":{"OLD":{"role":"administrator"}}})");

  EXPECT_TRUE(RevokeToken("OLD"));
  // With ProgramData empty the save goes to the executable's folder, and the revocation leaves an
  // empty tokens object there.
  EXPECT_EQ(FileText(exeFile), "{ \"tokens\" : {} }\r\n");
  Restart();
  // After a restart the default file is found first, even though the LOCALAPPDATA candidate is
  // searched before the executable's folder.
  EXPECT_EQ(TokenFilePath(), exeFile);
  TTokenInfo info;
  EXPECT_FALSE(LookupToken("OLD", info));
  EXPECT_EQ(ListTokens().Count(), 0u);
}

// ---------------------------------------------------------------------------
// Migration

struct TMigrationCase {
  std::string Name;
  std::string FileName;
  std::vector<std::pair<std::string, std::string>> Before;  // path under the root -> content
  // Paths are relative to the temporary root.
  std::vector<std::pair<std::string, std::string>> After;   // "" content: must not exist
  std::string Logged;                                       // "from" of the log line, "" for none
};

void PrintTo(const TMigrationCase& c, std::ostream* os) {
  *os << c.Name;
}

class TokenMigrationTest : public TokenStoreTest, public ::testing::WithParamInterface<TMigrationCase> {};

// Each case writes its files, migrates once, then checks every listed path and the single log
// line.
TEST_P(TokenMigrationTest, MovesIntoTheDefaultFolder) {
  const TMigrationCase& c = GetParam();
  fileName = c.FileName;
  Restart();
  for (const auto& [path, content] : c.Before) WriteText(root.Path() + "/" + path, content);
  TLogCapture after;
  MigrateTokenStorage();
  for (const auto& [path, content] : c.After) {
    // An empty expected content means the file must not exist.
    if (content.empty())
      EXPECT_FALSE(platform::FileExists(root.Path() + "/" + path)) << path;
    else
      EXPECT_EQ(FileText(root.Path() + "/" + path), content) << path;
  }
  bool logged = after.Contains("Migrated token storage");
  // The log line appears only when a file was moved.
  EXPECT_EQ(logged, !c.Logged.empty());
  if (logged) {
    EXPECT_TRUE(after.Contains("[INFO ] Migrated token storage: \"" + root.Path() + "/" + c.Logged +
                               "\" -> \"" + DefaultPath() + "\""));
  }
}

// The first candidate holding the test's own file name is moved and the others are left alone. An
// existing default file stops any move. A legacy tokens.json is moved and renamed when no own file
// exists, and an own file is preferred over a legacy one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenMigrationTest,
    ::testing::Values(
        TMigrationCase{"FromLocalAppData",
                       "molvan.json",
                       {{"lad/Norvel/molvan.json", "L"}},
                       {{"pd/Norvel/Conf/molvan.json", "L"}, {"lad/Norvel/molvan.json", ""}},
                       "lad/Norvel/molvan.json"},
        TMigrationCase{"FirstCandidateWins",
                       "molvan.json",
                       {{"pd/Norvel/molvan.json", "P"}, {"ad/Norvel/molvan.json", "A"}},
                       {{"pd/Norvel/Conf/molvan.json", "P"},
                        {"pd/Norvel/molvan.json", ""},
                        {"ad/Norvel/molvan.json", "A"}},
                       "pd/Norvel/molvan.json"},
        TMigrationCase{"AlreadyInPlace",
                       "molvan.json",
                       {{"pd/Norvel/Conf/molvan.json", "D"},
                        {"ad/Norvel/molvan.json", "A"},
                        {"ad/Norvel/tokens.json", "T"}},
                       {{"pd/Norvel/Conf/molvan.json", "D"},
                        {"ad/Norvel/molvan.json", "A"},
                        {"ad/Norvel/tokens.json", "T"}},
                       ""},
        TMigrationCase{"LegacyFile",
                       "molvan.json",
                       {{"ad/Norvel/tokens.json", "T"}},
                       {{"pd/Norvel/Conf/molvan.json", "T"}, {"ad/Norvel/tokens.json", ""}},
                       "ad/Norvel/tokens.json"},
        TMigrationCase{"LegacyInTheDefaultFolder",
                       "molvan.json",
                       {{"pd/Norvel/Conf/tokens.json", "T"}},
                       {{"pd/Norvel/Conf/molvan.json", "T"}, {"pd/Norvel/Conf/tokens.json", ""}},
                       "pd/Norvel/Conf/tokens.json"},
        TMigrationCase{"OwnFileBeforeLegacy",
                       "molvan.json",
                       {{"ad/Norvel/molvan.json", "A"}, {"lad/Norvel/tokens.json", "T"}},
                       {{"pd/Norvel/Conf/molvan.json", "A"}, {"lad/Norvel/tokens.json", "T"}},
                       "ad/Norvel/molvan.json"},
        TMigrationCase{"LegacyNameItself",
                       "tokens.json",
                       {{"lad/Norvel/tokens.json", "T"}},
                       {{"pd/Norvel/Conf/tokens.json", "T"}, {"lad/Norvel/tokens.json", ""}},
                       "lad/Norvel/tokens.json"},
        TMigrationCase{"NothingToMove", "molvan.json", {}, {{"pd/Norvel/Conf/molvan.json", ""}}, ""}),
    [](const auto& info) { return info.param.Name; });

TEST_F(TokenStoreTest, AFailedMigrationLeavesTheFileAndLogsNothing) {
  fileName = "molvan.json";
  WriteText(root.Path() + "/blocker", "not a folder");
  // The default folder cannot be created, so the move must fail.
  TScopedEnv blocked("ProgramData", root.Path() + "/blocker");
  Restart();
  WriteText(localAppData + "/Norvel/molvan.json", "L");
  TLogCapture after;
  MigrateTokenStorage();
  // The source file is still there with its content, and no success line was logged.
  EXPECT_EQ(FileText(localAppData + "/Norvel/molvan.json"), "L");
  EXPECT_FALSE(after.Contains("Migrated token storage"));
}

// rename cannot cross file systems; the file is copied and the original removed.
TEST_F(TokenStoreTest, MigratesAcrossFileSystems) {
  // A folder on /dev/shm is usually on a different file system from the temporary root.
  char folder[] = "/dev/shm/nvtokensXXXXXX";
  struct stat shm, tmp;
  if (!mkdtemp(folder)) GTEST_SKIP() << "no writable /dev/shm";
  struct TRemoveAll {
    std::string path;
    ~TRemoveAll() { std::filesystem::remove_all(path); }
  } cleanup{folder};
  // Skipped when both are on the same device, because the copy path would not be reached.
  if (stat(folder, &shm) != 0 || stat(root.Path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system";
  fileName = "molvan.json";
  TScopedEnv elsewhere("LOCALAPPDATA", folder);
  Restart();
  WriteText(std::string(folder) + "/Norvel/molvan.json", "L");
  TLogCapture after;
  MigrateTokenStorage();
  EXPECT_EQ(FileText(DefaultPath()), "L");
  // After the copy the original is removed, as a rename would have done.
  EXPECT_FALSE(platform::FileExists(std::string(folder) + "/Norvel/molvan.json"));
  EXPECT_TRUE(after.Contains("Migrated token storage"));
}

}  // namespace
