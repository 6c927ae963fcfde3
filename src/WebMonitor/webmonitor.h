// The web monitor's request object: one per CGI request. It holds which
// manager to reach (monitorCGI.cfg and the request), the interface language
// and its texts, the request's user and variables, and the manager client;
// it answers the request with one HTML document on its output.
//
// Thread contract: one request per process, on the main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cgi_input.h"
#include "commands.h"
#include "job_edit_fields.h"
#include "job_errors.h"
#include "job_predicates.h"
#include "language_texts.h"

#include "server_ids.h"

class nrCClient23;
class nrTaskManager;
class nrCJob;
class nrCMonitorImp;
class nrCServerGroup;
struct tag_GTIME;
struct tag_QvlSrvSchedule;
struct tag_QvlArchJobList;

class webmonitor {
public:
    static constexpr int kDefaultPort = 3234;
    // The node port of a manager's node tree unless NodePort says otherwise.
    static constexpr int kDefaultNodePort = 7549;
    // Seconds a request waits for a manager that does not answer
    // (monitorCGI.cfg "ManagerTimeout", 2 to 600).
    static constexpr int kDefaultManagerTimeout = 15;

    // Reads monitorCGI.cfg from the working directory and sets up the
    // manager client. `out` receives the whole response.
    explicit webmonitor(std::string programName, std::FILE* out = stdout);
    ~webmonitor();
    webmonitor(const webmonitor&) = delete;
    webmonitor& operator=(const webmonitor&) = delete;

    // Applies and removes LANG, MGR and MGRPORT; keeps the rest.
    void init(RequestVariables& variables);

    UiLanguage getLanguage() const { return language_; }
    void setLanguage(UiLanguage language) { language_ = language; }
    bool setLanguageFromCode(const std::string& code);

    // The request flow after `init`: the language from Accept-Language when
    // none was chosen, a refresh replay, the variables in map order, else
    // the main page.
    void serve(const RequestVariables& variables);

    bool processRefreshContext();
    bool processCgiVariable(const std::string& name, const std::string& value);
    bool dispatchCommand(int opcode, const std::string& value);

    // Header, texts and page frame.
    void printHttpHeader();
    const wchar_t* getLangKeyStr(int key);
    void printHtmlHead(const wchar_t* title);
    void printHtmlEnd();
    void printStatus(const wchar_t* text);
    void printSessionInputs();
    // Debugging aids: one value in an HTML comment (see debug_comments.h).
    void printDebugComment(const std::string& name, const std::string& text);
    void printDebugComment(const std::string& name, bool value);
    void printDebugComment(const std::string& name, long value);
    void printDebugComment(const std::string& text);
    void printVariablesComment(const RequestVariables& variables);
    // The hidden fields every POST form of the monitor carries: language,
    // manager and the form token.
    std::string sessionInputs();
    // Language and manager alone, for a GET form: a URL never carries the
    // form token.
    std::string linkInputs();

    // Pages.
    void paintMainPage();
    void paintSearchPane(const std::string& value);
    void paintAboutPage();
    // A command the monitor has no page for: the request error (id 65) in
    // the request's language.
    void paintRequestErrorPage();

    // The job list: the jobs that pass the request's filter in reverse queue
    // order (the job that would run last first), twenty to a page, with the
    // status text of a job command (or null).
    void drawJobList(const wchar_t* status);
    // One job as a list row (switch 6) or as the framed title bar of the job
    // pages; switch 1 is not consulted, 2 command controls, 3 edit buttons,
    // 4 detail rows, 5 the page end, 7 an "EVEN" row, 8 the frame's end.
    void drawJobInfo(const tag_XmlJob& job, bool unused, bool commands, bool editButtons, bool details,
                     bool pageEnd, bool listRow, bool evenRow, bool frameEnd);
    // The filter of the request ("predicate"/"predparam", else their
    // cookies); the caller owns it.
    // `states` gives the job states of the state filters; without it they
    // ask the manager.
    std::unique_ptr<JobPredicate> buildJobPredicate(JobStateSource states = {});
    // Carries out one job command named by a request: only for a POST with
    // the form token from a page of this server (anything else changes
    // nothing and gives null), with a job handle (else id 68) and the rights
    // the command needs (else id 222). Null on success, else the failure
    // text.
    const wchar_t* processJobCommand(const std::string& value, int opcode);
    std::wstring formatDateTime(const tag_GTIME& time);

