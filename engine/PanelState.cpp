/*
 * Holds every control of the window as vectors of ControlValue, indexed by the Control enumeration
 * and sized and typed by the constant kControls table. Each setter finds its member through
 * member(), returns false for a bad index (and, for values, one that does not fit the kind),
 * returns true without a signal when nothing changes, and otherwise stores and emits changed.
 * setValue also emits clicked for controls flagged to run a handler; setValueQuietly does not.
 * Overloads without an index address controls with exactly one member. Journal lines go to the
 * ListeData lists, stamped by journalClock when one is set.
 */
#include "PanelState.h"

#include <QTime>
#include <vector>

#include "TextHelpers.h"

namespace bv5 {

namespace {

using K = ControlKind;
// The check box values are 0, 1 and 2.
constexpr int kCheckValues = 3;  // 0, 1 and the third state 2

// Every control of the window, in the order of the Control enumeration.
constexpr std::array<ControlInfo, kControlCount> kControls = {{
    {Control::Caption, "Caption", 1, K::Window, 0, false},
    {Control::SftTabsMain, "SftTabsMain", 1, K::Tabs, 4, false},
    {Control::SftTabsDivers, "SftTabsDivers", 1, K::Tabs, kAssociationRows, false},
    {Control::cbxBoardNo, "cbxBoardNo", 1, K::Combo, 0, true},
    {Control::cbxInputPort, "cbxInputPort", 1, K::Combo, 0, true},
    {Control::cbxOutputPort, "cbxOutputPort", 1, K::Combo, 0, true},
    {Control::cbxIn, "cbxIn", kChannels, K::Check, kCheckValues, false},
    {Control::lblIn, "lblIn", kChannels, K::Label, 0, false},
    {Control::cbxOut, "cbxOut", kChannels, K::Check, kCheckValues, true},
    {Control::lblOut, "lblOut", kLblOutCount, K::Label, 0, false},
    {Control::MyFrameInput, "MyFrameInput", 1, K::Frame, 0, false},
    {Control::MyFrameOutput, "MyFrameOutput", 1, K::Frame, 0, false},
    {Control::cmdActive, "cmdActive", 1, K::Button, 0, false},
    {Control::cmdExit, "cmdExit", 1, K::Button, 0, false},
    {Control::TexteAdresseEcoute, "TexteAdresseEcoute", 1, K::Text, 0, false},
    {Control::TextePortEcoute, "TextePortEcoute", 1, K::Text, 0, false},
    {Control::CheckEcoute, "CheckEcoute", 1, K::Check, kCheckValues, true},
    {Control::TexteAdresseReponse, "TexteAdresseReponse", kReplyRows, K::Text, 0, false},
    {Control::TextePortReponse, "TextePortReponse", kReplyRows, K::Text, 0, false},
    {Control::ComboContactAssocie, "ComboContactAssocie", kAssociationRows, K::Combo, 0, false},
    {Control::cbxOutAssocie, "cbxOutAssocie", kChannels, K::Check, kCheckValues, false},
    {Control::cbxOutAssocieBis, "cbxOutAssocieBis", kChannels, K::Check, kCheckValues, false},
    {Control::cbxOutAssocieTer, "cbxOutAssocieTer", kChannels, K::Check, kCheckValues, false},
    {Control::cbxOutAssocieQua, "cbxOutAssocieQua", kChannels, K::Check, kCheckValues, false},
    {Control::cbxOutAssocieQui, "cbxOutAssocieQui", kChannels, K::Check, kCheckValues, false},
    {Control::cbxOutAssocieSex, "cbxOutAssocieSex", kChannels, K::Check, kCheckValues, false},
    {Control::cbxOutAssocieSep, "cbxOutAssocieSep", kChannels, K::Check, kCheckValues, false},
    {Control::cbxOutAssocieOct, "cbxOutAssocieOct", kChannels, K::Check, kCheckValues, false},
    {Control::ListeData, "ListeData", 2, K::List, 0, false},
}};

// Each row's control must equal its position, so kControls[Slot(c)] is c's row; a control inserted
// in the enumeration without its row in the same place stops the build.
constexpr bool TableFollowsTheEnumeration() {
    for (int c = 0; c < kControlCount; ++c) {
        if (static_cast<int>(kControls[static_cast<std::size_t>(c)].control) != c) return false;
    }
    return true;
}
static_assert(TableFollowsTheEnumeration(), "kControls lists the controls in enumeration order");

// The enumeration value is the index into both kControls and controls_.
std::size_t Slot(Control control) {
    return static_cast<std::size_t>(control);
}

// The values a member of this kind can take.
bool ValueFits(const ControlInfo& info, const ControlValue& member, int value) {
    // Checks and tabs take 0 up to values - 1 (a check box 0..2, the main tabs 0..3); a combo
    // takes -1, nothing selected, up to its item count - 1, so an empty combo takes only -1.
    // Labels, texts, buttons, frames and lists take no value, so setValue on them fails.
    switch (info.kind) {
        case K::Check:
        case K::Tabs:
            return value >= 0 && value < info.values;
        case K::Combo:
            return value >= -1 && value < member.items.size();
        default:
            return false;
    }
}

}  // namespace

const ControlInfo& PanelState::info(Control control) {
    return kControls[Slot(control)];
}

PanelState::PanelState(QObject* parent) : QObject(parent) {
    for (const ControlInfo& info : kControls) {
        controls_[Slot(info.control)].resize(static_cast<std::size_t>(info.count));
        // Combos start with nothing selected.
        if (info.kind == K::Combo) {
            for (ControlValue& combo : controls_[Slot(info.control)]) combo.value = -1;
        }
    }
    member(Control::Caption, 0)->text = QStringLiteral("Brontavo Zezuv A8R8");
    member(Control::cmdActive, 0)->text = kCaptionActiver;
    // The button and both frames start disabled.
    member(Control::cmdActive, 0)->enabled = false;
    member(Control::cmdExit, 0)->text = QStringLiteral("Quitter");
    member(Control::MyFrameInput, 0)->enabled = false;
    member(Control::MyFrameOutput, 0)->enabled = false;
    // Every label shows a number below 16: the labels share those 16 texts.
    std::array<QString, kChannels> numbers;
    // The 16 texts are built once and shared by every label.
    for (int i = 0; i < kChannels; ++i) numbers[static_cast<std::size_t>(i)] = QString::number(i);
    for (int i = 0; i < kChannels; ++i) {
        member(Control::lblIn, i)->text = numbers[static_cast<std::size_t>(i)];
    }
    // lblOut: 0..15 output bits, 16..23 reply rows 0..7, 24..151 grid columns.
    for (int i = 0; i < kLblOutCount; ++i) {
        int n = i;
        if (i >= 16 && i < 24) n = i - 16;
        // i = 20 is reply row 4; i = 30 gives (30 - 24) % 16 = 6, i = 40 gives 0.
        if (i >= 24) n = (i - 24) % kChannels;
        member(Control::lblOut, i)->text = numbers[static_cast<std::size_t>(n)];
    }
}

ControlValue* PanelState::member(Control control, int index) {
    std::vector<ControlValue>& members = controls_[Slot(control)];
    // A bad index gives null, which every setter turns into false.
    if (index < 0 || index >= static_cast<int>(members.size())) return nullptr;
    return &members[static_cast<std::size_t>(index)];
}

const ControlValue& PanelState::at(Control control, int index) const {
    static const ControlValue kNone;
    const std::vector<ControlValue>& members = controls_[Slot(control)];
    // A bad index reads a shared default member instead of failing.
    if (index < 0 || index >= static_cast<int>(members.size())) return kNone;
    return members[static_cast<std::size_t>(index)];
}

bool PanelState::writeValue(Control control, int index, int value, bool runHandler) {
    ControlValue* m = member(control, index);
    // cbxOut set to 3 fails here: a check takes only 0..2.
    if (m == nullptr || !ValueFits(info(control), *m, value)) return false;
    // Writing the present value again emits nothing and runs no handler.
    if (m->value == value) return true;
    m->value = value;
    Q_EMIT changed(control, index);
    // changed comes first, then clicked, which only controls flagged to run a handler emit (the
    // board and port combos, cbxOut, CheckEcoute).
    if (runHandler && info(control).runsHandler) Q_EMIT clicked(control, index);
    return true;
}

bool PanelState::setValue(Control control, int index, int value) {
    return writeValue(control, index, value, true);
}

// Still emits changed, so the view follows; only the handler is skipped.
bool PanelState::setValueQuietly(Control control, int index, int value) {
    return writeValue(control, index, value, false);
}

bool PanelState::setText(Control control, int index, const QString& text) {
    ControlValue* m = member(control, index);
    if (m == nullptr) return false;
    if (m->text == text) return true;
    m->text = text;
    Q_EMIT changed(control, index);
    return true;
}

bool PanelState::setItems(Control control, int index, const QStringList& items) {
    ControlValue* m = member(control, index);
    if (m == nullptr || info(control).kind != K::Combo) return false;
    // New items always clear the selection; the same items with nothing selected change nothing.
    if (m->items == items && m->value == -1) return true;
    m->items = items;
    m->value = -1;
    Q_EMIT changed(control, index);
    return true;
}

bool PanelState::addItem(Control control, int index, const QString& item) {
    ControlValue* m = member(control, index);
    if (m == nullptr || info(control).kind != K::Combo) return false;
    // Appended every time, duplicates included, and the selection is kept.
    m->items.append(item);
    Q_EMIT changed(control, index);
    return true;
}

bool PanelState::setEnabled(Control control, int index, bool enabled) {
    ControlValue* m = member(control, index);
    if (m == nullptr) return false;
    if (m->enabled == enabled) return true;
    m->enabled = enabled;
    Q_EMIT changed(control, index);
    return true;
}

bool PanelState::setVisible(Control control, int index, bool visible) {
    ControlValue* m = member(control, index);
    if (m == nullptr) return false;
    if (m->visible == visible) return true;
    m->visible = visible;
    Q_EMIT changed(control, index);
    return true;
}

bool PanelState::setValue(Control control, int value) {
    // False for a control with several members, cbxOut's 16 for instance, whatever the value.
    return count(control) == 1 && setValue(control, 0, value);
}
bool PanelState::setText(Control control, const QString& text) {
    return count(control) == 1 && setText(control, 0, text);
}
bool PanelState::setItems(Control control, const QStringList& items) {
    return count(control) == 1 && setItems(control, 0, items);
}
bool PanelState::addItem(Control control, const QString& item) {
    return count(control) == 1 && addItem(control, 0, item);
}
bool PanelState::setEnabled(Control control, bool enabled) {
    return count(control) == 1 && setEnabled(control, 0, enabled);
}

QTime PanelState::journalTime() const {
    // A journalClock set from outside fixes the time, as tests may need.
    return journalClock ? journalClock() : QTime::currentTime();
}

bool PanelState::addJournalLine(int i, const QString& text) {
    // i picks one of the two ListeData lists; the arrival queue journals into 0.
    ControlValue* m = member(Control::ListeData, i);
    if (m == nullptr) return false;
    JournalAdd(m->items, JournalLine(journalTime(), text));
    Q_EMIT changed(Control::ListeData, i);
    return true;
}

bool PanelState::addJournalLines(int i, const QStringList& texts) {
    ControlValue* m = member(Control::ListeData, i);
    if (m == nullptr) return false;
    // An empty batch writes nothing and emits nothing, yet succeeds; a full one shares one time
    // and one changed signal.
    if (texts.isEmpty()) return true;
    JournalAddAll(m->items, journalTime(), texts);
    Q_EMIT changed(Control::ListeData, i);
    return true;
}

}  // namespace bv5
