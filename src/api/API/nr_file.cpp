// Text files and the sectioned key-value format.
#include "nr_file.h"
