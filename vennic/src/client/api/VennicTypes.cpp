/*
 * Implements the client library's value types, which mostly own their storage and copy it deeply.
 * Text goes through VennicStr, which points either at one shared static empty byte or at its own
 * heap buffer; the server id, clip format and name functions build on it. Server ids split a text
 * into host and port or database and cache the joined form until a setter clears it. Server info,
 * dictionaries and blobs each own a heap record and pass their work to it. Stream pieces turn
 * cursor, version and data into one reply text and back, changing the object only once the whole
 * head has parsed.
 */
#include "VennicTypes.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VennicDaemonInfo.h"
#include "VennicLocalHost.h"
#include "osal/CoAssert.h"
#include "osal/CoUser.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoPort.h"

using Vennic::rcAttrStream;

// ---------------------------------------------------------------------------
// VennicStr

char VennicStr::defaultBuff_[1] = {0};

// Null and empty text stay on the shared byte, so default-built strings cost no allocation.
VennicStr::VennicStr(const char* text) : buff_(defaultBuff_)
{
    if (text != nullptr && *text != '\0') assign(text);
}

// The buffer starts at the shared byte because allocBuff first frees whatever buff_ points at. If
// the allocation fails, the copy is simply empty.
VennicStr::VennicStr(const VennicStr& other) : buff_(defaultBuff_)
{
    unsigned n = other.length();
    if (allocBuff(n)) {
        std::memcpy(buff_, other.buff_, n);
        buff_[n] = '\0';
    }
}

VennicStr::~VennicStr()
{
    freeBuff();
}

VennicStr& VennicStr::operator=(const char* text)
{
    assign(text);
    return *this;
}

VennicStr& VennicStr::operator=(const VennicStr& other)
{
    // Assigning a string to itself needs no test here, because assign copies the text before it
    // frees the old buffer.
    assign(other.buff_);
    return *this;
}

// The new text may lie in this string's own buffer (all of it or a tail):
// the copy is made into a fresh buffer before the old one goes, so the
// source is never resized or freed while it is read.
void VennicStr::assign(const char* text)
{
    if (text == nullptr) text = "";
    size_t len = std::strlen(text);
    char* fresh = static_cast<char*>(std::malloc(len + 1));
    // When memory runs out the old text is given up too: the string becomes empty and the caller
    // gets no error.
    if (fresh == nullptr) {
        freeBuff();
        return;
    }
    std::memcpy(fresh, text, len);
    fresh[len] = '\0';
    freeBuff();
    buff_ = fresh;
}

unsigned VennicStr::length() const
{
    CO_ASSERT(buff_ != nullptr);
    // The length is not stored, so each call scans the whole text; keep the result when looping
    // over a long string.
    return static_cast<unsigned>(std::strlen(buff_));
}

bool VennicStr::isEmpty() const
{
    CO_ASSERT(buff_ != nullptr);
    return buff_[0] == '\0';
}

bool VennicStr::operator==(const VennicStr& other) const
{
    return std::strcmp(buff_, other.buff_) == 0;
}

bool VennicStr::operator<(const VennicStr& other) const
{
    // The order is by byte value, so it is case-sensitive and independent of the locale.
    return std::strcmp(buff_, other.buff_) < 0;
}

bool VennicStr::operator==(const char* text) const
{
    return text != nullptr && std::strcmp(buff_, text) == 0;
}

void VennicStr::freeBuff()
{
    CO_ASSERT(buff_ != nullptr);
    // The shared byte is static storage and must never reach free. Pointing back at it afterwards
    // keeps buff_ non-null and makes a second call harmless.
    if (buff_ != defaultBuff_) std::free(buff_);
    buff_ = defaultBuff_;
}

// The old text is gone even when the new allocation fails. The extra byte holds the terminator, so
// n counts text bytes only.
bool VennicStr::allocBuff(unsigned n)
{
    freeBuff();
    char* fresh = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (fresh == nullptr) return false;
    fresh[0] = '\0';
    buff_ = fresh;
    return true;
}

