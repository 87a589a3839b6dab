#pragma once
// A push button that paints itself from six colour slots, in a flat or raised look, with an
// optional tooltip. The relay panel's 34 buttons are of this class.
#include <QColor>
#include <QPushButton>
#include <QString>

#include "platform/WinTypes.h"

class CColourButton : public QPushButton {
    Q_OBJECT

public:
    // The colour slots: what each one paints.
    enum ColourSlot : BYTE {
        kSlotFaceActive = 0,     // face while held down (flat look: also while hovered)
        kSlotCaptionActive = 1,  // caption in the same situations
        kSlotFace = 2,           // face otherwise, without the focus
        kSlotCaption = 3,        // caption otherwise, with or without the focus
        kSlotFaceFocus = 4,      // face while focused and not held (flat look: nor hovered)
        kSlotCaptionFocus = 5,   // kept for the focused caption; painting uses kSlotCaption
        kSlotCount = 6,
    };

    // Results of the setters.
    static constexpr DWORD kResultOk = 0;
    static constexpr DWORD kResultBadSlot = 3;

    explicit CColourButton(QWidget* parent = nullptr);
    explicit CColourButton(const QString& caption, QWidget* parent = nullptr);

    // The relay state that the panel keeps in the button as one byte, 0 until the panel stores
    // one; the button itself never uses it.
    BYTE m_relayState = 0;

    DWORD SetFlat(BOOL flat, BOOL repaint = TRUE);
    BOOL IsFlatLook() const { return m_flat; }

    // A null text changes nothing.
    void SetTooltipText(const QString* text, BOOL activate = TRUE);
    void SetTooltipText(const QString& text, BOOL activate = TRUE) {
        SetTooltipText(&text, activate);
    }
    QString TooltipText() const { return m_tooltipText; }
    BOOL IsTooltipActive() const { return m_tooltipActive; }

    // Stores `colour` in slot `index`; an index past the last slot stores nothing.
    DWORD SetColor(BYTE index, COLORREF colour, BOOL repaint = TRUE);
    // The colour in slot `index`; 0 for an index past the last slot.
    COLORREF GetColor(BYTE index) const;

    static QColor ToQColor(COLORREF colour);
    static COLORREF FromQColor(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void Repaint(BOOL repaint);

    COLORREF m_colours[kSlotCount];
    BOOL m_flat = TRUE;
    bool m_pointerOver = false;
    QString m_tooltipText;
    BOOL m_tooltipActive = FALSE;
};
