// The manager's configuration: its settings record and file section, the
// saved job list, the process-wide default mail server and the manager's
// set-up.
#include "nr_mgrcfg.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "g_coding.h"
#include "g_runlock.h"
#include "g_util.h"
#include "nr_cfg_edit.h"
#include "nr_path.h"
#include "nr_spath_imp.h"
#include "nr_plugin.h"

namespace {

// ---- the process-wide default mail server ---------------------------------------

std::mutex g_mailLock;
// Guarded by g_mailLock and zero at start, so it reads as an empty text until something sets it.
// The settings record has a field for the mail server too, but nrNormaliseManagerSettings clears
// it: this copy is the one that counts.
char g_mailServer[kMgrTextSize];

// ---- defaults -------------------------------------------------------------------

constexpr int32_t kDefRetryFailedServers = 1;
constexpr int32_t kDefRetryCount = 3;
constexpr uint32_t kDefTimeBetweenRetries = 30000;
constexpr uint32_t kDefDropBoxInterval = 5000;
constexpr uint32_t kDefServerCoolOffTime = 30000;
constexpr int32_t kDefMaxConcurrentAssignments = 4;
constexpr uint32_t kDefClientNotifyDelay = 10000;
constexpr uint32_t kDefArchiveDays = 4;
constexpr uint32_t kDefDeleteDays = 7;
constexpr int32_t kDefServerLimit = 10;
constexpr int32_t kDefTaskErrorLimit = 4;

// ---- little-endian fields of the wire record ----------------------------------------

int32_t GetI32(const unsigned char* p)
{
    // The bits are kept as they are, so a negative number survives the trip: -1 is encoded as FF
    // FF FF FF and comes back as -1.
    return static_cast<int32_t>(gcode::GetU32LE(p));
}

// A text field of the wire record into a field of `size` bytes: at most
// size - 1 bytes, always terminated.
void GetText(const unsigned char* p, size_t width, char* out, size_t size)
{
    // The search is bounded by the field's width because a sender may fill the field without a
    // terminator. Eight letters in an 8-byte field going into 8 bytes keep seven of them and a
    // zero.
    size_t n = strnlen(reinterpret_cast<const char*>(p), width);
    if (n >= size) n = size - 1;
    std::memcpy(out, p, n);
    // Clears the whole rest of the field, not just one byte, so nothing of an earlier content
    // stays behind the text.
    std::memset(out + n, 0, size - n);
}

// Clears the full width first, then copies at most width - 1 bytes, so the field on the wire is
// terminated and carries no stray memory after the text. A null text leaves the field all zero.
void PutText(unsigned char* p, size_t width, const char* text)
{
    std::memset(p, 0, width);
    if (!text) return;
    size_t n = strnlen(text, width - 1);
    std::memcpy(p, text, n);
}

// The wire record uses the offsets of the struct in memory. Moving, adding or resizing a member of
// tagManagerSettings therefore changes what goes over the wire.
#define OFF(field) offsetof(tagManagerSettings, field)

// The settings the file section holds, in the order they are written; the
// mail server and the machine tag follow them.
struct SettingsField {
    // Each row sets exactly one of the four member pointers. The loops test i32, u32 and flag in
    // turn and take the text pointer for what is left, so a row with none set would go through a
    // null member pointer.
    const char* name;
    int32_t tagManagerSettings::*i32 = nullptr;
    uint32_t tagManagerSettings::*u32 = nullptr;
    bool tagManagerSettings::*flag = nullptr;
    char (tagManagerSettings::*text)[kMgrTextSize] = nullptr;
    // Held as long long so that the full range of both int32_t and uint32_t can be compared
    // without wrapping.
    long long min = 0;  // the range of a number in the file
    long long max = 0x7FFFFFFF;
};

// The default upper limit is that of a signed number; rows with an unsigned field name this one to
// allow the upper half of their range.
constexpr long long kU32Max = 0xFFFFFFFFll;

// This table drives the range check, the reading of the file section and its writing. The names
// stand again in kManagerSection, while the defaults and the wire functions name the fields by
// hand, so a new setting has to be added in each of those places.
const SettingsField kSettingsFields[] = {
    {.name = "RetryFailedServers", .i32 = &tagManagerSettings::RetryFailedServers, .max = 1},
    {.name = "RetryCount", .i32 = &tagManagerSettings::RetryCount},
    {.name = "TimeBetweenRetries", .u32 = &tagManagerSettings::TimeBetweenRetries, .max = kU32Max},
    {.name = "DropBoxInterval", .u32 = &tagManagerSettings::DropBoxInterval, .max = kU32Max},
    {.name = "ServerCoolOffTime", .u32 = &tagManagerSettings::ServerCoolOffTime, .max = kU32Max},
    {.name = "MaxConcurrentAssignments", .i32 = &tagManagerSettings::MaxConcurrentAssignments},
    {.name = "ClientNotifyDelay", .u32 = &tagManagerSettings::ClientNotifyDelay, .max = kU32Max},
    {.name = "DontBlockTasks", .flag = &tagManagerSettings::DontBlockTasks},
    {.name = "EnableJobPath", .flag = &tagManagerSettings::EnableJobPath},
    {.name = "Win32Path", .text = &tagManagerSettings::Win32Path},
    {.name = "UnixPath", .text = &tagManagerSettings::UnixPath},
    {.name = "DefJobHandling", .u32 = &tagManagerSettings::DefJobHandling, .max = NRJOBHANDLING_ARCHIVE_AFTER_DAYS},
    {.name = "DeleteDays", .u32 = &tagManagerSettings::DeleteDays, .max = kU32Max},
    {.name = "ArchiveDays", .u32 = &tagManagerSettings::ArchiveDays, .max = kU32Max},
    {.name = "DisableContextSwitch", .flag = &tagManagerSettings::DisableContextSwitch},
    {.name = "ServerLimit", .i32 = &tagManagerSettings::ServerLimit},
    {.name = "UseServerLimit", .flag = &tagManagerSettings::UseServerLimit},
    {.name = "TaskErrorLimit", .i32 = &tagManagerSettings::TaskErrorLimit},
    {.name = "UseTaskErrorLimit", .flag = &tagManagerSettings::UseTaskErrorLimit},
};

// The manager's section: the record's fields and the elements beside them.
const nrCfgSection kManagerSection{
    NR_MGRCFG_SECTION,
    {"RetryFailedServers", "RetryCount", "TimeBetweenRetries", "DropBoxInterval", "ServerCoolOffTime",
     "MaxConcurrentAssignments", "ClientNotifyDelay", "DontBlockTasks", "EnableJobPath", "Win32Path", "UnixPath",
     "DefJobHandling", "DeleteDays", "ArchiveDays", "DisableContextSwitch", "ServerLimit", "UseServerLimit",
     "TaskErrorLimit", "UseTaskErrorLimit", "DefaultMailServer", "ManagerMAC", "AllowedClients",
     "MaxSessionsPerAddress", "MaxJobDocumentMiB", "MaxJobDocumentNodes", "PeerMemoryMiB", "PeerMemoryAccountMiB"}};

}  // namespace