// No terminator is written here. After shrinking below the current text, the caller must place one
// before the string is read again.
bool VennicStr::reallocBuff(unsigned n)
{
    CO_ASSERT(buff_ != nullptr);
    // The shared byte did not come from malloc, so it cannot be passed to realloc and a fresh
    // buffer is made instead.
    if (buff_ == defaultBuff_) return allocBuff(n);
    char* fresh = static_cast<char*>(std::realloc(buff_, static_cast<size_t>(n) + 1));
    // A failed realloc leaves the old block allocated, so it is released here and the string falls
    // back to empty.
    if (fresh == nullptr) {
        freeBuff();
        return false;
    }
    buff_ = fresh;
    return true;
}

// ---------------------------------------------------------------------------
// VennicStrList

VennicStrList::VennicStrList() : strings_(new std::vector<std::string>) {}

// The vector is copied, not the pointer, because each list deletes its own.
VennicStrList::VennicStrList(const VennicStrList& other)
    : strings_(new std::vector<std::string>(*other.strings_))
{
}

VennicStrList& VennicStrList::operator=(const VennicStrList& other)
{
    if (this != &other) *strings_ = *other.strings_;
    return *this;
}

VennicStrList::~VennicStrList()
{
    delete strings_;
}

unsigned VennicStrList::size() const
{
    return static_cast<unsigned>(strings_->size());
}

const char* VennicStrList::getStr(unsigned index) const
{
    // The returned pointer lies inside the list's own string, so changing or destroying the list
    // can invalidate it.
    CO_ASSERT(index < strings_->size());
    return (*strings_)[index].c_str();
}

void VennicStrList::append(const char* text)
{
    // A null text still adds an entry, as an empty one, so positions stay in step with what the
    // caller appended.
    strings_->emplace_back(text ? text : "");
}

void VennicStrList::resize(unsigned count)
{
    // Growing adds empty strings at the end; shrinking drops the last entries.
    strings_->resize(count);
}

void VennicStrList::reserve(unsigned count)
{
    strings_->reserve(count);
}

bool VennicStrList::operator==(const VennicStrList& other) const
{
    return *strings_ == *other.strings_;
}

// ---------------------------------------------------------------------------
// Host, user and group names

namespace {
// The string is built on first use, so it is ready even when another static object asks for it
// during start-up.
std::string& currentUserOverride()
{
    static std::string name;
    return name;
}
}  // namespace

VennicStr getLocalHostName()
{
    std::string name;
    if (!VennicLocalHost::hostName(name)) return VennicStr("unknown");
    return VennicStr(name.c_str());
}

VennicStr getCurrentUserName()
{
    // The override is consulted first and hides the process user completely while it is set.
    const std::string& over = currentUserOverride();
    if (!over.empty()) return VennicStr(over.c_str());
    std::string name;
    if (Vennic::CoUser::getEffectiveUserName(name)) return VennicStr(name.c_str());
    return VennicStr("unknown");
}

void setCurrentUserName(const char* name)
{
    // An empty name clears the override just as null does, since the reader tests only for
    // emptiness.
    currentUserOverride() = name ? name : "";
}

VennicStr getCurrentGroupName()
{
    std::string name;
    if (Vennic::CoUser::getRealGroupName(name)) return VennicStr(name.c_str());
    return VennicStr("unknown");
}

// ---------------------------------------------------------------------------
// Clip and audio formats

VennicClipFormat::VennicClipFormat() = default;

// This form passes a frame buffer size of 0, whereas a default-built format has 1.
VennicClipFormat::VennicClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                   float frameRate, float frameAspectRatio, int scanFormat,
                                   const char* formatTag, const char* metaDataTag,
                                   const char* metaData)
    : VennicClipFormat(width, height, bitsPerPixel, numChannels, 0, frameRate, frameAspectRatio,
                       scanFormat, formatTag, metaDataTag, metaData)
{
}

// A null metadata tag becomes "none", but an empty one stays empty. Null format tag and metadata
// become empty text.
VennicClipFormat::VennicClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                   int frameBufferSize, float frameRate, float frameAspectRatio,
                                   int scanFormat, const char* formatTag,
                                   const char* metaDataTag, const char* metaData)
    : formatTag_(formatTag),
      metaData_(metaData),
      metaDataTag_(metaDataTag ? metaDataTag : "none"),
      width_(width),
      height_(height),
      frameBufferSize_(frameBufferSize),
      frameAspectRatio_(frameAspectRatio),
      scanFormat_(scanFormat),
      frameRate_(frameRate),
      bitsPerPixel_(bitsPerPixel),
      numChannels_(numChannels)
{
}

