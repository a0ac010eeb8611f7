#include "OutputCommands.h"

#include "PanelState.h"

namespace bv5 {

int AssociationRowPort(const PanelState& panel, int row) {
    if (row < 0 || row >= kAssociationRows) return -2;
    const int index = panel.value(Control::ComboContactAssocie, row);
    return index < 0 ? -2 : index - 1;
}

namespace {

void ApplyPair(PanelState& panel, QChar portChar, QChar stateChar) {
    // Port letters are single-byte codes; anything beyond that names no port.
    const int p = portChar.unicode() - 65;
    const int v = stateChar == u'1' ? 1 : 0;
    for (int r = 0; r < kAssociationRows; ++r) {
        if (AssociationRowPort(panel, r) != p) continue;
        for (int j = 0; j < kChannels; ++j) {
            if (panel.value(AssociationMask(r), j) == 1) panel.setValue(Control::cbxOut, j, v);
        }
        return;
    }
    if (p >= 0 && p < kChannels) panel.setValue(Control::cbxOut, p, v);
}

}  // namespace

bool OutputPayload::applyNextPair(PanelState& panel) {
    if (done()) return false;
    ApplyPair(panel, payload_.at(pos_), payload_.at(pos_ + 1));
    pos_ += 2;
    return true;
}

void ApplyOutputPayload(PanelState& panel, const QString& payload) {
    OutputPayload command(payload);
    while (command.applyNextPair(panel)) {
    }
}

}  // namespace bv5
