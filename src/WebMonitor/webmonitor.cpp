/*
 * Answers one CGI request by writing header and page to out_. The constructor reads monitorCGI.cfg
 * and starts the client libraries, init takes language and manager out of the request's variables,
 * and serve, which relies on both, picks the page. A command goes through dispatchCommand, which
 * sends cookies and header, connects to the manager, carries out the change or drawing and
 * disconnects; without a command the main page is drawn. languageTable_ is filled as the header is
 * printed, so while it is empty cookies can still be sent.
 */
#include "webmonitor.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <tinyxml.h>

#include "nr_xml_depth.h"
#include "VennicClientAPI.h"
#include "VennicNodeHandle.h"
#include "VennicServerHandle.h"
#include "accept_language.h"
#include "administrators.h"
#include "cgi_log.h"
#include "cookies.h"
#include "debug_comments.h"
#include "form_guard.h"
#include "handle_text.h"
#include "html_text.h"
#include "job_rows.h"
#include "nr_api_res.h"
#include "nr_client.h"
#include "nr_manager_api.h"
#include "nr_monitor.h"
#include "nr_syscfg.h"
#include "tcp/CoPort.h"

namespace {

constexpr const char* kCgiDir = "/cgi-bin/";
constexpr const char* kProductTitle = "Tollis Quorvel";
constexpr const char* kProductVersion = "1.0.0";
constexpr const char* kFormTokenVariable = "FORMTOKEN";
constexpr const char* kDoctype = "<!DOCTYPE html>\n";

// One tab of the main page: key is the language key of its label, layer the id of its span and
// also the value handed to the search pane, opcode the command its link runs.
struct Tab {
    int key;
    const char* layer;
    int opcode;
};
// In display order; "Manager log" (key 5) has no tab on the main page.
const Tab kTabs[] = {
    {1, "jobs", kCmdGetAllJobs},
    {2, "servers", kCmdGetAllServers},
    {3, "groups", kCmdGetServerGroups},
    {4, "archives", kCmdGetArchiveJobs},
    {6, "about", kCmdShowAboutInfo},
};
// The layers the tab handler switches, in its argument order.
const char* const kHandlerLayers[] = {"jobs", "servers", "archives", "errors", "groups", "about"};

// Characters from 0x80 up become '?', so text meant for the page has to carry such letters as
// character references. A null pointer gives an empty string.
std::string wideToAscii(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text)
        out += static_cast<char>(*text < 0x80 ? *text : '?');
    return out;
}

// Makes a form token of 16 random bytes written as 32 lowercase hex digits. formToken accepts a
// cookie only in exactly this shape, so length and alphabet must change in both places together.
std::string newToken()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop requests the rest until the
    // buffer is full.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            std::abort();  // no randomness: no token can be trusted
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    // The high half of a byte comes first: 0x3F is written as "3f".
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token;
}

// The sizes are compared first, so one index serves both texts. The casts to unsigned char are
// needed because tolower is undefined for negative values other than EOF.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// REMOTE_USER without its domain: the text after the last backslash.
std::string userNameFromRemoteUser()
{
    const char* user = std::getenv("REMOTE_USER");
    const std::string full = user ? user : "";
    const std::size_t slash = full.rfind('\\');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Ports reach here checked (1 to 65535, or 0 for the default).
int effectivePort(int port)
{
    return port == 0 ? webmonitor::kDefaultPort : port;
}


// Tells for which commands processJobCommand looks up the job's owner and the administrator list.
// Activating, suspending and restarting are not among them, so those commands cost no such lookup.
bool needsOwner(int opcode)
{
    return opcode == kCmdJobClone || opcode == kCmdJobArchive || opcode == kCmdJobDelete || opcode == kCmdActArch ||
           opcode == kCmdDelArch;
}

// Fragments of the job frame's detail rows.
constexpr const char* jobsPage_owner =
    "<tr><td><table border=\"0\" cellpadding=\"2\" cellspacing=\"0\" width=\"100%\"><tbody><tr "
    "class=\"jobInfo\"><td nowrap=\"nowrap\" width=\"6%\">";
// Each of these fragments closes the cell before it and opens the next one, so they only make a
// valid row when printed in this order with one text between them. The six cells have widths 6,
// 17, 13, 18, 13 and 33, which add up to 100 percent.
constexpr const char* jobsPage_owner_end = "</td><td nowrap=\"nowrap\" width=\"17%\">";
constexpr const char* jobsPage_submit_from = "</td><td nowrap=\"nowrap\" width=\"13%\">";
constexpr const char* jobsPage_submit_from_end = "</td><td nowrap=\"nowrap\" width=\"18%\">";
constexpr const char* jobsPage_submit_date = "</td><td nowrap=\"nowrap\" width=\"13%\">";
constexpr const char* jobsPage_submit_date_end = "</td><td nowrap=\"nowrap\" width=\"33%\">";
// Ends the table of owner, computer and date and starts the one with the column headings, so it
// must follow the submit date directly.
constexpr const char* jobsColumnHeader_state =
    "</td></tr></tbody></table></td></tr><tr><td><table border=\"0\" cellpadding=\"2\" cellspacing=\"1\" "
    "width=\"100%\"><tbody><tr class=\"jobInfoTitle\"><td width=\"10%\">";
constexpr const char* jobsColumnHeader_progress = "</td><td width=\"10%\">";
// The leading " (%)" belongs to the progress heading printed just before it, not to the servers
// heading that follows.
constexpr const char* jobsColumnHeader_servers = " (%)</td><td width=\"8%\">";
constexpr const char* jobsColumnHeader_prio = "</td><td width=\"8%\">";
constexpr const char* jobsColumnHeader_tasks = "</td><td width=\"9%\">";
constexpr const char* jobsColumnHeader_avgTime = "</td><td width=\"12%\">";
constexpr const char* jobsColumnHeader_timeLeft = "</td><td width=\"12%\">";
constexpr const char* jobsColumnHeader_plugin = "</td><td width=\"41%\">";
constexpr const char* jobsColumnHeader_end = "</td></tr>";
// Closes the detail table and the job frame around it; drawJobInfo prints it only when frameEnd is
// set, which lets a caller add rows inside the frame.
constexpr const char* jobsPage3 = "</tbody></table></td></tr></tbody></table></td></tr>";
constexpr const char* jobsPage_end = "<tr><td>&nbsp;</td></tr></tbody></table></body></html>";

}  // namespace

// Neither library failing to start ends the program: the failure is remembered and reported when a
// request needs that library.
webmonitor::webmonitor(std::string programName, std::FILE* out)
    : out_(out), programName_(std::move(programName))
{
    readConfig();
    client_ = std::make_unique<nrCClient23>();
    // A client that did not initialize, or has no ManagerApi, is dropped at once. From here on an
    // empty client_ means that the library did not start, which ensureManagerConnection tells
    // apart from a manager that does not answer.
    if (!client_->Initialize(nullptr) || client_->ManagerApi == nullptr)
        client_.reset();
    vennicStarted_ = VennicClientInit();
}

webmonitor::~webmonitor()
{
    // The manager connection is closed before the libraries go down. The output stream is flushed
    // at the end but not closed here.
    if (connectedFlag_)
        closeManagerConnection();
    // Stopped only when its start succeeded.
    if (vennicStarted_)
        VennicClientUninit();
    std::fflush(out_);
}

namespace {

// The elements of monitorCGI.cfg: the web monitor's, and NodeServers of the
// media-tree CGI programs that share the file.
constexpr std::initializer_list<const char*> kConfigElements = {"Manager", "Port", "NodePort", "ManagerTimeout",
                                                                "Managers", "NodeServers"};

// monitorCGI.cfg in the working directory (the CGI folder), by its full
// name: its problems go to the web server's error log, where the folder is
// not otherwise told.
std::string configFileName()
{
    char cwd[4096];
    // If the working directory cannot be told, the messages carry the bare file name.
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        return "monitorCGI.cfg";
    // In the root directory the path already ends in a slash, so none is added: "/" gives
    // "/monitorCGI.cfg".
    return std::string(cwd) + (cwd[std::strlen(cwd) - 1] == '/' ? "" : "/") + "monitorCGI.cfg";
}

// Reports that the whole file is refused. The text promises the defaults, so it may be called only
// before readConfig has taken over a setting.
void refuseConfig(const std::string& file, const std::string& why)
{
    std::fprintf(stderr, "%s: %s; the web monitor uses its defaults (manager localhost, port %d)\n", file.c_str(),
                 why.c_str(), webmonitor::kDefaultPort);
}

}  // namespace

