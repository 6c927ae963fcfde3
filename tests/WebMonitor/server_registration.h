// Server registrations the web monitor's tests and benchmark make with a
// running manager on loopback: the fake server of the manager's tests speaks
// the registration dialogue with a record and module list the test chooses
// (name, user, address, platform, memory, free disk, plug-ins, modules).
//
// Thread contract: the calling thread only; a FakeServer runs threads of its
// own until it is stopped.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.h"
#include "nr_api_xml.h"
#include "nr_lists.h"
#include "nr_module_info.h"
#include "nr_server.h"
#include "qv_parse.h"

namespace qvweb {

struct ModuleRow {
    std::uint32_t type = 2;
    std::string name;
    std::string path;
    std::uint32_t major = 1, minor = 2, point = 3, build = 4;
};

struct Registration {
    std::string name;
    unsigned char tag[8] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30, 0x00, 0x01};
    std::string user = "render";
    std::string address = "127.0.0.1";
    std::string platform = "Debian";
    std::uint32_t memory = 0;
    float memoryF = 0;
    std::uint32_t diskKiB = 0;
    std::int32_t cpus = 4;
    // Plug-ins: name and description.
    std::vector<std::pair<std::string, std::string>> plugins;
    std::vector<ModuleRow> modules;
};

template <std::size_t N>
void CopyField(char (&field)[N], const std::string& text)
{
    std::snprintf(field, N, "%s", text.c_str());
}

inline std::string DocumentText(const nrXml& document)
{
    CSimpleStream stream;
    stream.Init(4096);
    document.WriteBuffer(stream);
    return std::string(stream.Data(), static_cast<std::size_t>(stream.Length()));
}

inline std::string RegistrationServerXml(const Registration& r)
{
    nrCServer record;
    tag_GMAC mac;
    std::memcpy(&mac, r.tag, 8);
    record.SetHandle(mac);
    record.SetName(r.name.c_str());
    tag_GSYSINFO& info = record.Server()->SysInfo;
    CopyField(info.User, r.user);
    CopyField(info.IPAddress, r.address);
    CopyField(info.Platform, r.platform);
    info.TotalMemory = r.memory;
    info.TotalMemoryF = r.memoryF;
    info.WorkDiskSPace = r.diskKiB;
    info.NumCpus = r.cpus;
    for (const auto& [name, description] : r.plugins) {
        NRAPI_DESCRIPTOR descriptor;
        descriptor.Version = 400;
        CopyField(descriptor.Name, name);
        CopyField(descriptor.Description, description);
        record.AddPlugin(descriptor);
    }
    record.Save();
    return DocumentText(record);
}

inline std::string RegistrationModuleXml(const Registration& r)
{
    nrCModuleInfoList list;
    for (const ModuleRow& row : r.modules) {
        tag_nrModuleInfo module;
        std::memset(&module, 0, sizeof module);
        module.Type = row.type;
        module.VersionMajor = row.major;
        module.VersionMinor = row.minor;
        module.VersionPoint = row.point;
        module.VersionBuild = row.build;
        CopyField(module.Name, row.name);
        CopyField(module.ModulePath, row.path);
        CopyField(module.Platform, "Linux");
        list.Add(&module, 1);
    }
    list.Save();
    return DocumentText(list);
}

// Registers the server with the manager's datagram port and waits for its
// verdict; the fake keeps answering the manager until it is destroyed.
// Null when the manager did not accept it.
inline std::unique_ptr<qvfake::FakeServer> RegisterServer(const Registration& r, int managerPort, int tcpPort = 0)
{
    qvfake::FakeServerOptions options;
    std::memcpy(options.tag, r.tag, 8);
    options.name = r.name;
    options.tcpPort = tcpPort;
    options.serverXml = RegistrationServerXml(r);
    options.moduleXml = RegistrationModuleXml(r);
    auto fake = std::make_unique<qvfake::FakeServer>(options);
    if (!fake->Start() || !fake->Register(managerPort) || !fake->WaitVerdicts(1, std::chrono::seconds(20)) ||
        fake->Verdicts().front() != qvfake::kRegAccepted)
        return nullptr;
    return fake;
}

}  // namespace qvweb
