#include "CardOperations.h"

#include <algorithm>
#include <string>

#include "CardDriver.h"
#include "CardLog.h"
#include "CardSession.h"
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
    QObject::connect(&panel, &PanelState::clicked, context,
                     [&ops](Control control, int index) { ops.Click(control, index); });
}

CardOperations::CardOperations(PanelState& panel, CardSession& session, CardDriver& driver,
                               OperatorMessages& messages)
    : panel_(panel), session_(session), driver_(driver), messages_(messages) {}

bool CardOperations::InitialiseDriver(std::function<void()> closed) {
    panel_.card.ErrCode = driver_.Ixud_DriverInit(panel_.card.TotalBoards);
    if (panel_.card.ErrCode == 0) return true;
    QString message = DriverInitMessage(panel_.card.ErrCode);
    // A backend that knows what the operator can do says it on a second line.
    const std::string hint = driver_.operatorHint();
    if (!hint.empty()) message += u'\n' + QString::fromStdString(hint);
    messages_.show(MessageIcon::Critical, panel_.text(Control::Caption), message,
                   std::move(closed));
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
            messages_.show(MessageIcon::Critical, panel_.text(Control::Caption),
                           QStringLiteral("Pas d'information sur le carte. Err: ") +
                               NumberWithSign(panel_.card.ErrCode));
        }
        const auto nameLength =
            static_cast<qsizetype>(std::find(name.begin(), name.end(), '\0') - name.begin());
        panel_.addItem(Control::cbxBoardNo,
                       NumberWithSign(b) + u' ' + QString::fromLatin1(name.data(), nameLength));
    }
}

bool CardOperations::Click(Control control, int index) {
    switch (control) {
        case Control::cbxOut:
            cbxOut_Click(index);
            return true;
        case Control::cbxBoardNo:
            cbxBoardNo_Click();
            return true;
        case Control::cbxInputPort:
            cbxInputPort_Click();
            return true;
        case Control::cbxOutputPort:
            cbxOutputPort_Click();
            return true;
        default:
            return false;
    }
}

void CardOperations::cbxBoardNo_Click() {
    const int selected = panel_.value(Control::cbxBoardNo);
    if (selected < 0 || selected >= kMaxBoards) return;
    panel_.card.BoardNo = static_cast<std::int16_t>(selected);
    panel_.card.CurCardInfo = panel_.card.CardInfo[static_cast<std::size_t>(selected)];
    panel_.card.PortWidth = panel_.card.CurCardInfo.PortChannels();
    panel_.setEnabled(Control::cmdActive, true);
    panel_.setItems(Control::cbxOutputPort, {});
    panel_.setItems(Control::cbxInputPort, {});
    panel_.setEnabled(Control::cbxOutputPort, false);
    panel_.setEnabled(Control::cbxInputPort, false);
    for (int i = 0; i < kChannels; ++i) {
        panel_.setVisible(Control::cbxOut, i, false);
        panel_.setVisible(Control::lblOut, i, false);
        panel_.setVisible(Control::cbxIn, i, false);
        panel_.setVisible(Control::lblIn, i, false);
    }
    const CardInfoRecord& info = panel_.card.CurCardInfo;
    const int outputs = info.OutputPorts() + info.InOutPorts();
    if (outputs > 0) {
        for (int j = 0; j < outputs; ++j) {
            panel_.addItem(Control::cbxOutputPort, QStringLiteral("Port") + NumberWithSign(j));
        }
        panel_.setEnabled(Control::cbxOutputPort, true);
        panel_.setValue(Control::cbxOutputPort, 0);
        for (int i = 0; i < kChannels && i < panel_.card.PortWidth; ++i) {
            panel_.setVisible(Control::cbxOut, i, true);
            panel_.setVisible(Control::lblOut, i, true);
        }
    }
    const int inputs = info.InputPorts() + info.InOutPorts();
    if (inputs > 0) {
        for (int j = 0; j < inputs; ++j) {
            panel_.addItem(Control::cbxInputPort, QStringLiteral("Port") + NumberWithSign(j));
        }
        panel_.setEnabled(Control::cbxInputPort, true);
        panel_.setValue(Control::cbxInputPort, 0);
        for (int i = 0; i < kChannels && i < panel_.card.PortWidth; ++i) {
            panel_.setVisible(Control::cbxIn, i, true);
            panel_.setVisible(Control::lblIn, i, true);
        }
    }
}

