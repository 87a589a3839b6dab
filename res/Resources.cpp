/*
 * Keeps the dialog layouts and strings as constant tables and turns them, looked up by id, into Qt
 * objects. BuildDialogFromResource finds the template, adds the icon loader and the window icon to
 * the options, and leaves the making of the controls to BuildDialog. An unknown id is an ordinary
 * answer, not an error: the lookups give a null pointer, an empty string or a null icon, and the
 * build gives false.
 */
#include "res/Resources.h"

#include <QDialog>

#include <array>

namespace {

using K = DlgItemKind;
namespace S = DlgStyle;

constexpr unsigned kPush = S::kVisible | S::kTabStop;
constexpr unsigned kCombo = S::kVisible | S::kVScroll | S::kTabStop | S::kDropDown;
// Labels have no tab stop, so the keyboard focus passes over them although they stand in the tab
// order.
constexpr unsigned kText = S::kVisible | S::kGroup;

// The main window, in template order (which is the tab order).
constexpr std::array<DlgItemTemplate, 41> kMainItems{{
    {IDC_CHANNEL1, K::PushButton, "第1路", 0, 39, 66, 68, 22, kPush},
    {IDC_CHANNEL2, K::PushButton, "第2路", 0, 39, 100, 68, 22, kPush},
    {IDC_CHANNEL3, K::PushButton, "第3路", 0, 39, 134, 68, 22, kPush},
    {IDC_CHANNEL4, K::PushButton, "第4路", 0, 39, 168, 68, 22, kPush},
    {IDC_CHANNEL5, K::PushButton, "第5路", 0, 39, 202, 68, 22, kPush},
    {IDC_CHANNEL6, K::PushButton, "第6路", 0, 39, 236, 68, 22, kPush},
    {IDC_CHANNEL7, K::PushButton, "第7路", 0, 39, 270, 68, 22, kPush},
    {IDC_CHANNEL8, K::PushButton, "第8路", 0, 39, 304, 68, 22, kPush},
    {IDC_CHANNEL9, K::PushButton, "第9路", 0, 129, 66, 68, 22, kPush},
    {IDC_CHANNEL10, K::PushButton, "第10路", 0, 129, 101, 68, 22, kPush},
    {IDC_CHANNEL11, K::PushButton, "第11路", 0, 129, 135, 68, 22, kPush},
    {IDC_CHANNEL12, K::PushButton, "第12路", 0, 129, 167, 68, 22, kPush},
    {IDC_CHANNEL13, K::PushButton, "第13路", 0, 129, 202, 68, 22, kPush},
    {IDC_CHANNEL14, K::PushButton, "第14路", 0, 129, 235, 68, 22, kPush},
    {IDC_CHANNEL15, K::PushButton, "第15路", 0, 129, 269, 68, 22, kPush},
    {IDC_CHANNEL16, K::PushButton, "第16路", 0, 129, 305, 68, 22, kPush},
    {IDC_ALL_ON, K::PushButton, "全部吸和", 0, 87, 343, 68, 22, kPush},
    {IDC_ALL_OFF, K::PushButton, "全部断开", 0, 274, 344, 68, 22, kPush},
    {IDC_PORT_BUTTON, K::PushButton, "串口未设置", 0, 155, 15, 46, 14, kPush},
    {IDC_READ_ADDRESS, K::PushButton, "读地址", 0, 155, 38, 33, 14, kPush},
    {IDC_PORT_COMBO, K::ComboBox, "", 0, 66, 13, 57, 86, kCombo},
    {IDC_ADDRESS_COMBO, K::ComboBox, "", 0, 65, 38, 57, 99, kCombo},
    {IDC_STATIC, K::Static, "串口号:", 0, 28, 17, 34, 17, kText},
    {IDC_STATIC, K::Static, "目标地址:", 0, 20, 40, 44, 17, kText},
    {IDC_WRITE_ADDRESS, K::PushButton, "写地址", 0, 197, 38, 33, 14, kPush},
    {IDC_CHANNEL17, K::PushButton, "第17路", 0, 221, 66, 68, 22, kPush},
    {IDC_CHANNEL18, K::PushButton, "第18路", 0, 221, 100, 68, 22, kPush},
    {IDC_CHANNEL19, K::PushButton, "第19路", 0, 221, 134, 68, 22, kPush},
    {IDC_CHANNEL20, K::PushButton, "第20路", 0, 221, 168, 68, 22, kPush},
    {IDC_CHANNEL21, K::PushButton, "第21路", 0, 221, 202, 68, 22, kPush},
    {IDC_CHANNEL22, K::PushButton, "第22路", 0, 221, 236, 68, 22, kPush},
    {IDC_CHANNEL23, K::PushButton, "第23路", 0, 221, 270, 68, 22, kPush},
    {IDC_CHANNEL24, K::PushButton, "第24路", 0, 221, 304, 68, 22, kPush},
    {IDC_CHANNEL25, K::PushButton, "第25路", 0, 315, 66, 68, 22, kPush},
    {IDC_CHANNEL26, K::PushButton, "第26路", 0, 315, 100, 68, 22, kPush},
    {IDC_CHANNEL27, K::PushButton, "第27路", 0, 315, 134, 68, 22, kPush},
    {IDC_CHANNEL28, K::PushButton, "第28路", 0, 315, 168, 68, 22, kPush},
    {IDC_CHANNEL29, K::PushButton, "第29路", 0, 315, 202, 68, 22, kPush},
    {IDC_CHANNEL30, K::PushButton, "第30路", 0, 315, 236, 68, 22, kPush},
    {IDC_CHANNEL31, K::PushButton, "第31路", 0, 315, 270, 68, 22, kPush},
    {IDC_CHANNEL32, K::PushButton, "第32路", 0, 315, 304, 68, 22, kPush},
}};

// The fourth field of a row is an icon id, 0 for none; then come x, y, width and height, and the
// style. Items have to fit the size given in the dialog's template: the button ends at 178 + 50 =
// 228, within the width of 235.
constexpr std::array<DlgItemTemplate, 3> kAboutItems{{
    {IDC_STATIC, K::Icon, "", IDR_MAINFRAME, 11, 17, 20, 20, S::kVisible},
    {IDC_STATIC, K::Static, "TervoltV8.0", 0, 40, 10, 119, 8, kText | S::kNoPrefix},
    {IDOK, K::DefPushButton, "确定", 0, 178, 7, 50, 14, S::kVisible | S::kGroup | S::kTabStop},
}};

// Both: a title bar with a close box, no minimise or maximise box, a fixed size; only the
// main window has a taskbar entry, and only it is visible when created.
// clang-format off
const DlgTemplate kMainDialog{
    IDD_TERVOLT_DIALOG, "TervoltV1.2", "宋体", 9, 456, 380,
    /*visible*/ true, /*closeBox*/ true, /*minimizeBox*/ false, /*maximizeBox*/ false,
    /*resizable*/ false, /*taskbarEntry*/ true, kMainItems};

const DlgTemplate kAboutDialog{
    IDD_ABOUTBOX, "关于本软件", "宋体", 9, 235, 55,
    /*visible*/ false, /*closeBox*/ true, /*minimizeBox*/ false, /*maximizeBox*/ false,
    /*resizable*/ false, /*taskbarEntry*/ false, kAboutItems};
// clang-format on

struct StringEntry {
    int id;
    // A UTF-8 literal, so nothing has to free it; LoadResString decodes it on each lookup.
    const char* text;
};
// Texts are handed out as stored, including the & that marks the mnemonic letter. A new string
// needs an id of its own, since the first matching row wins.
constexpr StringEntry kStrings[] = {
    {IDS_ABOUTBOX, "关于 Tervolt(&A)..."},
};

}  // namespace

