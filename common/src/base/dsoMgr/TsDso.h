// TsDso: one opened shared object with symbol look-up. TS_DSO_RLD_NOW
// (present) binds every symbol at open; TS_DSO_DEBUG (present) prints the
// loader's reasons for failures on standard error. The object stays loaded
// after its TsDso is gone.
#pragma once

#include <string>

namespace Vennic {

class TsDso {
public:
    explicit TsDso(const char* name);
    ~TsDso();
    TsDso(const TsDso&) = delete;
    TsDso& operator=(const TsDso&) = delete;

    const char* getName() const { return name_.c_str(); }
    bool isOpen() const { return handle_ != nullptr; }
    void* getSymbol(const char* symbol);

    // Null when the object cannot be opened.
    static TsDso* open(const char* name);
    static std::string getError();
    static const char* getExtension() { return ".so"; }

private:
    void* handle_;
    std::string name_;
};

}  // namespace Vennic
