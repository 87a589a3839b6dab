/*
 * Turns a constant dialog description into live Qt widgets. BuildDialog sets the window flags and
 * font, measures that font for the base units, then hands each item to the maker for its kind and
 * scales its place from dialog units to pixels. The font has to come first, because all geometry
 * depends on its letter width and height. The identifier of each control is kept on the widget as
 * a dynamic property, which GetDlgItem and GetDlgCtrlID read back, so no separate table has to be
 * kept in step.
 */
#include "platform/DialogTemplate.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// Dynamic property that carries a control's identifier.
constexpr const char* kCtrlIdProperty = "tervoltDlgCtrlId";

// The faces nearest to 宋体 on a Linux desktop: Song (Ming) faces first, then sans faces.
const char* const kCjkPreference[] = {
    "SimSun",
    "NSimSun",
    "AR PL UMing CN",
    "Noto Serif CJK SC",
    "Source Han Serif SC",
    "Source Han Serif CN",
    "AR PL SungtiL GB",
    "AR PL UMing TW",
    "AR PL UMing HK",
    "Noto Serif CJK TC",
    "WenQuanYi Micro Hei",
    "WenQuanYi Zen Hei",
    "Noto Sans CJK SC",
    "Source Han Sans SC",
    "Source Han Sans CN",
    "Droid Sans Fallback",
};

// Cuts at the first space and bracket, so "Song [abc]" becomes "Song"; a name without that suffix
// comes back whole.
QString WithoutFoundry(const QString& family) {
    const qsizetype bracket = family.indexOf(QLatin1String(" ["));
    return bracket < 0 ? family : family.left(bracket);
}

// Returns the name as installed, suffix included, so the result can go straight into a QFont. An
// empty string means not found.
QString FindInstalled(const QString& wanted, const QStringList& installed) {
    for (const QString& family : installed) {
        if (WithoutFoundry(family).compare(wanted, Qt::CaseInsensitive) == 0) return family;
    }
    return {};
}

// Without SS_NOPREFIX a static text drops a single '&' and shows "&&" as '&'.
QString StripPrefixes(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            // At a pair one '&' is kept and the second is skipped, so "A&&B &C" becomes "A&B C"
            // and "&&&&" becomes "&&". A lone '&' at the very end is dropped too.
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// Enter in a drop-down combo box's edit field is the dialog's, as for any control that is no
// push button: the box neither selects the matching item nor adds the text.
class ComboEnterToDialog : public QObject {
public:
    // The combo box is the parent, so the filter is deleted along with it.
    ComboEnterToDialog(QComboBox* combo, QDialog* dialog) : QObject(combo), m_dialog(dialog) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return QObject::eventFilter(watched, event);
        // The dialog gets a copy on the stack, which is enough because sendEvent returns only
        // after the dialog has handled it.
        QKeyEvent forwarded(QEvent::KeyPress, key->key(), key->modifiers(), key->text(),
                            key->isAutoRepeat(), static_cast<quint16>(key->count()));
        if (m_dialog) QCoreApplication::sendEvent(m_dialog, &forwarded);
        // Swallowed even when the dialog is already gone, so the combo box never acts on Enter.
        return true;
    }

private:
    QPointer<QDialog> m_dialog;
};

// Position and size are rounded separately. With a base width of 6, x = 7 gives 42 / 4 = 10.5,
// hence 11 pixels.
QRect ItemRect(const DlgItemTemplate& item, DialogBaseUnits base) {
    return QRect(DialogUnitsToPixelsX(item.x, base), DialogUnitsToPixelsY(item.y, base),
                 DialogUnitsToPixelsX(item.cx, base), DialogUnitsToPixelsY(item.cy, base));
}

QWidget* MakePushButton(QDialog* dialog, const DlgItemTemplate& item,
                        const DialogBuildOptions& options) {
    QPushButton* button = nullptr;
    // A null pointer in the map counts as no entry, and a new button is made.
    if (const auto it = options.adopted.find(item.id); it != options.adopted.end() && it->second) {
        button = it->second;
        // setParent hides the button, and the setVisible call in BuildDialog brings it back. From
        // here on the dialog owns it as a child.
        button->setParent(dialog);
    } else {
        button = new QPushButton(dialog);
    }
    button->setText(QString::fromUtf8(item.text));
    // Qt would make every button of a dialog an auto-default one; the template decides.
    const bool isDefault = item.kind == DlgItemKind::DefPushButton;
    button->setAutoDefault(isDefault);
    button->setDefault(isDefault);
    return button;
}

