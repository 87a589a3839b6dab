// The main window and the About box built from their templates, the string table and icon 128.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "res/Resources.h"

namespace {

// Counts the Enter key presses that reach a widget.
class EnterCounter : public QObject {
public:
    int presses = 0;

protected:
    // Only observes: the base call returns false, so the event goes on to the widget. Installed on
    // a dialog, it also sees keys that a child ignored and Qt passed up to the parent. Key_Enter,
    // the keypad key, is not counted.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return)
            ++presses;
        return QObject::eventFilter(watched, event);
    }
};

// Each of the four numbers is rounded on its own, so a width is not the difference of two rounded
// edges.
QRect ExpectedRect(const DlgItemTemplate& item, DialogBaseUnits base) {
    return QRect(MulDiv(item.x, base.x, 4), MulDiv(item.y, base.y, 8), MulDiv(item.cx, base.x, 4),
                 MulDiv(item.cy, base.y, 8));
}

// The controls of `dialog` in focus-chain order, starting at `first`, one lap.
std::vector<QWidget*> ControlsInFocusChain(QDialog* dialog, QWidget* first) {
    std::vector<QWidget*> order;
    QWidget* w = first;
    do {
        // The chain also runs through the dialog and through inner widgets such as a combo box's
        // line edit. Only direct children of the dialog are controls of the template.
        if (w->parentWidget() == dialog) order.push_back(w);
        w = w->nextInFocusChain();
    } while (w != first && order.size() < 200);
    return order;
}

// Builds the main window afresh for each test, with 34 buttons supplied from outside and the other
// controls left to the builder. The tests compare the result with the template, using the base
// units that the build returned.
class MainWindowTemplate : public ::testing::Test {
protected:
    void SetUp() override {
        tmpl = FindDialogTemplate(IDD_TERVOLT_DIALOG);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use tmpl
        // without checking it.
        ASSERT_NE(tmpl, nullptr);
        // The window's own buttons, made before the window is built as its members are, and in
        // another order than the template's: half already children of the window, half not.
        for (auto it = tmpl->items.rbegin(); it != tmpl->items.rend(); ++it) {
            // The three excluded buttons are the ones the builder has to create itself.
            if (it->kind != DlgItemKind::PushButton || it->id == IDC_PORT_BUTTON ||
                it->id == IDC_READ_ADDRESS || it->id == IDC_WRITE_ADDRESS)
                continue;
            // Buttons at even positions start without a parent and those at odd positions as
            // children of the dialog, 17 of each, so adoption is tried both ways.
            owned.push_back(
                std::make_unique<QPushButton>(owned.size() % 2 ? dialog.get() : nullptr));
            adopted[it->id] = owned.back().get();
        }
        // The map is keyed by id, so this count would also fall short if two of these buttons
        // shared one.
        ASSERT_EQ(adopted.size(), 34u);
        DialogBuildOptions options;
        options.adopted = adopted;
        options.loadIcon = &LoadResIcon;
        options.windowIcon = LoadResIcon(IDR_MAINFRAME);
        base = BuildDialog(dialog.get(), *tmpl, options);
    }
    const DlgTemplate* tmpl = nullptr;
    // Declared before `owned` on purpose. Members are destroyed in reverse order, so the buttons
    // go first and detach from the dialog; the other way round, the dialog would delete its
    // children and the unique_ptrs would delete them again.
    std::unique_ptr<QDialog> dialog = std::make_unique<QDialog>();
    std::vector<std::unique_ptr<QPushButton>> owned;  // go before the window, as members do
    // Borrowed pointers by control id; `owned` keeps the ownership.
    std::map<int, QPushButton*> adopted;
    DialogBaseUnits base{};
};

TEST_F(MainWindowTemplate, BuildsFortyOneControlsInTemplateOrderAsTabOrder) {
    ASSERT_EQ(tmpl->items.size(), 41u);
    QWidget* first = GetDlgItem(dialog.get(), IDC_CHANNEL1);
    ASSERT_NE(first, nullptr);
    const std::vector<QWidget*> chain = ControlsInFocusChain(dialog.get(), first);
    ASSERT_EQ(chain.size(), 41u);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const DlgItemTemplate& item = tmpl->items[i];
        EXPECT_EQ(GetDlgCtrlID(chain[i]), item.id) << "tab stop " << i + 1;
        // Labels share IDC_STATIC, so a lookup by that id cannot tell them apart.
        if (item.id != IDC_STATIC) {
            EXPECT_EQ(GetDlgItem(dialog.get(), item.id), chain[i]) << item.id;
        }
    }
}

