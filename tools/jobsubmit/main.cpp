#include "submit_options.h"

int main(int argc, char** argv)
{
    return runJobSubmit(argc, argv);
}
