/*
 * Looks message texts up in the locale registry on every call instead of caching them; the
 * permission text creates its entry on first request and reuses it.
 */
#include "VennicServerMessages.h"

VennicLocalizedEntry::VennicLocalizedEntry(const char* tag, const char* defaultText)
    : entry_(new Vennic::CoLocale::Entry(tag, defaultText))
{
}

VennicLocalizedEntry::~VennicLocalizedEntry() = default;

const char* VennicLocalizedEntry::text() const
{
    return Vennic::CoLocale::lookupTag(entry_->getTag().c_str());
}

const char* vennicPermissionDenied()
{
    static VennicLocalizedEntry entry("VennicBaseServer:PermissionDenied", "Permission denied");
    return entry.text();
}