    // Server pages: the list (with a command's status text or null), one
    // server's details with its weekly schedule, the title bar both show,
    // the controls cell, and the server commands (RESETINDEX, DELSERVER).
    void drawServerList(const wchar_t* status);
    void drawServerRow(const tag_GMAC& handle, bool even);
    void drawServerDetails(const std::string& value, const wchar_t* status);
    void drawServerInfo(const tag_GMAC& handle, bool edit);
    void drawServerControls(const std::string& id, nrCServer& server, bool edit);
    // Only for an administrator's POST with the form token from a page of
    // this server (else id 222, nothing sent), with a server id (else 172).
    // Null on success, else the failure text.
    const wchar_t* processServerCommand(const std::string& value, int opcode);
    // The server edit page for a server id: the form, a list move, a Reset
    // of the server's work on chosen jobs, or a save followed by the
    // server's details. Reset and the save need an administrator's POST
    // with the form token from a page of this server (else id 222, nothing
    // sent); a server changed since the form was painted gives id 171.
    void editServerAttributes(const std::string& value);
    // The job lists of the server edit form (list texts of job handles).
    struct ServerJobLists {
        std::string assigned;
        std::string available;
        // The names of the queue's jobs by handle.
        std::map<std::uint32_t, std::string> names;
    };
    // The form shows `schedule` and carries the edit digest `digest`.
    void paintServerEditForm(nrCServer& server, const std::string& value, const ServerJobLists& lists,
                             const tag_QvlSrvSchedule& schedule, const std::string& digest);

    // Thrown by getMonitor when the document has ended with its error
    // heading; dispatchCommand catches it and the request ends.
    struct RequestEnded {};

    // The server group pages: the list of groups (with its page head when
    // asked), the edit page of the group a request names, and its form.
    void drawServerGroupList(bool printHead);
    void editServerGroup(const std::string& value);
    // What the group form shows in its fields: the group's values, or what
    // the user typed when the form comes back after a list move or a
    // refused save.
    struct GroupFormValues {
        std::string name;
        bool migrate = false;
        bool suspend = false;
        float weight = 1.0f;
    };
    static GroupFormValues groupFormFromGroup(const nrCServerGroup& group);
    // `digest` is the group's edit digest (its place in the manager's
    // groups is part of it).
    void paintServerGroupForm(const nrCServerGroup& group, const GroupFormValues& values, const std::string& digest,
                              const std::string& inGroupList, const std::string& availableList);
    // The archived jobs with the status text of an archive command (or null).
    void drawArchiveList(const wchar_t* status);
    // One archived job as the archive page's row `index` (from 0), with its
    // commands for the owner and the administrators.
    std::string archiveRow(int index, const tag_QvlArchJobList& row);

