// nr_syscfg.h: the system configuration file "quorvel.xml".
//
// nrXmlSystemCfg holds the general network settings, the time-outs and the
// log settings with their defaults, maps them to the sections GeneralCfg,
// TimerCfg and LogCfg under /SystemConfiguration, and saves the file without
// losing what other programs keep in it (the application sections under
// AppDetails, and any element this class does not know). The manager's and
// the server's configurations derive from it and set the file name.
//
// A file that exists but cannot be read as a configuration (it does not
// parse, or its root element is not SystemConfiguration) is never
// overwritten: SaveConfiguration() logs the reason and returns false.
//
// Thread contract: no locking; a configuration object is used by one thread
// at a time (the cores that derive from it guard their own later access).
#pragma once

#include <initializer_list>
#include <string>

#include "nr_api_log.h"
#include "nr_api_xml.h"
#include "qv_string.h"

#include <cstdint>

// Section paths and the file name.
#define NR_SYSCFG_FILENAME "quorvel.xml"
#define NR_SYSCFG_ROOT "/SystemConfiguration"
#define NR_SYSCFG_GENERAL "/SystemConfiguration/GeneralCfg"
#define NR_SYSCFG_TIMER "/SystemConfiguration/TimerCfg"
#define NR_SYSCFG_LOG "/SystemConfiguration/LogCfg"
#define NR_SYSCFG_APPDETAILS "/SystemConfiguration/AppDetails"

// General network settings (GeneralCfg).
struct GeneralSettings {
    int16_t ManagerPort;        // 3234; a port above 32767 is held as its 16 bits
    int16_t ServerPort;         // 3233
    uint32_t MaxBlockSize;      // 128000, bytes per job-file transfer block
    uint32_t NetworkMask;       // 255.255.255.0, host byte order
    char HttpRedirection[256];  // empty: the manager serves its own page
};

// Time-outs of the manager-server exchanges (TimerCfg).
struct TimeSettings {
    int32_t AckTimeout;   // 20000 ms
    int32_t AckRetries;   // 6
    int32_t FastTimeout;  // 4000 ms
};

// Checked readers of settings elements. A refusal is reported through the
// process's log (or, before it exists, on standard error), naming the
// element; nothing is wrapped or replaced.
// A whole number in [min, max]: false when the element is missing (with
// `required`), not a whole number, or outside the range; a missing optional
// element leaves `out` and gives true.
bool nrCfgNumber(const nrXml& xml, TiXmlNode* section, const char* name, long long min, long long max,
                 long long& out, bool required = true);
// A switch: "Yes", "No", "Y", "N", "1", "0", "true" or "false" (any case); anything
// else is refused. Missing: as for nrCfgNumber.
bool nrCfgSwitch(const nrXml& xml, TiXmlNode* section, const char* name, bool& out, bool required = false);
// Reports an element that is missing, or `what` ("missing or empty"),
// naming an element of the section whose name looks like a misspelling of
// it; with `refused` it counts as a refused value.
void nrCfgReportMissing(TiXmlNode* section, const char* name, const char* what = nullptr, bool refused = true);
// A machine tag element, when present, must be 12 or 16 hexadecimal digits
// (":" or "-" between pairs allowed); true when absent or well formed.
bool nrCfgMachineTag(const nrXml& xml, TiXmlNode* section, const char* name);
// How many elements the readers above have refused in this process; a
// loader compares it before and after to tell a refused value (the file is
// left alone) from a section it may rewrite.
unsigned int nrCfgRefusals();
// The elements a program reads and writes in one section of a settings
// file.
struct nrCfgSection {
    const char* path;
    std::initializer_list<const char*> names;
};
// Checks a section of the program's own as the program starts. Refused,
// naming the file and the lines (false, counted as refusals): a section of
// the path, or a known element, held twice (a reader would take the first
// and leave the other unread); an element whose name is a misspelling of a
// known one (a few letters off, or another letter case), with the name
// meant. Any other element the program does not know (a setting of a later
// version, a note) is warned about once per process, naming the line and
// the nearest known name, and kept as it is.
bool nrCfgCheckSection(nrXml& xml, const char* file, const nrCfgSection& section);
// Writing a section: nrCfgRewriteSection gives the section (made when
// missing), the writer adds its elements, then nrCfgPlaceSection puts each
// where the element of its name stood (an element not written again is
// removed; a new one stays last), so that the file keeps its order and its
// comments beside their elements.
TiXmlNode* nrCfgRewriteSection(nrXml& xml, const nrCfgSection& section);
bool nrCfgPlaceSection(TiXmlNode* node, const nrCfgSection& section);
// The section held the element before this write: a writer that leaves out
// a default value keeps it when the file named it.
bool nrCfgHadElement(const TiXmlNode* node, const char* name);
// The name of `names` nearest to `name` (fewest edits, letter case aside).
std::string nrCfgNearestName(const char* name, std::initializer_list<const char*> names);

