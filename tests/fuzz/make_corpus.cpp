// Writes the seed corpora of the fuzz targets (corpus/NAME/) from records
// the library itself builds, so that the seeds follow the formats:
//   fuzz_make_corpus <tests/fuzz/corpus>
// Built on demand only (cmake --build <dir> --target fuzz_make_corpus). The
// request, key-value and damaged seeds are written out as literal bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "g_packet.h"
#include "g_packet_data.h"
#include "g_zip.h"
#include "nr_info.h"
#include "nr_job.h"
#include "nr_task.h"
#include "nr_vek.h"
#include "qv_parse.h"

namespace {

// The absolute corpus folder, set once by main before any builder runs. Each Put builds its path
// from it, which keeps working after Archives has changed the working directory.
std::string g_top;

// Writes one seed as g_top/target/name, replacing an earlier one. The mkdir result is ignored
// because the folder may already be there; if it could not be made, the fopen fails and ends the
// program.
void Put(const std::string& target, const std::string& name, const void* data, size_t size)
{
    std::string dir = g_top + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // A short write counts as a failure, while a seed of size 0 passes, since fwrite then returns
    // 0.
    if (f == nullptr || std::fwrite(data, 1, size, f) != size) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// Passes size() rather than a strlen, so NUL bytes inside a seed reach the file.
void Put(const std::string& target, const std::string& name, const std::string& text)
{
    Put(target, name, text.data(), text.size());
}

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, just as an
// empty file does.
std::string Slurp(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

void Packets()
{
    const tag_GMAC mac{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01, 0x02}};
    tagTASKBLOCK block{};
    // Count covers the three entries set below; the braces above left the rest of Tasks zero,
    // which is also what the packet fuzzer demands of entries past Count.
    block.Count = 3;
    block.Tasks[0] = 1;
    block.Tasks[1] = 2;
    block.Tasks[2] = 77;
    tag_QvlNetStatus status{1, 2, 3, 4, {2016, 3, 1, 5, 14, 45, 12, 500}};
    tag_SIMPLEMESSAGE message{};
    // Copies the 13 characters without their NUL; the rest of Data is zero from the initializer.
    std::memcpy(message.Data, "plug-in bytes", 13);
    bool fit = false;
    const struct {
        const char* name;
        GPacket packet;
    } packets[] = {
        {"ack", gMakeAck(&mac, ACK_BLOCK_ACCEPTED)},
        {"register", gMakeRegister(&mac, "render-07", 3233)},
        {"assign", gMakeTaskBlock(CMD_ASSIGN_TASK, &mac, block)},
        {"complete", gMakeTaskBlock(CMD_TASK_COMPLETE, &mac, block)},
        {"error", gMakeTaskError(&mac, "task 77 failed: exit status 3")},
        {"netstatus", gMakeNetStatus(&mac, status)},
        {"simple", gMakeSimpleMessage(&mac, message)},
        {"controller", gMakeHostNameMessage(CMD_NEW_CONTROLLER, "ws12")},
        {"update", gMakeClientUpdate(7, "0000001A 3 17")},
        {"jobcomplete", gMakeJobReport(CMD_JOB_COMPLETE, &mac, 0x1A, block, nullptr, &fit)},
        {"joberror", gMakeJobReport(CMD_JOB_ERROR, &mac, 0x1A, block, "adapter ended", &fit)},
        {"ping", GPacket(CMD_PING, &mac, nullptr, 0)},
    };
    for (const auto& p : packets)
        Put("packet", p.name, p.packet.Bytes(), kPacketSize);
    const unsigned char v4[4] = {127, 0, 0, 1};
    Put("packet", "reply4", v4, sizeof v4);
    unsigned char v6[16] = {};
    v6[15] = 1;
    Put("packet", "reply6", v6, sizeof v6);
    Put("packet", "short", gMakeAck(&mac, ACK_PING).Bytes(), 100);
}

void Requests()
{
    // Byte 0: how the bytes are cut into receives (see mgr_request_fuzz.cpp).
    Put("mgr_request", "get", std::string("\x10get joblist\r\nget job 0x1A\r\n", 28));
    // 0x83 has bit 7 set, so the receive size varies from round to round; the low bits give a step
    // of 3 + 1 = 4.
    Put("mgr_request", "login", std::string("\x83set compress on\nnew login alice Secret\r\nhelp\n"));
    // 0x7F gives fixed receives of 128 bytes, so the request line and the start of the document
    // arrive together.
    Put("mgr_request", "upload", std::string("\x7Fnew job 1234\r\n<?xml version=\"1.0\" ?>\r\n"));
    // Byte 0 is NUL, so the length has to be given: without it the string would end before its
    // first character. The value 0 feeds the reader one byte at a time.
    Put("mgr_request", "terminal", std::string("\x00set prompt on\r\nget srvlist\r\nexit\r\n", 34));
    // One line of 5004 characters, followed by a short request that the reader must still find
    // after it.
    Put("mgr_request", "overlong", "\x40get " + std::string(5000, 'a') + "\r\ndel job 3\r\n");
    // Mixed case, doubled blanks, a tab, and lines ended by a lone CR and a lone LF, in receives
    // of 6 bytes.
    Put("mgr_request", "words", std::string("\x05GET  JobList\t12  Extra-Word tail\rKILL\n"));
}

// Builds the document of one job version with servers, dependencies and a
// task table.
std::string JobText(nrCJob& job, int tasks, bool details)
{
    job.InitPluginData();
    job.SetName("frames 1-20");
    job.SetDescription("seed job");
    job.SetUser("alice");
    job.SetPlugin("Command Line Tool", 300);
    job.SetEncoding("UTF-8");
    job.SetPriority(3);
    job.Job()->Flags |= NRJOB_ALLSERVERS | NRJOB_LEAVEINQUEUE;
    const tag_GMAC server{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x07, 0xA1}};
    job.AddServer(server);
    job.AddDependency(5);
    // AssignedSrvGrp is reached through nrCJob3, so the cast fills it for that type and types
    // derived from it, and skips other job versions.
    if (auto* v3 = dynamic_cast<nrCJob3*>(&job))
        std::strcpy(v3->AssignedSrvGrp, "night shift");
    // Tasks are numbered from 1. A job whose Tasks() is null gets no entries, whatever count was
    // asked for.
    for (int n = 1; n <= tasks && job.Tasks(); ++n) {
        tagJOBTASKS task{};
        task.Task = static_cast<uint32_t>(n);
        task.State = NR_TASK_WAITING;
        job.Tasks()->AddTask(&task);
    }
    job.Save();
    // The task table is written separately from Save, under the node that ResetPath finds.
    if (tasks > 0 && job.Tasks())
        job.Tasks()->SaveTaskState(job.ResetPath("/Job/JobTasks"), job);
    if (details) {
        TiXmlNode* node = job.ResetPath("/Job/JobDetails");
        if (node) {
            TiXmlElement cmd("cmdData");
            TiXmlElement args("Arguments");
            // InsertEndChild stores a copy of what it is given, so the tree is filled from the
            // inside out: text into args, args into cmd, cmd into the document. A child added to
            // args after the next line would not appear.
            args.InsertEndChild(TiXmlText("{/bin/echo %tn %tp1}"));
            cmd.InsertEndChild(args);
            node->InsertEndChild(cmd);
        }
    }
    CSimpleStream stream;
    job.WriteBuffer(stream);
    // Data() may be null, which std::string cannot be built from. The text is copied into the
    // result before the stream is destroyed.
    return stream.Data() ? stream.Data() : "";
}

void Jobs()
{
    nrCJob v1;
    nrCJob2 v2;
    nrCJob3 v3;
    nrCJob2010 v2010;
    nrCJobInfo info;
    Put("job_document", "job222", JobText(v1, 2, false));
    Put("job_document", "job230", JobText(v2, 0, false));
    Put("job_document", "job300", JobText(v3, 3, false));
    // Kept in a variable because the same document also becomes the text and compressed uploads
    // below.
    std::string newest = JobText(v2010, 5, true);
    Put("job_document", "job2010", newest);
    Put("job_document", "jobinfo", JobText(info, 0, false));
    nrCJobDependency depend;
    unsigned int handles[] = {26, 0x1A2B};
    depend.Add(handles, 2);
    depend.Save();
    CSimpleStream stream;
    depend.WriteBuffer(stream);
    Put("job_document", "depend", stream.Data() ? stream.Data() : "");

    // Uploads: the text with its NUL, and the compressed frame.
    std::string upload = newest;
    // The NUL counts as part of the payload, so the compressed frame below contains it too.
    upload.push_back('\0');
    Put("mgr_upload", "text", upload);
    g_Comp comp;
    if (comp.Compress(upload.data(), static_cast<unsigned int>(upload.size())))
        Put("mgr_upload", "compressed", comp.Data(), comp.Length());
    // The records of "set" uploads.
    auto print = [](nrXml& xml) {
        CSimpleStream out;
        xml.WriteBuffer(out);
        // The conditional becomes a std::string first, so a null Data() still gives a record
        // holding just the closing NUL.
        return std::string(out.Data() ? out.Data() : "") + '\0';
    };
    tag_QvlClientInfo clientRecord{};
    clientRecord.Version = 300;
    clientRecord.UdpPort = 3236;
    std::strcpy(clientRecord.SystemInfo.ComputerName, "ws12");
    std::strcpy(clientRecord.SystemInfo.User, "alice");
    nrCClientInfo client(&clientRecord);
    client.Save();
    Put("mgr_upload", "clientinfo", print(client));
    tag_QvlSrvSchedule schedule{};
    nrCServerSchedule days;
    days.Save(schedule);
    Put("mgr_upload", "schedule", print(days));
    tag_NotifyData notify{};
    notify.Enabled = 1;
    std::strcpy(notify.EmailTo, "alice@example.org");
    nrCNotifyData alerts;
    alerts.Save(notify);
    Put("mgr_upload", "alerts", print(alerts));

    nrCJob2010 small;
    // This upload ends at its last character, so a reader depends on the zero byte that the
    // receiving buffer adds after the payload.
    std::string plain = JobText(small, 1, false);
    Put("mgr_upload", "nonul", plain);
}

void KeyValues()
{
    // The first line of each seed is not part of the file: the fuzzer splits it at '=' into the
    // section and key to look up, here SystemPath and RootPath.
    Put("kvfile", "install",
        "SystemPath=RootPath\n#\n[SystemPath]\n#\nRootPath=/opt/quorvel/\nNetworkPath = /opt/quorvel/Network/\n"
        "JobPath=/var/spool/quorvel/jobs/\nTempPath=/tmp\n#\n[PluginPaths]\nPlugPath=/opt/a\nPlugPath=/opt/b\n"
        "[ApplicationPaths]\nAppPath=/usr/local/bin\n[Language]\nLanguageValue=ENG\n");
    // The lookup names Start, whose eight numbers form a time. Short=70000 lies beyond a 16-bit
    // short, and Mask is written in hex.
    Put("kvfile", "typed",
        "Timer=Start\n[Timer]\nStart=2016 3 1 5 14 45 12 500\nCount=-17\nMask=0x1F\nOn=Yes\nRatio=0.25\n"
        "Short=70000\r\n\r\n# comment=1\n[Other]\nCount=3\n");
    // The first line gives section "[x" and an empty key. The body holds broken headers, lines of
    // bare '=', blanks around a key and a key of 1500 characters.
    Put("kvfile", "odd", "[x=\n[[x]\n=\n==\n[x]\n\t key \t= value \r\n" + std::string(1500, 'k') + "=v\n");
}

std::string Scratch()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qvseedXXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (!dir) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return dir;
}

