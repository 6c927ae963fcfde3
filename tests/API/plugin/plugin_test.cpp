// Tests of the plug-in base objects: descriptors, the default plug-in's job
// manager (the job class chosen by the document's version) and the plug-in
// manager that loads no plug-ins.
#include "nr_job.h"
#include "nr_plugin.h"
#include "nr_plugmgr.h"
#include "nr_server.h"

#include <gtest/gtest.h>

#include "qv_parse.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

TEST(PluginDescriptor, FillAndMatch)
{
    // A fresh descriptor starts with version 0 and an empty name. The name field takes 255
    // characters and the NUL, so the 300 given here are cut; a null description becomes an empty
    // string.
    NRAPI_DESCRIPTOR d;
    EXPECT_EQ(d.Version, 0u);
    EXPECT_STREQ(d.Name, "");
    const std::string longName(300, 'n');
    nrSetDescriptor(d, longName.c_str(), 7, nullptr);
    EXPECT_EQ(std::strlen(d.Name), 255u);
    EXPECT_STREQ(d.Description, "");

    nrSetDescriptor(d, "Cmd", 7, "command line");
    struct Case {
        const char* name;
        uint32_t version;
        bool matches;
    };
    // Name and version must both be equal: another case, a longer name that merely begins the
    // same, an empty name and a null one are refused.
    const Case cases[] = {{"Cmd", 7, true}, {"Cmd", 8, false}, {"cmd", 7, false},
                          {"", 7, false},   {nullptr, 7, false}, {"Cmd2", 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(nrDescriptorMatches(d, c.name, c.version), c.matches);
    }
    // The wildcard sits on the stored side: a descriptor with kPlugAnyVersion matches whatever
    // version is asked for, here 12345.
    d.Version = kPlugAnyVersion;
    EXPECT_TRUE(nrDescriptorMatches(d, "Cmd", 12345));
    // A requested name longer than the field never matches a stored one.
    nrSetDescriptor(d, longName.c_str(), kPlugAnyVersion);
    // The stored name has 255 characters and the requested one 300. The stored version matches
    // anything, so the name alone decides.
    EXPECT_FALSE(nrDescriptorMatches(d, longName.c_str(), 1));
}

TEST(DefaultPlugin, DescriptorAndHandler)
{
    nrPlugin p;
    EXPECT_EQ(p.Descriptor()->Version, 300u);
    EXPECT_STREQ(p.Descriptor()->Name, "Default");
    EXPECT_STREQ(p.Descriptor()->Description, "Default Quorvel Plugin Handler");
    EXPECT_EQ(p.Descriptor()->ModuleIndex, -1);
    EXPECT_EQ(p.Descriptor()->ObjectIndex, -1);
    EXPECT_EQ(p.Manager(), nullptr);
    EXPECT_EQ(p.CreateServerPlugHandler(), nullptr);
    p.DestroyServerPlugHandler(nullptr);
    p.DestroyServerPlugHandler(new nrCSrvPlug());   // deleted, or the sanitizer reports it

    NRAPI_DESCRIPTOR d;
    nrSetDescriptor(d, "Cmd", 2, "adapter");
    d.Private = "<Exe>/bin/true</Exe>";
    d.ModuleIndex = 3;
    // Load replaces the built-in description by the one passed in, private text and module index
    // included.
    p.Load(nullptr, &d);
    EXPECT_STREQ(p.Descriptor()->Name, "Cmd");
    EXPECT_STREQ(p.Descriptor()->Private.Data(), "<Exe>/bin/true</Exe>");
    EXPECT_EQ(p.Descriptor()->ModuleIndex, 3);

    nrCSrvPlug h;
    nrCServer server(nullptr);
    EXPECT_TRUE(h.CanAssign(nullptr));
    EXPECT_TRUE(h.Load(nullptr, server));
    EXPECT_TRUE(h.Save(nullptr, server));
}

TEST(DefaultPlugin, JobManagerPicksTheClassOfTheDocumentsVersion)
{
    struct Case {
        std::function<nrCJob*()> make;
        // A dynamic_cast also succeeds for a derived class, so each check but the first rules out
        // a newer class as well; otherwise a manager that always made the newest job would pass.
        std::function<bool(nrCJob*)> isExpectedClass;
        const char* label;
    };
    const Case cases[] = {
        {[] { return new nrCJob2010(); },
         [](nrCJob* j) { return dynamic_cast<nrCJob2010*>(j) != nullptr; }, "2010"},
        {[] { return new nrCJob3(); },
         [](nrCJob* j) { return dynamic_cast<nrCJob3*>(j) && !dynamic_cast<nrCJob2010*>(j); }, "300"},
        {[] { return new nrCJob2(); },
         [](nrCJob* j) { return dynamic_cast<nrCJob2*>(j) && !dynamic_cast<nrCJob3*>(j); }, "230"},
        {[] { return new nrCJob(); },
         [](nrCJob* j) { return !dynamic_cast<nrCJob2*>(j); }, "222"},
    };
    // Made from a copy of the document (the document stays) or from the
    // document itself (it is left empty): the same job either way.
    for (const bool take : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (take ? " taken" : " copied"));
            std::unique_ptr<nrCJob> source(c.make());
            source->SetName("frames");
            source->SetPlugin("Cmd", 4);
            ASSERT_TRUE(source->Save());
            // The text is written out before the job manager is made, because with take the source
            // document is empty afterwards.
            CSimpleStream before;
            source->WriteBuffer(before);

            nrPlugin p;
            // With take the static MakeJobManager uses up the source document; otherwise
            // JobManager works on a copy. The checks below hold for both ways, and NoChildren
            // tells them apart.
            nrCJobManager* jm = take ? nrPlugin::MakeJobManager(*source, nullptr, true) : p.JobManager(*source, nullptr);
            ASSERT_NE(jm, nullptr);
            ASSERT_NE(jm->Job(), nullptr);
            EXPECT_TRUE(c.isExpectedClass(jm->Job()));
            EXPECT_STREQ(jm->Job()->Name(), "frames");
            EXPECT_STREQ(jm->Job()->PluginName(), "Cmd");
            EXPECT_EQ(jm->Job()->PluginVersion(), 4u);
            EXPECT_EQ(jm->Manager(), nullptr);
            CSimpleStream made;
            jm->Job()->WriteBuffer(made);
            EXPECT_STREQ(made.Data(), before.Data());
            EXPECT_EQ(source->NoChildren(), take);
            p.DestroyJobManager(jm);   // job and manager released (sanitizer checks)
        }
    }

    nrXml notAJob;
    ASSERT_TRUE(notAJob.Parse("<Server><ServerInfo /></Server>"));
    nrPlugin p;
    EXPECT_EQ(p.JobManager(notAJob, nullptr), nullptr);
    // With take the document is emptied even though no job comes of it, so a caller cannot go on
    // using it after a null result.
    EXPECT_EQ(nrPlugin::MakeJobManager(notAJob, nullptr, true), nullptr);
    EXPECT_TRUE(notAJob.NoChildren()) << "taken also when it does not load";
    p.DestroyJobManager(nullptr);
}

