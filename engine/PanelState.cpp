#include "PanelState.h"

#include <QTime>

#include "TextHelpers.h"

namespace bv5 {

namespace {
bool InRange(int i, int count) {
    return i >= 0 && i < count;
}
}  // namespace

PanelState::PanelState(QObject* parent) : QObject(parent) {
    caption_ = QStringLiteral("Brontavo Zezuv A8R8");
    cmdActiveCaption_ = kCaptionActiver;
    // Every label shows a number below 16: the labels share those 16 texts.
    std::array<QString, kChannels> numbers;
    for (int i = 0; i < kChannels; ++i) numbers[static_cast<std::size_t>(i)] = QString::number(i);
    for (int i = 0; i < kChannels; ++i) {
        lblIn_[static_cast<std::size_t>(i)].caption = numbers[static_cast<std::size_t>(i)];
    }
    // lblOut: 0..15 output bits, 16..23 reply rows 0..7, 24..151 grid columns.
    for (int i = 0; i < kLblOutCount; ++i) {
        int n = i;
        if (i >= 16 && i < 24) n = i - 16;
        if (i >= 24) n = (i - 24) % kChannels;
        lblOut_[static_cast<std::size_t>(i)].caption = numbers[static_cast<std::size_t>(n)];
    }
}

void PanelState::setCaption(const QString& caption) {
    caption_ = caption;
    Q_EMIT changed(Control::Caption, -1);
}

bool PanelState::setSftTabsMain(int tab) {
    if (!InRange(tab, 4)) return false;
    tabsMain_ = tab;
    Q_EMIT changed(Control::SftTabsMain, -1);
    return true;
}

bool PanelState::setSftTabsDivers(int tab) {
    if (!InRange(tab, kAssociationRows)) return false;
    tabsDivers_ = tab;
    Q_EMIT changed(Control::SftTabsDivers, -1);
    return true;
}

bool PanelState::setComboIndex(ComboBox& combo, Control control, int index,
                               void (PanelState::*clicked)()) {
    if (index < -1 || index >= combo.items.size()) return false;
    if (combo.index == index) return true;
    combo.index = index;
    Q_EMIT changed(control, -1);
    Q_EMIT(this->*clicked)();
    return true;
}

bool PanelState::setCbxBoardNoIndex(int index) {
    return setComboIndex(boardNo_, Control::cbxBoardNo, index, &PanelState::cbxBoardNoClicked);
}
bool PanelState::setCbxInputPortIndex(int index) {
    return setComboIndex(inputPort_, Control::cbxInputPort, index,
                         &PanelState::cbxInputPortClicked);
}
bool PanelState::setCbxOutputPortIndex(int index) {
    return setComboIndex(outputPort_, Control::cbxOutputPort, index,
                         &PanelState::cbxOutputPortClicked);
}

void PanelState::clearCbxBoardNo() {
    boardNo_.items.clear();
    boardNo_.index = -1;
    Q_EMIT changed(Control::cbxBoardNo, -1);
}
void PanelState::clearCbxInputPort() {
    inputPort_.items.clear();
    inputPort_.index = -1;
    Q_EMIT changed(Control::cbxInputPort, -1);
}
void PanelState::clearCbxOutputPort() {
    outputPort_.items.clear();
    outputPort_.index = -1;
    Q_EMIT changed(Control::cbxOutputPort, -1);
}
void PanelState::addCbxBoardNoItem(const QString& item) {
    boardNo_.items.append(item);
    Q_EMIT changed(Control::cbxBoardNo, -1);
}
void PanelState::addCbxInputPortItem(const QString& item) {
    inputPort_.items.append(item);
    Q_EMIT changed(Control::cbxInputPort, -1);
}
void PanelState::addCbxOutputPortItem(const QString& item) {
    outputPort_.items.append(item);
    Q_EMIT changed(Control::cbxOutputPort, -1);
}
void PanelState::setCbxInputPortEnabled(bool enabled) {
    inputPort_.enabled = enabled;
    Q_EMIT changed(Control::cbxInputPort, -1);
}
void PanelState::setCbxOutputPortEnabled(bool enabled) {
    outputPort_.enabled = enabled;
    Q_EMIT changed(Control::cbxOutputPort, -1);
}

int PanelState::cbxIn(int i) const {
    return InRange(i, kChannels) ? in_[static_cast<std::size_t>(i)].value : 0;
}

bool PanelState::setCbxIn(int i, int value) {
    if (!InRange(i, kChannels) || !validCheckValue(value)) return false;
    auto& box = in_[static_cast<std::size_t>(i)];
    if (box.value == value) return true;
    box.value = value;
    Q_EMIT changed(Control::cbxIn, i);
    return true;
}

int PanelState::cbxOut(int i) const {
    return InRange(i, kChannels) ? out_[static_cast<std::size_t>(i)].value : 0;
}

bool PanelState::setCbxOut(int i, int value) {
    if (!InRange(i, kChannels) || !validCheckValue(value)) return false;
    auto& box = out_[static_cast<std::size_t>(i)];
    if (box.value == value) {
        Q_EMIT cbxOutSetAgain(i);
        return true;
    }
    box.value = value;
    Q_EMIT changed(Control::cbxOut, i);
    Q_EMIT cbxOutClicked(i);
    return true;
}

bool PanelState::setCbxOutQuiet(int i, int value) {
    if (!InRange(i, kChannels) || !validCheckValue(value)) return false;
    auto& box = out_[static_cast<std::size_t>(i)];
    if (box.value == value) return true;
    box.value = value;
    Q_EMIT changed(Control::cbxOut, i);
    return true;
}

void PanelState::setInputsStale(bool stale, const QDateTime& since) {
    if (stale == inputsStale_) return;
    inputsStale_ = stale;
    inputsStaleSince_ = stale ? since : QDateTime();
    for (int i = 0; i < kChannels; ++i) Q_EMIT changed(Control::cbxIn, i);
}

void PanelState::setOutputReadBack(std::uint32_t readBack, std::uint32_t mismatch) {
    if (readBack == outputReadBack_ && mismatch == outputMismatch_) return;
    const std::uint32_t touched = (readBack ^ outputReadBack_) | (mismatch ^ outputMismatch_);
    outputReadBack_ = readBack;
    outputMismatch_ = mismatch;
    for (int i = 0; i < kChannels; ++i) {
        if ((touched >> i) & 1U) Q_EMIT changed(Control::cbxOut, i);
    }
}

const CheckBox* PanelState::cbxInBox(int i) const {
    return InRange(i, kChannels) ? &in_[static_cast<std::size_t>(i)] : nullptr;
}
const CheckBox* PanelState::cbxOutBox(int i) const {
    return InRange(i, kChannels) ? &out_[static_cast<std::size_t>(i)] : nullptr;
}

bool PanelState::setCbxInVisible(int i, bool visible) {
    if (!InRange(i, kChannels)) return false;
    in_[static_cast<std::size_t>(i)].visible = visible;
    Q_EMIT changed(Control::cbxIn, i);
    return true;
}
bool PanelState::setCbxOutVisible(int i, bool visible) {
    if (!InRange(i, kChannels)) return false;
    out_[static_cast<std::size_t>(i)].visible = visible;
    Q_EMIT changed(Control::cbxOut, i);
    return true;
}
const Label* PanelState::lblIn(int i) const {
    return InRange(i, kChannels) ? &lblIn_[static_cast<std::size_t>(i)] : nullptr;
}
const Label* PanelState::lblOut(int i) const {
    return InRange(i, kLblOutCount) ? &lblOut_[static_cast<std::size_t>(i)] : nullptr;
}
bool PanelState::setLblInVisible(int i, bool visible) {
    if (!InRange(i, kChannels)) return false;
    lblIn_[static_cast<std::size_t>(i)].visible = visible;
    Q_EMIT changed(Control::lblIn, i);
    return true;
}
bool PanelState::setLblOutVisible(int i, bool visible) {
    if (!InRange(i, kLblOutCount)) return false;
    lblOut_[static_cast<std::size_t>(i)].visible = visible;
    Q_EMIT changed(Control::lblOut, i);
    return true;
}

void PanelState::setMyFrameInputEnabled(bool enabled) {
    frameInput_ = enabled;
    Q_EMIT changed(Control::MyFrameInput, -1);
}
void PanelState::setMyFrameOutputEnabled(bool enabled) {
    frameOutput_ = enabled;
    Q_EMIT changed(Control::MyFrameOutput, -1);
}
void PanelState::setCmdActiveCaption(const QString& caption) {
    cmdActiveCaption_ = caption;
    Q_EMIT changed(Control::cmdActive, -1);
}
void PanelState::setCmdActiveEnabled(bool enabled) {
    cmdActiveEnabled_ = enabled;
    Q_EMIT changed(Control::cmdActive, -1);
}
void PanelState::setCmdExitEnabled(bool enabled) {
    cmdExitEnabled_ = enabled;
    Q_EMIT changed(Control::cmdExit, -1);
}
void PanelState::setTimer1Enabled(bool enabled) {
    const bool was = timer1Enabled_;
    timer1Enabled_ = enabled;
    Q_EMIT changed(Control::Timer1, -1);
    if (was != enabled) Q_EMIT timer1EnabledChanged(enabled);
}

void PanelState::setTexteAdresseEcoute(const QString& text) {
    adresseEcoute_.text = text;
    Q_EMIT changed(Control::TexteAdresseEcoute, -1);
}
void PanelState::setTextePortEcoute(const QString& text) {
    portEcoute_.text = text;
    Q_EMIT changed(Control::TextePortEcoute, -1);
}
void PanelState::setTexteAdresseEcouteEnabled(bool enabled) {
    adresseEcoute_.enabled = enabled;
    Q_EMIT changed(Control::TexteAdresseEcoute, -1);
}
void PanelState::setTextePortEcouteEnabled(bool enabled) {
    portEcoute_.enabled = enabled;
    Q_EMIT changed(Control::TextePortEcoute, -1);
}

bool PanelState::setCheckEcoute(int value) {
    if (!validCheckValue(value)) return false;
    if (checkEcoute_ == value) return true;
    checkEcoute_ = value;
    Q_EMIT changed(Control::CheckEcoute, -1);
    Q_EMIT checkEcouteClicked();
    return true;
}

QString PanelState::texteAdresseReponse(int k) const {
    return InRange(k, kReplyRows) ? adresseReponse_[static_cast<std::size_t>(k)].text : QString();
}
QString PanelState::textePortReponse(int k) const {
    return InRange(k, kReplyRows) ? portReponse_[static_cast<std::size_t>(k)].text : QString();
}
bool PanelState::setTexteAdresseReponse(int k, const QString& text) {
    if (!InRange(k, kReplyRows)) return false;
    adresseReponse_[static_cast<std::size_t>(k)].text = text;
    Q_EMIT changed(Control::TexteAdresseReponse, k);
    return true;
}
bool PanelState::setTextePortReponse(int k, const QString& text) {
    if (!InRange(k, kReplyRows)) return false;
    portReponse_[static_cast<std::size_t>(k)].text = text;
    Q_EMIT changed(Control::TextePortReponse, k);
    return true;
}

const ComboBox* PanelState::comboContactAssocie(int r) const {
    return InRange(r, kAssociationRows) ? &contact_[static_cast<std::size_t>(r)] : nullptr;
}
bool PanelState::setComboContactAssocieIndex(int r, int index) {
    if (!InRange(r, kAssociationRows)) return false;
    auto& combo = contact_[static_cast<std::size_t>(r)];
    if (index < -1 || index >= combo.items.size()) return false;
    combo.index = index;
    Q_EMIT changed(Control::ComboContactAssocie, r);
    return true;
}
bool PanelState::clearComboContactAssocie(int r) {
    if (!InRange(r, kAssociationRows)) return false;
    auto& combo = contact_[static_cast<std::size_t>(r)];
    combo.items.clear();
    combo.index = -1;
    Q_EMIT changed(Control::ComboContactAssocie, r);
    return true;
}
bool PanelState::setComboContactAssocieItems(int r, const QStringList& items) {
    if (!InRange(r, kAssociationRows)) return false;
    auto& combo = contact_[static_cast<std::size_t>(r)];
    combo.items = items;
    combo.index = -1;
    Q_EMIT changed(Control::ComboContactAssocie, r);
    return true;
}
bool PanelState::addComboContactAssocieItem(int r, const QString& item) {
    if (!InRange(r, kAssociationRows)) return false;
    contact_[static_cast<std::size_t>(r)].items.append(item);
    Q_EMIT changed(Control::ComboContactAssocie, r);
    return true;
}

int PanelState::cbxOutAssocie(int r, int j) const {
    if (!InRange(r, kAssociationRows) || !InRange(j, kChannels)) return 0;
    return grid_[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)];
}
bool PanelState::setCbxOutAssocie(int r, int j, int value) {
    if (!InRange(r, kAssociationRows) || !InRange(j, kChannels) || !validCheckValue(value)) {
        return false;
    }
    grid_[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] = value;
    Q_EMIT changed(Control::cbxOutAssocie, r * kChannels + j);
    return true;
}

