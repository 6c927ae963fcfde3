// The readers of a job, chained as a job goes through them, on the same
// bytes:
//   1. the server's two reads of a job file (the split that cuts out the
//      details and task states, through job reception's own choice, and the
//      whole read): the same verdict, the same job, the same details;
//   2. the manager's acceptance of the bytes as a "new job" document, then
//      the server's reading of the file the manager stores: the user, the
//      fields, the command and the task rows (per number) of the manager's
//      record are those the server and the adapter act on, and a stored
//      job is never refused;
//   3. the adapter's readings of every details file the server writes (the
//      whole read, the indexed read with a new and with a kept index, and
//      the reading of a block smaller than the job): the same verdict, the
//      same command template, folders, parameters and task rows.
// An input rooted at <details> goes to the adapter as it is and, set into a
// job, through the chain; any other input goes through the chain as a job.
#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "job_details.h"
#include "nr_job.h"
#include "nr_mgr_protocol.h"
#include "nr_srv_jobfiles.h"
#include "nr_xml_file.h"
#include "../support/job_document.h"
#include "../support/xml_shape.h"

namespace {

using qvtest::XmlShape;

// What the adapter acts on in a details tree (the root's first cmdData):
// each of its elements but the task list, then each task row, by number.
std::vector<std::string> Rows(const TiXmlNode* details)
{
    std::vector<std::string> rows;
    const TiXmlElement* cmdData = details ? details->FirstChildElement("cmdData") : nullptr;
    if (cmdData == nullptr)
        return rows;
    for (const TiXmlElement* e = cmdData->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (e->ValueStr() == "TaskList")
            continue;
        std::string row = e->ValueStr() + ":";
        XmlShape(e, row);
        rows.push_back(row);
    }
    if (const TiXmlElement* list = cmdData->FirstChildElement("TaskList")) {
        for (const TiXmlElement* task = list->FirstChildElement("Task"); task;
             task = task->NextSiblingElement("Task")) {
            std::string row = "Task:";
            XmlShape(task, row);
            rows.push_back(row);
        }
    }
    return rows;
}

size_t TaskRows(const std::vector<std::string>& rows)
{
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(),
                                             [](const std::string& row) { return row.rfind("Task:", 0) == 0; }));
}

// The job's fields that a server acts on (its policy, the plug-in, the
// archive, what the adapter is told).
std::string Facts(nrCJob& job)
{
    tag_XmlJob* j = job.Job();
    return std::string(job.User() ? job.User() : "") + "|" + (job.Name() ? job.Name() : "") + "|" +
           (job.PluginName() ? job.PluginName() : "") + "|" + std::to_string(j->PlugVersion) + "|" +
           std::to_string(j->Flags) + "|" + std::to_string(j->JobHandle) + "|" + std::to_string(j->NumberTasks) + "|" +
           std::to_string(j->Version) + "|" + j->JobShare + "|" + j->Encoding + "|" + std::to_string(j->ArchiveSize) +
           "|" + std::to_string(j->ExtractedSize) + "|" + std::to_string(j->JobPriority);
}

// ---------------------------------------------------------------------------
// the adapter

struct AdapterReading {
    bool loaded = false;
    std::string job;                  // everything but the tasks
    std::vector<std::string> tasks;   // per task number; "-" for a task not read
};

bool operator==(const AdapterReading& a, const AdapterReading& b)
{
    return a.loaded == b.loaded && a.job == b.job && a.tasks == b.tasks;
}

// One reading of the details file: whole, or through the index (made anew
// unless `keepIndex`), of the tasks [first, first + count) (from 1).
AdapterReading ReadDetails(const std::string& path, bool indexed, bool keepIndex, int32_t first, int32_t count)
{
    if (!keepIndex)
        std::remove((path + ".idx").c_str());
    JobDetails details;
    details.setIndexedSizeForTest(indexed ? 0 : (1LL << 40));
    AdapterReading r;
    r.loaded = details.load(path, first, count);
    if (!r.loaded)
        return r;
    r.job = details.arguments() + "|" + details.workingFolder() + "|" + details.logFolder() + "|" +
            std::to_string(details.taskNameIndex()) + "|" + std::to_string(details.taskTimeout()) + "|" +
            std::to_string(details.taskCount());
    for (long long n = 1; n <= 64; ++n)
        r.job += "\n" + details.jobParam(n);
    for (size_t p = 0; p < details.taskCount(); ++p) {
        const std::string* task = details.taskText(static_cast<int>(p));
        r.tasks.push_back(task ? std::to_string(details.taskHasText(static_cast<int>(p))) + *task : "-");
    }
    return r;
}

