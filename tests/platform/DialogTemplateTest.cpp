// Dialog units, the choice of the dialog font, and the builder's handling of control styles.
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <gtest/gtest.h>

#include <array>

#include "platform/DialogTemplate.h"

namespace {

// Pins down the dialog-unit arithmetic, the choice of the dialog font and the builder that turns a
// template into widgets. Tables of literal inputs and results drive the pure functions, so their
// rounding does not rest on the code under test. The two builder tests then build the shared probe
// template into a real QDialog and look its controls up again by id. The last one computes its
// expected font and geometry with the functions the tables have already checked.
struct UnitCase {
    int du;
    int base;
    int divisor;  // 4 for x, 8 for y
    int pixels;
};

TEST(DialogUnits, ConvertWithTheBaseUnitsRoundingHalvesAwayFromZero) {
    const UnitCase cases[] = {
        {39, 6, 4, 59},     // 58.5
        {68, 6, 4, 102},    // exact
        {68, 7, 4, 119},    // exact
        {57, 7, 4, 100},    // 99.75
        {33, 7, 4, 58},     // 57.75
        {1, 6, 4, 2},       // 1.5
        {1, 5, 4, 1},       // 1.25
        {-1, 6, 4, -2},     // -1.5
        {66, 12, 8, 99},    // exact
        {22, 13, 8, 36},    // 35.75
        {343, 13, 8, 557},  // 557.375
        {3, 12, 8, 5},      // 4.5
        {17, 16, 8, 34},    // exact
        {0, 16, 8, 0},
    };
    for (const UnitCase& c : cases) {
        // Both axes get the same base, so a row needs only one number and its divisor decides
        // which axis is converted. For 39 units at base 6, 39 * 6 / 4 = 58.5 gives 59.
        const DialogBaseUnits base{c.base, c.base};
        const int pixels =
            c.divisor == 4 ? DialogUnitsToPixelsX(c.du, base) : DialogUnitsToPixelsY(c.du, base);
        EXPECT_EQ(pixels, c.pixels) << c.du << " du at base " << c.base << "/" << c.divisor;
    }
}

TEST(DialogUnits, MulDivReportsDivisionByZeroAndOverflowAsMinusOne) {
    EXPECT_EQ(MulDiv(5, 7, 0), -1);
    // 2^30 * 8 / 2 is 2^32, which no 32-bit result can hold. In the next case the product is 2^32
    // too, but dividing by 4 brings it back to 2^30.
    EXPECT_EQ(MulDiv(1 << 30, 8, 2), -1);
    EXPECT_EQ(MulDiv(1 << 29, 8, 4), 1 << 30);  // the product exceeds 32 bits
    EXPECT_EQ(MulDiv(7, 3, -2), -11);           // -10.5
    EXPECT_EQ(MulDiv(-7, -3, 2), 11);
}

TEST(DialogUnits, AverageLetterWidthRoundsTheWidthOfTheFiftyTwoLetters) {
    // Each first number is the summed width of all 52 letters. The boundary lies at 286 / 52 =
    // 5.5, which goes up to 6, while 285 / 52 = 5.48 goes down to 5.
    const std::array<std::pair<int, int>, 6> cases{{
        {312, 6},  // exactly 6
        {311, 6},  // 5.98
        {286, 6},  // 5.5 rounds up
        {285, 5},  // 5.48
        {364, 7},
        {0, 0},
    }};
    for (const auto& [width, average] : cases)
        EXPECT_EQ(AverageLetterWidth(width), average) << width;
}

struct FontCase {
    const char* what;
    QStringList installed;
    // Families known to write Chinese, a last resort when neither the wanted face nor a listed
    // Song or sans face is installed.
    QStringList chineseCapable;
    QString chosen;
};

TEST(DialogFontFamily, PrefersTheFaceThenSongFacesThenSansFaces) {
    const QString song = QStringLiteral("宋体");
    // The chosen name is expected exactly as installed, with its own case and foundry suffix,
    // since it is used to ask for the font. An empty result means that the dialog keeps the
    // application font.
    const FontCase cases[] = {
        {"the face itself", {"DejaVu Sans", "AR PL UMing CN", "宋体"}, {}, "宋体"},
        {"its Latin name", {"WenQuanYi Micro Hei", "SimSun"}, {}, "SimSun"},
        {"Song before sans, whatever the order installed",
         {"WenQuanYi Micro Hei", "DejaVu Serif", "AR PL UMing CN"},
         {},
         "AR PL UMing CN"},
        {"serif CJK before sans CJK",
         {"Noto Sans CJK SC", "Noto Serif CJK SC"},
         {},
         "Noto Serif CJK SC"},
        {"simplified Ming before traditional Ming",
         {"AR PL UMing TW", "AR PL UMing CN"},
         {},
         "AR PL UMing CN"},
        {"a sans face when no Song face is there",
         {"DejaVu Sans", "WenQuanYi Micro Hei"},
         {},
         "WenQuanYi Micro Hei"},
        {"case and foundry do not matter",
         {"ar pl uming cn [Arphic]"},
         {},
         "ar pl uming cn [Arphic]"},
        {"any face that writes Chinese, last",
         {"DejaVu Sans", "Some Hei"},
         {"Some Hei"},
         "Some Hei"},
        {"none: the application font", {"DejaVu Sans"}, {}, ""},
        {"a longer name is no match", {"AR PL UMing CN Light"}, {}, ""},
    };
    for (const FontCase& c : cases)
        EXPECT_EQ(ChooseDialogFontFamily(song, c.installed, c.chineseCapable), c.chosen) << c.what;
}

// The two text labels differ only in position and kNoPrefix, so a difference in their text comes
// from that style. Button 11 lacks kVisible, and 77 is the icon id handed to the loader.
constexpr DlgItemTemplate kProbeItems[] = {
    {10, DlgItemKind::PushButton, "Go", 0, 4, 4, 40, 14, DlgStyle::kVisible | DlgStyle::kTabStop},
    {IDC_STATIC, DlgItemKind::Static, "A&&B &x", 0, 4, 20, 60, 8, DlgStyle::kVisible},
    {IDC_STATIC, DlgItemKind::Static, "A&&B &x", 0, 4, 30, 60, 8,
     DlgStyle::kVisible | DlgStyle::kNoPrefix},
    {11, DlgItemKind::PushButton, "Hidden", 0, 4, 40, 40, 14, DlgStyle::kTabStop},
    {IDC_STATIC, DlgItemKind::Icon, "", 77, 60, 4, 20, 20, DlgStyle::kVisible},
};
const DlgTemplate kProbe{1,    "Probe", "宋体", 9,     120,   60,         true,
                         true, false,   false,  false, false, kProbeItems};

TEST(DialogBuilder, HonoursPrefixVisibilityAndTheIconLoader) {
    QDialog dialog;
    int askedFor = 0;
    DialogBuildOptions options;
    // The lambda writes to a local by reference, so it must run while askedFor is alive. A solid
    // red icon lets one pixel prove that the loader's picture reached the label.
    options.loadIcon = [&askedFor](int id) {
        askedFor = id;
        QPixmap red(32, 32);
        red.fill(Qt::red);
        return QIcon(red);
    };
    BuildDialog(&dialog, kProbe, options);
    // A child of a hidden window is never visible, so without this call button 10 would fail and
    // button 11 would pass for the wrong reason.
    dialog.show();

    // Direct children come back in the order they were added, which is why the labels can be
    // indexed by their place in the template.
    const auto labels = dialog.findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(labels.size(), 3);
    // With prefixes on, "&&" becomes a literal "&" and the single "&" before x is dropped. The
    // kNoPrefix label keeps every character.
    EXPECT_EQ(labels[0]->text(), QStringLiteral("A&B x"));
    EXPECT_EQ(labels[1]->text(), QStringLiteral("A&&B &x"));

    EXPECT_TRUE(GetDlgItem(&dialog, 10)->isVisible());
    EXPECT_FALSE(GetDlgItem(&dialog, 11)->isVisible());

    EXPECT_EQ(askedFor, 77);
    QLabel* icon = labels[2];
    ASSERT_FALSE(icon->pixmap().isNull());
    EXPECT_EQ(icon->pixmap().toImage().pixelColor(16, 16), QColor(Qt::red));

    EXPECT_EQ(GetDlgItem(&dialog, 12), nullptr);
    // Zero is the answer for a widget that carries no control id, such as the dialog itself.
    EXPECT_EQ(GetDlgCtrlID(&dialog), 0);
    EXPECT_EQ(GetDlgCtrlID(labels[0]), IDC_STATIC);
    EXPECT_EQ(GetDlgCtrlID(GetDlgItem(&dialog, 11)), 11);
}

TEST(DialogBuilder, UsesTheChosenFaceAndMeasuresTheDialogFont) {
    QDialog dialog;
    const DialogBaseUnits base = BuildDialog(&dialog, kProbe);
    const QString chosen =
        ChooseDialogFontFamily(QStringLiteral("宋体"), QFontDatabase::families(),
                               QFontDatabase::families(QFontDatabase::SimplifiedChinese));
    // A machine without a suitable Chinese font yields an empty name, and then there is no family
    // to compare.
    if (!chosen.isEmpty()) {
        EXPECT_EQ(QFontInfo(dialog.font()).family(), chosen);
    }
    EXPECT_EQ(QFontInfo(dialog.font()).pointSize(), 9);

    // Base units of the dialog's own font, not of the application font.
    const QFontMetrics metrics(dialog.font());
    EXPECT_EQ(base.y, metrics.height());
    // Adding 26, half of 52, before the integer division rounds to the nearest pixel.
    EXPECT_EQ(base.x, (metrics.horizontalAdvance(
                           QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) +
                       26) /
                          52);
    // With base units of 6 by 12, for instance, 4, 4, 40, 14 becomes a rectangle at (6, 6), 60
    // wide and 21 high.
    EXPECT_EQ(GetDlgItem(&dialog, 10)->geometry(),
              QRect(MulDiv(4, base.x, 4), MulDiv(4, base.y, 8), MulDiv(40, base.x, 4),
                    MulDiv(14, base.y, 8)));
}

}  // namespace