// ---- the settings record ----------------------------------------------------------

void nrNormaliseManagerSettings(tagManagerSettings& s)
{
    // Zero is within the range the file allows, so it gets this far and is raised to one here.
    if (s.MaxConcurrentAssignments == 0) s.MaxConcurrentAssignments = 1;
    // Matters for records from the wire: a value read from the file has already been refused when
    // it is above this limit.
    if (s.DefJobHandling > NRJOBHANDLING_ARCHIVE_AFTER_DAYS) s.DefJobHandling = NRJOBHANDLING_ARCHIVE;
    s.Win32Path[sizeof s.Win32Path - 1] = '\0';
    s.UnixPath[sizeof s.UnixPath - 1] = '\0';
    // Reserved bytes are not carried over, so whatever a sender left in them does not come back in
    // a later copy of the record.
    std::memset(s.Reserved1, 0, sizeof s.Reserved1);
    std::memset(s.Reserved2, 0, sizeof s.Reserved2);
    std::memset(s.Reserved3, 0, sizeof s.Reserved3);
    // The mail server is kept process-wide, not in the record. Whoever wants the text of a
    // received record has to take it from the raw bytes, as nrDecodeManagerSettings does.
    std::memset(s.DefaultMailServer, 0, sizeof s.DefaultMailServer);
}

// Checks the numbers of a record against the same ranges the file is held to, and stops at the
// first one outside. A RetryCount of -1 gives "the setting RetryCount holds -1, outside 0 to
// 2147483647". `why` is written only on failure.
bool nrManagerSettingsInRange(const tagManagerSettings& s, std::string& why)
{
    for (const SettingsField& f : kSettingsFields) {
        // Switches and texts have no range.
        if (!f.i32 && !f.u32) continue;
        const long long value = f.i32 ? static_cast<long long>(s.*f.i32) : static_cast<long long>(s.*f.u32);
        if (value < f.min || value > f.max) {
            why = std::string("the setting ") + f.name + " holds " + std::to_string(value) + ", outside " +
                  std::to_string(f.min) + " to " + std::to_string(f.max);
            return false;
        }
    }
    return true;
}

