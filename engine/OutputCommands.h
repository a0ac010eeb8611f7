#pragma once
// "R8U8Out:" payloads: pairs of a port letter and a state, applied to the output
// switches directly or through the association grid.

#include <QString>

namespace bv5 {

class PanelState;

// The port an association row answers to: selected position - 1; -1 for
// "Aucun", -2 when nothing is selected.
int AssociationRowPort(const PanelState& panel, int row);

// Applies a payload pair by pair; lets pending events run between pairs.
void ApplyOutputPayload(PanelState& panel, const QString& payload);

}  // namespace bv5
