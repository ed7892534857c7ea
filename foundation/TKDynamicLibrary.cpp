/*
 * Wraps dlopen and dlsym so that a failure prints dlerror's text and aborts, which spares callers
 * a null check.
 */
#include "TKDynamicLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace TKDynamicLibrary {

void* open(const char* soname)
{
    // RTLD_NOW makes unresolved functions fail here, not at a later call.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "murmelo: cannot load %s: %s\n", soname, ::dlerror());
        std::abort();
    }
    return handle;
}

void* symbol(void* library, const char* name)
{
    void* found = ::dlsym(library, name);
    if (!found) {
        std::fprintf(stderr, "murmelo: no function %s: %s\n", name, ::dlerror());
        std::abort();
    }
    return found;
}

} // namespace TKDynamicLibrary
