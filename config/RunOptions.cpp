#include "RunOptions.h"

#include <QRegularExpression>
#include <algorithm>
#include <optional>

#include "IniDocument.h"
#include "TextHelpers.h"

namespace bv5 {

namespace {

using Name = IniDocument::Name;

// A whole number from lo to hi, or nothing (and a line in ignored).
std::optional<int> WholeNumber(const QString& text, int lo, int hi, const QString& what,
                               QStringList& ignored) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (ok && value >= lo && value <= hi) return value;
    ignored << QStringLiteral("%1=%2: not a whole number from %3 to %4")
                   .arg(what, text)
                   .arg(lo)
                   .arg(hi);
    return std::nullopt;
}

// "0+1+2", "0, 1, 2" or "0 1 2": the outputs of one interlock group.
std::optional<std::uint32_t> OutputList(const QString& text, const QString& what,
                                        QStringList& ignored) {
    static const QRegularExpression separators(QStringLiteral("[+,;\\s]+"));
    std::uint32_t mask = 0;
    int count = 0;
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        bool ok = false;
        const int output = part.toInt(&ok);
        if (!ok || output < 0 || output > 15) {
            ignored
                << QStringLiteral("%1=%2: \"%3\" is no output from 0 to 15").arg(what, text, part);
            return std::nullopt;
        }
        if ((mask & (1U << output)) == 0) ++count;
        mask |= 1U << output;
    }
    if (count < 2) {
        ignored << QStringLiteral("%1=%2: a group needs two outputs or more").arg(what, text);
        return std::nullopt;
    }
    return mask;
}

bool Flag(const QString& text) {
    return Val(text) == 1;
}

}  // namespace

RunOptions ReadRunOptions(const IniDocument& ini) {
    static const Name carte(QStringLiteral("Carte"));
    static const Name reponse(QStringLiteral("Reponse"));
    static const Name sorties(QStringLiteral("Sorties"));
    RunOptions options;
    options.cardSpec = ini.value(carte, QStringLiteral("Spec"), QString());
    options.reactive = Flag(ini.value(carte, QStringLiteral("Reactif"), QString()));
    options.stateOnLink = Flag(ini.value(reponse, QStringLiteral("EtatSurLink"), QString()));
    const QString refresh = ini.value(reponse, QStringLiteral("Rafraichissement"), QString());
    if (!refresh.isEmpty()) {
        options.refreshSeconds =
            WholeNumber(refresh, 0, RunOptions::kMaxRefreshSeconds,
                        QStringLiteral("[Reponse] Rafraichissement"), options.ignored)
                .value_or(0);
    }
    for (int j = 0; j < 16; ++j) {
        const QString key = QStringLiteral("Impulsion_%1").arg(j);
        const QString text = ini.value(sorties, key, QString());
        if (text.isEmpty()) continue;
        options.pulseMs[static_cast<std::size_t>(j)] =
            WholeNumber(text, 0, RunOptions::kMaxPulseMs, QStringLiteral("[Sorties] ") + key,
                        options.ignored)
                .value_or(0);
    }
    // Every key of the section whose name starts with Verrouillage is a group.
    const QStringList keys = ini.sectionKeys(sorties);
    const QStringList values = ini.sectionValues(sorties);
    for (qsizetype i = 0; i < keys.size() && i < values.size(); ++i) {
        if (!keys.at(i).startsWith(QStringLiteral("Verrouillage"), Qt::CaseInsensitive)) continue;
        if (values.at(i).isEmpty()) continue;
        const QString what = QStringLiteral("[Sorties] ") + keys.at(i);
        if (auto mask = OutputList(values.at(i), what, options.ignored)) {
            if (std::find(options.interlocks.begin(), options.interlocks.end(), *mask) ==
                options.interlocks.end()) {
                options.interlocks.push_back(*mask);
            }
        }
    }
    return options;
}

RunOptions ReadRunOptions(const QString& fichierIni) {
    IniDocument ini;
    ini.load(fichierIni);  // an unreadable file is reported by the settings' load
    return ReadRunOptions(ini);
}

}  // namespace bv5