// Writes each field at its struct offset, numbers little-endian whatever the host's order. The
// mail server comes from the parameter, because the record's own field is kept empty.
void nrEncodeManagerSettings(const tagManagerSettings& s, const char* mailServer,
                             unsigned char (&out)[kManagerSettingsSize])
{
    // Padding and reserved bytes are not written below, so this is what makes them go out as zero
    // instead of stale memory.
    std::memset(out, 0, sizeof out);
    gcode::PutU32LE(out + OFF(RetryFailedServers), static_cast<uint32_t>(s.RetryFailedServers));
    gcode::PutU32LE(out + OFF(RetryCount), static_cast<uint32_t>(s.RetryCount));
    gcode::PutU32LE(out + OFF(TimeBetweenRetries), s.TimeBetweenRetries);
    gcode::PutU32LE(out + OFF(DropBoxInterval), s.DropBoxInterval);
    gcode::PutU32LE(out + OFF(ServerCoolOffTime), s.ServerCoolOffTime);
    gcode::PutU32LE(out + OFF(MaxConcurrentAssignments), static_cast<uint32_t>(s.MaxConcurrentAssignments));
    gcode::PutU32LE(out + OFF(ClientNotifyDelay), s.ClientNotifyDelay);
    out[OFF(DontBlockTasks)] = s.DontBlockTasks ? 1 : 0;
    out[OFF(EnableJobPath)] = s.EnableJobPath ? 1 : 0;
    PutText(out + OFF(Win32Path), sizeof s.Win32Path, s.Win32Path);
    PutText(out + OFF(UnixPath), sizeof s.UnixPath, s.UnixPath);
    gcode::PutU32LE(out + OFF(DefJobHandling), s.DefJobHandling);
    gcode::PutU32LE(out + OFF(ArchiveDays), s.ArchiveDays);
    gcode::PutU32LE(out + OFF(DeleteDays), s.DeleteDays);
    out[OFF(DisableContextSwitch)] = s.DisableContextSwitch ? 1 : 0;
    out[OFF(UseServerLimit)] = s.UseServerLimit ? 1 : 0;
    gcode::PutU32LE(out + OFF(ServerLimit), static_cast<uint32_t>(s.ServerLimit));
    gcode::PutU32LE(out + OFF(TaskErrorLimit), static_cast<uint32_t>(s.TaskErrorLimit));
    out[OFF(UseTaskErrorLimit)] = s.UseTaskErrorLimit ? 1 : 0;
    PutText(out + OFF(DefaultMailServer), sizeof s.DefaultMailServer, mailServer);
    std::memcpy(out + OFF(ManagerMAC), s.ManagerMAC.mac, sizeof s.ManagerMAC.mac);
}

// The reverse of nrEncodeManagerSettings. It fails only on null data or a size other than the
// exact record size, and then leaves both outputs untouched, since the record is built in a local
// first.
bool nrDecodeManagerSettings(const void* data, size_t size, tagManagerSettings& settings,
                             char (&mailServer)[kMgrTextSize])
{
    if (!data || size != kManagerSettingsSize) return false;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    tagManagerSettings s;
    std::memset(&s, 0, sizeof s);
    s.RetryFailedServers = GetI32(in + OFF(RetryFailedServers));
    s.RetryCount = GetI32(in + OFF(RetryCount));
    s.TimeBetweenRetries = gcode::GetU32LE(in + OFF(TimeBetweenRetries));
    s.DropBoxInterval = gcode::GetU32LE(in + OFF(DropBoxInterval));
    s.ServerCoolOffTime = gcode::GetU32LE(in + OFF(ServerCoolOffTime));
    s.MaxConcurrentAssignments = GetI32(in + OFF(MaxConcurrentAssignments));
    s.ClientNotifyDelay = gcode::GetU32LE(in + OFF(ClientNotifyDelay));
    // Compared with zero instead of copied: a byte such as 2 becomes true, where copying it into a
    // bool would leave an invalid value.
    s.DontBlockTasks = in[OFF(DontBlockTasks)] != 0;
    s.EnableJobPath = in[OFF(EnableJobPath)] != 0;
    GetText(in + OFF(Win32Path), sizeof s.Win32Path, s.Win32Path, sizeof s.Win32Path);
    GetText(in + OFF(UnixPath), sizeof s.UnixPath, s.UnixPath, sizeof s.UnixPath);
    s.DefJobHandling = gcode::GetU32LE(in + OFF(DefJobHandling));
    s.ArchiveDays = gcode::GetU32LE(in + OFF(ArchiveDays));
    s.DeleteDays = gcode::GetU32LE(in + OFF(DeleteDays));
    s.DisableContextSwitch = in[OFF(DisableContextSwitch)] != 0;
    s.UseServerLimit = in[OFF(UseServerLimit)] != 0;
    s.ServerLimit = GetI32(in + OFF(ServerLimit));
    s.TaskErrorLimit = GetI32(in + OFF(TaskErrorLimit));
    s.UseTaskErrorLimit = in[OFF(UseTaskErrorLimit)] != 0;
    std::memcpy(s.ManagerMAC.mac, in + OFF(ManagerMAC), sizeof s.ManagerMAC.mac);
    nrNormaliseManagerSettings(s);

    // Read from the input and not from `s`, whose mail server field has just been cleared by the
    // normalising step.
    GetText(in + OFF(DefaultMailServer), kMgrTextSize, mailServer, sizeof mailServer);
    settings = s;
    return true;
}

