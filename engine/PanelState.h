#pragma once
// The operator panel: the window's model. It holds every control of the window
// with its value as the operator sees it (unsaved edits included), the card
// variables, and the journals. The handlers read and write it by control name
// and index; the widgets bind to it (MainWindow).
//
// One table (PanelState.cpp) describes the controls: name, number of members,
// kind and whether a change of value runs a handler. A change of value made
// from code runs the same handler as the operator's change (the clicked
// signal, connected once by the application object), before the setter
// returns. An index outside a control array, or a value the control cannot
// take, is an error that the writing statement skips: the setter returns
// false and nothing changes.
//
// The state of the card's run (started, away, the words) is not kept here but
// in the card session (CardSession.h); the arrival queue is the Inbox's.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "CardDriver.h"

namespace bv5 {

// Every control (or control array) of the window.
enum class Control {
    Caption,
    SftTabsMain,
    SftTabsDivers,
    cbxBoardNo,
    cbxInputPort,
    cbxOutputPort,
    cbxIn,
    lblIn,
    cbxOut,
    lblOut,
    MyFrameInput,
    MyFrameOutput,
    cmdActive,
    cmdExit,
    TexteAdresseEcoute,
    TextePortEcoute,
    CheckEcoute,
    TexteAdresseReponse,
    TextePortReponse,
    ComboContactAssocie,
    cbxOutAssocie,  // the output masks of association rows 0 to 7
    cbxOutAssocieBis,
    cbxOutAssocieTer,
    cbxOutAssocieQua,
    cbxOutAssocieQui,
    cbxOutAssocieSex,
    cbxOutAssocieSep,
    cbxOutAssocieOct,
    ListeData,
};
inline constexpr int kControlCount = static_cast<int>(Control::ListeData) + 1;

inline constexpr int kChannels = 16;        // cbxIn, cbxOut, grid boxes per row
inline constexpr int kReplyRows = 8;        // reply destinations
inline constexpr int kAssociationRows = 8;  // association grid rows
inline constexpr int kLblOutCount = 152;    // lblOut(0..151)
inline constexpr int kMaxBoards = 32;       // DevInfo / CardInfo tables

// The output mask of association row r.
inline constexpr std::array<Control, kAssociationRows> kAssociationMasks = {
    Control::cbxOutAssocie,    Control::cbxOutAssocieBis, Control::cbxOutAssocieTer,
    Control::cbxOutAssocieQua, Control::cbxOutAssocieQui, Control::cbxOutAssocieSex,
    Control::cbxOutAssocieSep, Control::cbxOutAssocieOct};
// The same for row 0 to 7.
inline Control AssociationMask(int row) {
    return kAssociationMasks.at(static_cast<std::size_t>(row));
}

// What a control is, which says which parts of its value it uses.
enum class ControlKind {
    Window,  // text: the caption
    Tabs,    // value: the current tab
    Combo,   // items, value: the selected index (-1 for none), enabled
    Check,   // value: 0, 1 or 2 (the third state), visible
    Label,   // text: the caption, visible
    Frame,   // enabled
    Button,  // text: the caption, enabled
    Text,    // text, enabled
    List,    // items: the lines, item 0 on top
};

// One member of a control.
struct ControlValue {
    int value = 0;
    QString text;
    QStringList items;
    bool enabled = true;
    bool visible = true;
};

// A row of the controls' table.
struct ControlInfo {
    Control control;
    const char* name;  // the control's name, as the window's widgets carry it
    int count;         // members: 1 for a single control
    ControlKind kind;
    int values;        // Check and Tabs: the values it takes are 0 .. values - 1
    bool runsHandler;  // a change of value emits clicked()
};

// Card state: variables of the window that live for the whole run.
struct CardState {
    std::int16_t TotalBoards = 0;
    std::array<DeviceInfoRecord, kMaxBoards> DevInfo{};
    std::array<CardInfoRecord, kMaxBoards> CardInfo{};
    std::int16_t BoardNo = 0;
    CardInfoRecord CurCardInfo{};
    std::int16_t PortWidth = 0;
    std::int16_t OutputPortNo = 0;
    std::int16_t InputPortNo = 0;
    std::int16_t ErrCode = 0;
};

class PanelState : public QObject {
    Q_OBJECT
  public:
    explicit PanelState(QObject* parent = nullptr);

    CardState card;

    static const ControlInfo& info(Control control);
    static int count(Control control) { return info(control).count; }

    // A member as it stands; an index outside the control gives an empty
    // member (value 0, no text, no items).
    const ControlValue& at(Control control, int index = 0) const;
    int value(Control control, int index = 0) const { return at(control, index).value; }
    const QString& text(Control control, int index = 0) const { return at(control, index).text; }
    const QStringList& items(Control control, int index = 0) const {
        return at(control, index).items;
    }
    bool enabled(Control control, int index = 0) const { return at(control, index).enabled; }
    bool visible(Control control, int index = 0) const { return at(control, index).visible; }

    // Writes. A new value of a control that runs a handler emits clicked()
    // after changed(); setValueQuietly() changes it without, for a change
    // whose consequence the caller makes itself. A combo box's new items
    // leave nothing selected and run nothing.
    bool setValue(Control control, int index, int value);
    bool setValueQuietly(Control control, int index, int value);
    bool setText(Control control, int index, const QString& text);
    bool setItems(Control control, int index, const QStringList& items);
    bool addItem(Control control, int index, const QString& item);
    bool setEnabled(Control control, int index, bool enabled);
    bool setVisible(Control control, int index, bool visible);
    // The same for a single control (false for an array).
    bool setValue(Control control, int value);
    bool setText(Control control, const QString& text);
    bool setItems(Control control, const QStringList& items);
    bool addItem(Control control, const QString& item);
    bool setEnabled(Control control, bool enabled);

    // Journals ListeData(0) and ListeData(1): time, ": ", text, on top.
    bool addJournalLine(int i, const QString& text);
    // One line per text, in order, with one time: the journal shows what the
    // same lines added one by one would leave, at the cost of the lines kept.
    bool addJournalLines(int i, const QStringList& texts);
    // The clock of the journal lines; tests may fix it.
    std::function<QTime()> journalClock;

  Q_SIGNALS:
    // A member changed: its value, text, items, enabled or visible state.
    // index is the member's (0 for a single control).
    void changed(bv5::Control control, int index);
    // The value of a control with a handler changed (cbxOut(i), CheckEcoute,
    // cbxBoardNo, cbxInputPort, cbxOutputPort): its click handler is due.
    void clicked(bv5::Control control, int index);

  private:
    ControlValue* member(Control control, int index);
    bool writeValue(Control control, int index, int value, bool runHandler);
    QTime journalTime() const;

    std::array<std::vector<ControlValue>, kControlCount> controls_;
};

// The caption of cmdActive while the card is stopped, and while it runs.
inline const QString kCaptionActiver = QStringLiteral("Activer");
inline const QString kCaptionStopper = QStringLiteral("Stopper");

}  // namespace bv5
