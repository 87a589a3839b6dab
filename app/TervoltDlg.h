#pragma once
// The main window: the relay panel, the port and address controls, and the link behind them.
#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <QSize>
#include <functional>
#include <string>

#include "app/RelayPanel.h"
#include "link/LinkCycle.h"
#include "link/LinkState.h"
#include "link/ReplyAssembler.h"
#include "platform/ColourButton.h"
#include "platform/QtMessageWindow.h"
#include "serial/SerialPort.h"

class QComboBox;
class QMenu;
class QPushButton;

// System-menu commands; the low four bits of a command are the window system's own.
constexpr UINT ID_SYSMENU_ABOUT = 0x0010;
constexpr UINT SC_CLOSE = 0xF060;

// Where the icon of a minimised window goes: centred, the halves rounded as the window system
// does, truncating toward zero.
QPoint IconicIconPosition(QSize client, QSize icon);

class CTervoltDlg : public QDialog,
                    public QtMessageWindow,
                    private LinkPort,
                    private LinkView,
                    private ReplyTarget {
    Q_OBJECT

public:
    explicit CTervoltDlg(QWidget* parent = nullptr);
    ~CTervoltDlg() override;

    // Creates and initialises the window (once), then runs it modally.
    int DoModal();
    // Creates the window from its template and initialises it; later calls do nothing.
    void Create();

    // Received bytes from the serial channel arrive here, on this window's thread.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnSelChangePort();
    void OnSelChangeAddress();
    // The 32 channel captions for the selected target address, from name.txt.
    void LoadChannelCaptions();

    // For tests and the harness: what the window shows and keeps.
    const LinkState& Link() const { return m_link; }
    RelayPanel& Panel() { return m_panel; }
    QComboBox* PortCombo() const { return m_portCombo; }
    QComboBox* AddressCombo() const { return m_addressCombo; }
    QPushButton* PortButton() const { return m_portButton; }
    QMenu* SystemMenu() const { return m_systemMenu; }

protected:
    BOOL OnInitDialog();
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the link cycle uses.
    bool OpenPort(unsigned portnr) override;
    bool StartMonitor() override;
    void WriteBytes(const std::uint8_t* data, unsigned length) override;
    RelayState ChannelRelayState(int channel) override;
    void PaintPanelUnknown() override;
    int TargetAddressIndex() override;
    void ShowPortState(PortState state) override;
    void EnablePortCombo(bool enable) override;

    // What the reply assembler uses.
    void ShowStatusBitmap(RelayBitmap bitmap) override;
    void UpdateControls() override;
    void SelectTargetAddress(int index) override;

    void BindControls();
    // The control `id` of the template as a T; the template and this window must agree.
    template <class T>
    T* Control(int id) const;
    void OnControlClicked(int controlId);
    // With `afterOpen`, the tooltip also tells why the open just made failed.
    void UpdatePortTooltip(bool afterOpen);

    // Declared in this order on purpose: destruction runs backwards, so the buttons go first,
    // then the serial channel (which ends its monitor thread), then the dialog itself. The
    // buttons keep the original's order, which also fixes the order of their construction.
    CSerialPort m_serialPort;
    LinkState m_link;
    CColourButton m_btnChannel29, m_btnChannel32, m_btnChannel31, m_btnChannel30;
    CColourButton m_btnChannel28, m_btnChannel27, m_btnChannel26, m_btnChannel25, m_btnChannel24,
        m_btnChannel23, m_btnChannel22, m_btnChannel21, m_btnChannel20, m_btnChannel19,
        m_btnChannel18, m_btnChannel17;
    CColourButton m_btnChannel9, m_btnChannel8, m_btnChannel7, m_btnChannel6, m_btnChannel5,
        m_btnChannel4, m_btnChannel3, m_btnChannel2;
    CColourButton m_btnAllOn, m_btnAllOff;
    CColourButton m_btnChannel16, m_btnChannel15, m_btnChannel14, m_btnChannel13, m_btnChannel12,
        m_btnChannel11, m_btnChannel10;
    CColourButton m_btnChannel1;
    QIcon m_hIcon;

    // How the parts above meet; none of it owns a widget.
    RelayPanel m_panel;
    ReplyAssembler m_assembler;
    LinkCycle m_linkCycle;
    int m_linkTimer = 0;  // the toolkit's id of the link timer
    QMenu* m_systemMenu = nullptr;
    // Looked up once the template is built; owned by the dialog.
    QComboBox* m_portCombo = nullptr;
    QComboBox* m_addressCombo = nullptr;
    QPushButton* m_portButton = nullptr;
    bool m_created = false;
};