// Returns true once the file was read as a WebMonitor document, even if single settings in it were
// refused, and false when the defaults stay in force for all of them.
bool webmonitor::readConfig()
{
    // No file is the default set-up; one that cannot be read or is no
    // settings document is named with the reason, and the defaults hold.
    const std::string file = configFileName();
    // The file is opened relative to the working directory; the full name in file serves the
    // messages only.
    std::FILE* in = std::fopen("monitorCGI.cfg", "rb");
    if (in == nullptr) {
        // A missing file is a normal set-up and stays silent, while other reasons, such as missing
        // rights, are logged.
        if (errno != ENOENT)
            refuseConfig(file, std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    std::string text;
    char piece[65536];
    // fread returns 0 both at the end of the file and on an error, so ferror is asked afterwards,
    // and before fclose, which ends the use of the stream.
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, in)) > 0;)
        text.append(piece, n);
    const bool readFailed = std::ferror(in) != 0;
    std::fclose(in);
    if (readFailed) {
        refuseConfig(file, "cannot be read");
        return false;
    }
    // Nested too deep, it is refused before the parser sees it.
    TiXmlDocument doc;
    if (!nrXmlParseBounded(doc, text)) {
        // The place when the parser knows one (not at the end of the text).
        std::string why = doc.ErrorRow() > 0 ? "line " + std::to_string(doc.ErrorRow()) + ", column " +
                                                   std::to_string(doc.ErrorCol()) + ": "
                                             : std::string();
        why += doc.ErrorDesc() ? doc.ErrorDesc() : "not XML";
        // The full stop is taken off because refuseConfig goes on with a semicolon after the
        // reason.
        if (!why.empty() && why.back() == '.')
            why.pop_back();
        refuseConfig(file, why);
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr) {
        refuseConfig(file, "it holds no element");
        return false;
    }
    if (std::strcmp(root->Value(), "WebMonitor") != 0) {
        refuseConfig(file, "line " + std::to_string(root->Row()) + ": the root element is " + root->Value() +
                               ", not WebMonitor");
        return false;
    }
    for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        // An unknown element is only reported, with the nearest known name as a hint; the known
        // ones beside it still count. A new setting must be added to kConfigElements or it is
        // reported here.
        bool known = false;
        for (const char* name : kConfigElements)
            known = known || std::strcmp(name, e->Value()) == 0;
        if (!known)
            std::fprintf(stderr, "%s line %d: the element %s in WebMonitor is not known (did you mean %s?); it is "
                                 "ignored\n",
                         file.c_str(), e->Row(), e->Value(), nrCfgNearestName(e->Value(), kConfigElements).c_str());
    }
    if (const TiXmlElement* host = root->FirstChildElement("Manager")) {
        const char* text = host->GetText();
        managerHost_ = text ? text : "";
        // An empty Manager element does not count as naming a manager, which matters to
        // administratorNodePort.
        managerNamed_ = !managerHost_.empty();
    }
    // Port 0 or empty: the default port.
    if (const TiXmlElement* port = root->FirstChildElement("Port"); port != nullptr && port->GetText() != nullptr) {
        // A value that stays 0 leaves managerPort_ untouched, so the default applies. A text that
        // is no port is refused rather than replaced by the default, as the monitor might
        // otherwise talk to a different manager.
        int value = 0;
        std::string error;
        if (!Vennic::settingPortText(port->GetText(), false, true, value, &error)) {
            refusePort("monitorCGI.cfg: Port " + error);
        } else if (value != 0) {
            managerPort_ = value;
        }
    }
    // The node port of the named managers' node trees, where the
    // administrator list is read.
    if (const TiXmlElement* port = root->FirstChildElement("NodePort"); port != nullptr && port->GetText() != nullptr) {
        // A bad NodePort is only logged and the present value is kept: it serves the reading of
        // the administrator list, not the manager connection.
        int value = 0;
        std::string error;
        if (!Vennic::settingPortText(port->GetText(), false, false, value, &error))
            std::fprintf(stderr, "%s: NodePort %s; %d is used\n", file.c_str(), error.c_str(), nodePort_);
        else
            nodePort_ = value;
    }
    if (const TiXmlElement* limit = root->FirstChildElement("ManagerTimeout")) {
        const char* text = limit->GetText();
        char* end = nullptr;
        const long value = text ? std::strtol(text, &end, 10) : 0;
        // The end pointer catches text without digits and text with something after them, so "30"
        // is taken while "", "30s" and "1" are not. Refused values leave managerTimeout_ as it
        // was.
        if (text != nullptr && end != text && *end == '\0' && value >= 2 && value <= 600)
            managerTimeout_ = static_cast<int>(value);
        else
            std::fprintf(stderr, "monitorCGI.cfg: ManagerTimeout \"%s\" is not a number of seconds from 2 to 600; "
                                 "%d is used\n", text ? text : "", managerTimeout_);
    }
    // Further managers a request may name with MGR and MGRPORT: items
    // "host" or "host:port", separated by commas or blanks.
    if (const TiXmlElement* list = root->FirstChildElement("Managers")) {
        const char* text = list->GetText();
        std::string items = text ? text : "";
        // Blanks, tabs and line ends become commas first, so the list needs splitting at one
        // separator only.
        for (char& c : items)
            if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
                c = ',';
        for (const std::string& item : splitList(items, ',')) {
            // The last colon separates host and port. An item without one takes managerPort_,
            // which is why the Port element has to be read before this list.
            const std::size_t colon = item.rfind(':');
            int port = managerPort_;
            std::string error;
            if (colon != std::string::npos &&
                !Vennic::settingPortText(item.substr(colon + 1), false, true, port, &error)) {
                // Left out: the requests naming another manager go on.
                refusePort("monitorCGI.cfg: Managers item \"" + item + "\": " + error, false);
                continue;
            }
            // The port is stored with 0 already replaced by the default, the form managerAllowed
            // compares with. Without a colon, substr up to npos yields the whole item.
            allowedManagers_.emplace_back(item.substr(0, colon), effectivePort(port));
        }
    }
    // The manager of the settings is kept apart, because init may replace managerHost_ and
    // managerPort_ by those of the request. managerAllowed and administratorNodePort compare
    // against these copies.
    configuredHost_ = managerHost_;
    configuredPort_ = managerPort_;
    return true;
}

// Logs the refusal and keeps it for the page that ensureManagerConnection prints. With
// managerUnknown set no connection is tried for this request, and a later refusal without it does
// not lift that.
void webmonitor::refusePort(const std::string& text, bool managerUnknown)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    portErrors_.push_back(text);
    portRefused_ = portRefused_ || managerUnknown;
}

// A result of 0 leaves finding the node tree to discovery; another number is the port at which the
// named manager's tree is addressed.
int webmonitor::administratorNodePort() const
{
    // Named by the settings, or another manager of their list named by the
    // request: its node tree is reached at its node port, so no multicast
    // route is needed. Otherwise discovery finds this host's tree.
    return managerNamed_ || managerHost_ != configuredHost_ ? nodePort_ : 0;
}

// Decides whether a request may choose this manager: the configured one or one of the Managers
// list. Host names are compared letter by letter, so another spelling of the same host is not
// accepted.
bool webmonitor::managerAllowed(const std::string& host, int port) const
{
    // Both ports pass through effectivePort, so 0 and the default port written out count as the
    // same.
    if (host == configuredHost_ && effectivePort(port) == effectivePort(configuredPort_))
        return true;
    for (const auto& [h, p] : allowedManagers_)
        if (h == host && p == effectivePort(port))
            return true;
    return false;
}

// Accepts only the six codes listed, in capitals: "FR" sets the language, while "fr" returns false
// and leaves the language alone.
bool webmonitor::setLanguageFromCode(const std::string& code)
{
    if (code.size() < 2)
        return false;
    for (const char* known : {"EN", "FR", "ZH", "JP", "DE", "KO"}) {
        if (code == known) {
            setLanguage(languageFromCode(known));
            return true;
        }
    }
    return false;
}

// Takes the variables that concern the whole request out of the map and keeps the rest. It must
// run before serve, and on the same map, or serve would handle LANG, MGR and MGRPORT like ordinary
// variables.
void webmonitor::init(RequestVariables& variables)
{
    userName_ = userNameFromRemoteUser();
    if (const auto lang = variables.find("LANG"); lang != variables.end()) {
        // An unknown code gives language 1 rather than the browser's choice, since serve consults
        // the browser only while the language is still 0.
        if (!setLanguageFromCode(lang->second))
            setLanguage(1);
        variables.erase(lang);
    }
    // MGR and MGRPORT count only for a manager the configuration names.
    std::string host = managerHost_;
    // Host and port start from the configuration, so a request may send only one of MGR and
    // MGRPORT; the pair that results is checked as a whole below.
    int port = managerPort_;
    if (const auto mgr = variables.find("MGR"); mgr != variables.end()) {
        host = mgr->second;
        variables.erase(mgr);
    }
    if (const auto mgrPort = variables.find("MGRPORT"); mgrPort != variables.end()) {
        // The request's text reaches the page and the error log as an
        // excerpt only.
        if (!Vennic::settingPortText(mgrPort->second, false, true, port))
            refusePort("MGRPORT " + Vennic::notAPort(cgiLogExcerpt(mgrPort->second)));
        variables.erase(mgrPort);
    }
    // A pair that is not allowed is dropped without a message, and the request goes on with the
    // configured manager.
    if (managerAllowed(host, port)) {
        managerHost_ = host;
        managerPort_ = port;
    }
    // The copy is made after the erasures, so later lookups in requestVariables_ do not meet LANG,
    // MGR or MGRPORT.
    requestVariables_ = variables;
}

// Tries a refresh first, then the variables in their order, and stops at the first that produced a
// page. If none did, the main page is the answer.
void webmonitor::serve(const RequestVariables& variables)
{
    // The language has to be settled before anything is printed, because the header names its
    // charset. A 0 from the browser's list ends as language 1.
    if (getLanguage() == 0) {
        const UiLanguage chosen = languageFromAcceptLanguage(std::getenv("HTTP_ACCEPT_LANGUAGE"));
        setLanguage(chosen != 0 ? chosen : 1);
    }
    if (processRefreshContext())
        return;
    for (const auto& [name, value] : variables) {
        // The form token only vouches for the command beside it: it is no
        // variable of its own (processed, it would sort before the command
        // and take over the context cookies that Refresh replays).
        if (name == kFormTokenVariable)
            continue;
        // True means that the reply is complete, so nothing more may be printed; false means that
        // the variable was no command.
        if (processCgiVariable(name, value))
            return;
    }
    paintMainPage();
}

