// The system path object.
#include "nr_path.h"
