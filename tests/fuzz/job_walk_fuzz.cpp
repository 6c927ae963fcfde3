// The fast readers of large job files against the whole parse. The same
// bytes go
//   - to the server's split of a received job file (the tag walk that cuts
//     out the details and the task states) and to the server's whole read
//     of it: when the split takes the file apart, the job it reads and the
//     details it hands to the adapter must be those of the whole read;
//   - to the command adapter's index of a details file and to its whole
//     read: the same command template, folders, parameters and task rows,
//     in the same order;
//   - to the manager's acceptance of a job document: when it takes the
//     document, the file it writes must give the server, split or whole,
//     the user, plug-in, flags and name that the manager's record holds.
#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "job_details.h"
#include "nr_job.h"
#include "nr_srv_jobfiles.h"
#include "nr_xml_file.h"

namespace {

// Every node below `node`, in order, with its kind, value and attributes:
// what a reader of the tree can see, without printing it again.
void Shape(const TiXmlNode* node, std::string& out)
{
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        out += std::to_string(child->Type());
        if (const TiXmlText* text = child->ToText())
            out += text->CDATA() ? "C" : "T";
        out += '[';
        out += child->ValueStr();
        if (const TiXmlElement* element = child->ToElement()) {
            for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
                out += " " + a->NameTStr() + "=" + a->ValueStr();
            out += '{';
            Shape(child, out);
            out += '}';
        }
        out += ']';
    }
}

TiXmlElement* FirstElement(TiXmlNode* parent, const char* name)
{
    return parent ? parent->FirstChildElement(name) : nullptr;
}

// The job's facts that a server acts on.
std::string Facts(nrCJob& job)
{
    tag_XmlJob* j = job.Job();
    return std::string(job.User() ? job.User() : "") + "|" + (job.Name() ? job.Name() : "") + "|" +
           (job.PluginName() ? job.PluginName() : "") + "|" + std::to_string(j->PlugVersion) + "|" +
           std::to_string(j->Flags) + "|" + std::to_string(j->JobHandle) + "|" + std::to_string(j->NumberTasks);
}

// The server's split against its whole read of the job file.
void CompareServerReads(const std::string& path)
{
    nrCJob whole;
    const bool wholeRead = whole.OpenRead(path.c_str()) && whole.Load();
    whole.Close();
    std::string light;
    SrvJobDetailsSpan span;
    if (!SrvReadJobWithoutSections(path, light, span) || !wholeRead)
        return;   // read whole, or refused either way

    nrCJob part;
    FUZZ_CHECK(part.LoadText(light));
    FUZZ_CHECK(part.Load());
    FUZZ_CHECK(Facts(part) == Facts(whole));

    // The tree of the split read is the whole one without the content of
    // the two sections.
    TiXmlNode* job = FirstElement(whole.GetDocument(), "Job");
    FUZZ_CHECK(job != nullptr);
    std::string detailsShape;
    if (TiXmlElement* details = FirstElement(job, "JobDetails")) {
        Shape(details, detailsShape);
        details->Clear();
    }
    if (TiXmlElement* tasks = FirstElement(job, "JobTasks"))
        tasks->Clear();
    std::string wholeShape;
    std::string partShape;
    Shape(whole.GetDocument(), wholeShape);
    Shape(part.GetDocument(), partShape);
    FUZZ_CHECK(partShape == wholeShape);

    // The details the adapter gets hold the section's nodes.
    const std::string written = path + ".details";
    FUZZ_CHECK(SrvWriteDetailsFromJob(path, span, written));
    TiXmlDocument details;   // read as the adapter reads it
    FUZZ_CHECK(details.LoadFile(written.c_str(), TIXML_ENCODING_UTF8));
    std::string spanShape;
    if (TiXmlElement* root = FirstElement(&details, "details"))
        Shape(root, spanShape);
    FUZZ_CHECK(spanShape == detailsShape);
    std::remove(written.c_str());
}

struct AdapterReading {
    bool loaded = false;
    std::string text;
};

AdapterReading ReadDetails(const std::string& path, bool indexed)
{
    std::remove((path + ".idx").c_str());
    JobDetails details;
    details.setIndexedSizeForTest(indexed ? 0 : (1LL << 40));
    AdapterReading r;
    r.loaded = details.load(path, 1, INT32_MAX / 2);
    if (!r.loaded)
        return r;
    r.text = details.arguments() + "|" + details.workingFolder() + "|" + details.logFolder() + "|" +
             std::to_string(details.taskNameIndex()) + "|" + std::to_string(details.taskTimeout()) + "|" +
             std::to_string(details.taskCount());
    for (size_t p = 0; p < details.taskCount(); ++p) {
        const std::string* task = details.taskText(static_cast<int>(p));
        FUZZ_CHECK(task != nullptr);
        r.text += "\n" + std::to_string(details.taskHasText(static_cast<int>(p))) + *task;
    }
    for (long long n = 1; n <= 64; ++n)
        r.text += "\n" + details.jobParam(n);
    std::remove((path + ".idx").c_str());
    return r;
}

// The adapter's index against its whole read of a details file.
void CompareAdapterReads(const std::string& path)
{
    const AdapterReading whole = ReadDetails(path, false);
    const AdapterReading indexed = ReadDetails(path, true);
    FUZZ_CHECK(indexed.loaded == whole.loaded);
    FUZZ_CHECK(indexed.text == whole.text);
}

// The manager's acceptance, then the server's reads of the file it writes.
void CompareAccepted(const std::string& text, const std::string& path)
{
    nrCJob record;
    if (!record.Parse(text.c_str()) || !nrMakePlain(record) || !record.Load() || !record.Save())
        return;
    FUZZ_CHECK(nrReplaceXmlFile(record, path.c_str()));
    nrCJob whole;
    FUZZ_CHECK(whole.OpenRead(path.c_str()));
    whole.Close();
    FUZZ_CHECK(whole.Load());
    FUZZ_CHECK(Facts(whole) == Facts(record));
    std::string light;
    SrvJobDetailsSpan span;
    if (SrvReadJobWithoutSections(path, light, span)) {
        nrCJob part;
        FUZZ_CHECK(part.LoadText(light) && part.Load());
        FUZZ_CHECK(Facts(part) == Facts(record));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    static const std::string file = qvfuzz::Scratch() + "/job.xml";
    FUZZ_CHECK(qvfuzz::WriteBytes(file, data, size));
    CompareServerReads(file);
    CompareAdapterReads(file);
    CompareAccepted(std::string(reinterpret_cast<const char*>(data), size), file + ".accepted");
    return 0;
}
