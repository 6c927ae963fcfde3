#include <clocale>

#include "submit_options.h"

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    return runJobSubmit(argc, argv);
}