    // The job details page for a job handle text: the job frame, the job's
    // properties and its task table.
    void drawJobDetails(const std::string& value);
    // The task table of a job with the last errors its log holds per task
    // (readJobErrors); nothing without a task table.
    void drawTaskList(nrTaskManager* tasks, const JobErrorMap& filed);
    // A job's task errors from its log, and its own errors into *jobErrors
    // when given; none when the log cannot be read.
    JobErrorMap readJobErrors(std::uint32_t handle, std::string* jobErrors);
    // What a job's FolderError (the job table's) tells its operator, in the
    // page's language; "" for 0.
    std::string folderFaultText(std::uint32_t cause);
    // The job edit page for a job handle text: the form, a list move, or a
    // save followed by the job details.
    void editJobAttributes(const std::string& value);
    // The four pending lists of the job edit form (list texts).
    struct JobEditLists {
        std::string assignedServers;
        std::string availableServers;
        std::string currentDepends;
        std::string availableDepends;
    };
    // The form of a job's settings showing `values` with the edit digest
    // `digest`; ends the monitor access of the job.
    void paintJobEditForm(nrCJob& job, const std::string& value, const JobEditLists& lists,
                          const JobFormValues& values, const std::string& digest);
    // The settings fields as the job holds them.
    JobFormValues jobFormFromJob(nrCJob& job);
    // Applies a posted job edit form: null when saved, else the refusal
    // (id 222 rights or no change request, 67 conflict, 65 a value out of
    // range, 223 no queue control) with nothing sent.
    const wchar_t* saveJobAttributes(nrCJob& job, const JobEditLists& lists, bool restart);
    // Rewrites the job's document at the manager, the job suspended around
    // it when it runs and resumed after it.
    void saveJob(nrCJob& job, bool restart);
    // Writes the checked values of a posted job edit form into the job and
    // sends them, under queue control.
    // The numbers of a posted form, each checked against its range.
    struct JobNumbers {
        std::int32_t priority;
        std::int32_t serverLimit;
        std::int32_t nthTask;
    };
    void applyJobAttributes(nrCJob& job, const JobEditLists& lists, bool restart, const JobNumbers& numbers,
                            const std::string& group);
    // The job of a handle text, held until UnlockAccess; null after the
    // error page for a handle the monitor does not hold.
    nrCJob* lockJobOrShowError(const std::string& value);
    // Runs `call` under queue control, given back on every path (the pages
    // of other files use it): null when it ran and returned true, else id
    // 223 (no control) or `failureKey` when the call failed.
    const wchar_t* withQueueControl(const std::function<bool()>& call, int failureKey = 223);
    // The manager's servers with their names and id texts.
    std::vector<ServerEntry> getServerEntries();

    // The monitor's job and server tables, loaded once per request and again
    // after a command changed the queue. When they cannot be loaded (or no
    // manager connection is open) the error heading ends the document and
    // RequestEnded is thrown.
    nrCMonitorImp* getMonitor();
    // The monitor with at least the job of the handle: the whole table when
    // it is loaded, else a table of that job alone. Ends the request as
    // getMonitor does when the manager cannot be read.
    nrCMonitorImp* getMonitorForJob(std::uint32_t handle);

    // Manager connection.
    // Connects to the request's manager; when that fails, the page that
    // says so (the manager's host, port and the reason) has been printed.
    bool ensureManagerConnection(int opcode);
    // "host:port" of the request's manager.
    std::string managerAddressText() const;
    void closeManagerConnection();

    // Users: REMOTE_USER set and not empty. The user name is the text after
    // its last backslash.
    bool isAuthenticated() const;
    const std::string& userName() const { return userName_; }
    // An authenticated user named in the manager's administrator list; the
    // list is read at most once per request.
    bool isAdministrator();
    // Reads administrators from this "info" text instead of the manager's
    // node tree (for tests that have no node tree).
    void setAdministratorInfo(std::string infoText) { administratorInfo_ = std::move(infoText); }

    const std::string& managerHost() const { return managerHost_; }
    int managerPort() const { return managerPort_; }
    // Where the administrator list is read: the node tree of the manager
    // that monitorCGI.cfg or the request names, at its node port; port 0
    // (discovery) only when no manager is named.
    int administratorNodePort() const;
    LinkContext linkContext();

private:
    bool readConfig();
    // A manager port of the settings or the request that is no port: said
    // on standard error and named on the connection-error page; with
    // managerUnknown the request reaches no manager.
    void refusePort(const std::string& text, bool managerUnknown = true);
    bool managerAllowed(const std::string& host, int port) const;
    // The form token of the request: the cookie's, or a new one whose cookie
    // line goes out before the header.
    const std::string& formToken();
    // The doctype that starts every document.
    void printDoctype();
    void print(const char* text);
    void print(const std::string& text) { print(text.c_str()); }
    void printWide(const wchar_t* text);
    // A text of the interface language as the page prints it.
    std::string langText(int key) { return wideToAsciiText(getLangKeyStr(key)); }
    static std::string wideToAsciiText(const std::wstring& text);
    // A request variable's value; empty when it was not posted.
    std::string requestVariable(const char* name) const;
    // The same, empty when the request did not carry the variable.
    std::optional<std::string> postedVariable(const char* name) const;
    // A POST carrying the form token, from a page of this server.
    bool changeAllowed();