// Shows again the page the context cookies remember. It returns false whenever there is nothing to
// replay, and serve then goes on with the request's variables.
bool webmonitor::processRefreshContext()
{
    const std::string refresh = requestVariables_["refresh"];
    if (refresh.empty())
        return false;
    // A request that names a command runs that command: the jobs pane's
    // Refresh sends GETALLJOBS with the filter it shows, and the page the
    // cookies remember must not take the search's place.
    for (const auto& variable : requestVariables_)
        if (getOpCodeFromStr(variable.first) > kCmdDynamicContent)
            return false;
    // The two cookies belong together: the command's name and the page number it was shown with.
    // If one is missing there is no page to return to.
    const auto op = getCookie(kCookieContextOp);
    const auto page = getCookie(kCookieContextPage);
    if (!op || !page)
        return false;
    const int opcode = getOpCodeFromStr(*op);
    // The job list's value is its page; CONTEXT-VALUE belongs to the last
    // page that had a value of its own (a job's details, say).
    const auto value = opcode == kCmdGetAllJobs ? page : getCookie(kCookieContextValue);
    if (!value)
        return false;
    // An unreadable page number leaves contextPage_ as it was. dispatchCommand may still replace
    // it with the page it works out for the command.
    if (const auto number = readPageNumber(page->c_str()))
        contextPage_ = *number;
    // A replay shows a page again; it never carries out a change.
    if (opcode >= kCmdJobActivate)
        return false;
    // The replay takes the same path as a command in the request, including its cookies, header
    // and manager connection.
    return processCgiVariable(*op, *value);
}

// Relies on the web server setting REMOTE_USER after a login; an empty value counts as not logged
// in.
bool webmonitor::isAuthenticated() const
{
    const char* user = std::getenv("REMOTE_USER");
    return user != nullptr && *user != '\0';
}

// Works out once per request whether the user is an administrator and keeps the answer, so drawing
// many job rows reads the list from the manager at most once through here.
bool webmonitor::isAdministrator()
{
    // A list that is already at hand in administratorInfo_ is used in place of the one in the
    // manager's node tree.
    if (administratorInfo_ && !administrator_) {
        userName_ = userNameFromRemoteUser();
        administrator_ = isAuthenticated() && isListedAdministrator(*administratorInfo_, userName_);
    }
    // The login is tested first, so without one no list is fetched. A list that could not be read
    // gives false, and that answer is kept as well.
    if (!administrator_)
        administrator_ = isAuthenticated() && loadAdministratorList();
    return *administrator_;
}

// Reads the "info" metadata of the node tree's root and looks the user up in it. Each failure is
// logged and counts as not being an administrator.
bool webmonitor::loadAdministratorList()
{
    userName_ = userNameFromRemoteUser();
    if (!vennicStarted_) {
        std::fprintf(stderr, "Unable to get VN administrator list on %s: %s\n", managerHost_.c_str(),
                     "the media-access client library did not start");
        return false;
    }
    // The port decides how the tree is found: administratorNodePort gives the node port for a
    // named manager and 0 for discovery.
    VennicServerHandle server(VennicServerId("Quorvel", managerHost_.c_str(), administratorNodePort()));
    VennicNodeHandle node(server, "/");
    VennicStr info;
    if (!node.getMetaData("info", "", 0, info)) {
        // After a failure the handle may know which host it reached, and that name is logged;
        // otherwise the configured one is.
        const char* host = server.getHostName();
        std::fprintf(stderr, "Unable to get VN administrator list on %s: %s\n", host ? host : managerHost_.c_str(),
                     node.lastError() ? node.lastError() : "");
        return false;
    }
    return isListedAdministrator(info.c_str(), userName_);
}

// Maps the variable's name to an opcode. A name that is no command yields a code that
// dispatchCommand skips by returning false.
bool webmonitor::processCgiVariable(const std::string& name, const std::string& value)
{
    userName_ = userNameFromRemoteUser();
    return dispatchCommand(getOpCodeFromStr(name), value);
}

// Runs one command from cookies to disconnect. Returns true when a document was written, be it the
// page or an error page, and false when the opcode is no command and the caller should try the
// next variable.
bool webmonitor::dispatchCommand(int opcode, const std::string& value)
{
    // An empty language table means that the header has not been ended, so cookies can still be
    // set. It is read here once, before printHttpHeader below changes it.
    const bool headerOpen = languageTable_.empty();
    const char* header = std::getenv("HTTP_COOKIE");
    // An opcode past the command table has no page and leaves the context
    // cookies alone.
    const bool inTable = opcode >= kCmdNone && opcode <= kCmdDelServer;
    const ContextCookies cookies =
        inTable ? contextCookiesFor(opcode, value, requestVariables_, header ? header : "") : ContextCookies{};
    // Set-Cookie lines belong to the header: once it has ended they are not
    // printed.
    if (headerOpen)
        print(cookies.lines);
    // The page is taken over even when the cookie lines could not be printed, because the drawing
    // below needs it.
    if (cookies.page)
        contextPage_ = *cookies.page;
    // Called for its side effect: a new token's cookie has to go out ahead of the header. Left to
    // the first form on the page, it would come too late.
    if (headerOpen)
        formToken();
    if (languageTable_.empty())
        printHttpHeader();
    // A variable that is no command is skipped once the manager has been
    // reached: a request of many variables costs the manager one login, not
    // one per variable.
    const bool command = opcode > kCmdDynamicContent;
    // With five unknown variables, the first logs in and out again and the other four return here.
    if (!command && managerReached_)
        return false;
    // On failure the error page is already complete, so the answer is true and no further variable
    // is tried.
    if (!ensureManagerConnection(opcode))
        return true;
    managerReached_ = true;
    if (!command) {
        closeManagerConnection();
        return false;
    }
    // Drawing code that finds no job table prints an error, ends the document and throws
    // RequestEnded. Catching it here means that the connection is still closed below.
    try {
        switch (opcode) {
        case kCmdGetAllJobs:
            drawJobList(nullptr);
            break;
        case kCmdJobActivate:
        case kCmdJobSuspend:
        case kCmdJobRestart:
        case kCmdJobArchive:
        case kCmdJobDelete:
        case kCmdJobClone: {
            // The command runs before the list is drawn, so the list shows its effect. A null
            // status means that there is nothing to report.
            const wchar_t* status = processJobCommand(value, opcode);
            drawJobList(status);
            break;
        }
        case kCmdGetJobDetails:
            drawJobDetails(value);
            break;
        case kCmdEditJobAttributes:
            editJobAttributes(value);
            break;
        case kCmdGetServerGroups:
            drawServerGroupList(true);
            break;
        case kCmdGetServerGroup:
            editServerGroup(value);
            break;
        case kCmdGetArchiveJobs:
            drawArchiveList(nullptr);
            break;
        case kCmdActArch:
        case kCmdDelArch:
            // Both archive commands return to the archive list, with their status text on top.
            drawArchiveList(processJobCommand(value, opcode));
            break;
        case kCmdGetAllServers:
            drawServerList(nullptr);
            break;
        case kCmdGetServerDetails:
            drawServerDetails(value, nullptr);
            break;
        case kCmdEditServerAttributes:
            editServerAttributes(value);
            break;
        case kCmdResetIndex:
        case kCmdDelServer: {
            const wchar_t* status = processServerCommand(value, opcode);
            // Resetting returns to the same server's page; after kCmdDelServer the list is shown
            // instead.
            if (opcode == kCmdResetIndex)
                drawServerDetails(value, status);
            else
                drawServerList(status);
            break;
        }
        case kCmdShowAboutInfo:
            paintAboutPage();
            break;
        case kCmdSearchPane:
            paintSearchPane(value);
            break;
        default:
            paintRequestErrorPage();
            break;
        }
    } catch (const RequestEnded&) {
        // The error heading has ended the document.
    }
    // Each command has its own connection, opened by ensureManagerConnection above and given back
    // here, also after an error page.
    closeManagerConnection();
    return true;
}

// Gives the token that the forms carry and the browser holds as a cookie. The first call must come
// while the header is open if a new token is to reach the browser; later calls return the same
// one.
const std::string& webmonitor::formToken()
{
    if (formToken_)
        return *formToken_;
    const auto cookie = getCookie(kCookieFormToken);
    // A valid cookie is used again, so forms in pages opened earlier keep matching it. Anything
    // but 32 lowercase hex digits is replaced by a new token.
    if (cookie && cookie->size() == 32 && cookie->find_first_not_of("0123456789abcdef") == std::string::npos) {
        formToken_ = *cookie;
    } else {
        formToken_ = newToken();
        if (languageTable_.empty())
            print(setCookieLine(kCookieFormToken, *formToken_, "; HttpOnly; SameSite=Strict"));
    }
    return *formToken_;
}

void webmonitor::printDoctype()
{
    print(kDoctype);
    // monitorError reads this flag to know whether it still has to print a head.
    documentStarted_ = true;
}

void webmonitor::print(const char* text)
{
    std::fputs(text, out_);
}

// Hands over the token from the cookie and the one from the form along with the request's
// environment; isAllowedChange decides on them together.
bool webmonitor::changeAllowed()
{
    return isAllowedChange(
        changeRequestFromEnvironment(getCookie(kCookieFormToken).value_or(""), requestVariable(kFormTokenVariable)));
}

std::string webmonitor::wideToAsciiText(const std::wstring& text)
{
    return wideToAscii(text.c_str());
}

void webmonitor::printWide(const wchar_t* text)
{
    print(wideToAscii(text));
}

// Ends the header, so it may run only once per reply. Its callers test languageTable_ first, and
// filling that table here is what marks the header as sent.
void webmonitor::printHttpHeader()
{
    const LanguageInfo& info = languageInfo(language_);
    languageTable_ = info.build();
    // The empty line after the two fields ends the header; whatever is printed next belongs to the
    // page.
    std::fprintf(out_, "Content-Language: %s\r\nContent-Type: text/html; charset=%s\r\n\r\n",
                 info.contentLanguage, info.charset);
}

// Looks up a text of the page's language. Asking for one prints the header if that has not
// happened, so cookies must be printed before the first lookup.
const wchar_t* webmonitor::getLangKeyStr(int key)
{
    if (languageTable_.empty())
        printHttpHeader();
    const auto found = languageTable_.find(static_cast<LanguageKey>(key));
    // A missing key stops a debug build; with assertions off the page shows an empty text in its
    // place.
    assert(found != languageTable_.end() && "No string found in language map");
    return found == languageTable_.end() ? L"" : found->second;
}

