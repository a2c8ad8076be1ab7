#pragma once
// The English/Ukrainian text table of the API's self-description: route
// descriptions and OpenAPI response texts are stored in English and shown in
// Ukrainian when the request's Accept-Language asks for it.

#include <cstddef>
#include <string>
#include <string_view>

// Language modes.
constexpr int lmEnglish = 0;
constexpr int lmUkrainian = 1;

constexpr size_t kApiTextCount = 45;
// Row for row: ApiTextsUkrainian[i] is the twin of ApiTextsEnglish[i].
extern const char* const ApiTextsEnglish[kApiTextCount];
extern const char* const ApiTextsUkrainian[kApiTextCount];
// The row that says what the upgrade upload's form holds.
constexpr size_t kUpgradeFormRow = 44;

// The language mode for an Accept-Language value: lmUkrainian when one of its
// comma-separated items is "uk" or "uk-ua" (ASCII case ignored, quality values
// ignored), else lmEnglish.
int IsUkrainianRequested(std::string_view value);

// In Ukrainian mode the twin of the first English row exactly equal to the
// text; otherwise, and for a text not in the table, the text unchanged.
std::string LocalizeApiText(const std::string& text, int lang);
