// The interface language from the browser's Accept-Language header: the
// items are taken in the order they stand (quality parameters are not
// weighed) and the first that names a language decides.
//
// Thread contract: pure functions.
#pragma once

#include <string_view>

#include "language_texts.h"

// The language one item names: searched for "en", "fr", "de", "ja" (the
// standard code of Japanese), "jp" (the code older pages used), "zh", "ko"
// in that order, case-sensitively, anywhere in the item; 0 for none.
UiLanguage languageOfAcceptItem(std::string_view item);

// The language the header value chooses, 0 when it is absent (nullptr) or no
// item names one. Items between the first and the last are cut at their
// first ";"; the first and the last are tested whole; empty items are
// skipped. Only the first 4095 characters of the value are looked at.
UiLanguage languageFromAcceptLanguage(const char* value);