QWidget* MakeComboBox(QDialog* dialog, const DlgItemTemplate& item, DialogBaseUnits base) {
    auto* combo = new QComboBox(dialog);
    combo->setEditable((item.style & DlgStyle::kDropDown) != 0);
    if (combo->isEditable()) {
        // A drop-down combo box only edits its text: nothing is added, nothing completed.
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        // Nor does leaving the edit field select the item that matches the text typed.
        QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
        // The filter goes on both the box and its edit field, so Enter is caught whichever of them
        // receives the key.
        auto* enter = new ComboEnterToDialog(combo, dialog);
        combo->installEventFilter(enter);
        combo->lineEdit()->installEventFilter(enter);
    }
    // The template height is that of the dropped list; the closed box has its own height.
    const QRect dropped = ItemRect(item, base);
    // The hint depends on the font inherited from the dialog and on the box being editable or not,
    // so both must be settled before this line.
    const int closedHeight = combo->sizeHint().height();
    combo->setGeometry(dropped.x(), dropped.y(), dropped.width(), closedHeight);
    const int rowHeight = std::max(1, QFontMetrics(dialog->font()).height());
    // The rows are what fits below the closed box: a template height of 100 pixels, a closed
    // height of 24 and rows of 15 give 76 / 15 = 5. At least one row remains when the template
    // height is no larger than the closed box.
    combo->setMaxVisibleItems(std::max(1, (dropped.height() - closedHeight) / rowHeight));
    return combo;
}

QWidget* MakeStatic(QDialog* dialog, const DlgItemTemplate& item) {
    const QString text = QString::fromUtf8(item.text);
    auto* label = new QLabel(dialog);
    // Otherwise QLabel would guess the format and could render a text with tags as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText((item.style & DlgStyle::kNoPrefix) ? text : StripPrefixes(text));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    return label;
}

QWidget* MakeIcon(QDialog* dialog, const DlgItemTemplate& item, const DialogBuildOptions& options) {
    auto* label = new QLabel(dialog);
    // An icon control takes the size of the icon, not the size in the template.
    const int side = dialog->style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, dialog);
    // Calling an empty std::function would throw. Without a loader, or with a null icon, the label
    // stays an empty square of the icon size.
    if (options.loadIcon) {
        const QIcon icon = options.loadIcon(item.iconId);
        if (!icon.isNull()) label->setPixmap(icon.pixmap(side, side));
    }
    label->setFixedSize(side, side);
    return label;
}

}  // namespace

// Works on magnitudes and puts the sign back last, which makes halves round away from zero: -7 * 6
// / 4 goes 42 + 2 = 44, 44 / 4 = 11, so -11. A result that does not fit an int also gives -1, so
// callers cannot tell that from a true -1.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t magnitude = product < 0 ? -product : product;
    // Widened before negating, because the lowest int has no positive counterpart in 32 bits.
    const std::int64_t divisor = c < 0 ? -static_cast<std::int64_t>(c) : c;
    const std::int64_t quotient = (magnitude + divisor / 2) / divisor;
    const std::int64_t result = negative ? -quotient : quotient;
    if (result > std::numeric_limits<int>::max() || result < std::numeric_limits<int>::min())
        return -1;
    return static_cast<int>(result);
}

// Dividing by 26 leaves twice the average, and the +1 before halving rounds it: 338 / 26 = 13, (13
// + 1) / 2 = 7 for an average of 6.5.
int AverageLetterWidth(int widthOf52Letters) { return (widthOf52Letters / 26 + 1) / 2; }

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {AverageLetterWidth(letters), metrics.height()};
}

QString ChooseDialogFontFamily(const QString& face, const QStringList& installed,
                               const QStringList& chineseCapable) {
    if (QString found = FindInstalled(face, installed); !found.isEmpty()) return found;
    // The outer loop runs over the preferences, so their order decides, not the order of the
    // installed list.
    for (const char* candidate : kCjkPreference) {
        if (QString found = FindInstalled(QString::fromUtf8(candidate), installed);
            !found.isEmpty())
            return found;
    }
    return chineseCapable.isEmpty() ? QString() : chineseCapable.front();
}

