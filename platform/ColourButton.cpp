#include "platform/ColourButton.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPen>

namespace {

// 1-pixel lines along the top and left in one colour, the bottom and right in another.
void DrawEdges(QPainter& painter, const QRect& r, const QColor& topLeft,
               const QColor& bottomRight) {
    if (r.width() <= 0 || r.height() <= 0) return;
    painter.fillRect(QRect(r.left(), r.top(), r.width() - 1, 1), topLeft);
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height() - 1), topLeft);
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottomRight);
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), bottomRight);
}

}  // namespace

CColourButton::CColourButton(QWidget* parent) : CColourButton(QString(), parent) {}

CColourButton::CColourButton(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent) {
    const QPalette system = QGuiApplication::palette();
    const COLORREF face = FromQColor(system.color(QPalette::Active, QPalette::Button));
    const COLORREF text = FromQColor(system.color(QPalette::Active, QPalette::ButtonText));
    for (int slot = 0; slot < kSlotCount; ++slot) m_colours[slot] = (slot % 2 == 0) ? face : text;

    // Clicks and Tab both give the focus; the dialog must not turn a focused button into its
    // default button, because this dialog has none.
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
}

DWORD CColourButton::SetFlat(BOOL flat, BOOL repaint) {
    m_flat = flat ? TRUE : FALSE;
    Repaint(repaint);
    return kResultOk;
}

void CColourButton::SetTooltipText(const QString* text, BOOL activate) {
    if (text == nullptr) return;
    m_tooltipText = *text;
    m_tooltipActive = activate ? TRUE : FALSE;
    // Qt shows a widget's tooltip while the pointer rests on it; an inactive one is cleared.
    // The panel repeats the same text on every silent tick, so only a change is passed on.
    const QString shown = m_tooltipActive ? m_tooltipText : QString();
    if (toolTip() != shown) setToolTip(shown);
}

DWORD CColourButton::SetColor(BYTE index, COLORREF colour, BOOL repaint) {
    if (index >= kSlotCount) return kResultBadSlot;
    m_colours[index] = colour;
    Repaint(repaint);
    return kResultOk;
}

COLORREF CColourButton::GetColor(BYTE index) const {
    return index < kSlotCount ? m_colours[index] : 0;
}

QColor CColourButton::ToQColor(COLORREF colour) {
    return QColor(GetRValue(colour), GetGValue(colour), GetBValue(colour));
}

COLORREF CColourButton::FromQColor(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return RGB(static_cast<BYTE>(rgb.red()), static_cast<BYTE>(rgb.green()),
               static_cast<BYTE>(rgb.blue()));
}

void CColourButton::Repaint(BOOL repaint) {
    if (repaint) update();
}

void CColourButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& pal = palette();
    const bool focused = hasFocus();
    const bool down = isDown();
    const bool hot = m_flat && m_pointerOver;

    QRect r = rect();
    if (!m_flat && (focused || isDefault())) {
        DrawEdges(painter, r, Qt::black, Qt::black);
        r.adjust(1, 1, -1, -1);
    }

    BYTE faceSlot = kSlotFace;
    BYTE captionSlot = kSlotCaption;
    if (down || hot) {
        faceSlot = kSlotFaceActive;
        captionSlot = kSlotCaptionActive;
    } else if (focused) {
        faceSlot = kSlotFaceFocus;
    }
    const QColor captionColour = ToQColor(m_colours[captionSlot]);
    painter.fillRect(r, ToQColor(m_colours[faceSlot]));

    if (!m_flat) {
        if (down) {
            DrawEdges(painter, r, pal.color(QPalette::Dark), pal.color(QPalette::Dark));
        } else {
            DrawEdges(painter, r, pal.color(QPalette::Light), pal.color(QPalette::Shadow));
            DrawEdges(painter, r.adjusted(1, 1, -1, -1), pal.color(QPalette::Midlight),
                      pal.color(QPalette::Dark));
        }
    } else if (down) {
        DrawEdges(painter, r, pal.color(QPalette::Dark), pal.color(QPalette::Light));
    } else if (hot) {
        DrawEdges(painter, r, pal.color(QPalette::Light), pal.color(QPalette::Dark));
    }

    if (focused) {
        // A dotted rectangle in the caption colour, which always stands out from the face.
        const QRect f = r.adjusted(3, 3, -3, -3);
        if (f.width() > 1 && f.height() > 1) {
            QPen pen(captionColour, 0);
            pen.setDashPattern({1.0, 1.0});
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(f.adjusted(0, 0, -1, -1));
        }
    }

    QRect textRect = r;
    if (down) textRect.translate(1, 1);
    painter.setPen(captionColour);
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextWordWrap, text());
}

void CColourButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    QPushButton::mousePressEvent(event);
}

// The second press of a double-click is a press of its own, and so a second click.
void CColourButton::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void CColourButton::enterEvent(QEnterEvent* event) {
    m_pointerOver = true;
    if (m_flat) update();
    QPushButton::enterEvent(event);
}

void CColourButton::leaveEvent(QEvent* event) {
    m_pointerOver = false;
    if (m_flat) update();
    QPushButton::leaveEvent(event);
}
