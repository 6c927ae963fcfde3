// The job description document loader: any text through the XML parser and
// the Load of every version of the job record, the task-less job info and
// the dependency list. A record that loads and saves must come out as a
// document that parses, loads and saves again unchanged, and its texts must
// be terminated inside their fields.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "nr_job.h"
#include "nr_task.h"
#include "nr_xml_file.h"
#include "qv_parse.h"

namespace {

std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data() ? stream.Data() : "";
}

// True when the bytes are well-formed UTF-8. The round trip is checked on
// such texts only: texts in other encodings pass through the records byte
// for byte (the adapter gets the job's own encoding), and TinyXML, reading
// as UTF-8, takes a lead byte with whatever follows it; once the writer has
// left out a control character after such a byte, what follows may be the
// next tag.
bool WellFormedUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2)
                return false;
        i += n;
    }
    return true;
}

template <size_t N>
void CheckField(const char (&field)[N])
{
    FUZZ_CHECK(strnlen(field, N) < N);
}

void CheckRecord(nrCJob& job)
{
    tag_XmlJob* j = job.Job();
    FUZZ_CHECK(j != nullptr);
    CheckField(j->Name);
    CheckField(j->UnicodeName);
    CheckField(j->Description);
    CheckField(j->User);
    CheckField(j->Computer);
    CheckField(j->JobShare);
    CheckField(j->Encoding);
    CheckField(j->PlugName);
    CheckField(j->Alerts.EmailFrom);
    CheckField(j->Alerts.EmailTo);
    CheckField(j->Alerts.EmailServer);
    FUZZ_CHECK(job.Servers().Count() >= 0);
    FUZZ_CHECK(job.Dependencies().Count() >= 0);
    if (nrTaskManager* tasks = job.Tasks()) {
        int n = tasks->TaskCount();
        FUZZ_CHECK(n >= 0);
        for (int i = 0; i < n && i < 64; ++i) {
            tagJOBTASKS t{};
            FUZZ_CHECK(tasks->CopyTask(i, &t));
        }
    }
    if (auto* v3 = dynamic_cast<nrCJob3*>(&job))
        CheckField(v3->AssignedSrvGrp);
    if (auto* v2010 = dynamic_cast<nrCJob2010*>(&job))
        CheckField(v2010->VennicClientHostUUID);
}

using Factory = std::function<std::unique_ptr<nrCJob>()>;

void LoadAs(const char* text, bool roundTrip, const Factory& make)
{
    std::unique_ptr<nrCJob> job = make();
    if (!job->Parse(text) || !job->Load())
        return;
    CheckRecord(*job);
    if (!job->Save() || !roundTrip)
        return;
    // What was written reads back, and from then on a record survives its
    // own write unchanged (the first write may leave out what XML cannot
    // carry, such as control characters in a text; each write stamps the
    // time of the last update).
    std::string printed = Print(*job);
    std::unique_ptr<nrCJob> again = make();
    FUZZ_CHECK(again->Parse(printed.c_str()));
    FUZZ_CHECK(again->Load());
    CheckRecord(*again);
    FUZZ_CHECK(job->Servers().Count() == again->Servers().Count());
    FUZZ_CHECK(job->Dependencies().Count() == again->Dependencies().Count());
    FUZZ_CHECK(again->Save());
    std::string second = Print(*again);
    std::unique_ptr<nrCJob> third = make();
    FUZZ_CHECK(third->Parse(second.c_str()));
    FUZZ_CHECK(third->Load());
    FUZZ_CHECK(std::memcmp(again->Job(), third->Job(), sizeof(tag_XmlJob)) == 0);
}

// The manager's reading of an uploaded job: the text, its plain form, the
// record. Null when it refuses the text.
std::unique_ptr<nrCJob> ReadUpload(const std::string& text)
{
    auto job = std::make_unique<nrCJob>();
    if (!job->ParseOutside(text.c_str()) || !nrMakePlain(*job) || !job->Load())
        return nullptr;
    return job;
}

// A job in its plain form (as a node server makes the details it takes)
// goes to the manager in its stream form, or parked as its file text: the
// manager takes the same document from either, or refuses both.
void CheckSentForms(const char* text)
{
    nrCJob job;
    if (!job.Parse(text) || !nrMakePlain(job) || !job.Load() || !job.Save())
        return;
    const std::string stream = Print(job);
    if (!job.Park())
        return;
    const std::string* file = job.ParkedText();
    FUZZ_CHECK(file != nullptr);
    const std::unique_ptr<nrCJob> fromStream = ReadUpload(stream);
    const std::unique_ptr<nrCJob> fromFile = ReadUpload(*file);
    FUZZ_CHECK((fromStream == nullptr) == (fromFile == nullptr));
    if (fromStream != nullptr)
        FUZZ_CHECK(Print(*fromStream) == Print(*fromFile));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    std::string text(reinterpret_cast<const char*>(data), size);   // ends with its NUL

    static const Factory kMakers[] = {
        [] { return std::make_unique<nrCJob>(); },
        [] { return std::make_unique<nrCJob2>(); },
        [] { return std::make_unique<nrCJob3>(); },
        [] { return std::make_unique<nrCJob2010>(); },
        [] { return std::make_unique<nrCJobInfo>(); },
    };
    const bool roundTrip = WellFormedUtf8(text);
    for (const Factory& make : kMakers)
        LoadAs(text.c_str(), roundTrip, make);
    if (roundTrip)
        CheckSentForms(text.c_str());

    // The details read in slices from the content set aside (unpacked from
    // restart points) are the element as the whole document prints it, in
    // slices of any size, each moving on.
    nrXml tree;
    if (tree.Parse(text.c_str()) && !tree.Error()) {
        std::string whole;
        size_t total = 0;
        FUZZ_CHECK(tree.ElementTextSlice("/Job/JobDetails", 0, std::string::npos / 2, whole, total));
        FUZZ_CHECK(whole.size() == total);
        nrXml aside(tree);
        if (aside.SetAside("/Job/JobDetails")) {
            const size_t count = 4 + size % 61;
            std::string joined;
            size_t length = 0;
            while (joined.size() < total) {
                std::string slice;
                FUZZ_CHECK(aside.ElementTextSlice("/Job/JobDetails", joined.size(), count, slice, length));
                FUZZ_CHECK(length == total);
                FUZZ_CHECK(!slice.empty() && slice.size() <= count);
                joined += slice;
            }
            FUZZ_CHECK(joined == whole);
        }
    }

    nrCJobDependency depend;
    if (depend.Parse(text.c_str()) && depend.Load()) {
        int n = depend.ListCount();
        FUZZ_CHECK(n >= 0);
        FUZZ_CHECK(depend.Save());
        std::string printed = Print(depend);
        if (!roundTrip)
            return 0;
        nrCJobDependency again;
        FUZZ_CHECK(again.Parse(printed.c_str()));
        FUZZ_CHECK(again.Load());
        FUZZ_CHECK(again.ListCount() == n);
    }
    return 0;
}