// The font database needs a running QGuiApplication. With no family found, the application font is
// kept and only its size changes.
QFont DialogFont(const DlgTemplate& tmpl) {
    QFont font;
    const QString family =
        ChooseDialogFontFamily(QString::fromUtf8(tmpl.fontFace), QFontDatabase::families(),
                               QFontDatabase::families(QFontDatabase::SimplifiedChinese));
    if (!family.isEmpty()) font.setFamilies({family});
    font.setPointSize(tmpl.fontPointSize);
    return font;
}

DialogBaseUnits BuildDialog(QDialog* dialog, const DlgTemplate& tmpl,
                            const DialogBuildOptions& options) {
    // CustomizeWindowHint switches off the default title bar hints, so each wanted button is added
    // by name below.
    Qt::WindowFlags flags = (tmpl.taskbarEntry ? Qt::Window : Qt::Dialog) |
                            Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (tmpl.closeBox) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tmpl.minimizeBox) flags |= Qt::WindowMinimizeButtonHint;
    if (tmpl.maximizeBox) flags |= Qt::WindowMaximizeButtonHint;
    if (!tmpl.resizable) flags |= Qt::MSWindowsFixedSizeDialogHint;
    // Changing the flags hides a visible window. The dialog is not shown again here; that is left
    // to the caller.
    dialog->setWindowFlags(flags);
    dialog->setWindowTitle(QString::fromUtf8(tmpl.caption));
    if (!options.windowIcon.isNull()) dialog->setWindowIcon(options.windowIcon);

    dialog->setFont(DialogFont(tmpl));
    const DialogBaseUnits base = BaseUnitsOf(dialog->font());
    const QSize client(DialogUnitsToPixelsX(tmpl.cx, base), DialogUnitsToPixelsY(tmpl.cy, base));
    if (tmpl.resizable)
        dialog->resize(client);
    else
        dialog->setFixedSize(client);

    std::vector<QWidget*> controls;
    controls.reserve(tmpl.items.size());
    for (const DlgItemTemplate& item : tmpl.items) {
        QWidget* control = nullptr;
        switch (item.kind) {
            case DlgItemKind::PushButton:
            case DlgItemKind::DefPushButton:
                control = MakePushButton(dialog, item, options);
                control->setGeometry(ItemRect(item, base));
                break;
            case DlgItemKind::ComboBox:
                control = MakeComboBox(dialog, item, base);
                break;
            case DlgItemKind::Static:
                control = MakeStatic(dialog, item);
                control->setGeometry(ItemRect(item, base));
                break;
            case DlgItemKind::Icon:
                control = MakeIcon(dialog, item, options);
                control->move(DialogUnitsToPixelsX(item.x, base),
                              DialogUnitsToPixelsY(item.y, base));
                break;
        }
        control->setProperty(kCtrlIdProperty, item.id);
        // A control without the tab stop bit is skipped by Tab but still takes the focus on a
        // click. Labels and icons keep their own policy.
        if (item.kind != DlgItemKind::Static && item.kind != DlgItemKind::Icon)
            control->setFocusPolicy((item.style & DlgStyle::kTabStop) ? Qt::StrongFocus
                                                                      : Qt::ClickFocus);
        control->setVisible((item.style & DlgStyle::kVisible) != 0);
        controls.push_back(control);
    }
    // Links each control to the one before it, which chains them in template order; with fewer
    // than two there is nothing to link.
    for (std::size_t i = 1; i < controls.size(); ++i)
        QWidget::setTabOrder(controls[i - 1], controls[i]);
    return base;
}

QWidget* GetDlgItem(const QDialog* dialog, int id) {
    if (!dialog) return nullptr;
    // Only direct children are searched, so the inner widgets of a combo box are not considered.
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QVariant value = child->property(kCtrlIdProperty);
        // The validity test matters for id 0, since a missing property would also convert to 0.
        if (value.isValid() && value.toInt() == id) return child;
    }
    return nullptr;
}

int GetDlgCtrlID(const QWidget* control) {
    if (!control) return 0;
    const QVariant value = control->property(kCtrlIdProperty);
    return value.isValid() ? value.toInt() : 0;
}
