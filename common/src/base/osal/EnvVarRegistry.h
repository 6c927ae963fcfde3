// The process-wide registry of environment-variable tunables: every
// RegEnvVar adds itself at construction and leaves at destruction. Offered
// for inspecting a running process: listings as text and as an HTML table,
// searches by column, and the process-wide change of a variable by name.
//
// Thread contract: every operation may be called from any thread; the
// registry's own mutex guards the list. The variables' values are read
// through their own accessors (see EnvVar.h).
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace Vennic {

class BaseRegEnvVar;

class EnvVarRegistry {
public:
    virtual ~EnvVarRegistry() = default;
    virtual BaseRegEnvVar* getEnvVar(int index) = 0;
    virtual std::vector<int> findEnvVars(const std::string& pattern, int column,
                                         bool caseSensitive) = 0;
    virtual int count() = 0;
    virtual void unregisterEnvVar(BaseRegEnvVar* var) = 0;
    virtual void dump(std::ostream& out) = 0;
    virtual void dumpHtml(std::ostream& out) = 0;
};

class EnvVarRegistryImp : public EnvVarRegistry {
public:
    // Columns of getFieldValueAsStr and findEnvVars.
    enum Column { NAME = 0, VALUE = 1, DEFAULT = 2, FILE = 3 };

    // The process's one registry, made on first use and never destroyed.
    static EnvVarRegistryImp* getInstance();

    BaseRegEnvVar* getEnvVar(int index) override;
    std::vector<int> findEnvVars(const std::string& pattern, int column,
                                 bool caseSensitive) override;
    int count() override;
    void unregisterEnvVar(BaseRegEnvVar* var) override;
    void dump(std::ostream& out) override;
    void dumpHtml(std::ostream& out) override;

    void registerEnvVar(BaseRegEnvVar* var);
    std::string getFieldValueAsStr(int index, int column);
    // The registrations whose name is exactly `name`, in registration order.
    std::vector<BaseRegEnvVar*> named(const char* name);

private:
    EnvVarRegistryImp() = default;
    std::string fieldLocked(int index, int column);

    std::mutex mutex_;
    std::vector<BaseRegEnvVar*> _vars;  // guarded by mutex_
};

namespace EnvVarUtils {
char myToUpperFunctor(char c);
}

}  // namespace Vennic