const QStringList& PanelState::listeData(int i) const {
    static const QStringList kEmpty;
    return InRange(i, 2) ? journals_[static_cast<std::size_t>(i)] : kEmpty;
}

bool PanelState::addJournalLine(int i, const QString& text) {
    if (!InRange(i, 2)) return false;
    JournalAdd(journals_[static_cast<std::size_t>(i)],
               JournalLine(journalClock ? journalClock() : QTime::currentTime(), text));
    Q_EMIT changed(Control::ListeData, i);
    return true;
}

bool PanelState::addJournalLines(int i, const QStringList& texts) {
    if (!InRange(i, 2)) return false;
    if (texts.isEmpty()) return true;
    JournalAddAll(journals_[static_cast<std::size_t>(i)],
                  journalClock ? journalClock() : QTime::currentTime(), texts);
    Q_EMIT changed(Control::ListeData, i);
    return true;
}

bool PanelState::appendArrival(const QString& text) {
    if (arrival_.size() >= kMaxArrivalItems || arrivalChars_ + text.size() > kMaxArrivalChars) {
        ++arrivalsDropped_;
        return false;
    }
    arrival_.append(text);
    arrivalChars_ += text.size();
    Q_EMIT changed(Control::ListeDataArrival, -1);
    return true;
}

bool PanelState::takeFirstArrival(QString& text) {
    if (arrival_.isEmpty()) return false;
    text = arrival_.takeFirst();
    arrivalChars_ -= text.size();
    Q_EMIT changed(Control::ListeDataArrival, -1);
    return true;
}

qsizetype PanelState::removeArrivalsIf(const std::function<bool(const QString&)>& match) {
    const qsizetype removed = arrival_.removeIf([&](const QString& text) {
        if (!match(text)) return false;
        arrivalChars_ -= text.size();
        return true;
    });
    if (removed != 0) Q_EMIT changed(Control::ListeDataArrival, -1);
    return removed;
}

}  // namespace bv5