class nrXmlSystemCfg : public nrXml {
public:
    // Empty document, defaults in all three records, no file name.
    nrXmlSystemCfg();
    // The document loaded from the file, then defaults and Load(). Throws
    // nrApiError (NRAPI_ERR_LOAD) when the file cannot be read or a section
    // lacks a required element.
    explicit nrXmlSystemCfg(const char* path);
    // A copy of the other's tree, then defaults and Load(); throws as above.
    explicit nrXmlSystemCfg(const nrXml& other);
    nrXmlSystemCfg(const nrXmlSystemCfg& other) = default;
    nrXmlSystemCfg& operator=(const nrXmlSystemCfg& other) = default;
    ~nrXmlSystemCfg() override;

    // Appends the XML declaration (same as nrXml).
    bool CreateBasic() override;
    // GetGeneralCfg, GetTimerCfg, GetLogCfg in order; false at the first
    // that fails. A missing section leaves its defaults.
    bool Load() override;
    // Writes the three sections (in place when they exist). An empty
    // document first gets the declaration and, after the sections, an empty
    // AppDetails.
    bool Save() override;

    // Appends an empty AppDetails to /SystemConfiguration; true when added.
    virtual bool AddAppDetails();
    // Reads one section into its record (defaults first); true when the
    // section is missing or complete, false when a required child is missing.
    virtual bool GetGeneralCfg();
    virtual bool GetTimerCfg();
    virtual bool GetLogCfg();
    // Writes one record into its section (created or emptied in place).
    virtual bool SetGeneralCfg();
    virtual bool SetTimerCfg();
    virtual bool SetLogCfg();
    // Zeroes the three records, then InitGeneral, InitTime, InitLog. Derived
    // configurations add their own defaults by overriding it.
    virtual void SetDefaults();
    virtual void InitGeneral(GeneralSettings* settings);
    virtual void InitTime(TimeSettings* settings);
    virtual void InitLog(LogSettings* settings);
    // Reads the file back (keeping every section it holds), Save(), then
    // writes the file. False, with the file untouched, when the existing
    // file cannot be read as a configuration; false when writing fails.
    virtual bool SaveConfiguration();

    // The settings file's full path (empty until set).
    void SetConfigFileName(const char* path) { m_ConfigFile = path; }
    const char* GetConfigFileName() const { return m_ConfigFile.Data(); }

    // The records in memory; derived configurations use the fields directly.
    GeneralSettings& GetGeneralSettings() { return m_General; }
    const GeneralSettings& GetGeneralSettings() const { return m_General; }
    TimeSettings& GetTimeSettings() { return m_Timer; }
    const TimeSettings& GetTimeSettings() const { return m_Timer; }
    LogSettings& GetLogSettings() { return m_Log; }
    const LogSettings& GetLogSettings() const { return m_Log; }

protected:
    // nrCfgCheckSection on the three sections (the manager and the server
    // call it; other readers of the file do not); false when one is refused.
    bool CheckSystemSettings();

    // What reading the settings file at a program's start found.
    struct SettingsReading {
        bool usable = true;     // nothing refused: the program may start
        bool readable = false;  // the file is there and parses
        bool section = false;   // it holds the program's own section
        bool tagInFile = false; // that section holds the machine tag
    };
    // Reads `file` for the program whose own section is `own`: the three
    // system sections and `own` checked (CheckSystemSettings,
    // nrCfgCheckSection), then Load() when the file holds `own`, else the
    // system sections alone (their defaults, SetDefaults(), when they are
    // incomplete). Nothing is written.
    SettingsReading ReadSettingsFile(const char* file, const nrCfgSection& own, const char* tagName);

    GeneralSettings m_General;
    TimeSettings m_Timer;
    LogSettings m_Log;
    QVString::CStr m_ConfigFile;
};
