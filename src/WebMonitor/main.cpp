// webmonitor: the web monitor, run by the web server once per request.
#include <libgen.h>

#include <clocale>

#include <string>
#include <vector>

#include "cgi_input.h"
#include "nr_api_log.h"
#include "webmonitor.h"

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    QV_DisableDefaultLogger();
    std::vector<char> first(argv[0], argv[0] + std::string(argv[0]).size() + 1);
    const std::string programName = ::basename(first.data());
    RequestVariables variables;
    readArgumentVariables(variables, argc, argv);
    getcgivars(variables);
    webmonitor monitor(programName);
    monitor.init(variables);
    monitor.serve(variables);
    return 0;
}