// Audio is stored as a clip one line high: 48000 samples give width 48000, height 1, aspect ratio
// 1.0 and scan format 0.
VennicAudioFormat::VennicAudioFormat(int numSamples, int bitsPerSample, int numChannels,
                                     float sampleRate, const char* formatTag,
                                     const char* metaDataTag, const char* metaData)
    : VennicClipFormat(numSamples, 1, bitsPerSample, numChannels, sampleRate, 1.0f, 0, formatTag,
                       metaDataTag, metaData)
{
}

namespace {
// The position in this array is the scan format number, so entries must not be reordered. The
// range check in scanFormatStr has to follow if one is added.
const char* const kScanNames[] = {"field1_odd", "field1_even", "field2_odd", "field2_even",
                                  "progressive"};
}

const char* VennicClipFormat::scanFormatStr(int scan)
{
    if (scan < 0 || scan > 4) return scanUnknown();
    return kScanNames[scan];
}

// Case is ignored. The text goes straight to strcasecmp and must not be null. "unknown" is not in
// the table, so it gives -1 like any other unmatched name.
int VennicClipFormat::scanFormatFromStr(const char* text)
{
    // The order of comparison is the accessors' order; every name is unique.
    static const int order[] = {0, 2, 1, 3, 4};
    for (int scan : order)
        if (strcasecmp(text, kScanNames[scan]) == 0) return scan;
    return -1;
}

const char* VennicClipFormat::scanField1Odd() { return kScanNames[0]; }
const char* VennicClipFormat::scanField1Even() { return kScanNames[1]; }
const char* VennicClipFormat::scanField2Odd() { return kScanNames[2]; }
const char* VennicClipFormat::scanField2Even() { return kScanNames[3]; }
const char* VennicClipFormat::scanProgressive() { return kScanNames[4]; }
const char* VennicClipFormat::scanUnknown() { return "unknown"; }

// Each use defines one accessor that returns a string literal, so its pointer stays valid for the
// life of the process. An accessor also needs its declaration in the class.
#define VENNIC_FORMAT_TAG(accessor, text) \
    const char* VennicClipFormat::accessor() { return text; }