// The adapter's readings of one details file, which must agree; the whole
// read is what the others are held to.
AdapterReading CompareAdapterReads(const std::string& path)
{
    const AdapterReading whole = ReadDetails(path, false, false, 1, INT32_MAX / 2);
    const AdapterReading indexed = ReadDetails(path, true, false, 1, INT32_MAX / 2);
    FUZZ_CHECK(indexed == whole);
    const AdapterReading cached = ReadDetails(path, true, true, 1, INT32_MAX / 2);
    FUZZ_CHECK(cached == whole);
    // A block of the job's second and third task, when it has more: the
    // same job and the block's tasks. A block of a job the whole read
    // refuses is refused too, whatever tasks it names.
    if (!whole.loaded) {
        FUZZ_CHECK(!ReadDetails(path, true, true, 2, 1).loaded);
        FUZZ_CHECK(!ReadDetails(path, true, false, 2, 1).loaded);
    } else if (whole.tasks.size() >= 2) {
        const int32_t count = whole.tasks.size() > 3 ? 2 : 1;
        const AdapterReading block = ReadDetails(path, true, true, 2, count);
        FUZZ_CHECK(block.loaded);
        FUZZ_CHECK(block.job == whole.job);
        FUZZ_CHECK(block.tasks.size() == whole.tasks.size());
        // (A file read whole for want of an index has every task read.)
        for (size_t p = 0; p < whole.tasks.size(); ++p) {
            const bool inBlock = p >= 1 && p < 1 + static_cast<size_t>(count);
            FUZZ_CHECK(block.tasks[p] == whole.tasks[p] || (!inBlock && block.tasks[p] == "-"));
        }
    }
    std::remove((path + ".idx").c_str());
    return whole;
}

// ---------------------------------------------------------------------------
// the server

// What a server takes from a job file: whether it loads, the job, and the
// adapter's reading of the details file it writes.
struct ServerReading {
    bool loaded = false;
    bool split = false;
    std::string facts;
    std::string shape;   // the tree the server acts on, sections emptied
    std::string details;   // the details' nodes
    std::vector<std::string> rows;   // what the adapter acts on in them
    AdapterReading adapter;
};

// The details file of a job read whole: the details element's content, as
// the adapter plug-in writes it from the tree.
bool WriteDetailsFromTree(nrXml& job, const std::string& to)
{
    nrXml writer;
    if (!writer.OpenWrite(to.c_str()))
        return false;
    TiXmlNode* details = job.FindPath("/Job/JobDetails");
    const bool written = details == nullptr || writer.WriteBranchContent(details, "details");
    return writer.Close() && written;
}

// The tree without the content of the two sections, and the details' nodes.
void TreeShapes(nrCJob& job, std::string& shape, std::string* details)
{
    TiXmlNode* root = job.GetDocument()->FirstChildElement("Job");
    if (root == nullptr)
        return;
    if (TiXmlElement* section = root->FirstChildElement("JobDetails")) {
        if (details)
            XmlShape(section, *details);
        section->Clear();
    }
    if (TiXmlElement* tasks = root->FirstChildElement("JobTasks"))
        tasks->Clear();
    XmlShape(job.GetDocument(), shape);
}

// The job file read as job reception reads it (`asServer`), or whole.
ServerReading ReadJobFile(const std::string& path, bool asServer)
{
    ServerReading r;
    nrCJob job;
    SrvJobDetailsSpan span;
    if (asServer) {
        r.loaded = SrvOpenReceivedJob(path, job, span, r.split);
    } else {
        r.loaded = job.OpenRead(path.c_str());
    }
    job.Close();
    r.loaded = r.loaded && job.Load();
    if (!r.loaded)
        return r;
    r.facts = Facts(job);
    const std::string written = path + ".details";
    if (r.split) {
        FUZZ_CHECK(SrvWriteDetailsFromJob(path, span, written));
        TiXmlDocument details;   // read as the adapter reads it
        FUZZ_CHECK(details.LoadFile(written.c_str(), TIXML_ENCODING_UTF8));
        if (const TiXmlElement* root = details.FirstChildElement("details"))
            XmlShape(root, r.details);
        r.rows = Rows(details.FirstChild());
    } else {
        FUZZ_CHECK(WriteDetailsFromTree(job, written));
        r.rows = Rows(job.FindPath("/Job/JobDetails"));
    }
    r.adapter = CompareAdapterReads(written);
    std::remove(written.c_str());
    TreeShapes(job, r.shape, r.split ? nullptr : &r.details);
    return r;
}

