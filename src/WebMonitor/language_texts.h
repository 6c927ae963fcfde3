// The web monitor's interface texts: one map per language from text id to a
// constant wide text, and what each interface language declares in the
// response header.
//
// Every text is printable ASCII (other characters as HTML character
// references) without '"', '<' or '>', so pages write them unescaped. The
// texts have static storage: the maps hold pointers that outlive them.
//
// Thread contract: pure functions over constant data.
#pragma once

#include <cstdint>
#include <map>

// Number of an interface text, 0 to 251; 0 is the language's own code.
enum LanguageKey : std::int32_t {
    kLanguageCode = 0,
    // The banner's words, the about page's, and those of the pages that say
    // a request could not be served.
    kBannerTitleText = 237,
    kBannerSubtitleText = 238,
    kLegalNoticeText = 239,
    kLicenceText = 240,
    kTrademarkText = 241,
    kLibrariesText = 242,
    kZlibLicenceText = 243,
    kBsdLicenceText = 244,
    kLoginErrorText = 245,
    kClientNotStartedText = 246,
    kMonitorNotLoadedText = 247,
    // What a job whose folder cannot be written says under its name: the
    // disk full, read-only, or an error of the disk (nrFolderErrorKind).
    kFolderFullText = 248,
    kFolderReadOnlyText = 249,
    kFolderErrorText = 250,
    // The job list's word for a job whose servers have used their retries.
    kFailedJobText = 251,
    kLastLanguageKey = 251,
};

using LanguageMap = std::map<LanguageKey, const wchar_t*>;

// One builder per language; each returns a map holding every id 0 to 251,
// id 0 holding the language's own code. The translated texts are written
// from the readable tables in texts/ by scripts/webmonitor_texts.py.
LanguageMap buildLanguageMapEN();
LanguageMap buildLanguageMapFR();
LanguageMap buildLanguageMapDE();
LanguageMap buildLanguageMapJP();
LanguageMap buildLanguageMapZH();
LanguageMap buildLanguageMapKO();

// The interface language: 0 none chosen yet, 1 English, 2 French,
// 3 Chinese, 4 Japanese, 5 Korean, 6 German.
using UiLanguage = int;

// What a response in a language declares, and the builder of its texts.
// Any number that is no language counts as English.
struct LanguageInfo {
    const char* contentLanguage;
    const char* charset;
    LanguageMap (*build)();
};
const LanguageInfo& languageInfo(UiLanguage language);

// The language a LANG value names ("EN", "FR", "ZH", "JP", "KO", "DE",
// compared exactly); English for any other value.
UiLanguage languageFromCode(const char* code);