VENNIC_FORMAT_TAG(formatMono, "mono")
VENNIC_FORMAT_TAG(formatRgb, "rgb")
VENNIC_FORMAT_TAG(formatHls, "hls")
VENNIC_FORMAT_TAG(formatYuv, "yuv")
VENNIC_FORMAT_TAG(formatRgba, "rgba")
VENNIC_FORMAT_TAG(formatHlsa, "hlsa")
VENNIC_FORMAT_TAG(formatYuva, "yuva")
VENNIC_FORMAT_TAG(formatUyvy, "uyvy")
VENNIC_FORMAT_TAG(formatMonoLe, "mono_le")
VENNIC_FORMAT_TAG(formatRgbLe, "rgb_le")
VENNIC_FORMAT_TAG(formatHlsLe, "hls_le")
VENNIC_FORMAT_TAG(formatYuvLe, "yuv_le")
VENNIC_FORMAT_TAG(formatRgbaLe, "rgba_le")
VENNIC_FORMAT_TAG(formatHlsaLe, "hlsa_le")
VENNIC_FORMAT_TAG(formatYuvaLe, "yuva_le")
VENNIC_FORMAT_TAG(formatUyvuLe, "uyvu_le")
VENNIC_FORMAT_TAG(formatRgbFloat, "rgb_float")
VENNIC_FORMAT_TAG(formatRgbFloatLe, "rgb_float_le")
VENNIC_FORMAT_TAG(formatRgbaFloat, "rgba_float")
VENNIC_FORMAT_TAG(formatRgbaFloatLe, "rgba_float_le")
VENNIC_FORMAT_TAG(formatMonoFloat, "mono_float")
VENNIC_FORMAT_TAG(formatMonoFloatLe, "mono_float_le")
VENNIC_FORMAT_TAG(formatAls, "als")
VENNIC_FORMAT_TAG(formatDpx, "dpx")
VENNIC_FORMAT_TAG(formatJpg, "jpg")
VENNIC_FORMAT_TAG(formatPict, "pict")
VENNIC_FORMAT_TAG(formatPicio, "picio")
VENNIC_FORMAT_TAG(formatSgi, "sgi")
VENNIC_FORMAT_TAG(formatPic, "pic")
VENNIC_FORMAT_TAG(formatTga, "tga")
VENNIC_FORMAT_TAG(formatIff, "iff")
VENNIC_FORMAT_TAG(formatTif, "tif")
VENNIC_FORMAT_TAG(formatRla, "rla")
VENNIC_FORMAT_TAG(formatPsd, "psd")
VENNIC_FORMAT_TAG(formatCin, "cin")
VENNIC_FORMAT_TAG(formatIff2, "iff")
VENNIC_FORMAT_TAG(formatExr, "exr")
VENNIC_FORMAT_TAG(formatMixed, "mixed")
VENNIC_FORMAT_TAG(formatTsaudioMixed, "tsaudio_mixed")
VENNIC_FORMAT_TAG(formatTsaudioFloat, "tsaudio_float")
VENNIC_FORMAT_TAG(formatTsaudioFloatLe, "tsaudio_float_le")
VENNIC_FORMAT_TAG(formatTsaudioInt8, "tsaudio_int8")
VENNIC_FORMAT_TAG(formatTsaudioInt8Unsigned, "tsaudio_int8_unsigned")
VENNIC_FORMAT_TAG(formatTsaudioInt16, "tsaudio_int16")
VENNIC_FORMAT_TAG(formatTsaudioInt16Le, "tsaudio_int16_le")
VENNIC_FORMAT_TAG(formatTsaudioInt24, "tsaudio_int24")
VENNIC_FORMAT_TAG(formatTsaudioInt24Le, "tsaudio_int24_le")
VENNIC_FORMAT_TAG(formatTsaudioInt24Msb32Le, "tsaudio_int24_msb32_le")
VENNIC_FORMAT_TAG(formatWav, "wav")
VENNIC_FORMAT_TAG(formatAiff, "aiff")
VENNIC_FORMAT_TAG(formatAifc, "aifc")
VENNIC_FORMAT_TAG(formatTsaudio, "tsaudio")
#undef VENNIC_FORMAT_TAG

// ---------------------------------------------------------------------------
// Server ids

VennicServerId::VennicServerId(const char* text)
{
    // The id then stays empty in every part, and isValid answers false.
    if (text == nullptr || *text == '\0') return;
    // The text is kept as given, so toString returns exactly what was passed in rather than a
    // rebuilt form.
    text_ = text;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        host_ = text;
        return;
    }
    host_ = std::string(text, colon - text).c_str();
    const char* rest = colon + 1;
    // strtoll sets errno only on failure and never resets it, so a stale ERANGE would make a good
    // port look out of range.
    errno = 0;
    const long long port = std::strtoll(rest, nullptr, 10);
    // A non-zero number means a port: "db1:5000" gives host db1 and port 5000. "db1:70000" leaves
    // the port 0 and keeps "70000" as the bad port.
    if (port != 0) {
        // A port beyond 16 bits is kept as written so that connecting can
        // refuse it by name; it never becomes another port.
        if (errno == ERANGE || !Vennic::isPort(port))
            badPort_ = rest;
        else
            port_ = static_cast<int>(port);
        return;
    }
    // Text without a leading number converts to 0 and lands here, so "db1:media" names the
    // database media. "db1:0" also takes this path.
    database_ = rest;
}

VennicServerId::VennicServerId(const char* database, const char* host, int port)
    : host_(host), database_(database), port_(port)
{
    // With neither a port nor a database, the bare host is cached as the text; otherwise toString
    // would print "host:0".
    if (port == 0 && database_.isEmpty()) text_ = host_;
}

VennicServerId::VennicServerId(int port, const char* host) : host_(host), port_(port)
{
    if (port == 0) text_ = host_;
}

void VennicServerId::setHostName(const char* host)
{
    host_ = host;
    // The cached text must go with every change, or toString would keep returning the old host.
    // The other setters clear it for the same reason.
    text_ = nullptr;
}

void VennicServerId::setDatabase(const char* database)
{
    database_ = database;
    text_ = nullptr;
}

void VennicServerId::setPort(int port)
{
    port_ = port;
    text_ = nullptr;
}