#undef OFF

// ---- construction -----------------------------------------------------------------

nrXmlManagerCfg::nrXmlManagerCfg() : m_pLog(nullptr), m_pPath(nullptr), m_pPlugMgr(nullptr)
{
    std::memset(&m_ManagerInfo, 0, sizeof m_ManagerInfo);
    std::memset(&m_Settings, 0, sizeof m_Settings);
    // The qualified call names the version that runs, as virtual dispatch does not reach derived
    // classes during construction. The defaults are thus in force before any file is read.
    nrXmlManagerCfg::SetDefaults();
}

void nrXmlManagerCfg::ReleaseRunLock()
{
    // The destructor releases the same lock again, and also does so when Initialize stopped before
    // taking it, so gReleaseRunLock has to accept a lock that is not held.
    gReleaseRunLock(m_RunLock);
}

nrXmlManagerCfg::~nrXmlManagerCfg()
{
    gReleaseRunLock(m_RunLock);
    delete m_pLog;
    m_pLog = nullptr;
    // The plug-in manager refers to the system path object, so it goes first.
    if (m_pPlugMgr) nrDestroyPluginManager(m_pPlugMgr);
    m_pPlugMgr = nullptr;
    // The pointers are tested because Initialize can stop part way, leaving the later ones null.
    if (m_pPath) nrDestroySystemPath(m_pPath);
    m_pPath = nullptr;
}

void nrXmlManagerCfg::SetDefaults()
{
    nrXmlSystemCfg::SetDefaults();
    InitMgrSettings(&m_Settings);
}

// Sets every byte to zero first, so the switches not named below start off and the paths start
// empty. A null record is ignored.
void nrXmlManagerCfg::InitMgrSettings(tagManagerSettings* s)
{
    if (!s) return;
    std::memset(s, 0, sizeof *s);
    s->RetryFailedServers = kDefRetryFailedServers;
    s->RetryCount = kDefRetryCount;
    s->TimeBetweenRetries = kDefTimeBetweenRetries;
    s->DropBoxInterval = kDefDropBoxInterval;
    s->ServerCoolOffTime = kDefServerCoolOffTime;
    s->MaxConcurrentAssignments = kDefMaxConcurrentAssignments;
    s->ClientNotifyDelay = kDefClientNotifyDelay;
    // By default the handling is by days: archive after 4, with 7 as the number of days for
    // deletion.
    s->DefJobHandling = NRJOBHANDLING_ARCHIVE_AFTER_DAYS;
    s->ArchiveDays = kDefArchiveDays;
    s->DeleteDays = kDefDeleteDays;
    // The two limits get a number although their switches, UseServerLimit and UseTaskErrorLimit,
    // stay off; the number is ready for when a switch is turned on.
    s->ServerLimit = kDefServerLimit;
    s->TaskErrorLimit = kDefTaskErrorLimit;
    // The default machine tag is that of this host. Initialize tests whether one was found before
    // it writes anything to the settings file.
    gGetMacAddress(&s->ManagerMAC);
}

// ---- the file section ----------------------------------------------------------------

bool nrXmlManagerCfg::Load()
{
    // The base class goes first, and a failure there keeps the manager's section from being read.
    return nrXmlSystemCfg::Load() && GetManagerCfg();
}

bool nrXmlManagerCfg::Save()
{
    return nrXmlSystemCfg::Save() && SetManagerCfg();
}