void CardOperations::cbxOutputPort_Click() {
    panel_.card.OutputPortNo = static_cast<std::int16_t>(panel_.value(Control::cbxOutputPort));
}

void CardOperations::cbxInputPort_Click() {
    panel_.card.InputPortNo = static_cast<std::int16_t>(panel_.value(Control::cbxInputPort));
}

void CardOperations::cmdActive_Click() {
    panel_.card.BoardNo = static_cast<std::int16_t>(panel_.value(Control::cbxBoardNo));
    panel_.card.OutputPortNo = static_cast<std::int16_t>(panel_.value(Control::cbxOutputPort));
    panel_.card.InputPortNo = static_cast<std::int16_t>(panel_.value(Control::cbxInputPort));
    const CardInfoRecord& info = panel_.card.CurCardInfo;
    if (!session_.running()) {
        panel_.setText(Control::cmdActive, kCaptionStopper);
        panel_.setEnabled(Control::cmdExit, false);
        const bool inputs = info.InputPorts() + info.InOutPorts() > 0;
        // Timer1 runs while a started card has inputs to read.
        session_.start(inputs);
        if (inputs) panel_.setEnabled(Control::MyFrameInput, true);
        if (info.OutputPorts() + info.InOutPorts() > 0) {
            panel_.setEnabled(Control::MyFrameOutput, true);
        }
    } else {
        panel_.setText(Control::cmdActive, kCaptionActiver);
        session_.stop();
        panel_.setEnabled(Control::cmdExit, true);
        panel_.setEnabled(Control::MyFrameOutput, false);
        panel_.setEnabled(Control::MyFrameInput, false);
    }
    if (info.InOutPorts() > 1) {
        const int port = panel_.card.OutputPortNo;
        // 2 to the power of the selected output port; no port selected gives 0.
        const std::uint32_t mask = port >= 0 && port < 32 ? (1U << port) : 0U;
        panel_.card.ErrCode = driver_.Ixud_SetDIOModes32(panel_.card.BoardNo, mask);
    }
}

std::uint32_t CardOperations::OutputWord() const {
    return session_.outputWord();
}

void CardOperations::cbxOut_Click(int index) {
    if (index < 0 || index >= kChannels) return;
    // The word last written with this switch's new value: the sixteen
    // switches as they now stand.
    const int value = panel_.value(Control::cbxOut, index);
    const std::uint32_t bit = 1U << index;
    std::uint32_t word = value != 0 ? session_.outputWord() | bit : session_.outputWord() & ~bit;
    // An output of an interlock group switched on: the others go off in the
    // same write, and their switches follow it without a write of their own.
    const std::uint32_t others =
        rules_ != nullptr && value == 1 ? rules_->beforeOn(index, word) : 0;
    word &= ~others;
    // The word goes to the driver exactly as built: bits 16 to 31 stay clear,
    // for bit 15 as for every other bit.
    const auto port = static_cast<std::int16_t>(panel_.value(Control::cbxOutputPort));
    panel_.card.ErrCode = driver_.Ixud_WriteDO32(panel_.card.BoardNo, port, word, 0);
    for (int k = 0; k < kChannels; ++k) {
        if ((others >> k) & 1U) panel_.setValueQuietly(Control::cbxOut, k, 0);
    }
    session_.setOutputWord(word);
    if (rules_ != nullptr) rules_->afterWrite(index, value);
    CheckOutputs();
}

void CardOperations::CheckOutputs() {
    const auto port = static_cast<std::int16_t>(panel_.value(Control::cbxOutputPort));
    const OutputFeedback feedback = driver_.outputFeedback(panel_.card.BoardNo, port);
    const std::uint32_t word = session_.outputWord();
    // A read back of an earlier word (a write still on its way to a module)
    // says nothing of the switches yet.
    if (!feedback.supported || !feedback.known || feedback.written != word) {
        session_.setReadBack(feedback.supported, word, 0, session_.mismatches());
        return;
    }
    const std::uint32_t mismatch = (feedback.readBack ^ word) & 0xFFFFU;
    const std::uint64_t before = session_.mismatches();
    session_.setReadBack(true, feedback.readBack & 0xFFFFU, mismatch, feedback.mismatches);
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
           static_cast<unsigned long long>(session_.mismatches() - episodeBase_));
}

}  // namespace bv5
