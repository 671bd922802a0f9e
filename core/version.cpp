// version.cpp: see version.h. Only this file sees the build's version, so a
// package of another version rebuilds it alone.
#include "version.h"

const char* PelmarVersion()
{
    return PELMAR_VERSION;
}

const char* PelmarArch()
{
#ifdef _WIN64
    return "x64";
#else
    return "x86";
#endif
}
