// Environment-variable tunables.
//
// EnvVar<T> (T = bool, int or std::string) is declared in static data of the
// source file that uses the tunable, with its name and default:
//     static Vennic::EnvVar<int> s_chunk{"TS_DIO_OPTIMAL_CHUNK_SIZE", 16777216};
//     static Vennic::RegEnvVar<int> s_regChunk(__FILE__, &s_chunk);
// The record needs no constructor to run (constant initialisation), so any
// static initialiser may read it. The value is taken from the environment on
// first use; RegEnvVar lists it in the process-wide registry, through which it
// can be listed, searched and changed while the process runs (setValue).
//
// Thread contract: getValue may be called from any thread. For booleans and
// integers a read after the first is a flag test and a field read; the first
// load is serialised. Text values are copied out under a process-wide mutex,
// so a change on one thread never frees a text another thread is reading.
// Change callbacks run on the changing thread, outside every lock.
#pragma once

#include <atomic>
#include <iosfwd>
#include <string>
#include <type_traits>

namespace Vennic {

namespace envvar_detail {
// Serialises first loads and every access to text values (never held while a
// callback or the registry runs).
void lockEnv();
void unlockEnv();
bool lookup(const char* name, std::string* text);
bool parseBool(const std::string& text);
int parseInt(const std::string& text);
// Hands value to every registered variable named `name` of type code `type`.
void setAll(const char* name, int type, const void* value);
}  // namespace envvar_detail

enum EnvVarType { ENV_TYPE_STRING = 1, ENV_TYPE_BOOL = 2, ENV_TYPE_OTHER = 3 };

template <typename T>
struct EnvVarTraits;
template <>
struct EnvVarTraits<bool> {
    static constexpr int type = ENV_TYPE_BOOL;
    static bool parse(const std::string& t) { return envvar_detail::parseBool(t); }
};
template <>
struct EnvVarTraits<int> {
    static constexpr int type = ENV_TYPE_OTHER;
    static int parse(const std::string& t) { return envvar_detail::parseInt(t); }
};

// A boolean or integer tunable.
template <typename T>
struct EnvVar {
    const char* name;
    T defaultValue;
    std::atomic<bool> loaded{false};
    void (*callback)(void*) = nullptr;
    void* callbackData = nullptr;
    std::atomic<T> value{T()};
    bool locked = false;

    static constexpr int getType() { return EnvVarTraits<T>::type; }

    T getValue() {
        if (!loaded.load(std::memory_order_acquire)) load();
        return value.load(std::memory_order_relaxed);
    }

    void load() {
        envvar_detail::lockEnv();
        if (!loaded.load(std::memory_order_relaxed)) {
            std::string text;
            value.store(envvar_detail::lookup(name, &text) ? EnvVarTraits<T>::parse(text)
                                                            : defaultValue,
                        std::memory_order_relaxed);
            loaded.store(true, std::memory_order_release);
        }
        envvar_detail::unlockEnv();
    }

    void setCallback(void (*fn)(void*), void* data) {
        callbackData = data;
        callback = fn;
    }

    // This variable only (what the registry's dynSetValue calls).
    void directSet(T v) {
        if (!loaded.load(std::memory_order_acquire)) load();
        if (locked) return;
        value.store(v, std::memory_order_relaxed);
        if (callback) callback(callbackData);
    }

    // Process-wide: every registration of this name gets the value.
    void setValue(T v) {
        if (!loaded.load(std::memory_order_acquire)) load();
        envvar_detail::setAll(name, getType(), &v);
    }

    void unload() { loaded.store(false, std::memory_order_release); }
};

// A text tunable. The default is a constant text; the value is an owned copy
// read and replaced under the process-wide mutex.
template <>
struct EnvVar<std::string> {
    const char* name;
    const char* defaultValue;
    std::atomic<bool> loaded{false};
    void (*callback)(void*) = nullptr;
    void* callbackData = nullptr;
    std::string* value = nullptr;
    bool locked = false;

    static constexpr int getType() { return ENV_TYPE_STRING; }

    void load() {
        envvar_detail::lockEnv();
        loadLocked();
        envvar_detail::unlockEnv();
    }

    std::string getValue() {
        envvar_detail::lockEnv();
        loadLocked();
        std::string copy = *value;
        envvar_detail::unlockEnv();
        return copy;
    }

