#include "app/TervoltApp.h"

#include "app/TervoltDlg.h"

CTervoltApp theApp;

BOOL CTervoltApp::InitInstance() {
    CTervoltDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();  // how the window was closed makes no difference
    m_pMainWnd = nullptr;
    return FALSE;
}
