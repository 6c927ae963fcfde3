// Localized messages of the server library: an entry registers its tag with
// a default text in the process's locale registry, and text() answers the
// tag's current text there (a loaded language's text, else the default).
#pragma once

#include <memory>

#include "fileUtil/CoLocale.h"

class VennicLocalizedEntry {
public:
    VennicLocalizedEntry(const char* tag, const char* defaultText);
    virtual ~VennicLocalizedEntry();
    VennicLocalizedEntry(const VennicLocalizedEntry&) = delete;
    VennicLocalizedEntry& operator=(const VennicLocalizedEntry&) = delete;

    const char* tag() const { return entry_->getTag().c_str(); }
    const char* text() const;

private:
    std::unique_ptr<Vennic::CoLocale::Entry> entry_;
};

// "Permission denied": the refusal of a call the client may not make.
const char* vennicPermissionDenied();
