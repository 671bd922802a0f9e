// version.h: this build's version ("1.0.0"; the build's PELMAR_VERSION, the
// project's unless a package of another version is made) and the setup it
// takes ("x64" or "x86").
#pragma once

const char* PelmarVersion();
const char* PelmarArch();