// Collects what links need to lead back to the same manager and language. It looks up the language
// code and can therefore end the header, like any other lookup.
LinkContext webmonitor::linkContext()
{
    return LinkContext{programName_, wideToAscii(getLangKeyStr(kLanguageCode)), managerPort_, managerHost_};
}

// Callers pass getLangKeyStr as the argument, which is evaluated first, so the header is out
// before the doctype. An empty title leaves the product's name alone.
void webmonitor::printHtmlHead(const wchar_t* title)
{
    printDoctype();
    print("<html>\n<head>\n<title>");
    print(kProductTitle);
    print(" ");
    printWide(title);
    print("</title>\n<link href=\"/quorvel/css/cStyles.css\" rel=\"stylesheet\" type=\"text/css\">\n"
          "<script language=\"JavaScript\" type=\"text/JavaScript\"><!--\n"
          "function GP_popupConfirmMsg(msg) { //v1.0\n"
          "document.MM_returnValue = confirm(msg);}\n"
          "//-->\n"
          "</script></head>\n<body>");
}

void webmonitor::printHtmlEnd()
{
    print("</body>\n</html>");
}

void webmonitor::printStatus(const wchar_t* text)
{
    print("<div class=\"status\"><p>");
    printWide(text);
    print("</p></div>");
}

void webmonitor::printDebugComment(const std::string& name, const std::string& text)
{
    print(debugComment(name, text));
}

void webmonitor::printDebugComment(const std::string& name, bool value)
{
    print(debugComment(name, value));
}

void webmonitor::printDebugComment(const std::string& name, long value)
{
    print(debugComment(name, value));
}

void webmonitor::printDebugComment(const std::string& text)
{
    print(debugComment(text));
}

void webmonitor::printVariablesComment(const RequestVariables& variables)
{
    print(variablesComment(variables));
}

void webmonitor::printSessionInputs()
{
    print(sessionInputs());
}

// Hidden fields that carry language and manager into the next request, where init takes them out
// again. The form token is left out, so these fields suit a GET form.
std::string webmonitor::linkInputs()
{
    const LinkContext link = linkContext();
    return "<input type=\"hidden\" name=\"LANG\" value=\"" + escapeHtml(link.languageCode) + "\">" +
           "<input type=\"hidden\" name=\"MGRPORT\" value=\"" + std::to_string(managerPort_) + "\">" +
           "<input type=\"hidden\" name=\"MGR\" value=\"" + escapeHtml(managerHost_) + "\">";
}

// Adds the form token to the link fields, for forms that change something.
std::string webmonitor::sessionInputs()
{
    return linkInputs() + "<input type=\"hidden\" name=\"" + std::string(kFormTokenVariable) + "\" value=\"" +
           formToken() + "\">";
}

// Connects to the manager of this request. On failure it writes the complete error page itself and
// returns false, so the caller must print nothing more.
bool webmonitor::ensureManagerConnection(int opcode)
{
    // Why, as the page prints it.
    std::string reason;
    // A connection left from an earlier variable is given up first, so a command starts on a fresh
    // one.
    if (connectedFlag_)
        closeManagerConnection();
    if (portRefused_) {
        // The manager's port is not known: the refusal is on standard
        // error already and goes on the page below.
    } else if (client_) {
        // Connect takes a writable char pointer, so it gets a copy instead of managerHost_ itself.
        std::string host = managerHost_;
        // A reply that does not come within half the time limit gives the
        // connection up; the library then tries one new connection, which
        // waits as long again: the request ends within the whole limit.
        if (auto* api = dynamic_cast<nrManagerApi2010*>(client_->ManagerApi)) {
            // Half the limit in milliseconds: a timeout of 30 seconds gives 15000, and two tries
            // of that length make up the 30 seconds.
            api->SetReplyLimit(static_cast<unsigned int>(managerTimeout_) * 500u);
            // The monitor acts for the web user: its name is the claim, which
            // the manager believes when the web server's account is one of
            // its TrustedProxyUsers (else the monitor acts as that account).
            if (isAuthenticated())
                api->SetClaimedUser(userNameFromRemoteUser().c_str());
        }
        // Connect takes the port as a short, so one above 32767 is passed as the same 16 bits:
        // 40000 goes as -25536.
        connectedFlag_ = client_->ManagerApi->Connect(static_cast<short>(effectivePort(managerPort_)), nullptr,
                                                      nullptr, host.data(), false);
        if (connectedFlag_)
            return true;
        // The library's message is plain text and is escaped here, because reason is printed as it
        // stands; the language text in the other branch needs no escaping.
        const char* why = client_->ManagerApi->GetLastErrorMsg();
        reason = escapeHtml(why ? why : "");
    } else {
        // The client library could not start (most often its working
        // folders under NW_ROOT_PATH are not writable by this account): the
        // page says the manager cannot be reached, the error log says why.
        std::fprintf(stderr, "Cannot connect to manager %s: the client library did not start "
                             "(are the folders under NW_ROOT_PATH writable by this account?)\n",
                     managerHost_.c_str());
        reason = langText(kClientNotStartedText);
    }
    printHtmlHead(getLangKeyStr(152));
    // The main page shows the search pane beside the content: the content
    // says it, once.
    if (opcode != kCmdSearchPane) {
        // The heading names host and port, followed by each refused port and then the library's
        // reason, so a wrong setting can be recognised on the page itself.
        print("<h2>");
        printWide(getLangKeyStr(152));
        print(" " + escapeHtml(managerAddressText()) + "</h2>\n");
        for (const std::string& error : portErrors_)
            print("<p>" + escapeHtml(error) + "</p>\n");
        if (!reason.empty())
            print("<p>" + reason + "</p>\n");
    }
    // For the search pane the document ends here with an empty body.
    printHtmlEnd();
    return false;
}

std::string webmonitor::managerAddressText() const
{
    // A port that was refused is no port to name: the refusal says why.
    if (portRefused_)
        return managerHost_;
    // Port 0 is shown as the default port that is really used.
    return managerHost_ + ":" + std::to_string(effectivePort(managerPort_));
}

void webmonitor::closeManagerConnection()
{
    if (client_ && client_->ManagerApi)
        client_->ManagerApi->Disconnect(false);
    connectedFlag_ = false;
}

