/*
 * Tests the English and Ukrainian text table behind the API's self-description, the
 * Accept-Language rule that picks between the two modes, and the /api/list and OpenAPI documents
 * an API thread builds. The table is compared row by row with a local copy. The route tests do not
 * use a socket: they build a request and pass it straight to HandleRequest, then compare the JSON
 * body byte for byte or parse it and inspect fields. The fixture reads the application version and
 * sets a known port on the shared test configuration, so the version and the server port in the
 * OpenAPI document can be predicted.
 */
#include "framework/apilocale.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logcapture.h"
#include "framework/basethreadapi.h"
#include "framework/testutil_api.h"
#include "framework/versioninfo.h"
#include "platform/json.h"

namespace {

// One expected row: the English source text and its Ukrainian text, matched by index with
// ApiTextsEnglish and ApiTextsUkrainian.
struct TTextRow {
  const char* English;
  const char* Ukrainian;
};

// The table as published for translators, row for row.
const TTextRow kExpectedRows[] = {
    {"List all endpoints with methods and descriptions", "Перелік усіх ендпоінтів з методами та описами"},
    {"Get status of the application", "Отримати статус застосунку"},
    {"Get OpenAPI 3.0.0 specification", "Отримати специфікацію OpenAPI 3.0.0"},
    {"Upgrade the application binary", "Оновити виконуваний файл застосунку"},
    {"Get current application configuration", "Отримати поточну конфігурацію застосунку"},
    {"Initialise the application database (one-time operation)",
     "Ініціалізувати базу даних застосунку (одноразова операція)"},
    {"List all active API tokens", "Перелік усіх активних API-токенів"},
    {"Create a new API token", "Створити новий API-токен"},
    {"Revoke an existing API token", "Відкликати існуючий API-токен"},
    {"Get the status of a scaner", "Отримати статус сканера"},
    {"Get UTO Server State", "Отримати стан сервера податкової"},
    {"Get Last Shift Totals", "Отримати підсумки останньої зміни"},
    {"Get Transactions Registrar State", "Отримати стан реєстратора транзакцій"},
    {"Get a specific fiscal check", "Отримати фіскальний чек"},
    {"Get list of documents in a shift", "Отримати перелік документів за зміну"},
    {"Get a specific Z-Report", "Отримати Z-звіт"},
    {"Send a signed document to a PRRO device", "Надіслати підписаний документ до пРРО"},
    {"Send a print job to a specified printer device", "Надіслати завдання на друк до принтера"},
    {"Get current weight from a scale device", "Отримати поточну вагу з ваг"},
    {"List all contragents", "Перелік усіх контрагентів"},
    {"Get contragent by ID", "Отримати контрагента за ID"},
    {"Create a new contragent", "Створити нового контрагента"},
    {"Update an existing contragent", "Оновити існуючого контрагента"},
    {"Delete a contragent", "Видалити контрагента"},
    {"List all categories", "Перелік усіх категорій"},
    {"Get category by ID", "Отримати категорію за ID"},
    {"Create a new category", "Створити нову категорію"},
    {"Update an existing category", "Оновити існуючу категорію"},
    {"Delete a category", "Видалити категорію"},
    {"Check a commodity sales history differences", "Перевірити розбіжності в історії продажів товару"},
    {"Checking all commodities history differences",
     "Перевірити розбіжності в історії продажів усіх товарів"},
    {"Get status of the replication", "Отримати статус реплікації"},
    {"Initialize a REPL session", "Ініціалізувати сесію реплікації"},
    {"List REPL receivers", "Перелік отримувачів реплікації"},
    {"Get REPL receiver details by integer ID", "Отримати деталі отримувача реплікації за ID"},
    {"Successful operation", "Успішна операція"},
    {"Bad request - invalid input", "Невірний запит — хибні вхідні дані"},
    {"Unauthorized - missing or invalid API key", "Не авторизовано — відсутній або недійсний API-ключ"},
    {"Forbidden - insufficient permissions", "Доступ заборонено — недостатньо прав"},
    {"Resource not found", "Ресурс не знайдено"},
    {"Internal server error", "Внутрішня помилка сервера"},
    {"Conflict - key or referential integrity violation",
     "Конфлікт — порушення унікальності або цілісності посилань"},
    {"Unprocessable entity - business rule violation", "Необроблюваний запит — порушення бізнес-правила"},
    {"Service unavailable - the printer queue is full or the printer is not available",
     "Сервіс недоступний — черга принтера заповнена або принтер недоступний"},
    {"A multipart form (multipart/form-data): the new executable as a file part, \"platform\" (linux-x86_64) "
     "and \"md5\" (the file's MD5 in hex). A body without a file part (a raw upload) is answered 422 "
     "\"No file uploaded\", a form without \"platform\" 422 \"Platform not specified\", one without "
     "\"md5\" 422 \"MD5 hash missing\"; an accepted upload 201 \"Upgrade initiated\"",
     "Багатокомпонентна форма (multipart/form-data): новий виконуваний файл як файлова частина, \"platform\" "
     "(linux-x86_64) і \"md5\" (MD5 файлу шістнадцятковими цифрами). Тіло без файлової частини (сирий файл) "
     "отримує 422 \"No file uploaded\", форма без \"platform\" — 422 \"Platform not specified\", без "
     "\"md5\" — 422 \"MD5 hash missing\"; прийняте завантаження — 201 \"Upgrade initiated\""},
};

// Checks every row in both arrays and through LocalizeApiText in both modes. Ukrainian mode maps
// each English text to its row; English mode hands the text back unchanged.
TEST(ApiLocale, TableHoldsEveryRowByteForByte) {
  // ASSERT stops the test on a count mismatch, so the indexed loop below never reads past
  // kExpectedRows or the two arrays.
  ASSERT_EQ(std::size(kExpectedRows), kApiTextCount);
  for (size_t row = 0; row < kApiTextCount; ++row) {
    EXPECT_STREQ(ApiTextsEnglish[row], kExpectedRows[row].English) << "row " << row;
    EXPECT_STREQ(ApiTextsUkrainian[row], kExpectedRows[row].Ukrainian) << "row " << row;
    EXPECT_EQ(LocalizeApiText(kExpectedRows[row].English, lmUkrainian), kExpectedRows[row].Ukrainian) << row;
    EXPECT_EQ(LocalizeApiText(kExpectedRows[row].English, lmEnglish), kExpectedRows[row].English) << row;
  }
  // The joined rows: " - " in English, an em dash between blanks in Ukrainian.
  for (size_t row : {36, 37, 38, 41, 42, 43}) {
    EXPECT_NE(std::string(ApiTextsEnglish[row]).find(" - "), std::string::npos) << row;
    EXPECT_NE(std::string(ApiTextsUkrainian[row]).find(" \xE2\x80\x94 "), std::string::npos) << row;
  }
}

// Lookup is by exact text. A text missing from the table, a lower-cased first letter, one trailing
// blank and the empty string all come back unchanged in Ukrainian mode.
TEST(ApiLocale, TextsOutsideTheTableStayEnglish) {
  EXPECT_EQ(LocalizeApiText("Redirect a device", lmUkrainian), "Redirect a device");
  EXPECT_EQ(LocalizeApiText("get status of the application", lmUkrainian), "get status of the application");
  EXPECT_EQ(LocalizeApiText("Get status of the application ", lmUkrainian), "Get status of the application ");
  EXPECT_EQ(LocalizeApiText("", lmUkrainian), "");
}

// One Accept-Language value and the mode that IsUkrainianRequested must return for it.
struct TLanguageCase {
  const char* Header;
  int Mode;
};

class AcceptLanguage : public ::testing::TestWithParam<TLanguageCase> {};

// The header is printed between quotes, so leading blanks and tabs are visible when a case fails.
TEST_P(AcceptLanguage, SelectsUkrainianOnlyForUkOrUkUa) {
  EXPECT_EQ(IsUkrainianRequested(GetParam().Header), GetParam().Mode) << "'" << GetParam().Header << "'";
}

// The cases pin down the rule. Any list item whose tag is "uk" or "uk-UA" selects Ukrainian, in
// any letter case and whatever its q weight ("en;q=1, uk;q=0.1" still gives Ukrainian). Blanks and
// tabs around the tag and the ";" are ignored. "ukr", "uk-ua-x", "ru-UA", "*", the blank-joined
// "en uk" and an empty header all stay English.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptLanguage,
    ::testing::Values(TLanguageCase{"", lmEnglish}, TLanguageCase{"uk", lmUkrainian},
                      TLanguageCase{"uk-UA", lmUkrainian}, TLanguageCase{"UK", lmUkrainian},
                      TLanguageCase{"uk-UA,uk;q=0.9", lmUkrainian},
                      TLanguageCase{"en;q=1, uk;q=0.1", lmUkrainian}, TLanguageCase{"de", lmEnglish},
                      TLanguageCase{"ukr", lmEnglish}, TLanguageCase{"ru-UA", lmEnglish},
                      TLanguageCase{"en-US,en;q=0.9", lmEnglish}, TLanguageCase{"\tuk ; q=0.5 ", lmUkrainian},
                      TLanguageCase{"uk-ua-x", lmEnglish}, TLanguageCase{"en uk", lmEnglish},
                      TLanguageCase{"*", lmEnglish}));

