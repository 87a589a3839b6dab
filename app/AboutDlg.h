#pragma once
// The About box: icon, version text and an OK button, from its dialog template.
#include <QDialog>

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    // Runs the box modally; its OK button, Esc and the close box end it.
    int DoModal() { return exec(); }
};