// Draws the frame page: banner, tab strips, and two inline frames that load the search pane and
// the job list by requests of their own. It needs no manager connection itself.
void webmonitor::paintMainPage()
{
    formToken();  // its cookie goes out before the header
    // This looks up a language text and so ends the header, which is why formToken has to come
    // before it.
    const LinkContext link = linkContext();
    // The empty value leaves the URL open at its end: the script appends a layer name such as
    // "servers" to it to load the matching search pane.
    const std::string base = buildCommandUrl(link, kCmdSearchPane, "");
    printDoctype();
    print("<html><head><title>");
    print(std::string(kProductTitle) + " " + kProductVersion);
    print("</title><link href=\"/quorvel/css/qvStyles.css\" rel=\"stylesheet\" type=\"text/css\">\n"
          "<script type=\"text/javascript\">\n"
          "function MM_findObj(n, d) {\n"
          "  var p, i, x;\n"
          "  if (!d) d = document;\n"
          "  if ((p = n.indexOf('?')) > 0 && parent.frames.length) {\n"
          "    d = parent.frames[n.substring(p + 1)].document; n = n.substring(0, p);\n"
          "  }\n"
          "  if (!(x = d[n]) && d.all) x = d.all[n];\n"
          "  for (i = 0; !x && i < d.forms.length; i++) x = d.forms[i][n];\n"
          "  for (i = 0; !x && d.layers && i < d.layers.length; i++) x = MM_findObj(n, d.layers[i].document);\n"
          "  if (!x && d.getElementById) x = d.getElementById(n);\n"
          "  return x;\n"
          "}\n"
          "function qvFitFrame(f) {\n"
          "  try {\n"
          "    f.style.height = '1px';\n"
          "    f.style.height = f.contentWindow.document.documentElement.scrollHeight + 'px';\n"
          "  } catch (e) {\n"
          "    f.style.height = '';\n"
          "  }\n"
          "}\n"
          "function MM_showHideLayers() {\n"
          "  var i, v, obj, args = MM_showHideLayers.arguments;\n"
          "  for (i = 0; i < (args.length - 2); i += 3) {\n"
          "    if ((obj = MM_findObj(args[i])) != null) {\n"
          "      v = args[i + 2];\n"
          "      if (obj.style) obj = obj.style;\n"
          "      v = (v == 'show') ? 'visible' : (v == 'hide') ? 'hidden' : v;\n"
          "      obj.visibility = v;\n"
          "      if (v == 'visible') frames['Para'].location.href = '");
    // The URL lands inside a quoted script string, and the script adds args[i] to it when a layer
    // becomes visible.
    print(base);
    print("' + args[i];\n"
          "    }\n"
          "  }\n"
          "}\n"
          "</script>\n</head><body>"
          "<table width=\"100%\" height=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
          "<tr class=\"bannerContainer\"><td><div class=\"banner\"><img src=\"/quorvel/images/quorvel.gif\" "
          "width=\"606\" height=\"60\" alt=\"\"><div class=\"bannerText\"><span class=\"bannerTitle\">");
    // The banner's words are the page's: the images hold the emblem and
    // the product's name only.
    printWide(getLangKeyStr(kBannerTitleText));
    print("</span><span class=\"bannerSubtitle\">");
    printWide(getLangKeyStr(kBannerSubtitleText));
    print("</span></div></div></td><td align=\"right\"><img src=\"/quorvel/images/marnetic.gif\" width=\"167\" "
          "height=\"60\" alt=\"\"></td></tr>\n");
    const std::string content = buildCommandUrl(link, kCmdGetAllJobs, "1");
    const std::string navigation = buildCommandUrl(link, kCmdSearchPane, "jobs");
    print("<tr><td class=\"tabContainer\" colspan=\"2\">\n");
    // Without a login the page closes its open row and table here and ends, so neither tabs nor
    // frames are offered.
    if (!isAuthenticated()) {
        print("</td></tr><tr class=\"jobInfo\"><td colspan=\"2\"><h2>" + langText(kLoginErrorText) +
              "</h2></td></tr></table>");
        printHtmlEnd();
        return;
    }
    // Each tab gets a whole strip of its own in which it is the selected one. With five tabs that
    // makes five strips of five cells, of which one is visible at a time; the script switches
    // between them.
    for (const Tab& layer : kTabs) {
        std::fprintf(out_,
                     "<span id=\"%s\" style=\"z-index: 5;visibility: %s;\" class=\"tabs\"><table border=\"0\" "
                     "cellpadding=\"0\" cellspacing=\"0\"><tbody><tr>",
                     layer.layer, &layer == &kTabs[0] ? "visible" : "hidden");
        for (const Tab& tab : kTabs) {
            const std::string text = wideToAscii(getLangKeyStr(tab.key));
            const std::string url = escapeHtml(buildCommandUrl(link, tab.opcode, "1"));
            // Comparing addresses works because both loops refer to elements of the same array.
            if (&tab == &layer) {
                std::fprintf(out_,
                             "<td class=\"tabBG\" align=\"left\"><img src=\"/quorvel/images/lft_tb.gif\" "
                             "border=\"0\" height=\"20\" width=\"3\" alt=\"\"></td><td class=\"tabBG\">&nbsp;<a "
                             "href=\"%s\" target=\"Content\" class=\"tSLink\">%s</a>&nbsp;</td><td class=\"tabBG\" "
                             "align=\"right\"><img src=\"/quorvel/images/rt_tb.gif\" border=\"0\" height=\"20\" "
                             "width=\"3\" alt=\"\"></td><td>&nbsp;</td>",
                             url.c_str(), text.c_str());
            } else {
                // The handler takes its arguments in threes: layer name, an empty text and "show"
                // or "hide". The name "errors" has no strip on this page, so the script finds no
                // object for it and passes on.
                std::string handler = "onclick=\"MM_showHideLayers(";
                for (const char* l : kHandlerLayers) {
                    if (l != kHandlerLayers[0])
                        handler += ",";
                    handler += "'" + std::string(l) + "','','" + (std::strcmp(l, tab.layer) == 0 ? "show" : "hide") + "'";
                }
                handler += ");\"";
                std::fprintf(out_,
                             "<td class=\"tabBGH\" align=\"left\"><img src=\"/quorvel/images/lft_tb.gif\" "
                             "border=\"0\" height=\"20\" width=\"3\" alt=\"\"></td><td class=\"tabBGH\">&nbsp;<a "
                             "href=\"%s\" target=\"Content\" class=\"tLink\" %s>%s</a>&nbsp;</td><td "
                             "class=\"tabBGH\" align=\"right\"><img src=\"/quorvel/images/rt_tb.gif\" border=\"0\" "
                             "height=\"20\" width=\"3\" alt=\"\"></td><td>&nbsp;</td>",
                             url.c_str(), handler.c_str(), text.c_str());
            }
        }
        print("</tr></tbody></table></span>\n");
    }
    print("</td></tr>");
    print("<tr><td colspan=\"2\"><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" id=\"content2\">");
    // These lines go through fprintf, so a percent sign meant for the page is doubled; the ones
    // written with print are not.
    std::fprintf(out_,
                 "<tr><td class=\"navFrame\"><iframe src=\"%s\" name=\"Para\" frameborder=\"0\" marginheight=\"0\" "
                 "marginwidth=\"0\" width=\"100%%\" scrolling=\"no\" allowTransparency=\"true\" "
                 "onload=\"qvFitFrame(this)\"></iframe>\n</td></tr>\n",
                 escapeHtml(navigation).c_str());
    std::fprintf(out_,
                 "<tr><td class=\"contentFrame\">\n<iframe src=\"%s\" name=\"Content\" frameborder=\"0\" "
                 "marginheight=\"0\" marginwidth=\"0\" width=\"100%%\" height=\"100%%\" "
                 "scrolling=\"auto\"></iframe></td></tr>\n",
                 escapeHtml(content).c_str());
    print("</table></td></tr></table>\n");
    printHtmlEnd();
}

// Draws the pane above the content. Its form is sent to the Content frame, and value names the
// tab: "jobs" gets the filter fields, and "about" gets no refresh button.
void webmonitor::paintSearchPane(const std::string& value)
{
    printDoctype();
    print("<html><head><title>");
    print(kProductTitle);
    print("</title><link href=\"/quorvel/css/cStyles.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
          "<body style=\"background:transparent\">");
    print("<form name=\"form1\" method=\"get\" action=\"" + escapeHtml(kCgiDir + encodeUrlComponent(programName_)) +
          "\" target=\"Content\" accept-charset=\"UTF-8\">");
    // A GET form's fields end up in the URL (history, Referer, the web
    // server's log): the form token stays out of it.
    print(linkInputs());
    print("<table border=\"0\" cellpadding=\"2\" cellspacing=\"0\" class=\"jobInfo\" style=\"height:100%\"><tr>");
    const bool jobs = equalsNoCase(value, "jobs");
    if (jobs) {
        // This field makes the submitted form a GETALLJOBS command with the filter shown. The
        // panes of other tabs lack it, so their button sends only "refresh" and
        // processRefreshContext repeats the page from the cookies.
        print("<td><input type=\"hidden\" name=\"GETALLJOBS\" value=\"1\"></td>");
        // The filter last used is read from the cookies, so the pane shows the one that the job
        // list is drawn with.
        const std::string predicate = getCookie(kCookiePredicate).value_or("");
        const std::string params = getCookie(kCookiePredicateParams).value_or("");
        const auto selected = [&](const char* option) {
            return predicate == option ? " selected=\"selected\"" : "";
        };
        print("<td nowrap=\"nowrap\">");
        printWide(getLangKeyStr(224));
        print(":</td><td><input name=\"predparam\" type=\"text\" id=\"predparam\" size=\"30\" maxlength=\"60\" "
              "class=\"tField\" tabindex=\"4\" value=\"" + escapeHtml(params) + "\"></td>");
        print("<td align=\"right\" nowrap=\"nowrap\">");
        printWide(getLangKeyStr(225));
        print(":</td><td><select name=\"predicate\" class=\"tField\" tabindex=\"5\">");
        // Without a filter the first entry is preselected. It and the entry after it both carry an
        // empty value and so send no filter name.
        print(std::string("<option value=\"\"") + (predicate.empty() ? " selected=\"selected\"" : "") + ">");
        printWide(getLangKeyStr(226));
        print("</option><option value=\"\">");
        printWide(getLangKeyStr(227));
        print("</option>");
        // The values are the predicate names that buildJobPredicate passes on, so they must match
        // what makeJobPredicate understands; the keys are only their labels.
        const struct {
            const char* value;
            int key;
        } options[] = {{"jobName", 228}, {"pending", 232}, {"completed", 233}, {"app", 231}, {"user", 229}};
        for (const auto& o : options) {
            print(std::string("<option value=\"") + o.value + "\"" + selected(o.value) + ">");
            printWide(getLangKeyStr(o.key));
            print("</option>");
        }
        print("</select></td>");
    }
    // The button's name is "refresh", the variable that processRefreshContext looks for.
    if (!equalsNoCase(value, "about")) {
        print("<td><div class=\"jNav\"><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" class=\"jNav\">"
              "<tr align=\"center\"><td><input type=\"submit\" name=\"refresh\" value=\"");
        printWide(getLangKeyStr(234));
        print("\" class=\"aButton\"></td></tr></table></div></td>");
    } else {
        print("<td></td>");
    }
    print("</tr></table></form>");
    printHtmlEnd();
}

// Prints the product line and legal notice, then the licence texts in a read-only text area.
void webmonitor::paintAboutPage()
{
    printHtmlHead(L"");
    static const char* const kAboutHeader =
        "<table width=\"100%\" border=\"0\" cellspacing=\"0\"  cellpadding=\"0\"><tr><td><table width=\"100%\" "
        "border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"jobFrm\">";
    static const char* const kAboutEnd = "</table></td></tr></table>";
    print(kAboutHeader);
    std::string title = std::string(kProductTitle) + " " + kProductVersion;
    title.resize(std::min<std::size_t>(title.size(), 254));
    print("<tr class=\"ODD\"><td>" + escapeHtml(title) + "</td></tr>");
    print("<tr class=\"ODD\"><td>" + langText(kLegalNoticeText) + "</td></tr>");
    print("<tr><td>&nbsp;</td></tr>");
    print(kAboutEnd);
    print(kAboutHeader);
    // The language's texts, as written (character references, no markup).
    const std::string zlib = langText(kZlibLicenceText);
    std::string legal = langText(kLicenceText) + "\r\n" + langText(kTrademarkText) + "\r\n\r\n" +
                        langText(kLibrariesText) + "\r\n  zlib (" + zlib + "), minizip (" + zlib + "), TinyXML (" +
                        zlib + "),\r\n  libuuid (" + langText(kBsdLicenceText) + ").\r\n";
    // Each replacement shortens the text by one character, so the loop ends even if a new pair
    // forms at the same place.
    for (std::size_t at; (at = legal.find("\r\n")) != std::string::npos;)
        legal.replace(at, 2, "\n");
    print("<tr class=\"ODD\"><td><textarea name=\"about\" cols=\"120\" rows=\"32\" wrap=\"VIRTUAL\" "
          "class=\"tField\" readonly>" + legal + "</textarea></td></tr>");
    print(kAboutEnd);
    print("<p>&nbsp;</p>");
    printHtmlEnd();
}

