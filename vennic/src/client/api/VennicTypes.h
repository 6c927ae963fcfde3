// The value types of the media-access client library: owned byte strings,
// node and frame ids, string lists, clip and audio formats, server ids and
// operating-system numbers, the public server info, dictionaries, metadata
// blobs and node events.
//
// Interfaces take and give C strings; a null text counts as the empty text.
// C strings handed out are owned by the object and stay valid until it
// changes.
//
// Thread contract: none of these objects is locked; one object belongs to one
// thread at a time (VennicServerId::toString writes its cached text even
// through a constant reference). The process-wide user-name override is
// unguarded: set it before other threads read it.
#pragma once

#include <string>
#include <vector>

class VennicDaemonInfo;

// One piece of a metadata stream ("GetMetaDataPiece"), as asked and as
// answered. A read starts at cursor 0 and goes on from each piece's `next`
// until it is 0. Each piece of a job's stream names the version of the job
// it was cut from; a client that sends the version of the pieces it holds
// is refused a piece of another version (the job changed during the read).
//   request: node, stream name, filter, depth, cursor, version (decimal;
//            0 for the first piece; left out by clients that predate
//            versions, which then get the reply without it)
//   reply:   "<next>:<version> <piece>", or "<next> <piece>" without a
//            version asked
// Cursors and versions are 64-bit numbers.
struct VennicStreamPiece {
    unsigned long long cursor = 0;    // asked
    unsigned long long version = 0;   // asked (0: any); answered
    bool versioned = false;           // the client sent a version
    unsigned long long next = 0;      // answered: 0 after the last piece
    std::string data;                 // answered

    // The reply's text; the reader below reads it back.
    std::string reply() const;
    // Reads a reply into next, version, versioned (the reply named a
    // version) and data; false when it has neither form.
    bool readReply(const std::string& text);
    // Reads a decimal number of at most 20 digits that fits 64 bits (the
    // whole text); false for anything else.
    static bool readNumber(const std::string& text, unsigned long long& value);
};

namespace Vennic {
class rcAttrStream;
}

// ---------------------------------------------------------------------------
// VennicStr: an owned NUL-terminated byte string. A string without text of
// its own points at one shared empty byte, so c_str never returns null.
class VennicStr {
public:
    VennicStr(const char* text = nullptr);  // NOLINT: built from C strings everywhere
    VennicStr(const VennicStr& other);
    virtual ~VennicStr();

    VennicStr& operator=(const char* text);
    VennicStr& operator=(const VennicStr& other);

    const char* c_str() const { return buff_; }
    operator const char*() const { return buff_; }  // NOLINT
    // Exchanges the texts without a copy (a big stream's text is handed on).
    void swap(VennicStr& other) noexcept
    {
        char* mine = buff_;
        buff_ = other.buff_;
        other.buff_ = mine;
    }
    char operator[](int index) const { return buff_[index]; }
    unsigned length() const;
    bool isEmpty() const;

    bool operator==(const VennicStr& other) const;
    bool operator!=(const VennicStr& other) const { return !(*this == other); }
    bool operator<(const VennicStr& other) const;
    // A null pointer is never equal.
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

protected:
    // Frees a heap buffer and points back at the shared empty byte.
    void freeBuff();
    // A fresh heap buffer of n+1 bytes holding the empty text; false (and
    // the shared empty byte) when the allocator refuses.
    bool allocBuff(unsigned n);
    // Resizes the heap buffer to n+1 bytes keeping its content.
    bool reallocBuff(unsigned n);

private:
    void assign(const char* text);

    char* buff_;
    static char defaultBuff_[1];
};

// ---------------------------------------------------------------------------
class VennicNodeId {
public:
    VennicNodeId(const char* id = nullptr) : id_(id) {}  // NOLINT
    VennicNodeId(const VennicStr& id) : id_(id) {}        // NOLINT
    VennicNodeId(const VennicNodeId& other) = default;
    virtual ~VennicNodeId() = default;
    VennicNodeId& operator=(const char* id)
    {
        id_ = id;
        return *this;
    }
    VennicNodeId& operator=(const VennicNodeId& other) = default;

    const char* id() const { return id_.c_str(); }
    bool operator==(const VennicNodeId& other) const { return id_ == other.id_; }
    bool operator!=(const VennicNodeId& other) const { return !(id_ == other.id_); }
    bool operator<(const VennicNodeId& other) const { return id_ < other.id_; }

private:
    VennicStr id_;
};

