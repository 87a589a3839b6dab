#include "app/TervoltDlg.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimerEvent>

#include "app/AboutDlg.h"
#include "app/PortHint.h"
#include "names/ChannelNames.h"
#include "res/Resources.h"

QPoint IconicIconPosition(QSize client, QSize icon) {
    // Integer division truncates toward zero, as the window system's arithmetic does.
    return {(client.width() - icon.width() + 1) / 2, (client.height() - icon.height() + 1) / 2};
}

CTervoltDlg::CTervoltDlg(QWidget* parent)
    : QDialog(parent),
      m_hIcon(LoadResIcon(IDR_MAINFRAME)),
      // clang-format off
      m_panel({&m_btnChannel1,  &m_btnChannel2,  &m_btnChannel3,  &m_btnChannel4,
               &m_btnChannel5,  &m_btnChannel6,  &m_btnChannel7,  &m_btnChannel8,
               &m_btnChannel9,  &m_btnChannel10, &m_btnChannel11, &m_btnChannel12,
               &m_btnChannel13, &m_btnChannel14, &m_btnChannel15, &m_btnChannel16,
               &m_btnChannel17, &m_btnChannel18, &m_btnChannel19, &m_btnChannel20,
               &m_btnChannel21, &m_btnChannel22, &m_btnChannel23, &m_btnChannel24,
               &m_btnChannel25, &m_btnChannel26, &m_btnChannel27, &m_btnChannel28,
               &m_btnChannel29, &m_btnChannel30, &m_btnChannel31, &m_btnChannel32},
              m_btnAllOn, m_btnAllOff),
      // clang-format on
      m_assembler(m_link, *this),
      m_linkCycle(m_link, *this, *this) {}

CTervoltDlg::~CTervoltDlg() {
    // No received byte, and no signal of a control that hiding the window raises, may reach
    // the handlers while the members go.
    DetachFromWindowThread();
    for (QObject* control : findChildren<QObject*>()) disconnect(control, nullptr, this, nullptr);
}

int CTervoltDlg::DoModal() {
    Create();
    return exec();
}

void CTervoltDlg::Create() {
    if (m_created) return;
    m_created = true;
    OnInitDialog();
}

BOOL CTervoltDlg::OnInitDialog() {
    // The controls from the template, the 34 colour buttons attached to theirs.
    BindControls();

    // The system menu, with the About item when its text is there.
    m_systemMenu = new QMenu(this);
    m_systemMenu->addAction(QStringLiteral("关闭(&C)"), this,
                            [this] { OnSysCommand(SC_CLOSE, 0); });
    const QString aboutText = LoadResString(IDS_ABOUTBOX);
    if (!aboutText.isEmpty()) {
        m_systemMenu->addSeparator();
        m_systemMenu->addAction(aboutText, this, [this] { OnSysCommand(ID_SYSMENU_ABOUT, 0); });
    }

    // The window icon, big and small alike.
    setWindowIcon(m_hIcon);

    // Addresses 0..255 and ports COM1..COM255, the index being the address or port - 1.
    for (int i = 0; i <= 255; ++i) {
        m_addressCombo->addItem(QStringLiteral("地址%1").arg(i));
        if (i != 0) m_portCombo->addItem(QStringLiteral("COM%1").arg(i));
    }

    // Yellow until the board reports; every button gets its look and tooltip here.
    m_panel.PaintPanelUnknown();

    // The link starts on COM1, closed, with nothing to send.
    m_link.m_portIndex = 0;
    m_link.m_txPending = 0;
    m_link.m_portOpen = 0;
    m_link.m_openRequest = 0;

    // A precise timer: the board is polled ten times a second.
    m_linkTimer = startTimer(LINK_TICK_MS, Qt::PreciseTimer);

    // Address 1 and its captions.
    m_addressCombo->setCurrentIndex(1);
    LoadChannelCaptions();

    // COM1 selected, and the link silent until the first reply byte.
    m_portCombo->setCurrentIndex(m_link.m_portIndex);
    m_link.m_linkCountdown = 0;
    UpdatePortTooltip(false);

    // The first control in the tab order gets the focus.
    m_btnChannel1.setFocus();
    return TRUE;
}

void CTervoltDlg::BindControls() {
    std::map<int, QPushButton*> adopted;
    for (const ChannelInfo& info : RelayPanel::ChannelTable())
        adopted[info.controlId] = &m_panel.ChannelButton(info.channel);
    adopted[RelayPanel::kAllOnControl] = &m_btnAllOn;
    adopted[RelayPanel::kAllOffControl] = &m_btnAllOff;
    BuildDialogFromResource(this, IDD_TERVOLT_DIALOG, adopted);
    m_portCombo = Control<QComboBox>(IDC_PORT_COMBO);
    m_addressCombo = Control<QComboBox>(IDC_ADDRESS_COMBO);
    m_portButton = Control<QPushButton>(IDC_PORT_BUTTON);

    // The control notifications: every push button's click, the two combos' user selections.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        const int id = GetDlgCtrlID(button);
        connect(button, &QPushButton::clicked, this, [this, id] { OnControlClicked(id); });
    }
    connect(m_portCombo, &QComboBox::activated, this, &CTervoltDlg::OnSelChangePort);
    connect(m_addressCombo, &QComboBox::activated, this, &CTervoltDlg::OnSelChangeAddress);
}

