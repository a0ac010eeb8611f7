/*
 * Two OperatorMessages that never wait: one writes each box as a line on standard error and takes
 * Yes, the other records every box and answers with its preset answer. In both, the callback runs
 * before the call returns.
 */
#include "OperatorMessages.h"

#include <cstdio>

namespace bv5 {

void StderrMessages::show(MessageIcon, const QString& title, const QString& text,
                          std::function<void()> closed) {
    QString line = title + QStringLiteral(": ") + text;
    // Turns CRLF into spaces so a box stays on one line of standard error.
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    // Flushed at once, so the line shows even if the program ends soon after.
    std::fflush(stderr);
    if (closed) closed();
}

void StderrMessages::askYesNo(const QString& title, const QString& text,
                              std::function<void(MessageAnswer)> answered) {
    show(MessageIcon::Question, title, text);
    if (answered) answered(MessageAnswer::Yes);
}

void RecordedMessages::show(MessageIcon icon, const QString& title, const QString& text,
                            std::function<void()> closed) {
    entries.push_back({icon, title, text});
    if (closed) closed();
}

void RecordedMessages::askYesNo(const QString& title, const QString& text,
                                std::function<void(MessageAnswer)> answered) {
    entries.push_back({MessageIcon::Question, title, text});
    if (answered) answered(answer);
}

}  // namespace bv5