// ---------------------------------------------------------------------------
// The self-description routes, dispatched without a socket

class SelfDescription : public ::testing::Test {
 protected:
  // The version read here fills info.version in the OpenAPI document. Port 4600 becomes the
  // default of the "port" server variable checked in OpenApiDocumentOpening.
  void SetUp() override {
    ReadAppVersion();
    config_ = &UseTestConfig();
    config_->Port = 4600;
  }

  // Builds a GET from loopback and runs it through HandleRequest directly, so no listener is
  // needed. Accept-Language is added only when a language is given; otherwise the request has no
  // such header.
  platform::THttpResponse Call(TBaseApiThread& api, const std::string& target,
                               const std::string& language = "") {
    platform::THttpRequest request;
    request.Method = "GET";
    request.Target = target;
    request.RemoteIP = "127.0.0.1";
    // Every call carries this X-API-KEY value.
    request.Headers.emplace("X-API-KEY", "test-worker");
    if (!language.empty()) request.Headers.emplace("Accept-Language", language);
    platform::THttpResponse response;
    api.HandleRequest(request, response);
    return response;
  }

  TLogCapture log_;
  TTestConfig* config_ = nullptr;
  // Passed by pointer to each TTestApiThread a test creates; as a fixture member it outlives those
  // local API objects.
  TSharedAppContext context_;
};

