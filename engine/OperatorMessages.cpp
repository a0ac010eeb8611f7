#include "OperatorMessages.h"

#include <cstdio>

namespace bv5 {

void StderrMessages::show(MessageIcon, const QString& title, const QString& text) {
    QString line = title + QStringLiteral(": ") + text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

MessageAnswer StderrMessages::askYesNo(const QString& title, const QString& text) {
    show(MessageIcon::Question, title, text);
    return MessageAnswer::Yes;
}

void RecordedMessages::show(MessageIcon icon, const QString& title, const QString& text) {
    entries.push_back({icon, title, text});
}

MessageAnswer RecordedMessages::askYesNo(const QString& title, const QString& text) {
    entries.push_back({MessageIcon::Question, title, text});
    return answer;
}

}  // namespace bv5
