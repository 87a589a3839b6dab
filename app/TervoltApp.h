#pragma once
// The application object: runs the main window modally and ends the program when it closes.
#include "platform/WinTypes.h"

class QWidget;

class CTervoltApp {
public:
    // Runs the main window; returns FALSE, so no further message loop runs.
    BOOL InitInstance();

    QWidget* m_pMainWnd = nullptr;
};

extern CTervoltApp theApp;
