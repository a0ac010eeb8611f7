#pragma once
// The operator panel: the store of record for every setting and live value.
// Widgets bind to it; the handlers of the system read and write it by control
// name and index. A change of value made from code runs the same handler as
// the operator's change, before the setter returns. An index outside a control
// array is an error that the writing statement skips: the setter returns false
// and nothing changes.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>
#include <array>
#include <cstdint>
#include <functional>

#include "CardDriver.h"

namespace bv5 {

// Every control (or control array) that widgets may bind to.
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
    Timer1,
    TexteAdresseEcoute,
    TextePortEcoute,
    CheckEcoute,
    TexteAdresseReponse,
    TextePortReponse,
    ComboContactAssocie,
    cbxOutAssocie,  // index = row * 16 + box
    ListeData,
    ListeDataArrival,
};

inline constexpr int kChannels = 16;        // cbxIn, cbxOut, grid boxes per row
inline constexpr int kReplyRows = 8;        // reply destinations
inline constexpr int kAssociationRows = 8;  // association grid rows
inline constexpr int kLblOutCount = 152;    // lblOut(0..151)
inline constexpr int kMaxBoards = 32;       // DevInfo / CardInfo tables

struct ComboBox {
    QStringList items;
    int index = -1;
    bool enabled = true;
};

struct CheckBox {
    int value = 0;
    bool visible = true;
    bool enabled = true;
};

struct TextBox {
    QString text;
    bool enabled = true;
};

struct Label {
    QString caption;
    bool visible = true;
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

    // Window caption and tab strips.
    const QString& caption() const { return caption_; }
    void setCaption(const QString& caption);
    int sftTabsMain() const { return tabsMain_; }
    bool setSftTabsMain(int tab);
    int sftTabsDivers() const { return tabsDivers_; }
    bool setSftTabsDivers(int tab);

    // Combo boxes. Setting the selected index runs the click handler when the
    // selection changes; clearing the items leaves no selection and runs none.
    const ComboBox& cbxBoardNo() const { return boardNo_; }
    const ComboBox& cbxInputPort() const { return inputPort_; }
    const ComboBox& cbxOutputPort() const { return outputPort_; }
    bool setCbxBoardNoIndex(int index);
    bool setCbxInputPortIndex(int index);
    bool setCbxOutputPortIndex(int index);
    void clearCbxBoardNo();
    void clearCbxInputPort();
    void clearCbxOutputPort();
    void addCbxBoardNoItem(const QString& item);
    void addCbxInputPortItem(const QString& item);
    void addCbxOutputPortItem(const QString& item);
    void setCbxInputPortEnabled(bool enabled);
    void setCbxOutputPortEnabled(bool enabled);

    // Input indicators and output switches with their labels.
    int cbxIn(int i) const;
    bool setCbxIn(int i, int value);  // runs nothing
    int cbxOut(int i) const;
    // Runs cbxOut_Click(i) when the value changes; a value the switch already
    // has runs nothing and emits cbxOutSetAgain(i) (an output rule may restart).
    bool setCbxOut(int i, int value);
    // Changes an output switch without running its handler: for a change whose
    // card write the caller makes itself, together with others.
    bool setCbxOutQuiet(int i, int value);
    const CheckBox* cbxInBox(int i) const;
    const CheckBox* cbxOutBox(int i) const;
    bool setCbxInVisible(int i, bool visible);
    bool setCbxOutVisible(int i, bool visible);
    const Label* lblIn(int i) const;
    const Label* lblOut(int i) const;
    bool setLblInVisible(int i, bool visible);
    bool setLblOutVisible(int i, bool visible);

    // Inputs that could not be read since `since` (the card away): the
    // indicators keep their last values, but the window shows them as unknown.
    bool inputsStale() const { return inputsStale_; }
    const QDateTime& inputsStaleSince() const { return inputsStaleSince_; }
    void setInputsStale(bool stale, const QDateTime& since = {});

    // What the card reads back of its outputs, where it can: the bits that
    // differ from the switches are marked in the window.
    std::uint32_t outputReadBack() const { return outputReadBack_; }
    std::uint32_t outputMismatch() const { return outputMismatch_; }
    void setOutputReadBack(std::uint32_t readBack, std::uint32_t mismatch);

    // Frames, buttons and the timer.
    bool myFrameInputEnabled() const { return frameInput_; }
    void setMyFrameInputEnabled(bool enabled);
    bool myFrameOutputEnabled() const { return frameOutput_; }
    void setMyFrameOutputEnabled(bool enabled);
    const QString& cmdActiveCaption() const { return cmdActiveCaption_; }
    void setCmdActiveCaption(const QString& caption);
    bool cmdActiveEnabled() const { return cmdActiveEnabled_; }
    void setCmdActiveEnabled(bool enabled);
    bool cmdExitEnabled() const { return cmdExitEnabled_; }
    void setCmdExitEnabled(bool enabled);
    bool timer1Enabled() const { return timer1Enabled_; }
    void setTimer1Enabled(bool enabled);
    static constexpr int kTimer1IntervalMs = 50;

