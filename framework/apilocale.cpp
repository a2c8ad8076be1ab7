/*
 * Holds two parallel tables of API description and response texts and chooses between them.
 * IsUkrainianRequested reduces an Accept-Language value to a language mode. LocalizeApiText then
 * translates an English text by finding its row in ApiTextsEnglish and returning the same row of
 * ApiTextsUkrainian. The tables are matched by index alone, so a row added, removed or moved in
 * one must be mirrored in the other and in kApiTextCount. An English text changed here must still
 * equal, byte for byte, the text its caller passes in.
 */
#include "framework/apilocale.h"

#include "platform/asciitext.h"

// UTF-8 throughout; rows 36-38 and 41-43 join their halves with " - " in
// English and with an em dash (U+2014) between blanks in Ukrainian.
const char* const ApiTextsEnglish[kApiTextCount] = {
    "List all endpoints with methods and descriptions",          // 0
    "Get status of the application",                             // 1
    "Get OpenAPI 3.0.0 specification",                           // 2
    "Upgrade the application binary",                            // 3
    "Get current application configuration",                     // 4
    "Initialise the application database (one-time operation)",  // 5
    "List all active API tokens",                                // 6
    "Create a new API token",                                    // 7
    "Revoke an existing API token",                              // 8
    "Get the status of a scaner",                                // 9
    "Get UTO Server State",                                      // 10
    "Get Last Shift Totals",                                     // 11
    "Get Transactions Registrar State",                          // 12
    "Get a specific fiscal check",                               // 13
    "Get list of documents in a shift",                          // 14
    "Get a specific Z-Report",                                   // 15
    "Send a signed document to a PRRO device",                   // 16
    "Send a print job to a specified printer device",            // 17
    "Get current weight from a scale device",                    // 18
    "List all contragents",                                      // 19
    "Get contragent by ID",                                      // 20
    "Create a new contragent",                                   // 21
    "Update an existing contragent",                             // 22
    "Delete a contragent",                                       // 23
    "List all categories",                                       // 24
    "Get category by ID",                                        // 25
    "Create a new category",                                     // 26
    "Update an existing category",                               // 27
    "Delete a category",                                         // 28
    "Check a commodity sales history differences",               // 29
    "Checking all commodities history differences",              // 30
    "Get status of the replication",                             // 31
    "Initialize a REPL session",                                 // 32
    "List REPL receivers",                                       // 33
    "Get REPL receiver details by integer ID",                   // 34
    "Successful operation",                                      // 35
    "Bad request - invalid input",                               // 36
    "Unauthorized - missing or invalid API key",                 // 37
    "Forbidden - insufficient permissions",                      // 38
    "Resource not found",                                        // 39
    "Internal server error",                                     // 40
    "Conflict - key or referential integrity violation",         // 41
    "Unprocessable entity - business rule violation",            // 42
    "Service unavailable - the printer queue is full or the printer is not available",  // 43
    // 44
    "A multipart form (multipart/form-data): the new executable as a file part, \"platform\" "
    "(linux-x86_64) and \"md5\" (the file's MD5 in hex). A body without a file part (a raw upload) is "
    "answered 422 \"No file uploaded\", a form without \"platform\" 422 \"Platform not specified\", one "
    "without \"md5\" 422 \"MD5 hash missing\"; an accepted upload 201 \"Upgrade initiated\"",
};