void Archives()
{
    std::string dir = Scratch();
    std::string a = dir + "/frame.txt", b = dir + "/shot.jpg", empty = dir + "/empty.dat";
    {
        FILE* f = std::fopen(a.c_str(), "w");
        std::fputs("frame 1\nframe 2\nframe 2\nframe 2\nframe 2\n", f);
        std::fclose(f);
        f = std::fopen(b.c_str(), "w");
        for (int i = 0; i < 64; ++i)
            std::fputs("\xFF\xD8 jpeg-ish bytes that repeat ", f);
        std::fclose(f);
        f = std::fopen(empty.c_str(), "w");
        std::fclose(f);
    }
    // Each path ends with a NUL and one more NUL ends the list. The NULs are added as characters,
    // because one inside a literal would cut it short.
    std::string list = a + '\0' + b + '\0' + empty + '\0' + '\0';
    std::vector<char> files(list.begin(), list.end());
    unsigned int size = 0;
    std::string out = dir + "/out.vek";
    if (nrVek(out.c_str(), files.data(), &size))
        Put("vek", "zlib", Slurp(out));
    // Reuses out.vek, which is possible because Slurp has already read the first archive.
    if (nrVek2(out.c_str(), files.data(), &size))
        Put("vek", "gzip", Slurp(out));
    std::string zip = dir + "/out.zip";
    if (nrVek3(zip.c_str(), files.data(), &size))
        Put("zip", "files", Slurp(zip));
    // A folder entry and a nested file.
    std::string sub = dir + "/sub";
    ::mkdir(sub.c_str(), 0755);
    std::string nested = sub + "/inner.txt";
    FILE* f = std::fopen(nested.c_str(), "w");
    std::fputs("inner\n", f);
    std::fclose(f);
    // Working inside the scratch folder lets the entries be named "sub" and "sub/inner.txt",
    // without the path of that folder.
    if (::chdir(dir.c_str()) == 0) {
        g_Zip z;
        // The chain stops at the first step that fails. Close comes last and must succeed before
        // the archive is read back.
        if (z.Open("tree.zip", false) && z.AddFile("sub", 1) && z.AddFile("sub/inner.txt", 0) &&
            z.AddFile("frame.txt", 9) && z.Close())
            Put("zip", "tree", Slurp(dir + "/tree.zip"));
    }
    // The seeds are already written by now, so a failed removal is reported but does not fail the
    // run.
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    ::mkdir(argv[1], 0755);
    // realpath resolves only an existing path, so the mkdir has to come first. It allocates the
    // result, which is freed once g_top holds a copy.
    char* top = ::realpath(argv[1], nullptr);   // the archives are made elsewhere
    if (top == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    g_top = top;
    std::free(top);
    Packets();
    Requests();
    Jobs();
    KeyValues();
    Archives();
    return 0;
}
