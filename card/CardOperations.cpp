#include "CardOperations.h"

#include <algorithm>
#include <string>

#include "CardDriver.h"
#include "CardLog.h"
#include "OperatorMessages.h"
#include "OutputRules.h"
#include "PanelState.h"
#include "TextHelpers.h"

namespace bv5 {

QString DriverInitMessage(std::int16_t code) {
    const QString prefix = QStringLiteral("Erreur d'initialisation. ");
    switch (code) {
        case 1:
            return prefix + QStringLiteral("Erreur de Driver.");
        case 2:
            return prefix + QStringLiteral("Erreur de Plug & Play.");
        case 3:
            return prefix + QStringLiteral("Driver non lancé.");
        case 4:
            return prefix + QStringLiteral("Erreur sur la version de Driver.");
        case 5:
            return prefix + QStringLiteral("Erreur sur le n° de carte.");
        case 6:
            return prefix + QStringLiteral("Carte R8U8 absente.");
        case 7:
            return prefix + QStringLiteral("Board Mapping error.");
        case 8:
            return prefix + QStringLiteral("Digital input/output mode setting error.");
        case 9:
            return prefix + QStringLiteral("Adresse invalide.");
        case 10:
            return prefix + QStringLiteral("Invalid size.");
        case 11:
            return prefix + QStringLiteral("N° de port invalide.");
        case 12:
            return prefix + QStringLiteral("Modèle de carte non supporté.");
        default:
            return prefix + QStringLiteral("Err: ") + NumberWithSign(code);
    }
}

void ConnectPanelClicks(PanelState& panel, CardOperations& ops, const QObject* context) {
    QObject::connect(&panel, &PanelState::cbxOutClicked, context,
                     [&ops](int i) { ops.cbxOut_Click(i); });
    QObject::connect(&panel, &PanelState::cbxBoardNoClicked, context,
                     [&ops] { ops.cbxBoardNo_Click(); });
    QObject::connect(&panel, &PanelState::cbxInputPortClicked, context,
                     [&ops] { ops.cbxInputPort_Click(); });
    QObject::connect(&panel, &PanelState::cbxOutputPortClicked, context,
                     [&ops] { ops.cbxOutputPort_Click(); });
}

CardOperations::CardOperations(PanelState& panel, CardDriver& driver, OperatorMessages& messages)
    : panel_(panel), driver_(driver), messages_(messages) {}

bool CardOperations::InitialiseDriver(std::function<void()> closed) {
    panel_.card.ErrCode = driver_.Ixud_DriverInit(panel_.card.TotalBoards);
    if (panel_.card.ErrCode == 0) return true;
    QString message = DriverInitMessage(panel_.card.ErrCode);
    // A backend that knows what the operator can do says it on a second line.
    const std::string hint = driver_.operatorHint();
    if (!hint.empty()) message += u'\n' + QString::fromStdString(hint);
    messages_.show(MessageIcon::Critical, panel_.caption(), message, std::move(closed));
    return false;
}

void CardOperations::EnumerateBoards() {
    ModelNameBuffer name{};  // cleared once, not between boards
    // The tables hold 32 boards: a driver reporting more gets the first 32.
    const int count = std::clamp<int>(panel_.card.TotalBoards, 0, kMaxBoards);
    for (int b = 0; b < count; ++b) {
        const auto board = static_cast<std::size_t>(b);
        panel_.card.ErrCode =
            driver_.Ixud_GetCardInfo(static_cast<std::int16_t>(b), panel_.card.DevInfo[board],
                                     panel_.card.CardInfo[board], name);
        if (panel_.card.ErrCode != 0) {
            messages_.show(MessageIcon::Critical, panel_.caption(),
                           QStringLiteral("Pas d'information sur le carte. Err: ") +
                               NumberWithSign(panel_.card.ErrCode));
        }
        const auto nameLength =
            static_cast<qsizetype>(std::find(name.begin(), name.end(), '\0') - name.begin());
        panel_.addCbxBoardNoItem(NumberWithSign(b) + u' ' +
                                 QString::fromLatin1(name.data(), nameLength));
    }
}

void CardOperations::cbxBoardNo_Click() {
    const int selected = panel_.cbxBoardNo().index;
    if (selected < 0 || selected >= kMaxBoards) return;
    panel_.card.BoardNo = static_cast<std::int16_t>(selected);
    panel_.card.CurCardInfo = panel_.card.CardInfo[static_cast<std::size_t>(selected)];
    panel_.card.PortWidth = panel_.card.CurCardInfo.PortChannels();
    panel_.setCmdActiveEnabled(true);
    panel_.clearCbxOutputPort();
    panel_.clearCbxInputPort();
    panel_.setCbxOutputPortEnabled(false);
    panel_.setCbxInputPortEnabled(false);
    for (int i = 0; i < kChannels; ++i) {
        panel_.setCbxOutVisible(i, false);
        panel_.setLblOutVisible(i, false);
        panel_.setCbxInVisible(i, false);
        panel_.setLblInVisible(i, false);
    }
    const CardInfoRecord& info = panel_.card.CurCardInfo;
    const int outputs = info.OutputPorts() + info.InOutPorts();
    if (outputs > 0) {
        for (int j = 0; j < outputs; ++j) {
            panel_.addCbxOutputPortItem(QStringLiteral("Port") + NumberWithSign(j));
        }
        panel_.setCbxOutputPortEnabled(true);
        panel_.setCbxOutputPortIndex(0);
        for (int i = 0; i < kChannels && i < panel_.card.PortWidth; ++i) {
            panel_.setCbxOutVisible(i, true);
            panel_.setLblOutVisible(i, true);
        }
    }
    const int inputs = info.InputPorts() + info.InOutPorts();
    if (inputs > 0) {
        for (int j = 0; j < inputs; ++j) {
            panel_.addCbxInputPortItem(QStringLiteral("Port") + NumberWithSign(j));
        }
        panel_.setCbxInputPortEnabled(true);
        panel_.setCbxInputPortIndex(0);
        for (int i = 0; i < kChannels && i < panel_.card.PortWidth; ++i) {
            panel_.setCbxInVisible(i, true);
            panel_.setLblInVisible(i, true);
        }
    }
}

void CardOperations::cbxOutputPort_Click() {
    panel_.card.OutputPortNo = static_cast<std::int16_t>(panel_.cbxOutputPort().index);
}

void CardOperations::cbxInputPort_Click() {
    panel_.card.InputPortNo = static_cast<std::int16_t>(panel_.cbxInputPort().index);
}

void CardOperations::cmdActive_Click() {
    panel_.card.BoardNo = static_cast<std::int16_t>(panel_.cbxBoardNo().index);
    panel_.card.OutputPortNo = static_cast<std::int16_t>(panel_.cbxOutputPort().index);
    panel_.card.InputPortNo = static_cast<std::int16_t>(panel_.cbxInputPort().index);
    const CardInfoRecord& info = panel_.card.CurCardInfo;
    if (panel_.cmdActiveCaption() == kCaptionActiver) {
        panel_.setCmdActiveCaption(kCaptionStopper);
        panel_.setCmdExitEnabled(false);
        if (info.InputPorts() + info.InOutPorts() > 0) {
            panel_.setTimer1Enabled(true);
            panel_.setMyFrameInputEnabled(true);
        }
        if (info.OutputPorts() + info.InOutPorts() > 0) panel_.setMyFrameOutputEnabled(true);
    } else {
        panel_.setCmdActiveCaption(kCaptionActiver);
        panel_.setTimer1Enabled(false);
        panel_.setCmdExitEnabled(true);
        panel_.setMyFrameOutputEnabled(false);
        panel_.setMyFrameInputEnabled(false);
    }
    if (info.InOutPorts() > 1) {
        const int port = panel_.card.OutputPortNo;
        // 2 to the power of the selected output port; no port selected gives 0.
        const std::uint32_t mask = port >= 0 && port < 32 ? (1U << port) : 0U;
        panel_.card.ErrCode = driver_.Ixud_SetDIOModes32(panel_.card.BoardNo, mask);
    }
}

std::uint32_t CardOperations::OutputWord() const {
    std::uint32_t word = 0;
    for (int i = 0; i < kChannels; ++i) {
        if (panel_.cbxOut(i) != 0) word |= 1U << i;
    }
    return word;
}

void CardOperations::cbxOut_Click(int index) {
    // An output of an interlock group switched on: the others go off in the
    // same write.
    const int value = panel_.cbxOut(index);
    if (rules_ != nullptr && value == 1) rules_->beforeOn(index);
    // The word goes to the driver exactly as built: bits 16 to 31 stay clear,
    // for bit 15 as for every other bit.
    const auto port = static_cast<std::int16_t>(panel_.cbxOutputPort().index);
    panel_.card.ErrCode = driver_.Ixud_WriteDO32(panel_.card.BoardNo, port, OutputWord(), 0);
    if (rules_ != nullptr) rules_->afterWrite(index, value);
    CheckOutputs();
}

void CardOperations::CheckOutputs() {
    const auto port = static_cast<std::int16_t>(panel_.cbxOutputPort().index);
    const OutputFeedback feedback = driver_.outputFeedback(panel_.card.BoardNo, port);
    readBackSupported_ = feedback.supported;
    const std::uint32_t word = OutputWord();
    // A read back of an earlier word (a write still on its way to a module)
    // says nothing of the switches yet.
    if (!feedback.supported || !feedback.known || feedback.written != word) {
        panel_.setOutputReadBack(word, 0);
        return;
    }
    const std::uint32_t mismatch = (feedback.readBack ^ word) & 0xFFFFU;
    const std::uint64_t before = mismatches_;
    mismatches_ = feedback.mismatches;
    panel_.setOutputReadBack(feedback.readBack & 0xFFFFU, mismatch);
    if (mismatch != 0) {
        agreeing_ = false;
        if (differing_) return;
        differing_ = true;
        episodeBase_ = before;
        qCWarning(lcCard,
                  "outputs read back 0x%04x where 0x%04x was written (outputs 0x%04x "
                  "do not follow); told again once they have followed for %lld s",
                  feedback.readBack & 0xFFFFU, word, mismatch,
                  static_cast<long long>(kMismatchEpisodeHold.count()));
        return;
    }
    if (!differing_) return;
    const auto now = clock ? clock() : std::chrono::steady_clock::now();
    if (!agreeing_) {
        agreeing_ = true;
        agreeingSince_ = now;
    }
    if (now - agreeingSince_ < kMismatchEpisodeHold) return;
    differing_ = false;
    agreeing_ = false;
    qCInfo(lcCard,
           "outputs read back as written again (0x%04x) for %lld s; read backs that differed "
           "since they stopped following: %llu",
           word, static_cast<long long>(kMismatchEpisodeHold.count()),
           static_cast<unsigned long long>(mismatches_ - episodeBase_));
}

}  // namespace bv5