    std::string getDefault() {
        envvar_detail::lockEnv();
        loadLocked();
        std::string copy = defaultValue ? defaultValue : "";
        envvar_detail::unlockEnv();
        return copy;
    }

    bool isDefault() {
        envvar_detail::lockEnv();
        loadLocked();
        bool same = *value == (defaultValue ? defaultValue : "");
        envvar_detail::unlockEnv();
        return same;
    }

    void setCallback(void (*fn)(void*), void* data) {
        callbackData = data;
        callback = fn;
    }

    void directSet(const char* text) {
        envvar_detail::lockEnv();
        loadLocked();
        bool changed = false;
        if (!locked) {
            std::string* old = value;
            value = new std::string(text ? text : "");
            delete old;
            changed = true;
        }
        envvar_detail::unlockEnv();
        if (changed && callback) callback(callbackData);
    }

    void setValue(const std::string& text) {
        load();
        const char* p = text.c_str();
        envvar_detail::setAll(name, getType(), p);
    }

    // Frees the value and forgets it was loaded (registration ended).
    void unload() {
        envvar_detail::lockEnv();
        delete value;
        value = nullptr;
        loaded.store(false, std::memory_order_release);
        envvar_detail::unlockEnv();
    }

private:
    void loadLocked() {
        if (loaded.load(std::memory_order_relaxed)) return;
        std::string text;
        value = new std::string(envvar_detail::lookup(name, &text) ? text
                                                                   : (defaultValue ? defaultValue : ""));
        loaded.store(true, std::memory_order_release);
    }
};

// A registered variable, as the registry lists it.
class BaseRegEnvVar {
public:
    explicit BaseRegEnvVar(const char* file) : file_(file ? file : "") {}
    virtual ~BaseRegEnvVar() = default;
    BaseRegEnvVar(const BaseRegEnvVar&) = delete;
    BaseRegEnvVar& operator=(const BaseRegEnvVar&) = delete;

    virtual const char* getName() const = 0;
    virtual int getType() const = 0;
    virtual void getValueAsStr(char* buffer, int size) const = 0;
    virtual void getDefaultAsStr(char* buffer, int size) const = 0;
    virtual bool isLocked() const = 0;
    virtual void dump(std::ostream& out) const = 0;
    // Only the overload of the variable's own type is supported; the others
    // are programming errors.
    virtual void dynSetValue(bool value);
    virtual void dynSetValue(int value);
    virtual void dynSetValue(float value);
    virtual void dynSetValue(const char* value);

    const std::string& getFile() const { return file_; }

protected:
    void registerSelf();
    void unregisterSelf();

private:
    std::string file_;
};

namespace envvar_detail {
void writeValue(char* buffer, int size, bool v);
void writeValue(char* buffer, int size, int v);
void writeValue(char* buffer, int size, const std::string& v);
void dumpLines(std::ostream& out, const std::string& file, const char* name, bool v);
void dumpLines(std::ostream& out, const std::string& file, const char* name, int v);
void dumpLines(std::ostream& out, const std::string& file, const char* name, const std::string& v);
}  // namespace envvar_detail

template <typename T>
class RegEnvVar : public BaseRegEnvVar {
public:
    RegEnvVar(const char* file, EnvVar<T>* var) : BaseRegEnvVar(file), var_(var) {
        var_->load();
        registerSelf();
    }
    ~RegEnvVar() override {
        unregisterSelf();
        var_->unload();
    }

    const char* getName() const override { return var_->name; }
    int getType() const override { return EnvVar<T>::getType(); }
    void getValueAsStr(char* buffer, int size) const override {
        envvar_detail::writeValue(buffer, size, var_->getValue());
    }
    void getDefaultAsStr(char* buffer, int size) const override {
        if constexpr (std::is_same_v<T, std::string>)
            envvar_detail::writeValue(buffer, size, var_->getDefault());
        else
            envvar_detail::writeValue(buffer, size, var_->defaultValue);
    }
    bool isLocked() const override { return var_->locked; }
    void dump(std::ostream& out) const override {
        envvar_detail::dumpLines(out, getFile(), var_->name, var_->getValue());
    }

    using BaseRegEnvVar::dynSetValue;
    void dynSetValue(std::conditional_t<std::is_same_v<T, std::string>, const char*, T> v) override {
        var_->directSet(v);
    }

    EnvVar<T>* variable() const { return var_; }

private:
    EnvVar<T>* var_;
};

}  // namespace Vennic