const char* VennicServerId::toString() const
{
    // A cached or original text wins. Otherwise the form is built once, with the database taking
    // precedence over the port when both are set.
    if (!text_.isEmpty()) return text_.c_str();
    char buf[1024];
    if (database_.isEmpty())
        std::snprintf(buf, sizeof(buf), "%s%c%d", host_.c_str(), ':', port_);
    else
        std::snprintf(buf, sizeof(buf), "%s%c%s", host_.c_str(), ':', database_.c_str());
    // The text is copied into the member because buf ends with this call; the returned pointer
    // stays good until a setter or an assignment changes the id.
    text_ = buf;
    return text_.c_str();
}

bool VennicServerId::isValid() const
{
    // Any one known part is enough, so this does not promise that the id can be connected to.
    return port_ != 0 || !text_.isEmpty() || !host_.isEmpty() || !database_.isEmpty() ||
           !storageId_.isEmpty();
}

bool VennicServerId::operator==(const VennicServerId& other) const
{
    // The cached text and the bad port are left out, so an id parsed from "db1:5000" equals one
    // built from port 5000 and host db1.
    return port_ == other.port_ && host_ == other.host_ && storageId_ == other.storageId_ &&
           database_ == other.database_;
}

bool VennicServerId::isLocal(const char* host)
{
    return std::strcmp(host, "localhost") == 0 || std::strcmp(host, "127.0.0.1") == 0 ||
           std::strcmp(host, "::1") == 0;
}

bool isLocalHost(const char* host)
{
    // The tests run from cheap to costly: fixed names first, then the host name, and the interface
    // list only when both fail. If the interfaces cannot be read, the answer is false.
    if (host == nullptr) return false;
    if (VennicServerId::isLocal(host)) return true;
    if (getLocalHostName() == host) return true;
    std::vector<std::string> addresses;
    if (!VennicLocalHost::interfaceAddresses(addresses)) return false;
    for (const std::string& a : addresses)
        if (a == host) return true;
    return false;
}

// ---------------------------------------------------------------------------
// OS types

namespace {
// The position is the OS type number from the enum, so both lookups below depend on this order.
const char* const kOsNames[] = {"Unknown", "Irix", "Linux", "WindowsNT", "MacOSX"};
}

const char* VennicOsType::getTypeStr(int type)
{
    if (type < 1 || type > 4) return kOsNames[0];
    return kOsNames[type];
}

int VennicOsType::getTypeFromStr(const char* text)
{
    // The search starts at 1 because "Unknown" needs no match of its own: it falls through to 0
    // with all other unmatched text. The text must not be null.
    for (int type = 1; type <= 4; ++type)
        if (strcasecmp(text, kOsNames[type]) == 0) return type;
    return UNKNOWN;
}

// ---------------------------------------------------------------------------
// Server info

VennicServerInfo::VennicServerInfo() : info_(new VennicDaemonInfo) {}
VennicServerInfo::VennicServerInfo(const VennicDaemonInfo& info) : info_(new VennicDaemonInfo(info)) {}
// Each info deletes its own record, so a copy needs a new one; sharing the pointer would free it
// twice.
VennicServerInfo::VennicServerInfo(const VennicServerInfo& other)
    : info_(new VennicDaemonInfo(*other.info_))
{
}
VennicServerInfo::~VennicServerInfo()
{
    delete info_;
}

// The contents are copied into the existing record, so a reference taken earlier from
// getDaemonInfo stays valid and shows the new values.
VennicServerInfo& VennicServerInfo::operator=(const VennicServerInfo& other)
{
    *info_ = *other.info_;
    return *this;
}

VennicServerInfo& VennicServerInfo::operator=(const VennicDaemonInfo& info)
{
    *info_ = info;
    return *this;
}