// Reads the section over a fresh set of defaults. After a false return m_Settings holds a mix of
// values from the file and defaults, so the caller must not go on with it.
bool nrXmlManagerCfg::GetManagerCfg()
{
    InitMgrSettings(&m_Settings);
    TiXmlNode* n = FindPath(NR_MGRCFG_SECTION);
    // A file without the section is no error: the defaults just set stand, and the members beside
    // the record keep what they had.
    if (!n) return true;

    // A number out of its range, or what is no number or switch, is refused
    // naming the element: the manager does not start on a guess.
    tagManagerSettings& s = m_Settings;
    for (const SettingsField& f : kSettingsFields) {
        if (f.i32 || f.u32) {
            // The value goes in holding the default and whatever the call leaves in it is stored
            // back. The casts below lose nothing, as the row's range fits its field.
            long long value = f.i32 ? static_cast<long long>(s.*f.i32) : static_cast<long long>(s.*f.u32);
            if (!nrCfgNumber(*this, n, f.name, f.min, f.max, value, false)) return false;
            if (f.i32)
                s.*f.i32 = static_cast<int32_t>(value);
            else
                s.*f.u32 = static_cast<uint32_t>(value);
        } else if (f.flag) {
            if (!nrCfgSwitch(*this, n, f.name, s.*f.flag)) return false;
        } else {
            GetValue(n, f.name, s.*f.text, kMgrTextSize);
        }
    }
    char mail[kMgrTextSize];
    // Set only when the element is there; without it the process-wide mail server stays as it was.
    if (GetValue(n, "DefaultMailServer", mail, sizeof mail)) SetDefaultMailServer(mail);
    // Checked before it is read, so a malformed tag is refused and does not replace the host's tag
    // that InitMgrSettings put in.
    if (!nrCfgMachineTag(*this, n, "ManagerMAC")) return false;
    GetValue(n, "ManagerMAC", &s.ManagerMAC);
    nrNormaliseManagerSettings(s);

    // An absent element empties the list, so a value from an earlier reading does not linger.
    std::string allowed;
    if (GetValue(n, "AllowedClients", allowed))
        m_AllowedClients = allowed.c_str();
    else
        m_AllowedClients = "";

    long long share = kDefaultSessionsPerAddress;
    if (!nrCfgNumber(*this, n, "MaxSessionsPerAddress", 0, 1000000, share, false)) return false;
    m_MaxSessionsPerAddress = static_cast<int>(share);
    // Both document limits are read before either is stored: a refused node count leaves the two
    // members as they were. The two memory limits below are handled the same way.
    long long documentMiB = kDefaultJobDocumentMiB;
    if (!nrCfgNumber(*this, n, "MaxJobDocumentMiB", 1, 200, documentMiB, false)) return false;
    long long documentNodes = kDefaultJobDocumentNodes;
    if (!nrCfgNumber(*this, n, "MaxJobDocumentNodes", 1000, 100000000, documentNodes, false)) return false;
    m_MaxJobDocumentMiB = static_cast<int>(documentMiB);
    m_MaxJobDocumentNodes = static_cast<int>(documentNodes);
    long long peerMiB = kDefaultPeerMemoryMiB;
    if (!nrCfgNumber(*this, n, "PeerMemoryMiB", 16, 1048576, peerMiB, false)) return false;
    // Zero is the default here and within the range, unlike PeerMemoryMiB, which starts at 16.
    // AddManagerElements tests against the same zero to decide whether to write the element.
    long long accountMiB = 0;
    if (!nrCfgNumber(*this, n, "PeerMemoryAccountMiB", 0, 1048576, accountMiB, false)) return false;
    m_PeerMemoryMiB = static_cast<int>(peerMiB);
    m_PeerMemoryAccountMiB = static_cast<int>(accountMiB);
    return true;
}