// The answer to a command that dispatchCommand has no case for; text 65 serves as title and
// heading.
void webmonitor::paintRequestErrorPage()
{
    printHtmlHead(getLangKeyStr(65));
    print("<h2>" + langText(65) + "</h2>");
    printHtmlEnd();
}

// ---- the job list and the job commands ----------------------------------------------

void webmonitor::monitorError()
{
    // A whole document: its head unless the page had begun one. A manager
    // that stopped answering (the connection is gone) is named in the
    // request's language.
    const bool lost = client_ && client_->ManagerApi && !client_->ManagerApi->IsConnected();
    // drawJobList and others may fail after the head was printed, and a second head would spoil
    // the page.
    if (!documentStarted_)
        printHtmlHead(lost ? getLangKeyStr(152) : L"");
    // The library's reason is added only when it has one, and it is escaped because it is plain
    // text.
    if (lost) {
        print("<h2>");
        printWide(getLangKeyStr(152));
        print(" " + escapeHtml(managerAddressText()) + "</h2>\n");
        if (const char* why = client_->ManagerApi->GetLastErrorMsg(); why != nullptr && *why != '\0')
            print("<p>" + escapeHtml(why) + "</p>\n");
        printHtmlEnd();
        // Leaves the drawing methods at once, so none of them prints behind the closed document.
        // dispatchCommand catches it.
        throw RequestEnded{};
    }
    print("<h2>" + langText(kMonitorNotLoadedText) + "</h2>");
    printHtmlEnd();
    throw RequestEnded{};
}

// Gives the monitor with the whole job table, loading it on first use. It does not return without
// a table: monitorError throws, so callers need no null test.
nrCMonitorImp* webmonitor::getMonitor()
{
    nrCMonitorImp* monitor = client_ ? client_->Monitor : nullptr;
    if (!monitorLoaded_) {
        // Loading the whole table takes the place of one loaded for a single job, so that mark is
        // cleared first.
        oneJobLoaded_ = false;
        // InitMonitor is called only over a standing connection, and once it has succeeded later
        // calls reuse the table.
        monitorLoaded_ = monitor != nullptr && connectedFlag_ && monitor->InitMonitor();
    }
    if (!monitorLoaded_)
        monitorError();
    return monitor;
}

// Loads only the one job that a job page needs. If the whole table is there already it is used
// instead, as it holds this job too.
nrCMonitorImp* webmonitor::getMonitorForJob(std::uint32_t handle)
{
    if (monitorLoaded_)
        return getMonitor();
    nrCMonitorImp* monitor = client_ ? client_->Monitor : nullptr;
    oneJobLoaded_ = monitor != nullptr && connectedFlag_ && monitor->InitMonitorForJob(handle);
    if (!oneJobLoaded_)
        monitorError();
    return monitor;
}

// Returns whichever table has been loaded, the single job's or the whole one. Code shared by list
// and job pages calls this, so a job page does not load all jobs just for a detail.
nrCMonitorImp* webmonitor::loadedMonitor()
{
    if (oneJobLoaded_ && !monitorLoaded_ && client_ && client_->Monitor)
        return client_->Monitor;
    return getMonitor();
}

// Reads a job's state from the loaded table without asking the manager. No value comes back for a
// job that is not in the table or a state beyond JOBSTATE_FAILED.
std::optional<unsigned short> webmonitor::tableJobState(std::uint32_t handle)
{
    nrCMonitorImp* monitor = loadedMonitor();
    const int index = monitor->FindJob(handle);
    if (index < 0)
        return std::nullopt;
    const unsigned short state = monitor->GetJobState(index);
    if (state > JOBSTATE_FAILED)
        return std::nullopt;
    return state;
}

// Builds the filter of the job list from the request or, failing that, the cookies. states
// supplies job states from a table; if it is empty the predicate gets the manager's interface for
// them.
std::unique_ptr<JobPredicate> webmonitor::buildJobPredicate(JobStateSource states)
{
    const auto variable = [&](const char* name) {
        const auto found = requestVariables_.find(name);
        return found == requestVariables_.end() ? std::string() : found->second;
    };
    // An empty variable counts as missing. Name and parameters fall back to their cookies
    // separately, so a request naming only the predicate still takes its parameters from the
    // cookie.
    std::string names = variable("predicate");
    if (names.empty())
        names = getCookie(kCookiePredicate).value_or("");
    if (names.empty())
        return makeJobPredicate("", "", nullptr);
    std::string params = variable("predparam");
    if (params.empty())
        params = getCookie(kCookiePredicateParams).value_or("");
    if (states)
        return makeJobPredicate(names, params, std::move(states));
    return makeJobPredicate(names, params, client_ ? client_->ManagerApi : nullptr);
}

// The header is printed first if needed, because that is what fills the language table used for
// the names in the date.
std::wstring webmonitor::formatDateTime(const tag_GTIME& time)
{
    if (languageTable_.empty())
        printHttpHeader();
    return ::formatDateTime(languageTable_, language_ == 1, time);
}

// Draws one page of the filtered job list. The rows are filtered first and only then counted, so
// the page numbers refer to the jobs that match, not to the whole table.
void webmonitor::drawJobList(const wchar_t* status)
{
    nrCMonitorImp* monitor = getMonitor();
    const int count = monitor->JobCount();
    // An empty table has its own message, naming the manager. The message further down is for a
    // table in which no job passes the filter.
    if (count <= 0) {
        printHtmlHead(getLangKeyStr(151));
        print("<h2>");
        printWide(getLangKeyStr(151));
        print(" " + escapeHtml(managerHost_) + "</h2>");
        printHtmlEnd();
        return;
    }
    printHtmlHead(L"");
    if (status != nullptr)
        printStatus(status);

    // One pass over the monitor's table, from its last row to its first,
    // through one scratch record; the jobs of the shown page are copied out
    // again, by handle, for drawing.
    std::vector<std::uint32_t> rows;
    rows.reserve(static_cast<std::size_t>(count));
    {
        // The state filters read the states the table holds.
        std::unordered_map<std::uint32_t, unsigned short> states;
        states.reserve(static_cast<std::size_t>(count));
        // The states are gathered once, so the filter finds each by its handle without searching
        // the table again.
        for (int i = 0; i < count; ++i)
            states.emplace(monitor->JobHandle(i), monitor->GetJobState(i));
        // The predicate holds a reference to the map above, so it must not outlive it; both belong
        // to this block, and the predicate, made later, is destroyed first.
        const std::unique_ptr<JobPredicate> predicate =
            buildJobPredicate([&states](std::uint32_t handle) -> std::optional<unsigned short> {
                const auto found = states.find(handle);
                if (found == states.end() || found->second > JOBSTATE_FAILED)
                    return std::nullopt;
                return found->second;
            });
        const auto scratch = std::make_unique<tag_XmlJob>();
        for (int i = count - 1; i >= 0; --i) {
            // Here the job is read by its row number, an int. Only the handle is kept, so the list
            // of matches stays small.
            if (monitor->GetJobData(i, *scratch) && predicate->matches(*scratch))
                rows.push_back(monitor->JobHandle(i));
        }
    }
    const int kept = static_cast<int>(rows.size());
    // contextPage_ is only a wish: the range returned holds the page really shown, which the pager
    // below uses.
    const PageRange range = jobPageRange(contextPage_, kept);
    if (kept == 0) {
        print("<h2>");
        printWide(getLangKeyStr(150));
        print("</h2>");
        printHtmlEnd();
        return;
    }
    print("<div class=\"jobInfo\"><table class=\"jobInfo\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\" "
          "summary=\"Job List\" width=\"100%\"><tbody>");
    print("<tr class=\"jobInfoTitle\">");
    static const struct {
        int width;
        int key;
    } kColumns[] = {{18, 8}, {5, 140}, {4, 12}, {3, 15}, {4, 14}, {9, 9}, {10, 22}, {13, 18}, {6, 7}, {5, 175}};
    for (const auto& column : kColumns) {
        std::fprintf(out_, "<td width=\"%d%%\" align=\"center\" nowrap=\"nowrap\">", column.width);
        printWide(getLangKeyStr(column.key));
        print("</td>");
    }
    print("</tr>");
    const auto record = std::make_unique<tag_XmlJob>();
    // range.end lies one past the last row shown. The row colours alternate by position in the
    // whole list.
    for (int k = range.first; k < range.end; ++k) {
        // The entries of rows are handles, and the unsigned argument goes with the lookup by
        // handle, unlike the int row number above. A job whose record cannot be read is left out.
        if (monitor->GetJobData(static_cast<unsigned int>(rows[static_cast<std::size_t>(k)]), *record))
            drawJobInfo(*record, true, true, false, true, true, true, k % 2 == 1, true);
    }
    print("</tbody></table></div>");

    // Rounds up: with n jobs to a page, 2n jobs make 2 pages and 2n + 1 make 3.
    const int pages = kept / kJobsPerPage + (kept % kJobsPerPage != 0 ? 1 : 0);
    const PagerWindow window = pagerWindow(range.page, pages);
    if (window.shown) {
        const LinkContext link = linkContext();
        // The text is printed as it stands, so callers pass markup such as "&lt;" or plain digits.
        const auto pageLink = [&](int page, const std::string& text) {
            print("<td><a href=\"" + escapeHtml(buildCommandUrlNumber(link, kCmdGetAllJobs, page)) +
                  "\" target=\"_self\" class=\"pageLink\">" + text + "</a></td>");
        };
        print("<div align=\"center\"><table border=\"0\" cellspacing=\"15\" cellpadding=\"5\"><tr>");
        if (window.previous)
            pageLink(range.page - 1, "&lt;");
        // The first and the last page are always in reach; an ellipsis
        // stands for the numbers between them and the window.
        if (window.first) {
            // If the window begins at 2 it follows page 1 directly; from 3 on numbers are left out
            // and the ellipsis shows that.
            pageLink(1, "1");
            if (window.lo > 2)
                print("<td>&hellip;</td>");
        }
        for (int q = window.lo; q <= window.hi; ++q) {
            if (q == range.page)
                std::fprintf(out_, "<td><span class=\"pageLink\">%d</span></td>", q);
            else
                pageLink(q, std::to_string(q));
        }
        if (window.last) {
            // With 10 pages, a window ending at 9 adjoins the last page, while one ending at 8
            // leaves page 9 out and gets the ellipsis.
            if (window.hi < pages - 1)
                print("<td>&hellip;</td>");
            pageLink(pages, std::to_string(pages));
        }
        if (window.next)
            pageLink(range.page + 1, "&gt;");
        print("</tr></table></div>");
    }
    printHtmlEnd();
}

