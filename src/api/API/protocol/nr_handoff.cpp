// nr_handoff.cpp: the wire form of the server's verdict on a job hand-off.
#include "nr_handoff.h"

#include <cstring>

#include "g_packet_data.h"

// Converts the verdict on a job hand-off between its record and its bytes, with flags at 0, a
// reserved word at 4 and text from 8, and maps refusal flags to a message id.
void MgrReadNewJobResponse(const unsigned char (&bytes)[kNewJobResponseSize],
                           tag_NEWJOBRESPONSE& response)
{
    response.Flags = gGetU32LE(bytes);
    response.Reserved = gGetU32LE(bytes + 4);
    gReadFieldText(bytes + 8, kNewJobResponseTextSize, response.Text, sizeof response.Text);
}

void MgrWriteNewJobResponse(uint32_t flags, const char* text,
                            unsigned char (&bytes)[kNewJobResponseSize])
{
    // Clears the reserved word and terminates the text: at most 255 characters are copied, so the
    // last byte stays 0.
    std::memset(bytes, 0, sizeof bytes);
    gPutU32LE(bytes, flags);
    if (text) {
        size_t n = strnlen(text, kNewJobResponseTextSize - 1);
        std::memcpy(bytes + 8, text, n);
    }
}

int MgrNewJobRefusalMessage(uint32_t flags)
{
    // The order decides: with NJR_NO_DISK_SPACE and NJR_JOB_FILE both set, the result is 1156.
    if (flags & NJR_NO_DISK_SPACE)
        return 1156;
    if (flags & NJR_NO_PLUGIN)
        return 1157;
    if (flags & NJR_JOB_FILE)
        return 1005;
    if (flags & NJR_NO_JOB_SERVER)
        return 1158;
    return 1020;
}