namespace {

// What the manager section holds beside the record.
struct BesideRecord {
    // The struct is filled by position in SetManagerCfg, SaveChangedSettings and Initialize. Five
    // members are plain ints, so changing their order here without changing those lists would swap
    // values without a compiler error.
    std::string allowedClients;
    int sessionsPerAddress;
    int documentMiB;
    int documentNodes;
    int peerMemoryMiB;
    int peerMemoryAccountMiB;
};

// The manager section's elements appended to `n`: the record's keys in
// their order, the mail server and the machine tag, then the elements
// beside the record where they are not their defaults or the section held
// them (a section being written in place).
bool AddManagerElements(nrXml& xml, TiXmlNode* n, const tagManagerSettings& s, const std::string& mail,
                        const BesideRecord& beside)
{
    bool ok = true;
    // The order of the table is the order of the elements in the file. The first element that
    // cannot be added stops the rest, and the function returns false with the section partly
    // filled.
    for (const SettingsField& f : kSettingsFields) {
        if (!ok)
            break;
        if (f.i32) {
            ok = xml.AddValue(n, f.name, static_cast<int>(s.*f.i32)) != nullptr;
        } else if (f.u32) {
            ok = xml.AddValue(n, f.name, static_cast<unsigned int>(s.*f.u32)) != nullptr;
        } else if (f.flag) {
            ok = xml.AddValue(n, f.name, s.*f.flag) != nullptr;
        } else {
            // Texts of the record are written up to their field's end, even
            // when a caller left one unterminated.
            const char* text = s.*f.text;
            ok = xml.AddValue(n, f.name, std::string(text, strnlen(text, kMgrTextSize - 1)).c_str()) != nullptr;
        }
    }
    ok = ok && xml.AddValue(n, "DefaultMailServer", mail.c_str()) && xml.AddValue(n, "ManagerMAC", s.ManagerMAC);
    if (ok && (!beside.allowedClients.empty() || nrCfgHadElement(n, "AllowedClients")))
        ok = xml.AddValue(n, "AllowedClients", beside.allowedClients.c_str()) != nullptr;
    // A default is not written unless the section already had the element. A file that never named
    // the limit thus follows a later change of the default, while one that spells out the default
    // keeps its line.
    if (ok && (beside.sessionsPerAddress != nrXmlManagerCfg::kDefaultSessionsPerAddress ||
               nrCfgHadElement(n, "MaxSessionsPerAddress")))
        ok = xml.AddValue(n, "MaxSessionsPerAddress", beside.sessionsPerAddress) != nullptr;
    if (ok && (beside.documentMiB != nrXmlManagerCfg::kDefaultJobDocumentMiB || nrCfgHadElement(n, "MaxJobDocumentMiB")))
        ok = xml.AddValue(n, "MaxJobDocumentMiB", beside.documentMiB) != nullptr;
    if (ok && (beside.documentNodes != nrXmlManagerCfg::kDefaultJobDocumentNodes ||
               nrCfgHadElement(n, "MaxJobDocumentNodes")))
        ok = xml.AddValue(n, "MaxJobDocumentNodes", beside.documentNodes) != nullptr;
    if (ok && (beside.peerMemoryMiB != nrXmlManagerCfg::kDefaultPeerMemoryMiB ||
               nrCfgHadElement(n, "PeerMemoryMiB")))
        ok = xml.AddValue(n, "PeerMemoryMiB", beside.peerMemoryMiB) != nullptr;
    if (ok && (beside.peerMemoryAccountMiB != 0 || nrCfgHadElement(n, "PeerMemoryAccountMiB")))
        ok = xml.AddValue(n, "PeerMemoryAccountMiB", beside.peerMemoryAccountMiB) != nullptr;
    return ok;
}

}  // namespace

bool nrXmlManagerCfg::SetManagerCfg()
{
    // The section is emptied for rewriting, filled, and put in its place only when every element
    // was added. nrCfgHadElement, asked during the filling, is what keeps elements that were
    // spelled out before.
    TiXmlNode* n = nrCfgRewriteSection(*this, kManagerSection);
    if (!n) return false;
    const BesideRecord beside{m_AllowedClients.Data(), m_MaxSessionsPerAddress, m_MaxJobDocumentMiB,
                              m_MaxJobDocumentNodes, m_PeerMemoryMiB, m_PeerMemoryAccountMiB};
    return AddManagerElements(*this, n, m_Settings, GetDefaultMailServer(), beside) &&
           nrCfgPlaceSection(n, kManagerSection);
}

// Writes only what differs. The old and the new settings are each laid out as a section in a
// document in memory, the two are compared, and the differing elements are edited into the file.
// With RetryCount going from 3 to 5 and nothing else, the one change is that element.
bool nrXmlManagerCfg::SaveChangedSettings(const tagManagerSettings& before, const std::string& mailBefore,
                                          const LogSettings& logBefore, bool* replaced, std::string* why)
{
    // Cleared up front, so a return before the file is touched reports that nothing was replaced.
    if (replaced) *replaced = false;
    // The same values go into both layouts, so these elements never count as changed here.
    const BesideRecord beside{m_AllowedClients.Data(), m_MaxSessionsPerAddress, m_MaxJobDocumentMiB,
                              m_MaxJobDocumentNodes, m_PeerMemoryMiB, m_PeerMemoryAccountMiB};
    nrXml was, now;
    TiXmlNode* sectionWas = was.ResetPath(NR_MGRCFG_SECTION);
    TiXmlNode* sectionNow = now.ResetPath(NR_MGRCFG_SECTION);
    TiXmlNode* logWas = was.ResetPath(NR_SYSCFG_LOG);
    TiXmlNode* logNow = now.ResetPath(NR_SYSCFG_LOG);
    if (!sectionWas || !sectionNow || !logWas || !logNow ||
        !AddManagerElements(was, sectionWas, before, mailBefore, beside) ||
        !AddManagerElements(now, sectionNow, m_Settings, GetDefaultMailServer(), beside) ||
        !nrCfgWriteLogSection(was, logWas, logBefore) || !nrCfgWriteLogSection(now, logNow, m_Log)) {
        if (why) *why = "the settings could not be put into words (out of memory)";
        return false;
    }
    // The changes of the log section are added to those of the manager section, so that one edit
    // of the file carries both.
    std::vector<nrCfgChange> changes = nrCfgChangedElements(NR_MGRCFG_SECTION, sectionWas, sectionNow);
    for (nrCfgChange& change : nrCfgChangedElements(NR_SYSCFG_LOG, logWas, logNow))
        changes.push_back(std::move(change));
    return nrCfgEditSettings(m_ConfigFile.Data(), changes, replaced, why);
}