// A thread constructed with false lists exactly the five system routes, in this order, in the JSON
// writer's spaced format.
TEST_F(SelfDescription, EndpointListBytes) {
  // The next test constructs with true, and its list has at least six rows; with false the list is
  // exactly the five below.
  TTestApiThread api(&context_, false);
  api.Init();
  const auto response = Call(api, "/api/list");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.ContentType, "application/json");
  EXPECT_EQ(
      response.Body,
      "[{ \"method\" : \"GET\", \"endpoint\" : \"/api/list\", \"description\" : \"List all endpoints with "
      "methods and descriptions\" }, { \"method\" : \"GET\", \"endpoint\" : \"/api/status\", \"description\" "
      ": "
      "\"Get status of the application\" }, { \"method\" : \"GET\", \"endpoint\" : \"/api/openapi.json\", "
      "\"description\" : \"Get OpenAPI 3.0.0 specification\" }, { \"method\" : \"POST\", \"endpoint\" : "
      "\"/api/admin/upgrade\", \"description\" : \"Upgrade the application binary\" }, { \"method\" : "
      "\"GET\", "
      "\"endpoint\" : \"/api/admin/config\", \"description\" : \"Get current application configuration\" }]");
}

// For each of three headers that select Ukrainian, the first five descriptions must equal
// Ukrainian rows 0–4, the texts of the five system routes in order. Row 5 of the list has the
// description "Raises", which is not in the table.
TEST_F(SelfDescription, EndpointListInUkrainian) {
  TTestApiThread api(&context_, true);
  api.Init();
  for (const char* language : {"uk", "uk-UA", "uk-UA,uk;q=0.9"}) {
    const auto list = platform::ParseJsonStrict(Call(api, "/api/list", language).Body);
    // ASSERT guards the Item(5) access below.
    ASSERT_GE(list.Count(), 6u);
    for (size_t row = 0; row < 5; ++row)
      EXPECT_EQ(list.Item(row).Find("description")->AsString(), ApiTextsUkrainian[row]) << language;
    // A description outside the table stays English.
    EXPECT_EQ(list.Item(5).Find("description")->AsString(), "Raises") << language;
  }
  // "de" selects English, so the first description is back to English row 0.
  const auto english = platform::ParseJsonStrict(Call(api, "/api/list", "de").Body);
  EXPECT_EQ(english.Item(0).Find("description")->AsString(), ApiTextsEnglish[0]);
}

