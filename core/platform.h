// platform.h: the Windows headers every Pelmar module includes, in one order,
// and the checks that the 32-bit build lays out the shell's records with the
// sizes the classic 32-bit Windows expects. Every cbSize comes from sizeof.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <shellapi.h>

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(NOTIFYICONDATAW) == 956, "NOTIFYICONDATAW must be 956 bytes on 32-bit Windows");
static_assert(sizeof(WNDCLASSEXW) == 48, "WNDCLASSEXW must be 48 bytes on 32-bit Windows");
static_assert(sizeof(APPBARDATA) == 36, "APPBARDATA must be 36 bytes on 32-bit Windows");
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW must be 276 bytes on 32-bit Windows");
#endif