// Row 44 keeps the reply texts quoted in the English row, such as "No file uploaded", in English,
// so both languages name the same literal replies; the 422 and 201 codes stay unchanged as well.
const char* const ApiTextsUkrainian[kApiTextCount] = {
    "Перелік усіх ендпоінтів з методами та описами",               // 0
    "Отримати статус застосунку",                                  // 1
    "Отримати специфікацію OpenAPI 3.0.0",                         // 2
    "Оновити виконуваний файл застосунку",                         // 3
    "Отримати поточну конфігурацію застосунку",                    // 4
    "Ініціалізувати базу даних застосунку (одноразова операція)",  // 5
    "Перелік усіх активних API-токенів",                           // 6
    "Створити новий API-токен",                                    // 7
    "Відкликати існуючий API-токен",                               // 8
    "Отримати статус сканера",                                     // 9
    "Отримати стан сервера податкової",                            // 10
    "Отримати підсумки останньої зміни",                           // 11
    "Отримати стан реєстратора транзакцій",                        // 12
    "Отримати фіскальний чек",                                     // 13
    "Отримати перелік документів за зміну",                        // 14
    "Отримати Z-звіт",                                             // 15
    "Надіслати підписаний документ до пРРО",                       // 16
    "Надіслати завдання на друк до принтера",                      // 17
    "Отримати поточну вагу з ваг",                                 // 18
    "Перелік усіх контрагентів",                                   // 19
    "Отримати контрагента за ID",                                  // 20
    "Створити нового контрагента",                                 // 21
    "Оновити існуючого контрагента",                               // 22
    "Видалити контрагента",                                        // 23
    "Перелік усіх категорій",                                      // 24
    "Отримати категорію за ID",                                    // 25
    "Створити нову категорію",                                     // 26
    "Оновити існуючу категорію",                                   // 27
    "Видалити категорію",                                          // 28
    "Перевірити розбіжності в історії продажів товару",            // 29
    "Перевірити розбіжності в історії продажів усіх товарів",      // 30
    "Отримати статус реплікації",                                  // 31
    "Ініціалізувати сесію реплікації",                             // 32
    "Перелік отримувачів реплікації",                              // 33
    "Отримати деталі отримувача реплікації за ID",                 // 34
    "Успішна операція",                                            // 35
    "Невірний запит — хибні вхідні дані",                          // 36
    "Не авторизовано — відсутній або недійсний API-ключ",          // 37
    "Доступ заборонено — недостатньо прав",                        // 38
    "Ресурс не знайдено",                                          // 39
    "Внутрішня помилка сервера",                                   // 40
    "Конфлікт — порушення унікальності або цілісності посилань",   // 41
    "Необроблюваний запит — порушення бізнес-правила",             // 42
    "Сервіс недоступний — черга принтера заповнена або принтер недоступний",  // 43
    // 44
    "Багатокомпонентна форма (multipart/form-data): новий виконуваний файл як файлова частина, "
    "\"platform\" (linux-x86_64) і \"md5\" (MD5 файлу шістнадцятковими цифрами). Тіло без файлової "
    "частини (сирий файл) отримує 422 \"No file uploaded\", форма без \"platform\" — 422 \"Platform not "
    "specified\", без \"md5\" — 422 \"MD5 hash missing\"; прийняте завантаження — 201 \"Upgrade "
    "initiated\"",
};

// Returns an int, not a bool: lmEnglish or lmUkrainian, the value LocalizeApiText takes as its
// mode. An empty value means English.
int IsUkrainianRequested(std::string_view value) {
  if (value.empty()) return lmEnglish;
  size_t start = 0;
  // Each comma-separated item is checked in turn, and the first Ukrainian one ends the scan; items
  // of other languages are passed over, whatever their order or weight.
  while (true) {
    const size_t comma = value.find(',', start);
    // For the last item, substr with npos takes the rest of the value.
    std::string_view item =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Only ASCII letters are lowered, so "UK-UA" matches while any non-ASCII letters compare
    // exactly as written.
    std::string language = platform::AsciiLowerCase(platform::Trim(item));
    // Quality values do not count: any mention of Ukrainian selects it.
    language = std::string(platform::Trim(std::string_view(language).substr(0, language.find(';'))));
    // Only these two tags match; "uk-Cyrl" or "ukr" fall through to English.
    if (language == "uk" || language == "uk-ua") return lmUkrainian;
    // The last item has no comma after it, so the loop ends here once that item has been checked.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // No item named Ukrainian, so English serves every other language.
  return lmEnglish;
}

// Any mode other than lmUkrainian, including values outside the two constants, returns the text
// untouched.
std::string LocalizeApiText(const std::string& text, int lang) {
  if (lang != lmUkrainian) return text;
  // A linear, case-sensitive search over all 45 rows in which the first equal row wins, so an
  // English text present twice always maps to the twin of its earlier row. Example: "Resource not
  // found" is row 39 and gives row 39 of the Ukrainian table.
  for (size_t row = 0; row < kApiTextCount; ++row)
    if (text == ApiTextsEnglish[row]) return ApiTextsUkrainian[row];
  return text;
}