// Only two parts are compared byte for byte: the opening up to the start of the /api/status
// responses, and the closing components block. The paths between them are not checked here.
TEST_F(SelfDescription, OpenApiDocumentOpening) {
  TTestApiThread api(&context_, false);
  api.Init();
  const auto response = Call(api, "/api/openapi.json");
  EXPECT_EQ(response.Status, 200);
  // No Accept-Language is sent, so the summaries are English. The version comes from AppVersion
  // and the port default "4600" from SetUp.
  const std::string opening =
      "{ \"openapi\" : \"3.0.0\", \"x-api-version\" : \"1\", \"info\" : { \"title\" : \"Norvel API\", "
      "\"version\" : "
      "\"" +
      AppVersion +
      "\" }, \"servers\" : [{ \"url\" : \"http://{host}:{port}\", \"variables\" : { \"host\" : { \"default\" "
      ": "
      "\"localhost\" }, \"port\" : { \"default\" : \"4600\" } } }], \"security\" : [{ \"ApiKeyAuth\" : [] "
      "}], "
      "\"paths\" : { \"/api/list\" : { \"get\" : { \"tags\" : [\"system\"], \"summary\" : \"List all "
      "endpoints with "
      "methods and descriptions\", \"responses\" : { \"200\" : { \"description\" : \"Successful operation\" "
      "}, "
      "\"401\" : { \"description\" : \"Unauthorized - missing or invalid API key\", \"content\" : { "
      "\"application/json\" : { \"schema\" : { \"$ref\" : \"#/components/schemas/ErrorResponse\" } } } }, "
      "\"403\" : "
      "{ \"description\" : \"Forbidden - insufficient permissions\", \"content\" : { \"application/json\" : "
      "{ "
      "\"schema\" : { \"$ref\" : \"#/components/schemas/ErrorResponse\" } } } }, \"500\" : { \"description\" "
      ": "
      "\"Internal server error\", \"content\" : { \"application/json\" : { \"schema\" : { \"$ref\" : "
      "\"#/components/schemas/ErrorResponse\" } } } } } } }, \"/api/status\" : { \"get\" : { \"tags\" : "
      "[\"system\"], "
      "\"summary\" : \"Get status of the application\", \"responses\" : { \"200\" : { \"description\" : "
      "\"Successful "
      "operation\", \"content\" : { \"application/json\" : { \"schema\" : { \"$ref\" : "
      "\"#/components/schemas/StatusResponse\" } } } }, ";
  // substr(0, n) clamps to the body's length, so a short body simply fails the comparison. The
  // ending check below needs an explicit size test instead.
  EXPECT_EQ(response.Body.substr(0, opening.size()), opening);
  // The document ends with the security scheme and the base schemas.
  const std::string ending =
      "\"components\" : { \"securitySchemes\" : { \"ApiKeyAuth\" : { \"type\" : \"apiKey\", \"in\" : "
      "\"header\", "
      "\"name\" : \"X-API-KEY\" } }, \"schemas\" : { \"ErrorResponse\" : { \"type\" : \"object\", "
      "\"properties\" : { "
      "\"error\" : { \"type\" : \"string\" }, \"message\" : { \"type\" : \"string\" } }, \"required\" : "
      "[\"error\"] }, "
      "\"OkResponse\" : { \"type\" : \"object\", \"properties\" : { \"status\" : { \"type\" : \"string\" }, "
      "\"message\" : { \"type\" : \"string\" } }, \"required\" : [\"status\"] }, \"WorkerStatus\" : { "
      "\"type\" : "
      "\"object\", \"properties\" : { \"workerName\" : { \"type\" : \"string\" }, \"status\" : { \"type\" : "
      "\"string\" }, \"statusMessage\" : { \"type\" : \"string\" }, \"device\" : { \"type\" : \"string\" }, "
      "\"deviceType\" : { \"type\" : \"string\" }, \"deviceSubtype\" : { \"type\" : \"string\" }, "
      "\"lastActivity\" : { "
      "\"type\" : \"string\" }, \"totalEvents\" : { \"type\" : \"integer\" }, \"lastEventTimestamp\" : { "
      "\"type\" : "
      "\"string\" } } }, \"StatusResponse\" : { \"type\" : \"object\", \"properties\" : { \"status\" : { "
      "\"type\" : "
      "\"string\" }, \"version\" : { \"type\" : \"string\" }, \"startupTimestamp\" : { \"type\" : \"string\" "
      "}, "
      "\"currentTimestamp\" : { \"type\" : \"string\" }, \"workers\" : { \"type\" : \"array\", \"items\" : { "
      "\"$ref\" : "
      "\"#/components/schemas/WorkerStatus\" } } } }, \"UpgradeForm\" : { \"type\" : \"object\", "
      "\"properties\" : { \"file\" : { \"type\" : \"string\", \"format\" : \"binary\" }, \"platform\" : { "
      "\"type\" : "
      "\"string\" }, \"md5\" : { \"type\" : \"string\" } }, \"required\" : [\"file\", \"platform\", "
      "\"md5\"] } } } }";
  // ASSERT comes before size() - ending.size(), so that unsigned subtraction cannot wrap on a body
  // shorter than the ending.
  ASSERT_GE(response.Body.size(), ending.size());
  EXPECT_EQ(response.Body.substr(response.Body.size() - ending.size()), ending);
}

