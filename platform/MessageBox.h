#pragma once
// MessageBoxA: a modal box on the GUI thread.

#include "platform/WinTypes.h"

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;

// Shows `text` under `caption` and returns when the operator has closed the box. `hWnd` is the
// owner window, unused here (the program passes none). On the GUI thread the box runs its own
// modal loop; called from another thread it is handed to the GUI thread and waited for (a
// worker that must stay cancellable hands the call over itself, see HandOver).
int MessageBoxA(void* hWnd, const char* text, const char* caption, UINT type);
