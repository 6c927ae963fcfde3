/*
 * Keeps the list of registered tunables in registration order and answers lookups, searches and
 * listings from it. One mutex guards the list; the searches and listings hold it while they read
 * values, and reading a value may take the environment mutex, so the order is registry first,
 * environment second. Code that changes values works on the copy returned by named, after the
 * registry mutex is released.
 */
#include "osal/EnvVarRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>

#include "osal/CoAssert.h"
#include "osal/EnvVar.h"

namespace Vennic {

namespace {
// Values and defaults longer than 127 characters are cut to fit, for searches as well as listings;
// names and file names are not.
constexpr int CELL_SIZE = 128;

// Names, values and file names go into the listing as text, never as markup.
std::string htmlEscape(const std::string& s) {
    // A single pass over the input, so the ampersands it inserts are not escaped again.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

char EnvVarUtils::myToUpperFunctor(char c) {
    // toupper is undefined for negative arguments, which a plain char above 127 may become; hence
    // the unsigned step.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

EnvVarRegistryImp* EnvVarRegistryImp::getInstance() {
    // Held by pointer and not deleted, so variables in static data can still unregister while the
    // process exits.
    static EnvVarRegistryImp* instance = new EnvVarRegistryImp();
    return instance;
}

void EnvVarRegistryImp::registerEnvVar(BaseRegEnvVar* var) {
    std::lock_guard<std::mutex> g(mutex_);
    _vars.push_back(var);
}

void EnvVarRegistryImp::unregisterEnvVar(BaseRegEnvVar* var) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = std::find(_vars.begin(), _vars.end(), var);
    // Erasing moves later entries down one place, so an index obtained earlier may then name
    // another variable. An unlisted pointer is ignored.
    if (it != _vars.end()) _vars.erase(it);
}

BaseRegEnvVar* EnvVarRegistryImp::getEnvVar(int index) {
    std::lock_guard<std::mutex> g(mutex_);
    CO_ASSERT(index < static_cast<int>(_vars.size()) && index >= 0);
    return _vars[index];
}

int EnvVarRegistryImp::count() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(_vars.size());
}

// The caller must hold mutex_, which is not recursive; that is why findEnvVars calls this and not
// getFieldValueAsStr.
std::string EnvVarRegistryImp::fieldLocked(int index, int column) {
    CO_ASSERT(index < static_cast<int>(_vars.size()) && index >= 0);
    BaseRegEnvVar* v = _vars[index];
    char cell[CELL_SIZE];
    switch (column) {
        case NAME: return v->getName();
        case VALUE: v->getValueAsStr(cell, sizeof cell); return cell;
        case DEFAULT: v->getDefaultAsStr(cell, sizeof cell); return cell;
        case FILE: return v->getFile();
        default: CO_ASSERT(0);
    }
}

std::string EnvVarRegistryImp::getFieldValueAsStr(int index, int column) {
    std::lock_guard<std::mutex> g(mutex_);
    return fieldLocked(index, column);
}

std::vector<int> EnvVarRegistryImp::findEnvVars(const std::string& pattern, int column,
                                                bool caseSensitive) {
    std::vector<int> found;
    // Without this, the substring search below would match every cell.
    if (pattern.empty()) return found;
    std::string pat = pattern;
    if (!caseSensitive) std::transform(pat.begin(), pat.end(), pat.begin(), EnvVarUtils::myToUpperFunctor);
    std::lock_guard<std::mutex> g(mutex_);
    for (int i = 0; i < static_cast<int>(_vars.size()); ++i) {
        std::string cell = fieldLocked(i, column);
        // Case-sensitive search wants the whole cell equal to the pattern; the other looks for the
        // pattern anywhere in the cell. "chunk" finds "MY_CHUNK_SIZE" only in the second way.
        if (caseSensitive) {
            if (cell == pat) found.push_back(i);
        } else {
            std::transform(cell.begin(), cell.end(), cell.begin(), EnvVarUtils::myToUpperFunctor);
            if (cell.find(pat) != std::string::npos) found.push_back(i);
        }
    }
    return found;
}

// Returns a copy so that setAll can run change callbacks with mutex_ free; a callback that queries
// the registry would otherwise block on it.
std::vector<BaseRegEnvVar*> EnvVarRegistryImp::named(const char* name) {
    std::vector<BaseRegEnvVar*> out;
    std::lock_guard<std::mutex> g(mutex_);
    for (BaseRegEnvVar* v : _vars)
        if (std::strcmp(v->getName(), name) == 0) out.push_back(v);
    return out;
}

void EnvVarRegistryImp::dump(std::ostream& out) {
    std::lock_guard<std::mutex> g(mutex_);
    for (BaseRegEnvVar* v : _vars) {
        out << std::endl;
        v->dump(out);
    }
}

void EnvVarRegistryImp::dumpHtml(std::ostream& out) {
    std::lock_guard<std::mutex> g(mutex_);
    out << "<html>" << std::endl;
    out << "<body>" << std::endl;
    out << "<table border=1>" << std::endl;
    out << "<tr>" << std::endl;
    out << "<th colspan=3>" << "Environnement Variables" << "</th>" << std::endl;
    out << "</tr>" << std::endl;
    out << "<tr>" << std::endl;
    for (const char* title : {"Name", "Value", "File"})
        out << "<td align=center>" << "<font size=+1>" << title << "</font>" << "</td>";
    out << std::endl;
    out << "</tr>" << std::endl;
    for (BaseRegEnvVar* v : _vars) {
        char cell[CELL_SIZE] = "(null)";
        v->getValueAsStr(cell, sizeof cell);
        out << "<tr>" << std::endl;
        // The value was cut before escaping, so the cut cannot split an entity.
        out << "<td align=left>" << htmlEscape(v->getName()) << "</td>"
            << "<td align=center>" << htmlEscape(cell) << "</td>"
            << "<td align=left>" << htmlEscape(v->getFile()) << "</td>" << std::endl;
        out << "</tr>" << std::endl;
    }
    out << "</table>" << std::endl;
    out << "</body>" << std::endl;
    out << "</html>";
}

}  // namespace Vennic