class VennicFrameId {
public:
    VennicFrameId(const char* id = nullptr) : id_(id) {}  // NOLINT
    VennicFrameId(const VennicStr& id) : id_(id) {}        // NOLINT
    VennicFrameId(const VennicFrameId& other) = default;
    virtual ~VennicFrameId() = default;
    VennicFrameId& operator=(const char* id)
    {
        id_ = id;
        return *this;
    }
    VennicFrameId& operator=(const VennicFrameId& other) = default;

    const char* id() const { return id_.c_str(); }

private:
    VennicStr id_;
};

// ---------------------------------------------------------------------------
// VennicStrList: an owned list of byte strings. An index at or beyond size()
// stops the process (callers test it first).
class VennicStrList {
public:
    VennicStrList();
    VennicStrList(const VennicStrList& other);
    VennicStrList& operator=(const VennicStrList& other);
    virtual ~VennicStrList();

    unsigned size() const;
    const char* getStr(unsigned index) const;
    const char* operator[](unsigned index) const { return getStr(index); }
    void append(const char* text);
    void resize(unsigned count);
    void reserve(unsigned count);
    bool operator==(const VennicStrList& other) const;
    bool operator!=(const VennicStrList& other) const { return !(*this == other); }

private:
    std::vector<std::string>* strings_;
};

// This machine's host name as the network layer reports it ("unknown" when
// it cannot); the current user (the override first, then the effective
// user, else "unknown") and the real group ("unknown" when not found).
VennicStr getLocalHostName();
VennicStr getCurrentUserName();
// Names the user that getCurrentUserName answers; null goes back to the
// process user.
void setCurrentUserName(const char* name);
VennicStr getCurrentGroupName();

// ---------------------------------------------------------------------------
// Clip and audio formats.
class VennicClipFormat {
public:
    VennicClipFormat();
    VennicClipFormat(int width, int height, int bitsPerPixel, int numChannels, float frameRate,
                     float frameAspectRatio, int scanFormat, const char* formatTag,
                     const char* metaDataTag, const char* metaData);
    VennicClipFormat(int width, int height, int bitsPerPixel, int numChannels, int frameBufferSize,
                     float frameRate, float frameAspectRatio, int scanFormat, const char* formatTag,
                     const char* metaDataTag, const char* metaData);
    VennicClipFormat(const VennicClipFormat& other) = default;
    VennicClipFormat& operator=(const VennicClipFormat& other) = default;
    virtual ~VennicClipFormat() = default;

    int width() const { return width_; }
    void setWidth(int v) { width_ = v; }
    int height() const { return height_; }
    void setHeight(int v) { height_ = v; }
    int bitsPerPixel() const { return bitsPerPixel_; }
    void setBitsPerPixel(int v) { bitsPerPixel_ = v; }
    int numChannels() const { return numChannels_; }
    void setNumChannels(int v) { numChannels_ = v; }
    int frameBufferSize() const { return frameBufferSize_; }
    void setFrameBufferSize(int v) { frameBufferSize_ = v; }
    float frameRate() const { return frameRate_; }
    void setFrameRate(float v) { frameRate_ = v; }
    float frameAspectRatio() const { return frameAspectRatio_; }
    void setFrameAspectRatio(float v) { frameAspectRatio_ = v; }
    int scanFormat() const { return scanFormat_; }
    void setScanFormat(int v) { scanFormat_ = v; }
    const char* formatTag() const { return formatTag_.c_str(); }
    void setFormatTag(const char* v) { formatTag_ = v; }
    const char* metaDataTag() const { return metaDataTag_.c_str(); }
    void setMetaDataTag(const char* v) { metaDataTag_ = v; }
    const char* metaData() const { return metaData_.c_str(); }
    void setMetaData(const char* v) { metaData_ = v; }
    // Integer division; needs a channel count other than 0 (0 gives 0).
    int bitsPerChannel() const { return numChannels_ ? bitsPerPixel_ / numChannels_ : 0; }

    // Scan formats: 0 "field1_odd", 1 "field1_even", 2 "field2_odd",
    // 3 "field2_even", 4 "progressive"; others "unknown" and -1.
    static const char* scanFormatStr(int scan);
    static int scanFormatFromStr(const char* text);
    static const char* scanField1Odd();
    static const char* scanField1Even();
    static const char* scanField2Odd();
    static const char* scanField2Even();
    static const char* scanProgressive();
    static const char* scanUnknown();

