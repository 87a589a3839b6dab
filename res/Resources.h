#pragma once
// The program's resources: dialog templates, string table and icons, looked up by id.
#include <QIcon>
#include <QString>

#include "platform/DialogTemplate.h"
#include "res/resource.h"

// The dialog template `id`, or nullptr.
const DlgTemplate* FindDialogTemplate(int id);

// String `id` of the string table; empty when there is none.
QString LoadResString(int id);

// Icon resource `id` with all its sizes; a null icon when there is none.
QIcon LoadResIcon(int id);

// Builds dialog template `id` into `dialog`, icon controls and the window showing IDR_MAINFRAME.
// False when there is no such template.
bool BuildDialogFromResource(QDialog* dialog, int id, std::map<int, QPushButton*> adopted = {});
