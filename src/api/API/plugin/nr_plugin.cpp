// The plug-in base objects: descriptors, the default server handler and the
// default plug-in object.
#include "nr_plugin.h"
#include "nr_plugin_holder.h"

#include <cstring>

#include <memory>

#include "nr_api_xml.h"
#include "nr_job.h"

NRAPI_DESCRIPTOR::NRAPI_DESCRIPTOR() : Version(0), Name{}, Description{}, ModuleIndex(0), ObjectIndex(0)
{
}

void nrSetDescriptor(NRAPI_DESCRIPTOR& d, const char* name, uint32_t version, const char* description)
{
    d.Version = version;
    nrXml::CopyText(d.Name, sizeof d.Name, name);
    nrXml::CopyText(d.Description, sizeof d.Description, description);
}

bool nrDescriptorMatches(const NRAPI_DESCRIPTOR& stored, const char* name, uint32_t version)
{
    if (!name || !*name) return false;
    if (std::strncmp(stored.Name, name, sizeof stored.Name) != 0) return false;
    // A requested name longer than the field can never be stored.
    if (std::strlen(name) >= sizeof stored.Name) return false;
    return stored.Version == kPlugAnyVersion || stored.Version == version;
}

// ---- the default server handler ----------------------------------------------

bool nrCSrvPlug::Load(TiXmlNode*, nrCServer&)
{
    return true;
}

bool nrCSrvPlug::Save(TiXmlNode*, nrCServer&)
{
    return true;
}

bool nrCSrvPlug::CanAssign(nrCJobManager*)
{
    return true;
}

// ---- the default plug-in object ----------------------------------------------

nrPlugin::nrPlugin() : m_pManager(nullptr)
{
    nrSetDescriptor(m_Descriptor, "Default", 300, "Default Quorvel Plugin Handler");
    m_Descriptor.ModuleIndex = -1;
    m_Descriptor.ObjectIndex = -1;
}

nrPlugin::~nrPlugin() = default;

nrCSrvPlug* nrPlugin::CreateServerPlugHandler()
{
    return nullptr;
}

void nrPlugin::DestroyServerPlugHandler(nrCSrvPlug* handler)
{
    delete handler;
}

nrCJobManager* nrPlugin::JobManager(nrXml& document, NetworkManager* manager)
{
    return MakeJobManager(document, manager, false);
}

namespace {

// A job record of that form holding a copy of the document's tree, or the
// tree itself.
template <class Job>
Job* NewJob(nrXml& document, bool takeDocument)
{
    if (!takeDocument)
        return new Job(document);
    auto* job = new Job();
    job->TakeDocument(document);
    return job;
}

}  // namespace

nrCJob* nrPlugin::LoadJobRecord(nrXml& document, bool takeDocument)
{
    // The document's version chooses the record's form; it is read from the
    // document itself, without a copy and a reading of the whole record.
    uint32_t version = 0;
    if (TiXmlNode* info = document.FindPath("/Job/JobInfo"))
        document.GetValue(info, "Version", &version);
    std::unique_ptr<nrCJob> job;
    if (version >= NRJOB_VERSION_2010)
        job.reset(NewJob<nrCJob2010>(document, takeDocument));
    else if (version >= NRJOB_VERSION_3)
        job.reset(NewJob<nrCJob3>(document, takeDocument));
    else if (version >= NRJOB_VERSION_2)
        job.reset(NewJob<nrCJob2>(document, takeDocument));
    else
        job.reset(NewJob<nrCJob>(document, takeDocument));
    job->InitPluginData();
    if (!job->Load()) {
        job->ClosePluginData();
        return nullptr;
    }
    return job.release();
}

nrCJobManager* nrPlugin::MakeJobManager(nrXml& document, NetworkManager* manager, bool takeDocument)
{
    nrCJob* job = LoadJobRecord(document, takeDocument);
    return job != nullptr ? new nrCJobManager(manager, job) : nullptr;
}

void nrPlugin::DestroyJobManager(nrCJobManager* jobManager)
{
    nrDestroyJobHolder(jobManager);
}

void nrPlugin::Load(nrPluginManager* manager, const NRAPI_DESCRIPTOR* descriptor)
{
    if (descriptor) {
        m_Descriptor.Version = descriptor->Version;
        nrXml::CopyText(m_Descriptor.Name, sizeof m_Descriptor.Name, descriptor->Name);
        nrXml::CopyText(m_Descriptor.Description, sizeof m_Descriptor.Description,
                        descriptor->Description);
        m_Descriptor.ModuleIndex = descriptor->ModuleIndex;
        m_Descriptor.ObjectIndex = descriptor->ObjectIndex;
        m_Descriptor.Private = descriptor->Private;
    }
    m_pManager = manager;
}