TEST_F(MainWindowTemplate, TabVisitsTheTabStopsInTemplateOrderAndWrapsAround) {
    dialog->show();
    dialog->activateWindow();
    // Qt reports a focus widget only while one of its windows is active, so the test cannot start
    // before that.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    GetDlgItem(dialog.get(), IDC_CHANNEL1)->setFocus();

    std::vector<int> want;
    for (const DlgItemTemplate& item : tmpl->items)
        if (item.style & DlgStyle::kTabStop) want.push_back(item.id);
    // The first control again at the end makes the loop take one step more than there are tab
    // stops, which checks the wrap.
    want.push_back(IDC_CHANNEL1);

    std::vector<int> visited;
    for (std::size_t i = 0; i < want.size(); ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        // An editable combo box has the focus in its line edit.
        if (GetDlgCtrlID(focus) == 0 && focus->parentWidget()) focus = focus->parentWidget();
        visited.push_back(GetDlgCtrlID(focus));
        // The key goes to the widget that really has the focus, since `focus` may have been moved
        // up to the combo box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(visited, want);
}

TEST_F(MainWindowTemplate, ControlsSitWhereTheDialogUnitsSay) {
    for (const DlgItemTemplate& item : tmpl->items) {
        if (item.id == IDC_STATIC) continue;
        QWidget* control = GetDlgItem(dialog.get(), item.id);
        ASSERT_NE(control, nullptr) << item.id;
        const QRect want = ExpectedRect(item, base);
        // The template height of a drop-down combo box includes its open list. The closed box
        // therefore takes its position and width from the template, but its height from the size
        // hint, which must be smaller.
        if (item.kind == DlgItemKind::ComboBox) {
            EXPECT_EQ(control->pos(), want.topLeft()) << item.id;
            EXPECT_EQ(control->width(), want.width()) << item.id;
            EXPECT_EQ(control->height(), control->sizeHint().height()) << item.id;
            EXPECT_LT(control->height(), want.height()) << item.id;
        } else {
            EXPECT_EQ(control->geometry(), want) << item.id;
        }
    }
    // Both labels too, in template order.
    const auto labels = dialog->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("串口号:"));
    // Items 22 and 23, counted from zero, are the two labels skipped by id above.
    EXPECT_EQ(labels[0]->geometry(), ExpectedRect(tmpl->items[22], base));
    EXPECT_EQ(labels[1]->text(), QStringLiteral("目标地址:"));
    EXPECT_EQ(labels[1]->geometry(), ExpectedRect(tmpl->items[23], base));
}

TEST_F(MainWindowTemplate, AdoptsTheGivenButtonsAndMakesTheRest) {
    for (const DlgItemTemplate& item : tmpl->items) {
        QWidget* control = GetDlgItem(dialog.get(), item.id);
        if (const auto it = adopted.find(item.id); it != adopted.end()) {
            // Comparing pointers shows that the builder used the given button itself and did not
            // make another with the same id.
            EXPECT_EQ(control, it->second) << item.id;
            EXPECT_EQ(control->parentWidget(), dialog.get()) << item.id;
            EXPECT_EQ(it->second->text(), QString::fromUtf8(item.text)) << item.id;
        }
    }
    for (int id : {IDC_PORT_BUTTON, IDC_READ_ADDRESS, IDC_WRITE_ADDRESS}) {
        auto* button = qobject_cast<QPushButton*>(GetDlgItem(dialog.get(), id));
        ASSERT_NE(button, nullptr) << id;
        EXPECT_EQ(adopted.count(id), 0u);
    }
    EXPECT_EQ(qobject_cast<QPushButton*>(GetDlgItem(dialog.get(), IDC_PORT_BUTTON))->text(),
              QStringLiteral("串口未设置"));
}

TEST_F(MainWindowTemplate, NoButtonIsDefaultAndEveryButtonIsATabStop) {
    const auto buttons = dialog->findChildren<QPushButton*>();
    // The 34 adopted buttons and the three made by the builder.
    ASSERT_EQ(buttons.size(), 37);
    for (QPushButton* button : buttons) {
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
        // Qt turns autoDefault on for a push button whose parent is a QDialog, so it has to be
        // switched off explicitly. Otherwise Enter in the window could press a button.
        EXPECT_FALSE(button->autoDefault()) << button->text().toStdString();
        EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus) << button->text().toStdString();
    }
}

