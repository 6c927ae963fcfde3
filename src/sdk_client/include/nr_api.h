// nr_api.h: the error base of the queue library's public objects, the one
// error type the library throws, and the functions that describe the library
// itself (module description, bridge to the older library edition).
//
// Thread contract: an nrApi object belongs to its owner's thread, like the
// object that derives from it. nrApiError is a plain value. nrInit2xDLL and
// nrClose2xDLL may be called from any thread (they take the bridge lock).
#pragma once

#include <exception>

struct tag_nrModuleInfo;  // the module description record of the data model

// API error codes with a message text of their own (the others read as
// "#<code> <text of message 1020>").
enum nrApiErrorCode : int {
    NRAPI_OK = 0,
    NRAPI_ERR_TIMEOUT = 15,     // socket time-out
    NRAPI_ERR_LOAD = 18,        // a document or record could not be loaded
    NRAPI_ERR_SOCKET = 21,      // any other socket failure (see GetGError)
};

// Socket statuses that TranslateError maps to API codes.
constexpr int NRAPI_SOCK_TIMEOUT = static_cast<int>(0xFFAA0000u);
constexpr int NRAPI_SOCK_STATUS1 = static_cast<int>(0xFFAA0001u);
constexpr int NRAPI_SOCK_STATUS2 = static_cast<int>(0xFFAA0002u);

// The library's one exception type. It is thrown by value and carries the
// API error code and its text, taken when the error was raised (so it stays
// valid after the object that raised it is gone). Catch it by reference:
//     try { nrXml doc(path); } catch (const nrApiError& e) { e.Code(); }
class nrApiError : public std::exception {
public:
    // text may be null; it is copied (cut to 255 characters).
    explicit nrApiError(int code, const char* text = nullptr) noexcept;

    int Code() const noexcept { return m_Code; }
    const char* Text() const noexcept { return m_Text; }
    const char* what() const noexcept override { return m_Text; }

private:
    int m_Code;
    char m_Text[256];
};

// Base of the library's public objects: the last API error code, the system
// error code behind it and the text of the error.
class nrApi {
public:
    nrApi() noexcept;
    virtual ~nrApi();

    int GetError() const noexcept { return m_Error; }
    int GetGError() const noexcept { return m_GError; }

    // The text of the current API error, from the message resources. Valid
    // until the next call on this object or until the resources change.
    const char* GetErrorText();

    // Maps a socket status to an API code and sets the system error code;
    // the caller stores the returned code.
    int TranslateError(int status) noexcept;

    // The message id of an API error code, or -1 when the code has none.
    static int MessageId(int code) noexcept;

protected:
    // Sets the API error code and throws it, with its text, as nrApiError.
    [[noreturn]] void ThrowError(int code);

    char m_ErrorText[64];
    int m_GError;   // system error code, 0 when none
    int m_Error;    // API error code, 0 = no error
};

// A loaded shared library (the bridge's handle). Not copyable.
class _g_DynaLib {
public:
    _g_DynaLib() noexcept : m_Handle(nullptr) {}
    ~_g_DynaLib();
    _g_DynaLib(const _g_DynaLib&) = delete;
    _g_DynaLib& operator=(const _g_DynaLib&) = delete;

    // Loads the library with every symbol bound at once; true on success.
    // Logs nothing. A library loaded before is closed first.
    bool Open(const char* path);
    // The address of a symbol, null when the loader reports an error.
    void* Symbol(const char* name);
    void* Handle() const noexcept { return m_Handle; }

private:
    void* m_Handle;
};

// Fills the record with the library's own module description.
void nrGetModuleInfo(tag_nrModuleInfo& info);

// Use count of the older library edition "libqueuecore23.so": the first use
// loads it (found along the library search path). The argument is not used.
bool nrInit2xDLL(const char* unused = nullptr);
bool nrClose2xDLL();