// Draws one job, as a row of the list or as the frame on a job page. With listRow set the method
// returns after the buttons, so details, frameEnd and pageEnd have no effect there. The unnamed
// parameter is not used.
void webmonitor::drawJobInfo(const tag_XmlJob& job, bool, bool commands, bool editButtons, bool details,
                             bool pageEnd, bool listRow, bool evenRow, bool frameEnd)
{
    const std::string handleText = formatHandle(job.JobHandle);
    const LinkContext link = linkContext();
    const std::string detailsLink = escapeHtml(buildCommandUrl(link, kCmdGetJobDetails, handleText));
    const std::string name = escapeHtml(fieldText(job.Name));
    // Unlike the name, the owner is kept unescaped, because it is compared with userName_ below;
    // it is escaped where it is printed.
    const std::string owner = fieldText(job.User);
    const std::string progress = progressText(job.TasksCompleted, job.NumberTasks);
    const std::string priority = priorityText(job.JobPriority);

    if (listRow) {
        // A job whose folder cannot be written says so under its name.
        const std::string folderFault = folderFaultText(loadedMonitor()->FolderError(job.JobHandle));
        print(std::string("<tr class=\"") + (evenRow ? "EVEN" : "ODD") + "\"><td nowrap=\"nowrap\"><a href=\"" +
              detailsLink + "\" target=\"_self\" class=\"jobLink\">" + name + (job.DependCount > 0 ? " (+)" : "") +
              "</a>" + (folderFault.empty() ? ""
                                     : "<br><span class=\"jobMessages\" style=\"white-space:normal\">" +
                                           folderFault + "</span>") +
              "</td>");
    } else {
        print("<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\"><tbody><tr><td><table "
              "class=\"jobFrm\" border=\"0\" cellpadding=\"2\" cellspacing=\"0\" width=\"100%\"><tbody><tr><td><table "
              "class=\"jobTitle\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\"><tbody><tr><td "
              "nowrap=\"nowrap\" width=\"42%\">&nbsp;&nbsp;<a href=\"" + detailsLink +
              "\" target=\"_self\" class=\"jLink\">" + name +
              "</a></td><td width=\"43%\"><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tbody><tr><td>"
              "&nbsp;&nbsp;</td>");
    }

    // A list row shows the state of the table the list was drawn from; the
    // job pages ask the manager.
    const std::optional<unsigned short> state =
        listRow ? tableJobState(job.JobHandle) : reportedJobState(client_ ? client_->ManagerApi : nullptr, job.JobHandle);
    // The box depends on the state and on the number of servers that failed on the job; a state
    // without a value is passed on as such.
    const StateBox box = jobStateBox(state, loadedMonitor()->FailedServers(job.JobHandle));
    const std::string label = wideToAscii(getLangKeyStr(box.labelKey));

    if (listRow) {
        print(stateBoxCell(box, label));
        print("<td nowrap=\"nowrap\">" + progress + " %</td><td nowrap=\"nowrap\">" +
              std::to_string(job.TasksCompleted) + " / " + std::to_string(job.NumberTasks) +
              "</td><td nowrap=\"nowrap\">" + priority + "</td><td nowrap=\"nowrap\">" +
              wideToAscii(formatDateTime(job.Submitted).c_str()) + "</td><td nowrap=\"nowrap\">" +
              wideToAscii(formatDateTime(job.Started).c_str()) + "</td><td nowrap=\"nowrap\">" +
              escapeHtml(fieldText(job.PlugName)) + "</td><td nowrap=\"nowrap\">" + escapeHtml(owner) +
              "</td><td align=\"RIGHT\">");
    } else {
        print("</tr></tbody></table></td><td align=\"right\" width=\"15%\">");
    }

    print("<div class=\"jNav\"><table class=\"jNav\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\"><tbody><tr "
          "align=\"center\">");
    // Without a login no command buttons are shown, though the links to the job's pages remain.
    if (commands && isAuthenticated()) {
        // The controls shown follow the rights the commands check, so none
        // of them leads to a refusal.
        const auto control = [&](int opcode, int questionKey, int labelKey) {
            // A button is a form of its own, because changes are accepted only as a POST with the
            // form token. The question key names the text to confirm before sending.
            print(commandFormCell(opcode, handleText, questionKey, labelKey));
        };
        // A failed job is activated to be tried again.
        if (state && (*state == 3 || *state == 5))
            control(kCmdJobActivate, 128, 129);
        else if (state && (*state == 1 || *state == 2 || *state == 4))
            control(kCmdJobSuspend, 130, 131);
        // Restarting does not depend on the state, so the button is there also when the state is
        // unknown and neither of the two above is shown.
        control(kCmdJobRestart, 132, 133);
        // The owner test comes first, so the administrator list is consulted only for jobs of
        // other users. An empty user name matches no owner, not even an empty one.
        if ((!userName_.empty() && owner == userName_) || isAdministrator()) {
            control(kCmdJobClone, 69, 70);
            control(kCmdJobArchive, 134, 135);
            // Editing is a plain link, since it only opens a page and changes nothing by itself.
            print("<td><a href=\"" + escapeHtml(buildCommandUrl(link, kCmdEditJobAttributes, handleText)) + "\">" +
                  wideToAscii(getLangKeyStr(197)) + "</a></td>");
            control(kCmdJobDelete, 136, 137);
        }
    }
    // The two submit buttons differ by name, which tells the receiver whether to restart after
    // saving. They need a form around this frame, which the caller supplies.
    if (editButtons) {
        print("<td><input type=\"submit\" value=\"" + wideToAscii(getLangKeyStr(206)) +
              "\" name=\"save\" class=\"aButton\"></td><td><input type=\"submit\" value=\"" +
              wideToAscii(getLangKeyStr(207)) + "\" name=\"saveRestart\" class=\"arButton\"></td><td><a href=\"" +
              detailsLink + "\" target=\"_self\">" + wideToAscii(getLangKeyStr(208)) + "</a></td>");
    }
    print("</tr></tbody></table></div></td></tr>");
    if (listRow)
        return;

    print("</tbody></table></td></tr>");
    if (details) {
        print(std::string(jobsPage_owner) + wideToAscii(getLangKeyStr(7)) + ":" + jobsPage_owner_end +
              escapeHtml(owner));
        print(std::string(jobsPage_submit_from) + wideToAscii(getLangKeyStr(10)) + ":" + jobsPage_submit_from_end +
              escapeHtml(fieldText(job.Computer)));
        print(std::string(jobsPage_submit_date) + wideToAscii(getLangKeyStr(9)) + ":" + jobsPage_submit_date_end +
              wideToAscii(formatDateTime(job.Submitted).c_str()));
        // Each fragment closes the previous heading's cell and opens its own, so the order of this
        // list is the order of the columns and must match the cells of the row below.
        const std::pair<const char*, int> heads[] = {
            {jobsColumnHeader_state, 11}, {jobsColumnHeader_progress, 12}, {jobsColumnHeader_servers, 13},
            {jobsColumnHeader_prio, 14},  {jobsColumnHeader_tasks, 15},    {jobsColumnHeader_avgTime, 16},
            {jobsColumnHeader_timeLeft, 17}, {jobsColumnHeader_plugin, 18}};
        for (const auto& [fragment, key] : heads)
            print(std::string(fragment) + wideToAscii(getLangKeyStr(key)));
        print(jobsColumnHeader_end);
        // A dash stands for a time that cannot be given, as before the first task is done.
        std::string average = "-";
        std::string remaining = "-";
        if (job.TasksCompleted != 0 && job.NumberTasks != 0) {
            const int avg = loadedMonitor()->AverageTime(job.JobHandle);
            if (avg > 0) {
                average = durationText(static_cast<std::uint64_t>(avg));
                // The time left is estimated only while the job has no end date and servers work
                // on it; a result of 0 leaves the dash.
                if (job.Ended.year == 0 && job.ServerCount != 0) {
                    const std::uint64_t left = remainingMilliseconds(job.NumberTasks, job.TasksCompleted,
                                                                     static_cast<std::uint64_t>(avg), job.ServerCount);
                    if (left != 0)
                        remaining = durationText(left);
                }
            }
        }
        print("<tr class=\"jobInfo\"><td>" + label + "</td><td>" + progress + "</td><td>" +
              std::to_string(job.ServerCount) + "</td><td>" + priority + "</td><td>" +
              std::to_string(job.TasksCompleted) + " / " + std::to_string(job.NumberTasks) + "</td><td>" + average +
              "</td><td>" + remaining + "</td><td>" + escapeHtml(fieldText(job.PlugName)) + "</td></tr>");
    }
    // The frame's tables are closed before the page. A caller that adds its own rows leaves both
    // flags off and closes them itself.
    if (frameEnd)
        print(jobsPage3);
    if (pageEnd)
        print(jobsPage_end);
}

