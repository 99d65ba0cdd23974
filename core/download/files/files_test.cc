#include "core/download/files/files.h"
