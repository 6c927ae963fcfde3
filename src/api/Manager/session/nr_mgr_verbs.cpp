// The verb table of the manager's sessions and the steps that the "set",
// "del" and "new" requests share (nr_mgr_steps.h).
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_rights.h"
#include "nr_mgr_session.h"
#include "nr_mgr_steps.h"

namespace {

// The handler of each verb code; "kill" and "exit" are carried out by the
// request loop itself.
constexpr ManagerTCPSession::Handler kVerbHandlers[MGR_VERB_COUNT] = {
    &ManagerTCPSession::tcpGet,  // get
    &ManagerTCPSession::tcpSet,  // set
    &ManagerTCPSession::tcpNew,  // new
    &ManagerTCPSession::tcpDel,  // del
    nullptr,                     // kill
    &ManagerTCPSession::tcpHlp,  // help
    nullptr,                     // exit
};

}  // namespace

ManagerTCPSession::Handler ManagerTCPSession::VerbHandler(int verb)
{
    if (verb < 0 || verb >= MGR_VERB_COUNT)
        return nullptr;
    return kVerbHandlers[verb];
}

bool ManagerTCPSession::RegisterVerbHandler(int verb, Handler handler)
{
    return handler != nullptr && VerbHandler(verb) == handler;
}

// ---- the shared steps ----

const MgrObjectSteps* MgrFindSteps(const MgrVerbSteps& verb, int object)
{
    for (size_t i = 0; i < verb.count; ++i)
        if (verb.rows[i].object == object)
            return &verb.rows[i];
    return nullptr;
}

bool MgrReadJobHandle(ManagerTCPSession& session, const QVString::CStr& word, uint32_t& handle)
{
    handle = nrStringToJob(word.Data(), false);
    if (handle != NRJOB_NO_HANDLE)
        return true;
    session.Response(MGR_BAD_ARGUMENT, 1292);
    return false;
}

bool MgrRunObject(ManagerTCPSession& session, const MgrObjectSteps& row)
{
    if (row.logId != 0 && session.sysLog)
        session.sysLog->Log(row.logLevel, row.logId, session.ClientName());
    if (row.needsControl && !session.CheckControl())
        return false;
    MgrJobHandles jobs{NRJOB_NO_HANDLE, NRJOB_NO_HANDLE};
    const MgrCmdParser& parser = session.parser;
    switch (row.jobWords) {
    case MgrJobWords::None:
        break;
    case MgrJobWords::Value:
        if (!MgrReadJobHandle(session, parser.valueWord, jobs.job))
            return false;
        break;
    case MgrJobWords::Extra:
        if (!MgrReadJobHandle(session, parser.extraWord, jobs.job))
            return false;
        break;
    case MgrJobWords::ValueAndExtra:
        // Both words are read before either is judged: one refusal for both.
        jobs.job = nrStringToJob(parser.valueWord.Data(), false);
        jobs.other = nrStringToJob(parser.extraWord.Data(), false);
        if (jobs.job == NRJOB_NO_HANDLE || jobs.other == NRJOB_NO_HANDLE) {
            session.Response(MGR_BAD_ARGUMENT, 1292);
            return false;
        }
        break;
    }
    // Every "set", "new" and "del" row that names a job changes it (or, for
    // a clone, copies it): its owner's or an administrator's request only.
    if (row.jobWords != MgrJobWords::None && !MgrMayChangeJob(session, jobs.job))
        return false;
    return row.run(session, jobs);
}

bool MgrRunVerb(ManagerTCPSession& session, const MgrVerbSteps& verb)
{
    const int object = session.parser.SubCommand();
    try {
        if (const MgrObjectSteps* row = MgrFindSteps(verb, object))
            return MgrRunObject(session, *row);
        if (object == MGR_OBJ_NONE)
            return session.NotRecognised(verb.unknownLog, verb.unknownReply);
        return session.NotRecognised(verb.refusedLog, verb.refusedReply);
    } catch (int error) {
        if (session.sysLog)
            session.sysLog->Log(NRLOG_DEBUG, verb.failureLog, error);
        return true;
    }
}
