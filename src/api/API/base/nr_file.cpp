// Text files and the sectioned key-value format.
#include "nr_file.h"

#include <cerrno>
#include <cstring>

#include "g_util.h"
#include "nr_api_log.h"

// ---- nrFile ----------------------------------------------------------------

nrFile::nrFile() noexcept : m_File(nullptr), m_ReadMode(false)
{
    m_Text[0] = '\0';
}

nrFile::~nrFile()
{
    nrFile::Close();
}

// A null or empty path gives null without a log entry; a failed open is logged with the system's
// reason.
static FILE* OpenLogged(const char* path, const char* mode)
{
    if (!path || !*path) return nullptr;
    FILE* f = fopen(path, mode);
    if (!f) {
        char err[256];
        gSysError(err);
        nrSysLog::GlobalLog(1, "Failed to open %s: %s.", path, err);
    }
    return f;
}

bool nrFile::Open(const char* path, bool read)
{
    // The new file is opened before the old one is closed, so a failed open leaves the current
    // file in use. The "e" in the mode closes the descriptor when the process runs another
    // program.
    FILE* f = OpenLogged(path, read ? "re" : "we");
    if (!f) return false;
    Close();
    m_File = f;
    m_ReadMode = read;
    return true;
}

bool nrFile::OpenRead(const char* path, bool)
{
    return Open(path, true);
}

bool nrFile::OpenWrite(const char* path, bool)
{
    return Open(path, false);
}

void nrFile::Close()
{
    if (!m_File) return;
    FILE* f = m_File;
    // Cleared first because the handle is invalid after fclose even when that fails. fclose writes
    // out what is still buffered, so a full disk may show up only here.
    m_File = nullptr;
    if (fclose(f) != 0) {
        char err[256];
        gSysError(err);
        nrSysLog::GlobalLog(1, "Failed to close file: %s.", err);
    }
}

bool nrFile::Flush()
{
    // The error flag of a stream stays set, so an earlier failed write makes this false even when
    // the flush itself works.
    return m_File && fflush(m_File) == 0 && !ferror(m_File);
}

void nrFile::Reset()
{
    // rewind also clears the end-of-file and error flags, so a file read to its end can be
    // searched again.
    if (m_File) rewind(m_File);
}

// ---- nrFileVPairs: writing ---------------------------------------------------

nrFileVPairs::nrFileVPairs() noexcept
{
    m_Line[0] = '\0';
}

nrFileVPairs::~nrFileVPairs() = default;

static bool HasText(const char* s) { return s && *s; }

bool nrFileVPairs::WriteHeader(const char* section)
{
    if (!m_File || !HasText(section)) return false;
    // The two '#' lines around the header are skipped again on reading.
    return fprintf(m_File, "#\n[%s]\n#\n", section) >= 0;
}

bool nrFileVPairs::Write(const char* text)
{
    if (!m_File || !text) return false;
    // The text goes in as an argument and not as the format, so a percent sign in it is written as
    // it stands.
    return fprintf(m_File, "%s\n", text) >= 0;
}

bool nrFileVPairs::WritePair(const char* key, unsigned int value)
{
    if (!m_File || !HasText(key)) return false;
    // True means the stream took the line. It may still sit in the buffer, so a disk error can
    // come up as late as Flush or Close; the other writers work the same way.
    return fprintf(m_File, "%s=%u\n", key, value) >= 0;
}

bool nrFileVPairs::WritePair(const char* key, int value)
{
    if (!m_File || !HasText(key)) return false;
    return fprintf(m_File, "%s=%d\n", key, value) >= 0;
}

bool nrFileVPairs::WritePair(const char* key, bool value)
{
    if (!m_File || !HasText(key)) return false;
    // Only a flag whose byte holds exactly 1 is written as set.
    unsigned char byte = 0;
    // The byte is copied out because reading a bool that holds something other than 0 or 1 is
    // undefined.
    memcpy(&byte, &value, 1);
    return fprintf(m_File, "%s=%d\n", key, byte == 1 ? 1 : 0) >= 0;
}

bool nrFileVPairs::WritePair(const char* key, short value)
{
    if (!m_File || !HasText(key)) return false;
    return fprintf(m_File, "%s=%d\n", key, static_cast<int>(value)) >= 0;
}

bool nrFileVPairs::WritePair(const char* key, float value)
{
    if (!m_File || !HasText(key)) return false;
    // Zero-padded to 18 characters with nine decimals: 1.5 is written as 00000001.500000000.
    return fprintf(m_File, "%s=%018.9f\n", key, static_cast<double>(value)) >= 0;
}

