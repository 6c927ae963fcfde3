// webmonitor: the web monitor, run by the web server once per request.
#include <libgen.h>

#include <clocale>
#include <cstdio>

#include <string>
#include <vector>

#include "cgi_input.h"
#include "nr_api_log.h"
#include "qv_program_help.h"
#include "webmonitor.h"

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    if (qvShellAsksForHelp(argc, argv)) {
        std::printf("\nusage : %s [name=value ...]\n\n"
                    "    The web monitor, a CGI program: the web server runs it once per request,\n"
                    "    in the CGI folder, whose monitorCGI.cfg names the manager, and it answers\n"
                    "    one HTML page. Run from a shell, the request's variables come from\n"
                    "    name=value words, REQUEST_METHOD and QUERY_STRING, and the page goes to\n"
                    "    standard output, for example: %s GETALLJOBS=1\n"
                    "    -h, --help  prints this text and exits with 0 (from a shell only)\n",
                    argv[0], argv[0]);
        return 0;
    }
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