TEST_F(MainWindowTemplate, ComboBoxesAreEditableDropDownsThatTypingDoesNotSelectIn) {
    EnterCounter dialogKeys;
    dialog->installEventFilter(&dialogKeys);
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    int enters = 0;
    for (int id : {IDC_PORT_COMBO, IDC_ADDRESS_COMBO}) {
        auto* combo = qobject_cast<QComboBox*>(GetDlgItem(dialog.get(), id));
        ASSERT_NE(combo, nullptr) << id;
        EXPECT_TRUE(combo->isEditable()) << id;
        EXPECT_EQ(combo->insertPolicy(), QComboBox::NoInsert) << id;
        EXPECT_EQ(combo->count(), 0) << id;
        EXPECT_GE(combo->maxVisibleItems(), 1) << id;

        combo->addItems({QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3")});
        combo->setCurrentIndex(0);
        // Created after the index is set, so it records only what the typing causes.
        QSignalSpy activated(combo, &QComboBox::activated);
        combo->setFocus();
        // Type the text of another item and press Enter, at the box and at its edit field.
        for (QWidget* target :
             {static_cast<QWidget*>(combo), static_cast<QWidget*>(combo->lineEdit())}) {
            // Clears the "COM1" of the current item, or the text of the previous pass, so that the
            // field ends up holding exactly what is typed.
            combo->lineEdit()->clear();
            QTest::keyClicks(target, QStringLiteral("COM2"));
            QTest::keyClick(target, Qt::Key_Return);
            ++enters;
            EXPECT_EQ(combo->lineEdit()->text(), QStringLiteral("COM2")) << id;
            // "COM2" is item 1, so an Enter that selected the matching item would move the index
            // from 0 to 1, and one that inserted the text would raise the count to 4.
            EXPECT_EQ(combo->currentIndex(), 0) << id;
            EXPECT_EQ(combo->count(), 3) << id;
            EXPECT_EQ(activated.count(), 0) << id;
            // The total runs on over both boxes and both targets, up to 4. An Enter swallowed by
            // the box or delivered twice breaks the equality.
            EXPECT_EQ(dialogKeys.presses, enters) << id;  // Enter is the dialog's
        }
    }
}

TEST_F(MainWindowTemplate, IsAFixedSizeTopLevelWindowWithOnlyACloseBox) {
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("TervoltV1.2"));
    // At base units of 6 by 12, for instance, the client area is 684 by 570 pixels. Equal minimum
    // and maximum sizes are what keep the user from resizing it.
    const QSize client(MulDiv(456, base.x, 4), MulDiv(380, base.y, 8));
    EXPECT_EQ(dialog->minimumSize(), client);
    EXPECT_EQ(dialog->maximumSize(), client);
    const Qt::WindowFlags flags = dialog->windowFlags();
    // Qt::Dialog contains the Qt::Window bit, so only comparing the whole masked type tells the
    // two apart.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window);  // its own taskbar entry
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    // With this hint Qt adds no default title bar buttons, so the window gets just those named in
    // its flags.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(dialog->windowIcon().isNull());
}

TEST(AboutBoxTemplate, BuildsTheIconTheVersionAndTheDefaultButton) {
    QDialog parent;
    // Declared after its parent, so it is destroyed first and the parent never deletes an object
    // on the stack.
    QDialog about(&parent);
    ASSERT_TRUE(BuildDialogFromResource(&about, IDD_ABOUTBOX));
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于本软件"));
    EXPECT_EQ(about.windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_FALSE(about.windowFlags() & Qt::WindowMinimizeButtonHint);

    const auto labels = about.findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(labels.size(), 2);
    EXPECT_FALSE(labels[0]->pixmap().isNull());  // icon 128
    EXPECT_EQ(labels[1]->text(), QStringLiteral("TervoltV8.0"));

    auto* ok = qobject_cast<QPushButton*>(GetDlgItem(&about, IDOK));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    // The opposite of the main window, where no button may be the default.
    EXPECT_TRUE(ok->isDefault());

    // Enter anywhere in the box presses the default button.
    QSignalSpy clicked(ok, &QPushButton::clicked);
    // QDialog passes Enter only to a default button that is visible, so the box has to be shown
    // first.
    about.show();
    QTest::keyClick(&about, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 1);
}

TEST(Resources, StringTableAndIcon) {
    EXPECT_EQ(LoadResString(IDS_ABOUTBOX), QStringLiteral("关于 Tervolt(&A)..."));
    EXPECT_TRUE(LoadResString(999).isEmpty());

    const QIcon icon = LoadResIcon(IDR_MAINFRAME);
    ASSERT_FALSE(icon.isNull());
    for (int side : {16, 32, 48, 256}) {
        // The size must be listed as its own image, because pixmap() would also scale a larger one
        // down to it.
        EXPECT_TRUE(icon.availableSizes().contains(QSize(side, side))) << side;
        const QImage image = icon.pixmap(side, side).toImage();
        EXPECT_GT(image.pixelColor(side / 2, side / 2).alpha(), 0) << side;  // drawn, not blank
    }
    // Unknown ids are reported by a null icon, a null template and a false result, not by a
    // failure inside the call.
    EXPECT_TRUE(LoadResIcon(130).isNull());
    EXPECT_EQ(FindDialogTemplate(101), nullptr);
    QDialog none;
    EXPECT_FALSE(BuildDialogFromResource(&none, 101));
}

}  // namespace
