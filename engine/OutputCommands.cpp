#include "OutputCommands.h"

#include "OutputRules.h"
#include "PanelState.h"

namespace bv5 {

int AssociationRowPort(const PanelState& panel, int row) {
    if (row < 0 || row >= kAssociationRows) return -2;
    const int index = panel.value(Control::ComboContactAssocie, row);
    return index < 0 ? -2 : index - 1;
}

namespace {

// Output switch j set to v: a change runs its handler (the card write); an
// "on" for a switch on already writes nothing and is told to the rules.
void SetOutput(PanelState& panel, OutputRules* rules, int j, int v) {
    if (v == 1 && panel.value(Control::cbxOut, j) == 1) {
        if (rules != nullptr) rules->onAgain(j);
        return;
    }
    panel.setValue(Control::cbxOut, j, v);
}

void ApplyPair(PanelState& panel, OutputRules* rules, QChar portChar, QChar stateChar) {
    // Port letters are single-byte codes; anything beyond that names no port.
    const int p = portChar.unicode() - 65;
    const int v = stateChar == u'1' ? 1 : 0;
    for (int r = 0; r < kAssociationRows; ++r) {
        if (AssociationRowPort(panel, r) != p) continue;
        for (int j = 0; j < kChannels; ++j) {
            if (panel.value(AssociationMask(r), j) == 1) SetOutput(panel, rules, j, v);
        }
        return;
    }
    if (p >= 0 && p < kChannels) SetOutput(panel, rules, p, v);
}

}  // namespace

bool OutputPayload::applyNextPair(PanelState& panel, OutputRules* rules) {
    if (done()) return false;
    ApplyPair(panel, rules, payload_.at(pos_), payload_.at(pos_ + 1));
    pos_ += 2;
    return true;
}

void ApplyOutputPayload(PanelState& panel, const QString& payload, OutputRules* rules) {
    OutputPayload command(payload);
    while (command.applyNextPair(panel, rules)) {
    }
}

}  // namespace bv5
