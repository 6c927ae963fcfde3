// The manager's request reader and parser: the bytes of a client connection,
// cut into receives, through the line reader, and each line through the
// request checks and the word parser. Lines never carry their end and stay
// within the line limit; words are bounded, free of blanks and lower case
// where the protocol says so; table lookups give codes of the tables; the
// reply line built from any request stays within the reply limit.
//
// Input: byte 0 chooses how the rest is cut into receives.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "nr_mgr_protocol.h"

namespace {

bool HasUpper(const char* s)
{
    for (; s && *s; ++s)
        if (*s >= 'A' && *s <= 'Z')
            return true;
    return false;
}

void CheckWord(const QVString::CStr& word, bool lower)
{
    const char* w = word.Data();
    if (w == nullptr)
        return;
    size_t n = std::strlen(w);
    FUZZ_CHECK(n == static_cast<size_t>(word.Length()));
    FUZZ_CHECK(n <= static_cast<size_t>(MGR_WORD_MAX));
    FUZZ_CHECK(std::strpbrk(w, " \t\r\n") == nullptr);
    if (lower)
        FUZZ_CHECK(!HasUpper(w));
}

void CheckLine(const std::string& line)
{
    FUZZ_CHECK(line.size() <= MGR_LINE_MAX);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    (void)MgrRequestBytesOk(line.data(), line.size());

    MgrCmdParser parser;
    parser.SetRequest(line.data(), line.size());
    const char* text = parser.Data();
    size_t cut = strnlen(line.data(), line.size());
    FUZZ_CHECK((text == nullptr ? 0 : std::strlen(text)) == cut);

    bool parsed = parser.ParseCmd();
    CheckWord(parser.verbWord, true);
    CheckWord(parser.objectWord, true);
    CheckWord(parser.valueWord, true);
    CheckWord(parser.extraWord, false);
    if (!parsed) {
        FUZZ_CHECK(parser.verbWord.Length() == 0 && parser.objectWord.Length() == 0);
        FUZZ_CHECK(parser.valueWord.Length() == 0 && parser.extraWord.Length() == 0);
    }

    int verb = parser.Command();
    int object = parser.SubCommand();
    FUZZ_CHECK(verb >= MGR_VERB_GET && verb <= MGR_VERB_NONE);
    FUZZ_CHECK(object >= 0 && object < MGR_OBJ_COUNT);
    if (verb != MGR_VERB_NONE)
        FUZZ_CHECK(std::strcmp(MgrVerbName(verb), parser.verbWord.Data()) == 0);
    if (object != MGR_OBJ_NONE)
        FUZZ_CHECK(std::strcmp(MgrObjectName(object), parser.objectWord.Data()) == 0);
    FUZZ_CHECK(parser.DataSize() >= 0);
    (void)parser.GetSet();
    FUZZ_CHECK(parser.HasValue() == (parser.valueWord.Length() > 0));

    // What a handler echoes back of a request.
    const char* echoes[] = {text, parser.extraWord.Data(), parser.objectWord.Data()};
    for (const char* echo : echoes) {
        std::string reply = MgrReplyLine(MGR_BAD_REQUEST, echo);
        FUZZ_CHECK(reply.size() <= static_cast<size_t>(MGR_REPLY_LINE_MAX));
        FUZZ_CHECK(reply.size() >= 6 && reply.compare(reply.size() - 2, 2, "\r\n") == 0);
        FUZZ_CHECK(reply.compare(0, 4, "400 ") == 0);
        std::string out = MgrOutputLine(echo);
        FUZZ_CHECK(out.size() <= static_cast<size_t>(MGR_REPLY_LINE_MAX));
    }
    FUZZ_CHECK(MgrBytesAreLineSafe(line.data(), cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    if (size == 0)
        return 0;
    // Receives of 1..256 bytes: the low bits of byte 0 choose a fixed size,
    // bit 7 a size that changes from receive to receive.
    const unsigned step = (data[0] & 0x7F) + 1u;
    const bool varying = (data[0] & 0x80) != 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;

    MgrLineReader reader;
    size_t pos = 0;
    unsigned round = 0;
    size_t pending = 0;   // bytes fed since the last complete line
    while (pos < left) {
        size_t n = varying ? 1 + (step * (round + 1) * 37u) % MGR_RECV_STEP : step;
        if (n > left - pos)
            n = left - pos;
        size_t used = 0;
        MgrLineReader::Result r = reader.Feed(bytes + pos, n, used);
        // Some bytes are always taken, never more than were given, and
        // everything unless a line ended.
        FUZZ_CHECK(used >= 1 && used <= n);
        FUZZ_CHECK(r != MgrLineReader::NeedMore || used == n);
        pending += used;
        pos += used;
        ++round;
        switch (r) {
        case MgrLineReader::Line:
            FUZZ_CHECK(reader.Text().size() <= pending);
            CheckLine(reader.Text());
            FUZZ_CHECK(!reader.Started());
            pending = 0;
            break;
        case MgrLineReader::Overlong:
            // Only a line of more than the limit is refused.
            FUZZ_CHECK(pending > MGR_LINE_MAX);
            FUZZ_CHECK(!reader.Started());
            pending = 0;
            break;
        case MgrLineReader::NeedMore:
            FUZZ_CHECK(reader.Text().size() <= MGR_LINE_MAX);
            break;
        }
    }
    // The line still open at the end, as the session sees it.
    FUZZ_CHECK(reader.Text().size() <= MGR_LINE_MAX);
    reader.Clear();
    FUZZ_CHECK(!reader.Started());
    return 0;
}