// ---- the default mail server --------------------------------------------------------------

std::string nrXmlManagerCfg::GetDefaultMailServer()
{
    // Returns a copy made under the lock, so the caller can use the text while another thread sets
    // a new one.
    std::lock_guard<std::mutex> guard(g_mailLock);
    return std::string(g_mailServer);
}

void nrXmlManagerCfg::SetDefaultMailServer(const char* server)
{
    std::lock_guard<std::mutex> guard(g_mailLock);
    nrXml::CopyText(g_mailServer, sizeof g_mailServer, server);
}

void nrXmlManagerCfg::EncodeSettings(unsigned char (&out)[kManagerSettingsSize]) const
{
    std::string mail = GetDefaultMailServer();
    nrEncodeManagerSettings(m_Settings, mail.c_str(), out);
}

// A record that cannot be decoded changes nothing. The settings and the mail server are replaced
// in memory only; writing them to the file is a separate step.
bool nrXmlManagerCfg::ApplyUploadedSettings(const void* data, size_t size)
{
    tagManagerSettings settings;
    char mail[kMgrTextSize];
    if (!nrDecodeManagerSettings(data, size, settings, mail)) return false;
    m_Settings = settings;
    SetDefaultMailServer(mail);
    return true;
}

// ---- set-up -------------------------------------------------------------------------------

bool nrXmlManagerCfg::Initialize(const char* installPath, nrSysLogCB* callback)
{
    // System paths of the manager.
    m_pPath = nrCreateSystemPath();
    // Each early return leaves what was made so far in the members, and the destructor frees it.
    if (!m_pPath) return false;
    if (!nrFindOrInstallFolders(m_pPath, installPath, NRPATH_MANAGER, 0))
        return false;

    // One manager per network folder: a second one stops before it reads,
    // writes or opens anything of the running one's (its settings, its log).
    if (!nrTakeRunLock(m_pPath->NetDir(), "quorvel.lock", "manager", m_RunLock))
        return false;

    // The settings file: read and checked first; a file that is refused is
    // left exactly as it is.
    std::string file = std::string(m_pPath->NetDir()) + NR_SYSCFG_FILENAME;
    // Set before anything is read, as later saves take the file's name from the configuration.
    SetConfigFileName(file.c_str());
    const SettingsReading reading = ReadSettingsFile(file.c_str(), kManagerSection, "ManagerMAC");
    if (!reading.usable) {
        // Goes to the global log because the manager's own log is not opened until the settings,
        // which hold its flags, have been read.
        nrSysLog::GlobalLog(NRLOG_ERROR, "The settings file %s cannot be used; the manager does not start.",
                            file.c_str());
        return false;
    }
    const bool readable = reading.readable, section = reading.section, tagInFile = reading.tagInFile;
    // What the manager makes at its first start is written once, where it
    // can start: without a machine tag it stops (the manager core says so)
    // and the file stays as it is.
    if (!gIsMacNull(&m_Settings.ManagerMAC)) {
        // Three cases write: no readable file gives a whole new one, a missing section gets all
        // its elements, and a section without a tag gets the tag alone. A file with both is not
        // touched.
        if (!readable) {
            // No file (or an empty one): a new one with every section. One
            // that is there and cannot be read is refused, untouched.
            if (!SaveConfiguration()) return false;
        } else if (!section || !tagInFile) {
            // The manager section with the defaults added to a file of
            // others, or the tag to the manager's section.
            const BesideRecord beside{m_AllowedClients.Data(), m_MaxSessionsPerAddress, m_MaxJobDocumentMiB,
                                      m_MaxJobDocumentNodes, m_PeerMemoryMiB, m_PeerMemoryAccountMiB};
            nrXml made;
            TiXmlNode* n = made.ResetPath(NR_MGRCFG_SECTION);
            bool ok = n != nullptr;
            if (ok && !section)
                ok = AddManagerElements(made, n, m_Settings, GetDefaultMailServer(), beside);
            else if (ok)
                ok = made.AddValue(n, "ManagerMAC", m_Settings.ManagerMAC) != nullptr;
            // Comparing against no earlier section turns every element of `made` into a change, so
            // the edit adds just these and leaves the file's other sections alone.
            if (!ok || !nrCfgEditSettings(file, nrCfgChangedElements(NR_MGRCFG_SECTION, nullptr, n)))
                return false;
        }
    } else if (!readable) {
        // A file that is there and cannot be read: say why (it is never
        // written over).
        struct stat info {};
        // A missing or empty file is passed over, since without a machine tag nothing is to be
        // created. Only a file with content gets as far as the save, and its refusal ends the
        // start.
        if (::stat(file.c_str(), &info) == 0 && info.st_size > 0 && !SaveConfiguration()) return false;
    }

    // The manager's log.
    m_pLog = new (std::nothrow) nrSysLog();
    if (!m_pLog) return false;
    std::string log = std::string(m_pPath->NetDir()) + "quorvel" + ".log";
    m_pLog->Init(log.c_str(), callback);
    m_pLog->SetFlags(&m_Log);
    m_pLog->Log(NRLOG_INFO, 1047);
    m_pLog->Log(NRLOG_DEBUG, 1048);
    m_pLog->Log(NRLOG_DEBUGEX, 1049);

    // Plug-ins.
    m_pPlugMgr = nrCreatePluginManager();
    if (!m_pPlugMgr) return false;
    // The plug-in manager works with the system path object, so that one has to exist by now and
    // must outlive it.
    m_pPlugMgr->Init(m_pPath);

    // A job folder of the administrator's choosing.
    if (m_Settings.EnableJobPath && m_Settings.UnixPath[0]) {
        // One byte more than the text size: the copy may fill kMgrTextSize bytes with its
        // terminator, and the slash appended later needs one more.
        char path[kMgrTextSize + 1];
        nrXml::CopyText(path, kMgrTextSize, m_Settings.UnixPath);
        // The folder is looked up without its trailing slash; the slash is put back before the
        // path becomes the job folder.
        gRemoveSlash(path);
        if (gIsFile(path)) {
            gAppendSlash(path);
            nrXml::CopyText(m_pPath->JobDir(), kMgrTextSize, path);
            m_pLog->Log(NRLOG_INFO, 1466, m_pPath->JobDir());
        } else {
            // A folder that is not there does not stop the manager. It logs the failure and goes
            // on with the job folder it already had.
            m_pLog->Log(NRLOG_ERROR, 1464, path);
            m_pLog->Log(NRLOG_INFO, 1465, m_pPath->JobDir());
        }
    }
    return true;
}