// The operations of a route table like the services' own.
class TokenRoutesApi : public TTestApiThread {
 public:
  using TTestApiThread::TTestApiThread;

 protected:
  // The base table is registered first, so its system and test routes stay and these three are
  // appended. Each handler does nothing, because only the generated description is examined.
  void RegisterRoutes() override {
    TTestApiThread::RegisterRoutes();
    auto none = [](const TRouteParams&, const std::string&, const platform::THttpRequest&,
                   platform::THttpResponse&) {};
    // The template names one placeholder and the regex has one capture group. The test expects one
    // required string path parameter "token" and the tag "admin" for it.
    AddRoute("DELETE", "/api/admin/token/{token}", "^/api/admin/token/([a-fA-F0-9\\-]+)$", none,
             "Revoke an existing API token", "", "OkResponse");
    // The test expects the tag "events", the path segment after /api/.
    AddRoute("GET", "/api/events", "^/api/events$", none, "Event socket status");
    // The test expects the mixed-case segment "Repl" to give the lower-case tag "repl", and this
    // operation to have a requestBody referring to OkResponse.
    AddRoute("PUT", "/api/Repl/{id}", "^/api/Repl/(\\d+)$", none, "Update", "OkResponse", "OkResponse", "");
  }
};

// The document is built directly with "uk-UA", so summaries and response descriptions come out in
// Ukrainian. The port is set to 4602 before Init, and the last check confirms the servers block
// follows the configuration.
TEST_F(SelfDescription, OpenApiOperations) {
  config_->Port = 4602;
  TokenRoutesApi api(&context_, true);
  api.Init();
  const auto doc = api.BuildOpenApiDocument("uk-UA");
  const auto& paths = *doc.Find("paths");
  // Joins the response codes in document order, each followed by a blank, so the expected strings
  // also fix the order of the codes.
  auto responseCodes = [](const platform::TJsonValue& operation) {
    std::string codes;
    for (const auto& [code, value] : operation.Find("responses")->Members()) codes += code + " ";
    return codes;
  };

  const auto& revoke = *paths.Find("/api/admin/token/{token}")->Find("delete");
  EXPECT_EQ(revoke.Find("parameters")->ToString(),
            "[{ \"name\" : \"token\", \"in\" : \"path\", \"required\" : true, \"schema\" : { \"type\" : "
            "\"string\" } "
            "}]");
  // On top of the 200 401 403 500 that /api/status has, this path-parameter DELETE gets 404, 409
  // and 422.
  EXPECT_EQ(responseCodes(revoke), "200 401 403 404 409 422 500 ");
  EXPECT_EQ(revoke.Find("tags")->ToString(), "[\"admin\"]");
  // Ukrainian row 8 is the revoke text, and row 39 is the "Resource not found" text.
  EXPECT_EQ(revoke.Find("summary")->AsString(), ApiTextsUkrainian[8]);
  EXPECT_EQ(revoke.Find("responses")->Find("404")->Find("description")->AsString(), ApiTextsUkrainian[39]);

  const auto& status = *paths.Find("/api/status")->Find("get");
  EXPECT_EQ(responseCodes(status), "200 401 403 500 ");
  EXPECT_EQ(status.Find("tags")->ToString(), "[\"system\"]");
  EXPECT_EQ(status.Find("responses")->Find("200")->Find("description")->AsString(), ApiTextsUkrainian[35]);
  // A route without parameters has no "parameters" key at all, not an empty array.
  EXPECT_EQ(status.Find("parameters"), nullptr);

  EXPECT_EQ(paths.Find("/api/openapi.json")->Find("get")->Find("tags")->ToString(), "[\"system\"]");
  EXPECT_EQ(paths.Find("/api/events")->Find("get")->Find("tags")->ToString(), "[\"events\"]");
  // This route is one of the test routes that TTestApiThread registers when constructed with true.
  EXPECT_EQ(paths.Find("/api/test/item/{id}/{part}")->Find("get")->Find("tags")->ToString(), "[\"test\"]");

  const auto& put = *paths.Find("/api/Repl/{id}")->Find("put");
  EXPECT_EQ(put.Find("tags")->ToString(), "[\"repl\"]");
  // Unlike the DELETE, the PUT also gets 400, along with a requestBody.
  EXPECT_EQ(responseCodes(put), "200 400 401 403 404 409 422 500 ");
  EXPECT_EQ(put.Find("requestBody")->ToString(),
            "{ \"required\" : true, \"content\" : { \"application/json\" : { \"schema\" : { \"$ref\" : "
            "\"#/components/schemas/OkResponse\" } } } }");

  // Query parameters: "name:type" items, "string" by default, empty names skipped.
  const auto& echo = *paths.Find("/api/test/echo")->Find("post");
  // Both query parameters are optional ("required" false). "verbose" carries its declared boolean
  // type; "limit" falls back to string.
  EXPECT_EQ(
      echo.Find("parameters")->ToString(),
      "[{ \"name\" : \"verbose\", \"in\" : \"query\", \"required\" : false, \"schema\" : { \"type\" : "
      "\"boolean\" } }, { \"name\" : \"limit\", \"in\" : \"query\", \"required\" : false, \"schema\" : { "
      "\"type\" : \"string\" } }]");

  // The upgrade takes a form with the file, not JSON, and says so.
  const auto& upgrade = *paths.Find("/api/admin/upgrade")->Find("post");
  // The description is the Ukrainian text of row kUpgradeFormRow, quoted with JsonQuote. Its inner
  // quotes are therefore escaped the same way the document writer escapes them.
  EXPECT_EQ(
      upgrade.Find("requestBody")->ToString(),
      "{ \"description\" : " + platform::JsonQuote(ApiTextsUkrainian[kUpgradeFormRow]) +
          ", \"required\" : true, \"content\" : { \"multipart/form-data\" : { \"schema\" : { \"$ref\" : "
          "\"#/components/schemas/UpgradeForm\" } } } }");
  // The port default is a JSON string taken from the configured port.
  EXPECT_EQ(doc.Find("servers")->Item(0).Find("variables")->Find("port")->Find("default")->AsString(),
            "4602");
}

}  // namespace
