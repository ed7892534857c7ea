#pragma once
// Libraries loaded when first needed instead of at every start (see FFmpegLibraries.cpp):
// a library the program cannot do without is opened by its soname, and a missing library or
// function ends the program with a message naming it.

namespace TKDynamicLibrary {

// The library's handle (RTLD_NOW, RTLD_LOCAL); never null.
void* open(const char* soname);
// The function `name` of the library; never null.
void* symbol(void* library, const char* name);

} // namespace TKDynamicLibrary
