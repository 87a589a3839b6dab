#pragma once
// Dialog templates as data, and the builder that turns one into the widgets of a QDialog:
// what the original got from its resource compiler and the Windows dialog manager.
#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <span>

class QDialog;
class QPushButton;
class QWidget;

enum class DlgItemKind { PushButton, DefPushButton, ComboBox, Static, Icon };

// Style facts of a control that the builder honours.
namespace DlgStyle {
constexpr unsigned kVisible = 1u << 0;
constexpr unsigned kTabStop = 1u << 1;
constexpr unsigned kGroup = 1u << 2;
constexpr unsigned kVScroll = 1u << 3;
constexpr unsigned kDropDown = 1u << 4;  // an editable drop-down combo box
constexpr unsigned kNoPrefix = 1u << 5;  // '&' in a static text is shown as is
}  // namespace DlgStyle

// A control without an identifier of its own.
constexpr int IDC_STATIC = -1;

struct DlgItemTemplate {
    int id;
    DlgItemKind kind;
    const char* text;  // UTF-8; empty for none
    int iconId;        // the icon resource an icon control shows, else 0
    int x, y, cx, cy;  // dialog units; a combo box's cy is its height with the list dropped
    unsigned style;    // DlgStyle bits
};

struct DlgTemplate {
    int id;
    const char* caption;
    const char* fontFace;
    int fontPointSize;
    int cx, cy;  // client area, dialog units
    bool visible;
    bool closeBox;
    bool minimizeBox;
    bool maximizeBox;
    bool resizable;
    bool taskbarEntry;
    std::span<const DlgItemTemplate> items;  // template order, which is the tab order
};

// The dialog font's base units in pixels: the rounded average width of A-Z a-z, and its height.
struct DialogBaseUnits {
    int x;
    int y;
};

// a * b / c rounded to nearest, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

inline int DialogUnitsToPixelsX(int du, DialogBaseUnits base) { return MulDiv(du, base.x, 4); }
inline int DialogUnitsToPixelsY(int du, DialogBaseUnits base) { return MulDiv(du, base.y, 8); }

// Rounded average of a width measured over the 52 letters A-Z a-z.
int AverageLetterWidth(int widthOf52Letters);

DialogBaseUnits BaseUnitsOf(const QFont& font);

// The face to use for a template's font: the face itself when installed, else the closest CJK
// face by preference (Song faces before sans faces), else the first installed face that writes
// Simplified Chinese, else an empty string (the application font). Names compare without
// regard to case; a "[foundry]" suffix is ignored.
QString ChooseDialogFontFamily(const QString& face, const QStringList& installed,
                               const QStringList& chineseCapable);

// The template's font, its face chosen from what QFontDatabase reports as installed.
QFont DialogFont(const DlgTemplate& tmpl);

struct DialogBuildOptions {
    // Existing buttons to use for these control ids in place of new ones (DDX_Control).
    std::map<int, QPushButton*> adopted;
    // The picture of an icon control, by icon resource id.
    std::function<QIcon(int iconId)> loadIcon;
    // The window's icon; left alone when null.
    QIcon windowIcon;
};

// Creates the template's controls in `dialog` (or adopts the given buttons), in template order
// and tab order, and sets the dialog's caption, font, fixed client size and window flags.
// Returns the dialog's base units.
DialogBaseUnits BuildDialog(QDialog* dialog, const DlgTemplate& tmpl,
                            const DialogBuildOptions& options = {});

// The control of `dialog` with identifier `id`, or nullptr (the first one for IDC_STATIC).
QWidget* GetDlgItem(const QDialog* dialog, int id);

// The identifier a control was built with; 0 for a widget that is no control.
int GetDlgCtrlID(const QWidget* control);