// The server's reading of a job file against the whole read: a file the
// server takes is one the whole read takes, and the same job.
ServerReading CompareServerReads(const std::string& path)
{
    const ServerReading whole = ReadJobFile(path, false);
    const ServerReading server = ReadJobFile(path, true);
    FUZZ_CHECK(server.loaded == whole.loaded);
    FUZZ_CHECK(server.facts == whole.facts);
    FUZZ_CHECK(server.shape == whole.shape);
    FUZZ_CHECK(server.details == whole.details);
    FUZZ_CHECK(server.rows == whole.rows);
    FUZZ_CHECK(server.adapter == whole.adapter);
    return server;
}

// ---------------------------------------------------------------------------
// the manager

// The manager's acceptance of a "new job" document sent as text, the steps
// of its session (the text check, the encoding patched, the document parsed
// and brought to the plain form, loaded, the verified user written in), and
// the job file its queue stores. False when it refuses.
bool Accept(const std::string& text, nrCJob& record, const std::string& stored)
{
    std::string buffer = text;
    if (buffer.size() <= 16 || !MgrPayloadIsText(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()))
        return false;
    MgrPatchJobEncoding(buffer.data(), buffer.size());
    if (!record.Parse(buffer.c_str()) || !nrMakePlain(record) || !record.Load())
        return false;
    if (std::string(record.User() ? record.User() : "") != "mallory") {
        record.SetUser("mallory");
        if (!record.Save() || !record.Load())
            return false;
    }
    // The queue gives the job its handle, then writes the description.
    record.SetHandle(0x2A);
    if (!record.Save())
        return false;
    FUZZ_CHECK(nrReplaceXmlFile(record, stored.c_str()));
    return true;
}

// The manager's record against what the server and the adapter read of the
// file it stores.
void CompareAccepted(const std::string& text, const std::string& stored)
{
    nrCJob record;
    if (!Accept(text, record, stored))
        return;
    const ServerReading server = CompareServerReads(stored);
    FUZZ_CHECK(server.loaded);
    FUZZ_CHECK(server.facts == Facts(record));
    // The command, folders and task rows the record holds (what the
    // manager shows) are those the adapter is given, task by task.
    const std::vector<std::string> rows = Rows(record.FindPath("/Job/JobDetails"));
    FUZZ_CHECK(server.rows == rows);
    if (server.adapter.loaded)
        FUZZ_CHECK(server.adapter.tasks.size() == TaskRows(rows));
}

// ---------------------------------------------------------------------------
// the input

// The name of the text's first element ("" when it has none).
std::string RootName(const std::string& text)
{
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        const char c = at + 1 < text.size() ? text[at + 1] : '\0';
        if (c == '?' || c == '!' || c == '/')
            continue;
        size_t end = at + 1;
        while (end < text.size() && text[end] != '>' && text[end] != '/' && text[end] != ' ' && text[end] != '\t' &&
               text[end] != '\r' && text[end] != '\n')
            ++end;
        return text.substr(at + 1, end - at - 1);
    }
    return "";
}

// A job of mallory's with the content of the details file as its details,
// as the manager would get it from a client.
std::string JobWithDetails(const std::string& details)
{
    static const std::string head = [] {
        std::string document = qvtest::CommandJobDocument("chain", "mallory");
        FUZZ_CHECK(!document.empty());
        document.erase(document.rfind("</Job>"));
        const size_t empty = document.find("<JobDetails />");
        if (empty != std::string::npos)
            document.erase(empty, 14);
        return document;
    }();
    const size_t open = details.find('<', 0);
    const size_t from = open == std::string::npos ? details.size() : details.find('>', open);
    const size_t to = details.rfind("</details>");
    std::string content;
    if (from != std::string::npos && to != std::string::npos && to > from)
        content = details.substr(from + 1, to - from - 1);
    return head + "<JobDetails>" + content + "</JobDetails>\n</Job>\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    static const std::string file = qvfuzz::Scratch() + "/job.xml";
    std::string text(reinterpret_cast<const char*>(data), size);
    if (RootName(text) == "details") {
        FUZZ_CHECK(qvfuzz::WriteBytes(file + ".input", data, size));
        CompareAdapterReads(file + ".input");
        text = JobWithDetails(text);
    }
    FUZZ_CHECK(qvfuzz::WriteBytes(file, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    CompareServerReads(file);
    CompareAccepted(text, file + ".accepted");
    return 0;
}