// The accessors from here on forward to the record without a null test, which holds because every
// constructor allocates one.
const char* VennicServerInfo::getHostName() const { return info_->getHostName(); }
const char* VennicServerInfo::getHostUUID() const { return info_->getHostUUID(); }
const char* VennicServerInfo::getDisplayName() const { return info_->getDisplayName(); }
const char* VennicServerInfo::getDatabase() const { return info_->getDatabase(); }
const char* VennicServerInfo::getStorageId() const { return info_->getStorageId(); }
const char* VennicServerInfo::getProduct() const { return info_->getProduct(); }
const char* VennicServerInfo::getVendor() const { return info_->getVendor(); }
int VennicServerInfo::getProductVersionMajor() const { return info_->getProductVersionMajor(); }
int VennicServerInfo::getProductVersionMinor() const { return info_->getProductVersionMinor(); }
int VennicServerInfo::getProductVersionMaint() const { return info_->getProductVersionMaint(); }
int VennicServerInfo::getProductBuild() const { return info_->getProductBuild(); }
const char* VennicServerInfo::getProductVersionStr() const { return info_->getProductVersionStr(); }
int VennicServerInfo::getVersionMajor() const { return info_->getVersionMajor(); }
int VennicServerInfo::getVersionMinor() const { return info_->getVersionMinor(); }
int VennicServerInfo::getVersionMaint() const { return info_->getVersionMaint(); }

void VennicServerInfo::setProduct(const char* v) { info_->setProduct(v); }
void VennicServerInfo::setVendor(const char* v) { info_->setVendor(v); }
void VennicServerInfo::setProductVersionMajor(int v) { info_->setProductVersionMajor(v); }
void VennicServerInfo::setProductVersionMinor(int v) { info_->setProductVersionMinor(v); }
void VennicServerInfo::setProductVersionMaint(int v) { info_->setProductVersionMaint(v); }
void VennicServerInfo::setProductBuild(int v) { info_->setProductBuild(v); }
void VennicServerInfo::setProductVersionStr(const char* v) { info_->setProductVersionStr(v); }
void VennicServerInfo::setStorageId(const char* v) { info_->setStorageId(v); }
void VennicServerInfo::setDatabase(const char* v) { info_->setDatabase(v); }

VennicServerId VennicServerInfo::getServerId() const { return info_->getServerId(); }
bool VennicServerInfo::isLocal() const { return info_->isLocal(); }
bool VennicServerInfo::matches(const VennicServerId& id) const { return info_->matches(id); }
bool VennicServerInfo::isSameServer(const VennicServerInfo& other) const
{
    return info_->isSameServer(*other.info_);
}
bool VennicServerInfo::operator==(const VennicServerInfo& other) const
{
    return *info_ == *other.info_;
}

// ---------------------------------------------------------------------------
// Dictionaries

class VennicDictionary::Imp : public rcAttrStream {
public:
    using rcAttrStream::rcAttrStream;
    ~Imp() override = default;
};

// A null text starts an empty dictionary, since the stream is built from a std::string that cannot
// take null.
VennicDictionary::VennicDictionary(const char* text) : imp_(new Imp(text ? text : "")) {}

// The copy is made from the other stream's text, so the two dictionaries share no state
// afterwards.
VennicDictionary::VennicDictionary(const VennicDictionary& other) : imp_(new Imp(other.imp_->str())) {}

VennicDictionary& VennicDictionary::operator=(const VennicDictionary& other)
{
    if (this != &other) *imp_ = *other.imp_;
    return *this;
}

VennicDictionary::~VennicDictionary()
{
    delete imp_;
}

const char* VennicDictionary::c_str() const
{
    return imp_->c_str();
}

bool VennicDictionary::getValue(const char* name, VennicStr& value) const
{
    std::string text;
    // The value is read into a local first, so the caller's string is left unchanged when the name
    // is not found.
    if (!imp_->getStringValue(name, text)) return false;
    value = text.c_str();
    return true;
}

bool VennicDictionary::getValue(const char* name, int& value) const
{
    return imp_->getIntValue(name, value);
}

void VennicDictionary::setValue(const char* name, const char* value)
{
    imp_->addStringValue(name, value);
}

void VennicDictionary::setValue(const char* name, int value)
{
    imp_->addIntValue(name, value);
}

bool VennicDictionary::operator==(const VennicDictionary& other) const
{
    return *imp_ == *other.imp_;
}

// ---------------------------------------------------------------------------
// Metadata blobs

namespace {
// These names are the keys inside the packed text. The constructor writes them and the getters
// look them up, so changing one makes existing blobs unreadable for that field.
const char* const FORMAT_ATTR_STR = "FORMAT";
const char* const MAJOR_VER_ATTR_STR = "VERSION_MAJOR";
const char* const MINOR_VER_ATTR_STR = "VERSION_MINOR";
const char* const DATA_ATTR_STR = "DATA";
}  // namespace