    // Network settings.
    const TextBox& texteAdresseEcoute() const { return adresseEcoute_; }
    const TextBox& textePortEcoute() const { return portEcoute_; }
    void setTexteAdresseEcoute(const QString& text);
    void setTextePortEcoute(const QString& text);
    void setTexteAdresseEcouteEnabled(bool enabled);
    void setTextePortEcouteEnabled(bool enabled);
    int checkEcoute() const { return checkEcoute_; }
    bool setCheckEcoute(int value);  // runs CheckEcoute_Click when the value changes
    QString texteAdresseReponse(int k) const;
    QString textePortReponse(int k) const;
    bool setTexteAdresseReponse(int k, const QString& text);
    bool setTextePortReponse(int k, const QString& text);

    // Association grid.
    const ComboBox* comboContactAssocie(int r) const;
    bool setComboContactAssocieIndex(int r, int index);  // runs nothing
    bool clearComboContactAssocie(int r);
    bool addComboContactAssocieItem(int r, const QString& item);
    // Replaces the whole list at once (no item selected), as a clear followed
    // by adding each item would.
    bool setComboContactAssocieItems(int r, const QStringList& items);
    // Box j of association row r (the row's mask array).
    int cbxOutAssocie(int r, int j) const;
    bool setCbxOutAssocie(int r, int j, int value);  // runs nothing

    // Journals and the arrival queue.
    const QStringList& listeData(int i) const;
    bool addJournalLine(int i, const QString& text);  // time, ": ", text on top
    // One line per text, in order, with one time: the journal shows what the
    // same lines added one by one would leave, at the cost of the lines kept.
    bool addJournalLines(int i, const QStringList& texts);
    // The clock of the journal lines; tests may fix it.
    std::function<QTime()> journalClock;
    const QStringList& listeDataArrival() const { return arrival_; }
    // Appends at the end of the arrival queue. While the card is stopped
    // nothing drains the queue, so it is bounded: beyond kMaxArrivalItems
    // messages or kMaxArrivalChars characters a new arrival is dropped, counted,
    // and false is returned.
    bool appendArrival(const QString& text);
    static constexpr qsizetype kMaxArrivalItems = 200000;
    static constexpr qsizetype kMaxArrivalChars = qsizetype{16} * 1024 * 1024;
    long long arrivalsDropped() const { return arrivalsDropped_; }
    qsizetype arrivalChars() const { return arrivalChars_; }  // characters queued
    bool takeFirstArrival(QString& text);
    // Removes the queued messages that match; returns how many.
    qsizetype removeArrivalsIf(const std::function<bool(const QString&)>& match);

  Q_SIGNALS:
    // A value, an item list, a visible or enabled state of a control changed.
    // index is the array index (-1 for single controls).
    void changed(bv5::Control control, int index);
    // A value change that runs a click handler (connected once, by the
    // application object), emitted after changed().
    void cbxOutClicked(int i);
    // setCbxOut gave switch i the value it already has: no write, no handler.
    void cbxOutSetAgain(int i);
    void checkEcouteClicked();
    void cbxBoardNoClicked();
    void cbxInputPortClicked();
    void cbxOutputPortClicked();
    // Timer1 was switched on or off.
    void timer1EnabledChanged(bool enabled);

  private:
    // The clicked signal is emitted when the index changes.
    bool setComboIndex(ComboBox& combo, Control control, int index, void (PanelState::*clicked)());
    static bool validCheckValue(int value) { return value >= 0 && value <= 2; }

    QString caption_;
    int tabsMain_ = 0;
    int tabsDivers_ = 0;
    ComboBox boardNo_, inputPort_, outputPort_;
    std::array<CheckBox, kChannels> in_{}, out_{};
    bool inputsStale_ = false;
    QDateTime inputsStaleSince_;
    std::uint32_t outputReadBack_ = 0;
    std::uint32_t outputMismatch_ = 0;
    std::array<Label, kChannels> lblIn_{};
    std::array<Label, kLblOutCount> lblOut_{};
    bool frameInput_ = false;
    bool frameOutput_ = false;
    QString cmdActiveCaption_;
    bool cmdActiveEnabled_ = false;
    bool cmdExitEnabled_ = true;
    bool timer1Enabled_ = false;
    TextBox adresseEcoute_, portEcoute_;
    int checkEcoute_ = 0;
    std::array<TextBox, kReplyRows> adresseReponse_{}, portReponse_{};
    std::array<ComboBox, kAssociationRows> contact_{};
    std::array<std::array<int, kChannels>, kAssociationRows> grid_{};
    std::array<QStringList, 2> journals_{};
    QStringList arrival_;
    qsizetype arrivalChars_ = 0;
    long long arrivalsDropped_ = 0;
};

// The caption of cmdActive while the card is stopped, and while it runs.
inline const QString kCaptionActiver = QStringLiteral("Activer");
inline const QString kCaptionStopper = QStringLiteral("Stopper");

}  // namespace bv5