TEST(PluginManager, FindsNothingAndReleasesWhatItIsGiven)
{
    nrPluginManager* mgr = nrCreatePluginManager();
    ASSERT_NE(mgr, nullptr);
    NRAPI_DESCRIPTOR d;
    nrSetDescriptor(d, "Cmd", 1);
    EXPECT_EQ(mgr->CreateInstance(&d), nullptr);
    EXPECT_EQ(mgr->CreateInstance(nullptr), nullptr);
    EXPECT_EQ(mgr->CreateInstance("Cmd", 1), nullptr);
    EXPECT_EQ(mgr->CreateInstance("", 1), nullptr);
    EXPECT_EQ(mgr->Count(), 0);
    EXPECT_EQ(mgr->Enum(0, &d), -1);
    // Without a system path Init fails. The questions above were put to a manager not yet
    // initialised, which answers them with null, 0 or -1.
    EXPECT_FALSE(mgr->Init(nullptr));
    mgr->DestroyInstance(new nrPlugin());   // deleted, or the sanitizer reports it
    mgr->DestroyInstance(nullptr);
    // AdapterDir and ServerType are reached through the implementing class. imp points to the same
    // object as mgr, so it must not be used once the manager is destroyed.
    auto* imp = dynamic_cast<nrPlugMgrImp*>(mgr);
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(imp->AdapterDir(), "");   // not bound to an installation yet
    mgr->SetServerType(3);
    EXPECT_EQ(imp->ServerType(), 3);
    nrDestroyPluginManager(mgr);
    nrDestroyPluginManager(nullptr);
}
