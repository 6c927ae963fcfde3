// nr_file.h: one text file opened for reading or writing (nrFile), and the
// library's sectioned key-value format on top of it (nrFileVPairs), in which
// the install configuration "nrapi.conf" is kept:
//
//     #
//     [SectionName]
//     #
//     Key=Value
//
// A line that begins with '#' is a comment, empty lines are skipped, and a
// section runs until the next line that begins with '['. A key matches a line
// when the text before the line's first '=', with blanks and tabs around it
// trimmed, equals the key exactly.
//
// Thread contract: an object belongs to one thread at a time. Values returned
// by the reading functions point into the object's line buffer and stay valid
// until the next read.
#pragma once

#include <cstdio>

#include "g_time.h"

class nrFile {
public:
    nrFile() noexcept;
    virtual ~nrFile();
    nrFile(const nrFile&) = delete;
    nrFile& operator=(const nrFile&) = delete;

    // Open the file as text; the bool is not used. A null or empty path, or a
    // file that cannot be opened (logged), gives false. A stream opened
    // before is closed first.
    virtual bool OpenRead(const char* path, bool unused = false);
    virtual bool OpenWrite(const char* path, bool unused = false);
    // Closes the stream (a failure is logged); no stream afterwards.
    virtual void Close();
    // Back to the start of the file.
    void Reset();
    // Pushes buffered output to the file; false when that fails.
    bool Flush();

    bool IsOpen() const noexcept { return m_File != nullptr; }

protected:
    FILE* m_File;
    bool m_ReadMode;        // true after OpenRead, false after OpenWrite
    char m_Text[1024];      // spare text field, never filled

private:
    // What both opens do: the stream opened (a failure logged) in the mode,
    // then the one before closed and the new one held.
    bool Open(const char* path, bool read);
};

class nrFileVPairs : public nrFile {
public:
    nrFileVPairs() noexcept;
    ~nrFileVPairs() override;

    // Writing; each returns true when the line was written. A null or empty
    // key (or section name) writes nothing and returns false.
    bool WriteHeader(const char* section);
    bool Write(const char* text);
    bool WritePair(const char* key, unsigned int value);
    bool WritePair(const char* key, int value);
    bool WritePair(const char* key, bool value);
    bool WritePair(const char* key, short value);
    bool WritePair(const char* key, float value);
    // Backslashes are written as slashes; null gives false, an empty value
    // writes nothing and gives true. A value is cut at its first line end.
    bool WritePair(const char* key, const char* value);
    bool WritePair(const char* key, const tag_GTIME* value);
    bool WritePairHex(const char* key, unsigned int value);

    // Positions the file after the header line of the section (name with or
    // without brackets); true when found.
    bool LocateSection(const char* section);
    // The value of key, looked up from the current position (after locating
    // the section first when locate is true), or null. The search stops at
    // the next section header.
    char* LocateValue(const char* section, const char* key, bool locate = true);

    // Typed reads: each locates the section first. False when the target is
    // null or the key is missing. A value that does not convert leaves the
    // target unchanged (tag_GTIME: zeroed) and still gives true.
    bool ReadPair(const char* section, const char* key, unsigned int* value);
    bool ReadPair(const char* section, const char* key, int* value);
    bool ReadPair(const char* section, const char* key, bool* value);
    bool ReadPair(const char* section, const char* key, short* value);
    bool ReadPair(const char* section, const char* key, float* value);
    // Copies the value text, cut at its line end, into value, which holds
    // size bytes (the copy is cut to size - 1 characters and terminated).
    bool ReadPair(const char* section, const char* key, char* value, size_t size);
    bool ReadPair(const char* section, const char* key, tag_GTIME* value);
    bool ReadPairHex(const char* section, const char* key, unsigned int* value);

    // The next line that does not begin with '#', without its line feed,
    // copied into buf (size bytes) when given; returns buf, or the line
    // buffer when buf is null, or null at the end of the file.
    char* GetLine(char* buf = nullptr, size_t size = 0);

    // Helpers on a line of text.
    static char* FirstBlank(char* text);
    static char* FirstNonblank(char* text, bool whitespace);
    static char* NextValue(char* text);
    // Copies text from its first non-blank, cut at the first line end, into
    // out (size bytes); true.
    static bool ReadFilename(char* text, char* out, size_t size);

private:
    bool ReadLine();                   // next raw line into m_Line
    bool KeyMatches(const char* key);  // m_Line holds key=...
    char m_Line[1024];
};