// The stream is the blob's real content. The two strings only hold the last text each getter read,
// so that the returned pointers outlive the call.
struct VennicMetaData::Blob::Imp {
    rcAttrStream stream;
    std::string data;
    std::string format;
};

VennicMetaData::Blob::Blob(const char* text) : imp_(new Imp)
{
    imp_->stream = text ? text : "";
}

VennicMetaData::Blob::Blob(const char* data, const char* format, int major, int minor) : imp_(new Imp)
{
    // Null format and data are stored as empty text, so the getters can tell a blob built here
    // from one where the attribute is absent.
    imp_->stream.addStringValue(FORMAT_ATTR_STR, format ? format : "");
    imp_->stream.addIntValue(MAJOR_VER_ATTR_STR, major);
    imp_->stream.addIntValue(MINOR_VER_ATTR_STR, minor);
    imp_->stream.addStringValue(DATA_ATTR_STR, data ? data : "");
}

VennicMetaData::Blob::Blob(const Blob& other) : imp_(new Imp)
{
    // Only the stream is copied; the getters fill the two text members again when they are called.
    imp_->stream = other.imp_->stream.str();
}

VennicMetaData::Blob& VennicMetaData::Blob::operator=(const Blob& other)
{
    if (this != &other) imp_->stream = other.imp_->stream.str();
    return *this;
}

VennicMetaData::Blob::~Blob()
{
    delete imp_;
}

const char* VennicMetaData::Blob::c_str() const
{
    return imp_->stream.c_str();
}

const char* VennicMetaData::Blob::getFormat()
{
    // A missing attribute gives null, which is different from an attribute that is present but
    // empty.
    if (!imp_->stream.getStringValue(FORMAT_ATTR_STR, imp_->format)) return nullptr;
    return imp_->format.c_str();
}

const char* VennicMetaData::Blob::getData()
{
    if (!imp_->stream.getStringValue(DATA_ATTR_STR, imp_->data)) return nullptr;
    return imp_->data.c_str();
}

bool VennicMetaData::Blob::getVersion(int& major, int& minor)
{
    // The major number may already have been written when the minor one turns out to be missing,
    // so use neither unless the result is true.
    if (!imp_->stream.getIntValue(MAJOR_VER_ATTR_STR, major)) return false;
    return imp_->stream.getIntValue(MINOR_VER_ATTR_STR, minor);
}

// ---- stream pieces ----

bool VennicStreamPiece::readNumber(const std::string& text, unsigned long long& value)
{
    // Twenty digits is the length of the largest 64-bit value, 18446744073709551615. Leading zeros
    // count towards the limit.
    if (text.empty() || text.size() > 20) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently.
        // With v at 1844674407370955161 a final digit 5 passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (~0ull - digit) / 10) return false;
        v = v * 10 + digit;
    }
    // The output is set only after every character has been accepted, so a failed read leaves it
    // alone.
    value = v;
    return true;
}

// With next 12, version 7 and data "abc" the text is "12:7 abc"; when versioned is false it is "12
// abc".
std::string VennicStreamPiece::reply() const
{
    std::string text = std::to_string(next);
    if (versioned) {
        text += ':';
        text += std::to_string(version);
    }
    text.reserve(text.size() + 1 + data.size());
    text += ' ';
    text += data;
    return text;
}

bool VennicStreamPiece::readReply(const std::string& text)
{
    // Only the first blank separates head from data, so the data may contain blanks and colons of
    // its own.
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) return false;
    const std::string head = text.substr(0, blank);
    const size_t colon = head.find(':');
    unsigned long long n = 0;
    unsigned long long v = 0;
    // Without a colon the position is npos and substr takes the whole head, so one line serves
    // both reply forms.
    if (!readNumber(head.substr(0, colon), n)) return false;
    if (colon != std::string::npos && !readNumber(head.substr(colon + 1), v)) return false;
    // Members are assigned only after both numbers have parsed, so a malformed reply leaves the
    // piece as it was. A reply without a version sets version to 0.
    next = n;
    version = v;
    versioned = colon != std::string::npos;
    // A reply that ends at the blank is valid: the start then equals the text's size and the data
    // becomes empty.
    data.assign(text, blank + 1, std::string::npos);
    return true;
}