    // Format tags.
    static const char* formatMono();
    static const char* formatRgb();
    static const char* formatHls();
    static const char* formatYuv();
    static const char* formatRgba();
    static const char* formatHlsa();
    static const char* formatYuva();
    static const char* formatUyvy();
    static const char* formatMonoLe();
    static const char* formatRgbLe();
    static const char* formatHlsLe();
    static const char* formatYuvLe();
    static const char* formatRgbaLe();
    static const char* formatHlsaLe();
    static const char* formatYuvaLe();
    static const char* formatUyvuLe();
    static const char* formatRgbFloat();
    static const char* formatRgbFloatLe();
    static const char* formatRgbaFloat();
    static const char* formatRgbaFloatLe();
    static const char* formatMonoFloat();
    static const char* formatMonoFloatLe();
    static const char* formatAls();
    static const char* formatDpx();
    static const char* formatJpg();
    static const char* formatPict();
    static const char* formatPicio();
    static const char* formatSgi();
    static const char* formatPic();
    static const char* formatTga();
    static const char* formatIff();
    static const char* formatTif();
    static const char* formatRla();
    static const char* formatPsd();
    static const char* formatCin();
    static const char* formatIff2();
    static const char* formatExr();
    static const char* formatMixed();
    static const char* formatTsaudioMixed();
    static const char* formatTsaudioFloat();
    static const char* formatTsaudioFloatLe();
    static const char* formatTsaudioInt8();
    static const char* formatTsaudioInt8Unsigned();
    static const char* formatTsaudioInt16();
    static const char* formatTsaudioInt16Le();
    static const char* formatTsaudioInt24();
    static const char* formatTsaudioInt24Le();
    static const char* formatTsaudioInt24Msb32Le();
    static const char* formatWav();
    static const char* formatAiff();
    static const char* formatAifc();
    static const char* formatTsaudio();

private:
    VennicStr formatTag_;
    VennicStr metaData_;
    VennicStr metaDataTag_;
    int width_ = 1;
    int height_ = 1;
    int frameBufferSize_ = 1;
    float frameAspectRatio_ = 1.0f;
    int scanFormat_ = 0;
    float frameRate_ = 30.0f;
    int bitsPerPixel_ = 24;
    int numChannels_ = 3;
};

// Audio: the width holds the samples, bits per pixel the bits per sample,
// the frame rate the sample rate.
class VennicAudioFormat : public VennicClipFormat {
public:
    VennicAudioFormat() = default;
    VennicAudioFormat(int numSamples, int bitsPerSample, int numChannels, float sampleRate,
                      const char* formatTag, const char* metaDataTag, const char* metaData);
    ~VennicAudioFormat() override = default;

    int numSamples() const { return width(); }
    void setNumSamples(int v) { setWidth(v); }
    int bitsPerSample() const { return bitsPerPixel(); }
    void setBitsPerSample(int v) { setBitsPerPixel(v); }
    float sampleRate() const { return frameRate(); }
    void setSampleRate(float v) { setFrameRate(v); }
};

// ---------------------------------------------------------------------------
// VennicServerId: a daemon by host and node port, or by host and database.
// The storage id, when known, is not part of the text form.
class VennicServerId {
public:
    VennicServerId(const char* text = nullptr);  // NOLINT: parsed from "host:port" texts
    VennicServerId(const char* database, const char* host, int port);
    VennicServerId(int port, const char* host);
    VennicServerId(const VennicServerId& other) = default;
    VennicServerId& operator=(const VennicServerId& other) = default;
    virtual ~VennicServerId() = default;

    const char* getHostName() const { return host_.c_str(); }
    const char* getDatabase() const { return database_.c_str(); }
    int getPort() const { return port_; }
    void setHostName(const char* host);
    void setDatabase(const char* database);
    void setPort(int port);
    const char* getStorageId() const { return storageId_.c_str(); }
    // The port text of a "host:port" id whose port is outside 1-65535 (empty
    // when the port is good or none was given).
    const char* getBadPort() const { return badPort_.c_str(); }
    void setStorageId(const char* id) { storageId_ = id; }

    // "host:port" or "host:database" (cut at 1023 bytes), or the text the id
    // was built from.
    const char* toString() const;
    bool isValid() const;
    bool operator==(const VennicServerId& other) const;
    bool operator!=(const VennicServerId& other) const { return !(*this == other); }

    // Exactly "localhost", "127.0.0.1" or "::1".
    static bool isLocal(const char* host);

private:
    mutable VennicStr text_;
    VennicStr host_;
    VennicStr database_;
    VennicStr storageId_;
    VennicStr badPort_;
    int port_ = 0;
};

// True when the text is a loopback name, this machine's host name or the
// address text of one of its live interfaces. Nothing is resolved.
bool isLocalHost(const char* host);

class VennicOsType {
public:
    enum { UNKNOWN = 0, IRIX = 1, LINUX = 2, WINDOWS_NT = 3, MAC_OSX = 4 };

