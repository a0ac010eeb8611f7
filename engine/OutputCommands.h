#pragma once
// "R8U8Out:" payloads: pairs of a port letter and a state, applied to the output
// switches directly or through the association grid. An "on" for a switch that
// is on already writes nothing; the output rules, when given, hear of it (a
// pulse under way starts its length again).

#include <QString>

namespace bv5 {

class OutputRules;
class PanelState;

// The port an association row answers to: selected position - 1; -1 for
// "Aucun", -2 when nothing is selected.
int AssociationRowPort(const PanelState& panel, int row);

// A payload being applied, one pair at a time. The grid and the association
// lists are read afresh for every pair, so a long payload can be spread over
// several turns of the event loop and an operator's change made between two
// pairs applies to the pairs that follow.
class OutputPayload {
  public:
    OutputPayload() = default;
    explicit OutputPayload(QString payload) : payload_(std::move(payload)) {}

    // Applies the next pair; false when no full pair is left (a final odd
    // character is ignored).
    bool applyNextPair(PanelState& panel, OutputRules* rules = nullptr);
    bool done() const { return payload_.size() - pos_ < 2; }

  private:
    QString payload_;
    qsizetype pos_ = 0;
};

// Applies a whole payload at once, pair by pair.
void ApplyOutputPayload(PanelState& panel, const QString& payload, OutputRules* rules = nullptr);

}  // namespace bv5