bool nrFileVPairs::WritePair(const char* key, const char* value)
{
    if (!m_File || !HasText(key) || !value) return false;
    // An empty value writes no line and still counts as success. Reading the key later reports it
    // as not found, and the reader's variable keeps what it had.
    if (!*value) return true;
    // Backslashes become slashes; a line end inside the value would start a
    // line of its own (a forged key or section), so the value stops there.
    size_t len = strcspn(value, "\r\n");
    if (fprintf(m_File, "%s=", key) < 0) return false;
    for (size_t i = 0; i < len; ++i) {
        char c = value[i] == '\\' ? '/' : value[i];
        if (fputc(c, m_File) == EOF) return false;
    }
    return fputc('\n', m_File) != EOF;
}

bool nrFileVPairs::WritePair(const char* key, const tag_GTIME* t)
{
    if (!m_File || !HasText(key) || !t) return false;
    // The day of the week stands between month and day. ReadPair for times relies on this same
    // order.
    return fprintf(m_File, "%s=%u %u %u %u %u %u %u %u\n", key, t->year, t->month,
                   t->dayOfWeek, t->day, t->hour, t->minute, t->second,
                   t->millisecond) >= 0;
}

bool nrFileVPairs::WritePairHex(const char* key, unsigned int value)
{
    if (!m_File || !HasText(key)) return false;
    return fprintf(m_File, "%s=%08X\n", key, value) >= 0;
}

// ---- nrFileVPairs: reading ---------------------------------------------------

bool nrFileVPairs::ReadLine()
{
    if (!m_File) return false;
    // Keeps the line end in m_Line and overwrites the line before, along with anything still
    // pointing into it.
    return fgets(m_Line, sizeof m_Line, m_File) != nullptr;
}

static bool SkippedLine(const char* line)
{
    return line[0] == '\n' || line[0] == '\r' || line[0] == '#';
}

static bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Takes the name with or without brackets: "net" and "[net]" both search for "[net]".
bool nrFileVPairs::LocateSection(const char* section)
{
    if (!m_File || !HasText(section)) return false;
    char pattern[300];
    if (section[0] == '[')
        snprintf(pattern, sizeof pattern, "%s", section);
    else
        snprintf(pattern, sizeof pattern, "[%s]", section);
    size_t plen = strlen(pattern);

    // Each search starts at the top of the file, so sections and keys can be asked for in any
    // order.
    Reset();
    while (ReadLine()) {
        if (SkippedLine(m_Line)) continue;
        // A header is a line that opens with the bracketed name; a value that
        // merely holds the name somewhere is no header.
        const char* p = m_Line;
        while (IsBlankOrTab(*p)) ++p;
        // The closing bracket is part of the comparison, so "[net]" does not match "[network]".
        // The file is left just behind the header, where LocateValue reads on.
        if (strncmp(p, pattern, plen) == 0) return true;
    }
    return false;
}

bool nrFileVPairs::KeyMatches(const char* key)
{
    const char* eq = strchr(m_Line, '=');
    if (!eq) return false;
    const char* b = m_Line;
    const char* e = eq;
    while (b < e && IsBlankOrTab(*b)) ++b;
    while (e > b && IsBlankOrTab(e[-1])) --e;
    size_t klen = strlen(key);
    // Both length and characters must agree, case included: " Port = 5" matches "Port", while
    // "Port2=5" does not.
    return static_cast<size_t>(e - b) == klen && strncmp(b, key, klen) == 0;
}

// Returns a pointer into m_Line that holds until the next line is read. With locate false, the
// search goes on from the current position, and section is not used.
char* nrFileVPairs::LocateValue(const char* section, const char* key, bool locate)
{
    if (locate && !LocateSection(section)) return nullptr;
    if (!HasText(key) || !m_File) return nullptr;
    while (ReadLine()) {
        if (SkippedLine(m_Line)) continue;
        // The next section begins here, so the key is not in this one.
        if (m_Line[0] == '[') return nullptr;
        char* lf = strchr(m_Line, '\n');
        if (lf) *lf = '\0';
        if (!KeyMatches(key)) continue;
        // KeyMatches has already found the '=', so strchr cannot return null here.
        return FirstNonblank(strchr(m_Line, '=') + 1, true);
    }
    return nullptr;
}

