/*
 * Turns the settings document into a RunOptions value: the card spec, three on/off flags, a
 * refresh period, one pulse length per entry of SortiesImpulsion, and the interlock groups of the
 * Sorties section. A malformed or out-of-range number becomes 0 and a malformed group is skipped;
 * either way a line saying why goes into options.ignored, so reading never fails.
 */
#include "RunOptions.h"

#include <QRegularExpression>
#include <algorithm>
#include <optional>

#include "IniDocument.h"
#include "SettingsKeys.h"
#include "TextHelpers.h"

namespace bv5 {

namespace {

// A whole number from lo to hi, or nothing (and a line in ignored).
std::optional<int> WholeNumber(const QString& text, int lo, int hi, const QString& what,
                               QStringList& ignored) {
    // Surrounding whitespace is ignored. An empty or non-numeric text fails toInt and is reported
    // the same way as an out-of-range number.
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
    // Runs of '+', ',', ';' and whitespace all separate outputs, so "0+1+2", "0, 1, 2" and "0 1 2"
    // all give the mask 7.
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        bool ok = false;
        const int output = part.toInt(&ok);
        if (!ok || output < 0 || output > 15) {
            ignored
                << QStringLiteral("%1=%2: \"%3\" is no output from 0 to 15").arg(what, text, part);
            return std::nullopt;
        }
        // A repeated output counts once, so "3+3" names a single output and is rejected below.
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
    namespace keys = settings;
    RunOptions options;
    options.cardSpec = keys::Read(ini, keys::CarteSpec);
    options.reactive = Flag(keys::Read(ini, keys::CarteReactif));
    options.realtime = Flag(keys::Read(ini, keys::CarteTempsReel));
    options.stateOnLink = Flag(keys::Read(ini, keys::ReponseEtatSurLink));
    const QString refresh = keys::Read(ini, keys::ReponseRafraichissement);
    options.refreshSeconds =
        WholeNumber(refresh, 0, RunOptions::kMaxRefreshSeconds,
                    QStringLiteral("[Reponse] ") + keys::ReponseRafraichissement.name.text(),
                    options.ignored)
            .value_or(0);
    for (std::size_t j = 0; j < keys::SortiesImpulsion.size(); ++j) {
        const keys::Key& key = keys::SortiesImpulsion[j];
        options.pulseMs[j] =
            WholeNumber(keys::Read(ini, key), 0, RunOptions::kMaxPulseMs,
                        QStringLiteral("[Sorties] ") + key.name.text(), options.ignored)
                .value_or(0);
    }
    // Every key of the section whose name starts with Verrouillage is a group.
    const QStringList names = ini.sectionKeys(keys::Sorties);
    const QStringList values = ini.sectionValues(keys::Sorties);
    // Names and values come from the same walk of the section, so index i pairs each key with its
    // own value. An empty value leaves a group unused instead of reporting it.
    for (qsizetype i = 0; i < names.size() && i < values.size(); ++i) {
        if (!names.at(i).startsWith(keys::SortiesVerrouillagePrefix, Qt::CaseInsensitive)) continue;
        if (values.at(i).isEmpty()) continue;
        const QString what = QStringLiteral("[Sorties] ") + names.at(i);
        if (auto mask = OutputList(values.at(i), what, options.ignored)) {
            // Groups that name the same outputs in another order or spelling collapse into one:
            // "1,0" and "0+1" are both mask 3.
            if (std::find(options.interlocks.begin(), options.interlocks.end(), *mask) ==
                options.interlocks.end()) {
                options.interlocks.push_back(*mask);
            }
        }
    }
    return options;
}

}  // namespace bv5
