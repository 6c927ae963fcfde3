// The manager's reading of uploads: a job description ("new job") as it
// arrived, text or compressed frame, through the encoding rule, the
// decompression, the document parser and the job record's Load, in the
// order the session takes them; and the same text as the records of "set"
// uploads (client record, server schedule, alerts). Nothing may read past
// the payload, a frame inflates only to what its header records, and what
// loads carries terminated texts.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "g_zip.h"
#include "nr_info.h"
#include "nr_job.h"
#include "nr_mgr_protocol.h"

namespace {

template <size_t N>
void CheckField(const char (&field)[N])
{
    FUZZ_CHECK(strnlen(field, N) < N);
}

// A "set" upload's buffer holds the count and one zero byte.
void SetRecords(const char* text)
{
    nrCClientInfo client;
    if (client.Parse(text) && client.Load()) {
        CheckField(client.m_Info.SystemInfo.ComputerName);
        CheckField(client.m_Info.SystemInfo.User);
    }
    nrCServerSchedule schedule;
    tag_QvlSrvSchedule days{};
    if (schedule.Parse(text))
        (void)schedule.Load(days);
    nrCNotifyData alerts;
    tag_NotifyData notify{};
    if (alerts.Parse(text) && alerts.Load(notify)) {
        CheckField(notify.EmailFrom);
        CheckField(notify.EmailTo);
        CheckField(notify.EmailServer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    // The session refuses 16 bytes and fewer before reading them as a job,
    // and counts above MGR_PAYLOAD_MAX before reading at all.
    if (size <= 16 || size > MGR_PAYLOAD_MAX)
        return 0;
    // The session's buffer: the count, plus a zero byte after it.
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    std::memcpy(buffer.get(), data, size);
    buffer[size] = '\0';
    SetRecords(buffer.get());

    nrCJob record;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
    bool parsed = false;
    if (MgrPayloadIsText(bytes, size)) {
        size_t before = strnlen(buffer.get(), size);
        bool patched = MgrPatchJobEncoding(buffer.get(), size);
        // The rule changes five characters in place and nothing else.
        FUZZ_CHECK(strnlen(buffer.get(), size) == before);
        FUZZ_CHECK(std::memcmp(buffer.get() + before, data + before, size - before) == 0);
        if (patched)
            FUZZ_CHECK(std::strstr(buffer.get(), "encoding=\"ASCII\"") != nullptr);
        parsed = record.Parse(buffer.get());
    } else {
        g_Comp comp;
        if (comp.Decompress(buffer.get(), static_cast<unsigned int>(size))) {
            FUZZ_CHECK(comp.Data() != nullptr);
            const unsigned char* out = static_cast<const unsigned char*>(comp.Data());
            FUZZ_CHECK(out[comp.Length()] == 0);
            // The header's length, big-endian, is what came out.
            uint32_t recorded = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
            FUZZ_CHECK(comp.Length() == recorded);
            parsed = record.Parse(static_cast<const char*>(comp.Data()));
        } else {
            FUZZ_CHECK(comp.Data() == nullptr && comp.Length() == 0);
        }
    }
    buffer.reset();
    if (!parsed || !record.Load())
        return 0;
    tag_XmlJob* job = record.Job();
    FUZZ_CHECK(job != nullptr);
    FUZZ_CHECK(strnlen(job->Name, sizeof job->Name) < sizeof job->Name);
    FUZZ_CHECK(strnlen(job->PlugName, sizeof job->PlugName) < sizeof job->PlugName);
    const char* name = record.Name();
    FUZZ_CHECK(name == nullptr || std::strlen(name) < sizeof job->Name);
    return 0;
}