// Outside any namespace, as the resource initialiser requires.
static void RegisterIconData() { Q_INIT_RESOURCE(tervolt); }

// The result points to a static object: the caller does not own it, and it stays valid while the
// program runs.
const DlgTemplate* FindDialogTemplate(int id) {
    if (id == IDD_TERVOLT_DIALOG) return &kMainDialog;
    if (id == IDD_ABOUTBOX) return &kAboutDialog;
    return nullptr;
}

QString LoadResString(int id) {
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id) return QString::fromUtf8(entry.text);
    }
    // A default-constructed QString, so a caller can test isEmpty() to detect an unknown id.
    return {};
}

QIcon LoadResIcon(int id) {
    // The icon data lives in this static library: link it in and register it once.
    [[maybe_unused]] static const bool registered = (RegisterIconData(), true);
    // Only one icon resource exists. The test comes after the registration above, so even a call
    // with an unknown id registers the icon data.
    if (id != IDR_MAINFRAME) return {};
    QIcon icon;
    // Each size has a drawing of its own, so small icons need not be scaled down from a large one.
    // For 16 the path is :/icons/tervolt-16.png; a size added here also needs its file in the
    // resource data.
    for (int side : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/tervolt-%1.png").arg(side), QSize(side, side));
    return icon;
}

bool BuildDialogFromResource(QDialog* dialog, int id, std::map<int, QPushButton*> adopted) {
    const DlgTemplate* tmpl = FindDialogTemplate(id);
    // Checked before the dialog is touched, so a false result leaves it unchanged.
    if (!tmpl) return false;
    DialogBuildOptions options;
    options.adopted = std::move(adopted);
    // Handed over as a function, so icon rows can name their icon by id, as the first row of
    // kAboutItems does.
    options.loadIcon = &LoadResIcon;
    options.windowIcon = LoadResIcon(IDR_MAINFRAME);
    BuildDialog(dialog, *tmpl, options);
    return true;
}