    static int getLocalType() { return LINUX; }
    static VennicStr getLocalVersion() { return VennicStr("unknown"); }
    // The names are wire values: "Unknown", "Irix", "Linux", "WindowsNT",
    // "MacOSX". Reading ignores case; anything else is 0.
    static const char* getTypeStr(int type);
    static int getTypeFromStr(const char* text);
    static const char* typeUnknown() { return "Unknown"; }
    static const char* typeIrix() { return "Irix"; }
    static const char* typeLinux() { return "Linux"; }
    static const char* typeWindowsNT() { return "WindowsNT"; }
    static const char* typeMacOSX() { return "MacOSX"; }
};

// ---------------------------------------------------------------------------
// VennicServerInfo: the public value that owns one daemon record.
class VennicServerInfo {
public:
    VennicServerInfo();
    VennicServerInfo(const VennicDaemonInfo& info);  // NOLINT
    VennicServerInfo(const VennicServerInfo& other);
    ~VennicServerInfo();
    VennicServerInfo& operator=(const VennicServerInfo& other);
    VennicServerInfo& operator=(const VennicDaemonInfo& info);

    const VennicDaemonInfo& getDaemonInfo() const { return *info_; }

    const char* getHostName() const;
    const char* getHostUUID() const;
    const char* getDisplayName() const;
    const char* getDatabase() const;
    const char* getStorageId() const;
    const char* getProduct() const;
    const char* getVendor() const;
    int getProductVersionMajor() const;
    int getProductVersionMinor() const;
    int getProductVersionMaint() const;
    int getProductBuild() const;
    const char* getProductVersionStr() const;
    int getVersionMajor() const;
    int getVersionMinor() const;
    int getVersionMaint() const;

    void setProduct(const char* v);
    void setVendor(const char* v);
    void setProductVersionMajor(int v);
    void setProductVersionMinor(int v);
    void setProductVersionMaint(int v);
    void setProductBuild(int v);
    void setProductVersionStr(const char* v);
    void setStorageId(const char* v);
    void setDatabase(const char* v);

    VennicServerId getServerId() const;
    bool isLocal() const;
    bool matches(const VennicServerId& id) const;
    bool isSameServer(const VennicServerInfo& other) const;
    bool operator==(const VennicServerInfo& other) const;

private:
    VennicDaemonInfo* info_;
};

// ---------------------------------------------------------------------------
// Dictionaries, metadata blobs and node events over attribute streams.
class VennicDictionary {
public:
    class Imp;

    VennicDictionary(const char* text = nullptr);  // NOLINT
    VennicDictionary(const VennicDictionary& other);
    VennicDictionary& operator=(const VennicDictionary& other);
    ~VennicDictionary();

    const char* c_str() const;
    bool getValue(const char* name, VennicStr& value) const;
    bool getValue(const char* name, int& value) const;
    // The name must hold no blank; neither text may be null.
    void setValue(const char* name, const char* value);
    void setValue(const char* name, int value);
    bool operator==(const VennicDictionary& other) const;
    bool operator!=(const VennicDictionary& other) const { return !(*this == other); }

private:
    Imp* imp_;
};

class VennicMetaData {
public:
    static const char* formatBlob() { return "BLOB"; }
    static const char* formatXml() { return "XML"; }

    // A metadata payload with its format and version, packed as one
    // attribute stream ("FORMAT", "VERSION_MAJOR", "VERSION_MINOR", "DATA").
    class Blob {
    public:
        explicit Blob(const char* text);
        Blob(const char* data, const char* format, int major, int minor);
        Blob(const Blob& other);
        Blob& operator=(const Blob& other);
        virtual ~Blob();

        const char* c_str() const;
        // Null when absent; the text stays valid until the same getter runs
        // again or the blob goes.
        const char* getFormat();
        const char* getData();
        // True only when both numbers are present.
        bool getVersion(int& major, int& minor);

    private:
        struct Imp;
        Imp* imp_;
    };
};

class VennicNodeEvent {
public:
    // What programs implement to receive the events of a node (called on
    // the event monitor's thread).
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void handleEvent(const VennicNodeEvent& event) = 0;
    };

    VennicNodeEvent(const VennicNodeId& node, const char* type, const VennicDictionary& details)
        : node_(node), type_(type), details_(details)
    {
    }

    const VennicNodeId& getNodeId() const { return node_; }
    const char* getType() const { return type_.c_str(); }
    const VennicDictionary& getDetails() const { return details_; }
    bool operator==(const VennicNodeEvent& other) const
    {
        return node_ == other.node_ && type_ == other.type_ && details_ == other.details_;
    }

private:
    VennicNodeId node_;
    VennicStr type_;
    VennicDictionary details_;
};
