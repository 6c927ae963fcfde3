// Job alerts: what the manager does when a job fails on a server, has made
// progress or has completed. The job's plug-in is told, and when the job's
// alert settings ask for e-mail a plain-text message about the job is
// composed here and handed to the manager's mail queue, whose thread sends
// it (nr_mgr_mail.h): the job operation that raised the alert never waits
// for a mail server.
//
// Runs on the thread of the job operation that raised the alert, with the
// caller's JobLock held; takes no lock of its own except the mail queue's.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_job.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_archive.h"
#include "nr_mgr_job.h"
#include "nr_mgr_mail.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_plugin.h"
#include "nr_server.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "qv_string.h"

namespace {

// The text of a message number formatted with the arguments, whole.
std::string Text(int id, ...)
{
    std::string out;
    va_list args;
    va_start(args, id);
    nrFormatMessageV(id, args, out, kFormatWhole);
    va_end(args);
    return out;
}

// A text field of a record, read no further than its size.
std::string Field(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string TimeText(const tag_GTIME& t)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t.year),
                  static_cast<int>(t.month), static_cast<int>(t.day), static_cast<int>(t.hour),
                  static_cast<int>(t.minute), static_cast<int>(t.second));
    return text;
}

void Add(CSimpleStream& body, const std::string& text)
{
    body.Add(text.c_str());
}

// The part of the mail every alert has: the job and its tasks.
void ComposeJob(CSimpleStream& body, const tag_XmlJob& job, nrTaskManager* tasks)
{
    Add(body, "\n" + Text(1123) + "\n\n" + Text(1124) + "\n\t");
    Add(body, Text(1125, Field(job.Name, sizeof(job.Name)).c_str()) + "\n\t");
    Add(body, Text(1126, job.JobHandle) + "\n\t");
    Add(body, Text(1127, Field(job.Description, sizeof(job.Description)).c_str()) + "\n\t");
    Add(body, Text(1128, Field(job.User, sizeof(job.User)).c_str()) + "\n\t");
    Add(body, Text(1129, Field(job.Computer, sizeof(job.Computer)).c_str()) + "\n\t");
    Add(body, Text(1130, Field(job.PlugName, sizeof(job.PlugName)).c_str(), job.PlugVersion) + "\n\t");
    Add(body, Text(1131, static_cast<int>(job.JobPriority)) + "\n\t");
    const struct {
        int id;
        const tag_GTIME& time;
    } times[] = {{1132, job.Submitted}, {1133, job.Started}, {1134, job.Ended}};
    for (const auto& t : times)
        if (t.time.year != 0) Add(body, Text(t.id, TimeText(t.time).c_str()) + "\n\t");
    const int count = tasks != nullptr ? tasks->TaskCount() : 0;
    const int completed = tasks != nullptr ? tasks->CompletedCount() : 0;
    Add(body, "\n" + Text(1135) + "\n\t" + Text(1136, count) + "\n\t" + Text(1137, completed) + "\n");
}

}  // namespace

void TheNetworkManager::MailQueueDeleter::operator()(MgrMailQueue* queue) const
{
    delete queue;
}

MgrMailQueue& TheNetworkManager::MailQueue()
{
    return m_mail->Get();
}

const char* MgrNotifyEventName(int event)
{
    switch (event) {
    case MGR_NOTIFY_FAILURE:
        return "Failure";
    case MGR_NOTIFY_PROGRESS:
        return "Progress";
    case MGR_NOTIFY_COMPLETION:
        return "Completion";
    default:
        return "Unknown";
    }
}

void TheNetworkManager::SendNotification(TheJobManager* job, nrCJobManager* plugin, nrCServer* server, int event)
{
    if (job == nullptr) return;
    nrCJob* record = plugin != nullptr && plugin->Job() != nullptr ? plugin->Job() : job->job;
    tag_XmlJob* data = record != nullptr ? record->Job() : job->jobData;
    if (data == nullptr) return;
    if (event != MGR_NOTIFY_FAILURE && event != MGR_NOTIFY_PROGRESS && event != MGR_NOTIFY_COMPLETION) return;
    const tag_NotifyData& alerts = data->Alerts;
    if (alerts.Enabled == 0 || (alerts.Flags & static_cast<uint32_t>(event)) == 0) return;
    // After the completion notice the job makes no more progress worth a word.
    if (event == MGR_NOTIFY_PROGRESS && job->completionNotified) return;

    const std::string name = Field(data->Name, sizeof(data->Name));
    std::string mailServer = Field(alerts.EmailServer, sizeof(alerts.EmailServer));
    if (mailServer.empty()) mailServer = nrXmlManagerCfg::GetDefaultMailServer();
    if (mailServer.size() > 255) mailServer.resize(255);
    const std::string to = Field(alerts.EmailTo, sizeof(alerts.EmailTo));
    const std::string from = Field(alerts.EmailFrom, sizeof(alerts.EmailFrom));

    bool wantMail = (alerts.Flags & NRALERT_SENDEMAIL) != 0;
    if (wantMail && (mailServer.empty() || to.empty() || from.empty())) {
        if (nrSysLog* log = SysLog()) log->Log(NRLOG_WARNING, 1118, name.c_str());
        wantMail = false;
    }

    CSimpleStream body;
    QVString::CStr subject;
    if (wantMail) {
        body.Init(100000);
        ComposeJob(body, *data, job->tasks);
    }

    const char* serverName = server != nullptr && server->Name() != nullptr ? server->Name() : "";
    switch (event) {
    case MGR_NOTIFY_PROGRESS: {
        if (plugin != nullptr) plugin->Progress(server);
        if (wantMail) {
            const int completed = job->tasks != nullptr ? job->tasks->CompletedCount() : 0;
            subject = MailOneLine(Text(1120, name.c_str(), completed)).c_str();
        }
        break;
    }
    case MGR_NOTIFY_FAILURE: {
        if (plugin != nullptr) plugin->Failure(server);
        if (wantMail) {
            subject = MailOneLine(Text(1119, name.c_str())).c_str();
            Add(body, "\n" + Text(1138, serverName, name.c_str()) + "\n");
            TheServerManager* known = server != nullptr ? ServerCollection.FindServer(server->Handle()) : nullptr;
            if (tagErrorMessage* message = known != nullptr ? known->GetServerMessage(job->Handle()) : nullptr)
                Add(body, Field(message->Text, sizeof(message->Text)) + "\n");
        }
        break;
    }
    default: {   // completion
        if (plugin != nullptr) plugin->Completion();
        job->completionNotified = true;
        if (wantMail) subject = MailOneLine(Text(1121, name.c_str())).c_str();
        break;
    }
    }
    if (!wantMail) return;

    if (alerts.Flags & NRALERT_INCLUDESUMMARY) MgrGetJobSummary(*job, body);
    if (plugin != nullptr && !plugin->SendingEmail(body, subject, event)) {
        if (nrSysLog* log = SysLog()) log->Log(NRLOG_WARNING, 1140, name.c_str(), subject.Data());
        return;
    }

    MgrMail mail;
    mail.to = to;
    mail.from = from;
    mail.subject = subject.Data();
    mail.server = mailServer;
    mail.body.assign(body.Data(), static_cast<size_t>(body.Length()));
    mail.port = MGR_MAIL_PORT;
    MailQueue().Post(std::move(mail));
}
