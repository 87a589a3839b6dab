/*
 * Builds the box from its dialog template and lets the OK button, when present, accept it.
 */
#include "app/AboutDlg.h"

#include <QPushButton>

#include "res/Resources.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    BuildDialogFromResource(this, IDD_ABOUTBOX);
    if (auto* ok = qobject_cast<QPushButton*>(GetDlgItem(this, IDOK)))
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