// ---- the saved job list ---------------------------------------------------------------------

bool nrXmlManagerCfg::SaveJobList(nrCJobQueue& queue)
{
    // An empty queue leaves the document alone, including a job list it may already hold.
    if (queue.Count() == 0) return true;
    // The list is added to a document that already holds the settings, so the settings are put in
    // first when they are not there yet.
    if (!FindPath(NR_SYSCFG_APPDETAILS)) {
        if (!Save() || !FindPath(NR_SYSCFG_APPDETAILS)) return false;
    }
    // Starts the list anew, so jobs of an earlier save do not stay beside the present ones.
    TiXmlNode* list = ResetPath(NR_MGRCFG_JOBLIST);
    if (!list) return false;
    for (int i = 0; i < queue.Count(); ++i) {
        const tag_QvlJobList& row = queue[i];
        // The name field may be unterminated. The copy stops one byte short of its end at the
        // latest.
        std::string name(row.Name, strnlen(row.Name, sizeof row.Name - 1));
        TiXmlNode* entry = AddItem(list, "JobEntry");
        if (!entry || !AddValue(entry, "JobHandle", static_cast<unsigned int>(row.Handle)) ||
            !AddValue(entry, "JobName", name.c_str()) ||
            !AddValue(entry, "JobStatus", static_cast<int>(row.State)))
            return false;
    }
    return true;
}

// Replaces the queue's content, so a document without a list leaves it empty. The return is the
// number of jobs added.
int nrXmlManagerCfg::LoadJobList(nrCJobQueue& queue)
{
    queue.Reset();
    TiXmlNode* entry = FindPath(NR_MGRCFG_JOBLIST "/JobEntry");
    if (!entry) return 0;
    int added = 0;
    for (; entry; entry = entry->NextSibling()) {
        tag_QvlJobList row;
        std::memset(&row, 0, sizeof row);
        // An entry without a handle or a name is skipped and the rest are still read. JobStatus is
        // not read back: a loaded row has State zero from the memset, whatever was saved.
        if (!GetValue(entry, "JobHandle", &row.Handle) ||
            !GetValue(entry, "JobName", row.Name, sizeof row.Name))
            continue;
        // A failed add ends the loading, but the rows added before it stay in the queue and are
        // counted.
        if (queue.Add(&row, 1) < 0) break;
        ++added;
    }
    return added;
}

// ---- the manager interface ---------------------------------------------------------------------

NetworkManager::~NetworkManager() = default;

// Does nothing with the message; the parameter is left unnamed because it is not used.
void NetworkManager::PlugMessage(const tag_SIMPLEMESSAGE*)
{
}

NetworkManagerImp::~NetworkManagerImp() = default;