// Kind 0 means no fault and gives an empty text, which callers test for. Kinds without a text of
// their own get the general one.
std::string webmonitor::folderFaultText(std::uint32_t cause)
{
    switch (nrFolderErrorKind(cause)) {
    case 0: return std::string();
    case 1: return langText(kFolderFullText);
    case 2: return langText(kFolderReadOnlyText);
    default: return langText(kFolderErrorText);
    }
}

// Returns the user who owns the job, or an empty text if the job or the interface to ask is not
// there; processJobCommand passes that on to the rights check.
std::string webmonitor::jobOwner(std::uint32_t handle)
{
    // One job's summary: a command does not load the table for its check.
    tag_XmlJob record{};
    // A table that is loaded already is used, which saves the question to the manager.
    if (monitorLoaded_) {
        if (!getMonitor()->GetJobData(handle, record))
            return "";
        return fieldText(record.User);
    }
    nrManagerApi22* api = client_ ? client_->ManagerApi22 : nullptr;
    nrCJobInfo info;
    // Success alone is not enough: the summary must also hold a job before its user is read.
    if (api == nullptr || !api->GetJobInfo(handle, info) || info.Job() == nullptr)
        return "";
    return fieldText(info.Job()->User);
}

// Returns true when the job's suspended flag equals the wanted one, or when there is no interface
// to ask. False means that the job is gone or the flag did not change within 10 seconds.
bool webmonitor::awaitSuspension(std::uint32_t handle, bool suspended)
{
    // The manager takes a suspension or a resumption and applies it in its
    // main loop a moment later; the page drawn after the button shows the
    // job as the button left it, so wait until the manager does.
    nrManagerApi22* api = client_ ? client_->ManagerApi22 : nullptr;
    if (api == nullptr)
        return true;
    // The loop usually takes it within a few milliseconds: look again soon
    // at first, then less often.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::chrono::milliseconds step(2);
    for (;;) {
        // A new record in each round, so nothing from the previous answer is left in it.
        nrCJobInfo info;
        if (!api->GetJobInfo(handle, info) || info.Job() == nullptr)
            return false;   // gone meanwhile
        if (((info.Job()->Flags & NRJOB_SUSPENDED) != 0) == suspended)
            return true;
        // Tested after the look at the job, so the manager is asked at least once and once more
        // after the last pause.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
        // The pauses are 2, 4, 8, 16 and then 20 milliseconds, so the first five looks fall within
        // about 30 milliseconds plus the time of the calls.
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

namespace {

// The id of the manager's refusal of a change to a job by someone who is
// neither its owner nor an administrator.
constexpr int kManagerNotOwnerMessage = 1705;
// The web monitor's text for that refusal.
constexpr LanguageKey kNotOwnerText = static_cast<LanguageKey>(236);

// True when the manager's answer to the last failed call was that refusal:
// the reply begins as the message does up to its job handle.
bool refusedAsNotOwner(nrManagerApi* api)
{
    // Only a failure without an error code of its own can be this refusal; any other code means
    // something else went wrong.
    if (api == nullptr || api->GetError() != 0)
        return false;
    const char* reply = api->GetLastErrorMsg();
    nrResourceMgr* resources = nrResManager();
    // The message comes from the resources, so the comparison follows a translated text. If it is
    // missing or has no placeholder, the English beginning is used.
    const char* format = resources != nullptr ? resources->GetString(kManagerNotOwnerMessage) : nullptr;
    const std::string_view fixed = format != nullptr && std::strchr(format, '%') != nullptr
                                       ? std::string_view(format, std::strcspn(format, "%"))
                                       : std::string_view("Permission denied: only its owner or an administrator");
    // Only the part before the first '%' is compared, because the job handle that follows differs
    // with each reply.
    return reply != nullptr && std::string_view(reply).substr(0, fixed.size()) == fixed;
}

}  // namespace

// Picks the text for a call that has just failed: the refusal for not being the owner, or the
// command's own text. It reads the manager's last error, so no other call may come in between.
const wchar_t* webmonitor::jobCommandFailure(int failureKey)
{
    return refusedAsNotOwner(client_ ? client_->ManagerApi : nullptr) ? getLangKeyStr(kNotOwnerText)
                                                                      : getLangKeyStr(failureKey);
}

// Runs a change while this connection holds control of the queue and its lock. Returns null on
// success, text 223 when control or lock is denied, and otherwise the failure's text. client_ and
// its ManagerApi must be set, which processJobCommand checks beforehand.
template <typename Call>
const wchar_t* webmonitor::underQueueControl(Call call, int failureKey)
{
    nrManagerApi* api = client_->ManagerApi;
    // Nothing has been taken yet at this point, so there is nothing to give back.
    if (!api->RequestControl(false))
        return getLangKeyStr(223);
    // From here on control is ours: it goes back before the connection
    // closes, also when the lock is refused.
    if (!api->LockControl(true)) {
        api->GrantControl(true);
        return getLangKeyStr(223);
    }
    // The call reports its outcome only as true or false; the reason is fetched from the manager
    // afterwards.
    const bool done = call();
    // Read before the calls that give control back answer in its place.
    const wchar_t* failure = done ? nullptr : jobCommandFailure(failureKey);
    // Undone in the opposite order of taking: first the lock, then control.
    api->LockControl(false);
    api->GrantControl(true);
    return failure;
}

std::string webmonitor::commandFormCell(int opcode, const std::string& value, int questionKey, int labelKey)
{
    return "<td>" + commandButtonForm(opcode, value, "", questionKey, labelKey) + "</td>";
}

// The same as underQueueControl through a std::function. The template is defined in this source
// file, so code elsewhere needs this plain method to use it.
const wchar_t* webmonitor::withQueueControl(const std::function<bool()>& call, int failureKey)
{
    return underQueueControl(call, failureKey);
}

// Checks the request, the handle and the user's rights, in this order, and then carries out the
// command. Returns null when it succeeded or the request was not a valid change, and otherwise the
// text to show above the list.
const wchar_t* webmonitor::processJobCommand(const std::string& value, int opcode)
{
    // A change comes only as a POST carrying the form token, from a page of
    // this server; anything else shows the page unchanged.
    const auto token = requestVariables_.find(kFormTokenVariable);
    const ChangeRequest change = changeRequestFromEnvironment(
        getCookie(kCookieFormToken).value_or(""), token == requestVariables_.end() ? "" : token->second);
    if (!isAllowedChange(change))
        return nullptr;
    // Handle 0 stands for a value that names no job, and it is refused before any question goes to
    // the manager.
    const std::uint32_t handle = handleFromValue(value);
    if (handle == 0)
        return getLangKeyStr(68);
    userName_ = userNameFromRemoteUser();
    const bool authenticated = isAuthenticated();
    // The chain stops early on purpose: the administrator list is read only for a logged-in user
    // and a command that needs the owner.
    const bool administrator = authenticated && needsOwner(opcode) && isAdministrator();
    const bool archived = opcode == kCmdActArch || opcode == kCmdDelArch;
    // The owner is looked up only if it can decide the matter, so not for administrators. Archived
    // jobs are looked up in the archive, as jobOwner knows only the jobs of the queue.
    const std::string owner = !authenticated || !needsOwner(opcode) || administrator ? ""
                              : archived                                            ? archivedJobOwner(handle)
                                                                                    : jobOwner(handle);
    if (!mayRunJobCommand(opcode, authenticated, administrator, userName_, owner))
        return getLangKeyStr(222);
    // From here on client_ and ManagerApi may be used without a test, also inside
    // underQueueControl. ManagerApi22 may still be null and is tested where it is used.
    if (!client_ || client_->ManagerApi == nullptr)
        return getLangKeyStr(223);
    nrManagerApi* api = client_->ManagerApi;
    nrManagerApi22* api22 = client_->ManagerApi22;
    const wchar_t* status = nullptr;
    switch (opcode) {
    case kCmdJobActivate:
        // Two kinds of failure: if the call itself fails the manager's reason is examined, but if
        // only the waiting fails there is no such reason and the plain text is used.
        if (!api->SuspendJob(handle, false))
            status = jobCommandFailure(59);
        else if (!awaitSuspension(handle, false))
            status = getLangKeyStr(59);
        break;
    case kCmdJobSuspend:
        if (!api->SuspendJob(handle, true))
            status = jobCommandFailure(60);
        else if (!awaitSuspension(handle, true))
            status = getLangKeyStr(60);
        break;
    case kCmdJobRestart:
        status = api->RestartJob(handle) ? nullptr : jobCommandFailure(61);
        break;
    case kCmdJobArchive:
        // Without the ManagerApi22 interface the command counts as failed and text 62 is shown.
        status = underQueueControl([&] { return api22 != nullptr && api22->ArchiveJob(handle); }, 62);
        break;
    case kCmdJobDelete:
        status = underQueueControl([&] { return api->DeleteJob(handle); }, 63);
        break;
    case kCmdJobClone:
        // CloneJob returns the value 0xFFFFFFFF on failure; any other result counts as done.
        status = underQueueControl([&] { return api->CloneJob(handle) != 0xFFFFFFFFu; }, 64);
        break;
    case kCmdActArch:
        return underQueueControl([&] { return api22 != nullptr && api22->DesarchiveJob(handle); }, 126);
    case kCmdDelArch:
        return underQueueControl([&] { return api22 != nullptr && api22->DeleteArchJob(handle); }, 127);
    default:
        // A new job command needs a case here as well as in dispatchCommand; without one a debug
        // build stops, and otherwise nothing is changed.
        assert(false && "Operation is unsupported.");
        return nullptr;
    }
    // The queue changed: the list drawn next loads the tables again.
    if (opcode == kCmdJobArchive || opcode == kCmdJobDelete || opcode == kCmdJobClone) {
        // Both marks are cleared, as either table may have been loaded for the owner check and
        // would still show the queue as it was before the command.
        monitorLoaded_ = false;
        oneJobLoaded_ = false;
    }
    return status;
}