// The result tells whether the key was found, not whether its value could be read. Text that is no
// number leaves *value alone, so a default set beforehand survives; the other numeric readers do
// the same.
bool nrFileVPairs::ReadPair(const char* section, const char* key, unsigned int* value)
{
    if (!value) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    unsigned int n;
    if (sscanf(v, "%u", &n) == 1) *value = n;
    return true;
}

bool nrFileVPairs::ReadPair(const char* section, const char* key, int* value)
{
    if (!value) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    int n;
    if (sscanf(v, "%d", &n) == 1) *value = n;
    return true;
}

bool nrFileVPairs::ReadPair(const char* section, const char* key, bool* value)
{
    if (!value) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    int n;
    // Any number other than 0 reads as true, though the writer produces just 0 and 1.
    if (sscanf(v, "%d", &n) == 1) *value = n != 0;
    return true;
}

bool nrFileVPairs::ReadPair(const char* section, const char* key, short* value)
{
    if (!value) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    int n;
    if (sscanf(v, "%d", &n) == 1) *value = static_cast<short>(n);
    return true;
}

bool nrFileVPairs::ReadPair(const char* section, const char* key, float* value)
{
    if (!value) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    float n;
    if (sscanf(v, "%f", &n) == 1) *value = n;
    return true;
}

bool nrFileVPairs::ReadPair(const char* section, const char* key, char* value, size_t size)
{
    if (!value || size == 0) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    // LocateValue cuts the line at '\n' only, so this also drops the '\r' of a file with Windows
    // line ends.
    size_t len = strcspn(v, "\r\n");
    // Leaves room for the terminator: with size 8, at most 7 characters are kept and the rest is
    // cut off without an error.
    if (len > size - 1) len = size - 1;
    memcpy(value, v, len);
    value[len] = '\0';
    return true;
}

bool nrFileVPairs::ReadPair(const char* section, const char* key, tag_GTIME* t)
{
    if (!t) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    // Once the key is found, the old time is gone. With fewer than eight numbers in the value, the
    // result is all zeros and the call still returns true.
    memset(t, 0, sizeof *t);
    unsigned int f[8];
    if (sscanf(v, "%u %u %u %u %u %u %u %u", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
               &f[6], &f[7]) == 8) {
        t->year = f[0];
        t->month = f[1];
        t->dayOfWeek = f[2];
        t->day = f[3];
        t->hour = f[4];
        t->minute = f[5];
        t->second = f[6];
        t->millisecond = f[7];
    }
    return true;
}

bool nrFileVPairs::ReadPairHex(const char* section, const char* key, unsigned int* value)
{
    if (!value) return false;
    const char* v = LocateValue(section, key, true);
    if (!v) return false;
    unsigned int n;
    // Reads what WritePairHex writes, 000000FF giving 255; %x also accepts a leading 0x.
    if (sscanf(v, "%x", &n) == 1) *value = n;
    return true;
}

// Blank lines are returned as empty text here, unlike in the key search, which passes over them.
// Without a buffer the result is m_Line itself, overwritten by the next read.
char* nrFileVPairs::GetLine(char* buf, size_t size)
{
    while (ReadLine()) {
        if (m_Line[0] == '#') continue;
        char* lf = strchr(m_Line, '\n');
        if (lf) *lf = '\0';
        if (!buf) return m_Line;
        if (size == 0) return nullptr;
        snprintf(buf, size, "%s", m_Line);
        return buf;
    }
    return nullptr;
}

// ---- text helpers --------------------------------------------------------------

char* nrFileVPairs::FirstBlank(char* text)
{
    while (*text && *text != ' ') ++text;
    return text;
}

char* nrFileVPairs::FirstNonblank(char* text, bool whitespace)
{
    if (whitespace) {
        while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
    } else {
        while (*text == ' ') ++text;
    }
    return text;
}

// From "10  20" it moves to "20". On the last value it ends at the terminator, so an empty string
// means there are no more. Only a space ends a value; a tab does not.
char* nrFileVPairs::NextValue(char* text)
{
    return FirstNonblank(FirstBlank(text), true);
}

bool nrFileVPairs::ReadFilename(char* text, char* out, size_t size)
{
    if (!text || !out || size == 0) return false;
    const char* p = FirstNonblank(text, false);
    // Blanks inside the name are kept; only a line end or the end of the text stops it.
    size_t len = strcspn(p, "\r\n");
    if (len > size - 1) len = size - 1;
    memcpy(out, p, len);
    out[len] = '\0';
    return true;
}
