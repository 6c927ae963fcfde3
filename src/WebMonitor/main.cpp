// webmonitor: the web monitor, run by the web server once per request.
#include <libgen.h>

#include <string>
#include <vector>

#include "cgi_input.h"
#include "nr_api_log.h"
#include "webmonitor.h"

int main(int argc, char** argv)
{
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