    std::FILE* out_;
    std::string programName_;
    std::string managerHost_ = "localhost";
    int managerPort_ = kDefaultPort;
    std::string configuredHost_ = "localhost";
    int configuredPort_ = kDefaultPort;
    // monitorCGI.cfg names the manager (its Manager element).
    bool managerNamed_ = false;
    int nodePort_ = kDefaultNodePort;
    int managerTimeout_ = kDefaultManagerTimeout;
    // Further managers the request may name: (host, port) pairs.
    std::vector<std::pair<std::string, int>> allowedManagers_;
    // Refused ports of the settings and the request, as the error page
    // names them; portRefused_ when the request's manager port is one.
    std::vector<std::string> portErrors_;
    bool portRefused_ = false;
    UiLanguage language_ = 0;
    bool connectedFlag_ = false;
    // The manager answered once in this request: variables that are no
    // command need not reach it again.
    bool managerReached_ = false;
    LanguageMap languageTable_;
    std::string userName_;
    int contextPage_ = 1;
    RequestVariables requestVariables_;
    std::optional<std::string> formToken_;
    bool loadAdministratorList();
    // The owner of a job in the monitor's table; empty when it holds none.
    std::string jobOwner(std::uint32_t handle);
    // The name of a job a server works on, from the monitor's table when
    // this request has loaded it, else from the job's summary (asked once
    // per job); none when the manager does not know the job.
    std::optional<std::string> currentJobName(std::uint32_t handle);
    std::map<std::uint32_t, std::optional<std::string>> currentJobNames_;
    // After a suspend or resume command: true once the manager shows the
    // job so (bounded), false when it does not or the job is gone.
    bool awaitSuspension(std::uint32_t handle, bool suspended);
    // Takes queue control, runs `call`, locks and gives control back on every
    // path; false with id 223 in `status` when control was not had.
    template <typename Call>
    const wchar_t* underQueueControl(Call call, int failureKey);
    // The banner text of a job command whose call failed: the manager's
    // refusal for want of ownership, else the command's failure text.
    const wchar_t* jobCommandFailure(int failureKey);
    // The owner of an archived job; empty when the archive does not hold it.
    std::string archivedJobOwner(std::uint32_t handle);
    // True for a POST with the form token from a page of this server.
    bool changeRequestAllowed();
    // A one-button POST form that carries a command with its value, the
    // session inputs and `extraInputs`, asking its question first.
    std::string commandButtonForm(int opcode, const std::string& value, const std::string& extraInputs,
                                  int questionKey, int labelKey);
    // A group weight as the pages show it: its level's name or its number.
    std::string weightText(float weight);
    // A one-button POST form cell that runs `opcode` on `value` after the
    // user confirms the question.
    std::string commandFormCell(int opcode, const std::string& value, int questionKey, int labelKey);
    // An administrator's POST with the form token from a page of this server.
    bool serverChangeAllowed();
    // The whole "Information not available" page of a value that names no
    // server.
    void printInformationNotAvailable();
    // The weekly schedule grid in the page's language.
    std::string scheduleGridHtml(const tag_QvlSrvSchedule& schedule, bool readOnly);
    // The status cells of one server: current job, state box, disk, memory.
    std::string serverStatusCells(nrCServer& server);
    bool monitorLoaded_ = false;
    // The monitor holds the job table of one job (getMonitorForJob).
    bool oneJobLoaded_ = false;
    // The monitor as loaded, whole or for one job; else the whole one.
    nrCMonitorImp* loadedMonitor();
    // A job's state as the monitor's table holds it.
    std::optional<unsigned short> tableJobState(std::uint32_t handle);
    // Ends the document with the error heading and throws RequestEnded.
    [[noreturn]] void monitorError();
    bool documentStarted_ = false;
    std::optional<std::string> administratorInfo_;

    std::unique_ptr<nrCClient23> client_;
    bool vennicStarted_ = false;
    std::optional<bool> administrator_;
};
