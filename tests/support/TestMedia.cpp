// The fixtures are defined inline in the header; this unit checks that it compiles alone.
#include "TestMedia.h"