void CTervoltDlg::OnControlClicked(int controlId) {
    if (const int channel = RelayPanel::ChannelOfControl(controlId)) {
        m_linkCycle.ToggleChannel(channel);
        return;
    }
    // clang-format off
    switch (controlId) {
        case IDC_ALL_ON: m_linkCycle.OnAllOn(); break;
        case IDC_ALL_OFF: m_linkCycle.OnAllOff(); break;
        case IDC_PORT_BUTTON: m_linkCycle.OnPortButton(); break;
        case IDC_READ_ADDRESS: m_linkCycle.OnReadAddress(); break;
        case IDC_WRITE_ADDRESS: m_linkCycle.OnWriteAddress(); break;
        default: break;
    }
    // clang-format on
}

LRESULT CTervoltDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMM_RXCHAR) return m_assembler.OnCommRxChar(wParam, lParam);
    return 0;  // the line events that the panel does not use
}

void CTervoltDlg::OnSysCommand(UINT nID, LPARAM /*lParam*/) {
    if ((nID & 0xFFF0) == ID_SYSMENU_ABOUT) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    if ((nID & 0xFFF0) == SC_CLOSE) reject();
}

void CTervoltDlg::OnSelChangePort() {
    const int index = m_portCombo->currentIndex();
    if (index >= 0) m_link.m_portIndex = index;
    UpdatePortTooltip(false);
}

void CTervoltDlg::OnSelChangeAddress() { LoadChannelCaptions(); }

void CTervoltDlg::LoadChannelCaptions() {
    ::LoadChannelCaptions(
        m_addressCombo->currentIndex(), [this](int channel, const std::string& caption) {
            m_panel.ChannelButton(channel).setText(QString::fromStdString(caption));
        });
}

template <class T>
T* CTervoltDlg::Control(int id) const {
    T* control = qobject_cast<T*>(GetDlgItem(this, id));
    // A template without the control is a fault of the program itself: stop with its id
    // rather than run on with a null control.
    if (control == nullptr)
        qFatal("main window template: control %d missing or of another kind", id);
    return control;
}

void CTervoltDlg::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_linkTimer) m_linkCycle.OnTimer(LINK_TIMER_ID);
    QDialog::timerEvent(event);
}

void CTervoltDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter clicks the focused push button; anywhere else it ends the dialog.
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                button->click();
            } else {
                accept();
            }
            return;
        case Qt::Key_Escape:
            reject();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void CTervoltDlg::contextMenuEvent(QContextMenuEvent* event) {
    // Stands in for the title bar's system menu, which the window manager owns on Linux.
    if (m_systemMenu) m_systemMenu->exec(event->globalPos());
}

void CTervoltDlg::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int side = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const QPoint at = IconicIconPosition(size(), QSize(side, side));
    m_hIcon.paint(&painter, QRect(at, QSize(side, side)));
}

bool CTervoltDlg::OpenPort(unsigned portnr) {
    const BOOL opened =
        m_serialPort.OpenPort(this, portnr, 9600, 'N', 8, 1, EV_RXCHAR | EV_CTS, 512);
    UpdatePortTooltip(true);
    return opened;
}

bool CTervoltDlg::StartMonitor() { return m_serialPort.StartMonitor(); }

void CTervoltDlg::WriteBytes(const std::uint8_t* data, unsigned length) {
    m_serialPort.WriteBytes(data, length);
}

RelayState CTervoltDlg::ChannelRelayState(int channel) { return m_panel.ChannelState(channel); }

void CTervoltDlg::PaintPanelUnknown() { m_panel.PaintPanelUnknown(); }

int CTervoltDlg::TargetAddressIndex() { return m_addressCombo->currentIndex(); }

void CTervoltDlg::ShowPortState(PortState state) {
    m_portButton->setText(state == PortState::Open ? QStringLiteral("串口已打开")
                                                   : QStringLiteral("串口未连接"));
}

void CTervoltDlg::EnablePortCombo(bool enable) { m_portCombo->setEnabled(enable); }

void CTervoltDlg::ShowStatusBitmap(RelayBitmap bitmap) { m_panel.ShowStatusBitmap(bitmap); }

void CTervoltDlg::UpdateControls() {
    // The data exchange binds only the colour buttons, which repaint themselves.
}

void CTervoltDlg::SelectTargetAddress(int index) {
    // A selection made by the program raises no selection change, so captions stay.
    m_addressCombo->setCurrentIndex(index);
}

void CTervoltDlg::UpdatePortTooltip(bool afterOpen) {
    m_portButton->setToolTip(
        PortButtonTooltip(static_cast<UINT>(m_link.m_portIndex + 1),
                          afterOpen ? &m_serialPort.GetLastOpenFailure() : nullptr));
}
