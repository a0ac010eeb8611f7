/*
 * Builds an allow-list of sender addresses and networks and applies it to the senders of
 * datagrams. FromSettings splits every value of the Expediteurs section on commas, semicolons and
 * blanks and hands the pieces to FromEntries, which turns each into an address and prefix length
 * normalised by Plain. allows then tests a sender, normalised the same way, against each pair.
 * SenderGate holds a filter behind a mutex so any thread can admit senders, and it counts and
 * rate-limits the log lines for refusals.
 */
#include "SenderFilter.h"

#include <sys/socket.h>

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QRegularExpression>

#include "ConfigLog.h"
#include "IniDocument.h"
#include "SettingsKeys.h"

namespace bv5 {

namespace {

// IPv4 peers reach a dual-stack socket as ::ffff:a.b.c.d: compare them as IPv4.
QHostAddress Plain(const QHostAddress& address) {
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4 && address.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(ipv4);
    // Other addresses drop their scope id, so only the address itself is compared.
    QHostAddress plain = address;
    plain.setScopeId(QString());
    return plain;
}

constexpr qint64 kRefusalLineIntervalMs = 60'000;

}  // namespace

SenderFilter SenderFilter::FromEntries(const QStringList& entries, QStringList* invalid) {
    SenderFilter filter;
    for (const QString& raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty()) continue;
        // Any non-blank entry switches restriction on, even an invalid one, so a list of only
        // unparsable entries allows nobody.
        filter.restricted_ = true;
        const QHostAddress address(entry);
        if (!address.isNull()) {
            const QHostAddress plain = Plain(address);
            // A single address counts as a network of full length: 32 bits for IPv4, 128 for IPv6.
            filter.networks_.append(
                {plain, plain.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128});
            continue;
        }
        // An entry without a slash that failed as an address gets an empty pair, whose null
        // address sends it to invalid.
        const auto network = entry.contains(u'/') ? QHostAddress::parseSubnet(entry)
                                                  : std::pair<QHostAddress, int>{};
        if (network.first.isNull() || network.second < 0) {
            if (invalid != nullptr) invalid->append(entry);
            continue;
        }
        const QHostAddress plain = Plain(network.first);
        int length = network.second;
        // ::ffff:10.0.0.0/104 is the IPv4 network 10.0.0.0/8.
        if (plain.protocol() != network.first.protocol()) length = std::max(0, length - 96);
        filter.networks_.append({plain, length});
    }
    return filter;
}

SenderFilter SenderFilter::FromSettings(const IniDocument& ini, QStringList* invalid) {
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    QStringList entries;
    for (const QString& value : ini.sectionValues(settings::Expediteurs)) {
        entries += value.split(separators, Qt::SkipEmptyParts);
    }
    return FromEntries(entries, invalid);
}

bool SenderFilter::allows(const QHostAddress& sender) const {
    // With entries present but none valid, the loop finds no network and the sender is refused.
    if (!restricted_) return true;
    const QHostAddress plain = Plain(sender);
    for (const auto& network : networks_) {
        if (plain.isInSubnet(network.first, network.second)) return true;
    }
    return false;
}

bool SenderFilter::allows(const sockaddr* sender) const {
    if (!restricted_) return true;
    // Under a restricted list, a missing socket address is refused.
    if (sender == nullptr) return false;
    return allows(QHostAddress(sender));
}

QStringList SenderFilter::describe() const {
    QStringList list;
    for (const auto& network : networks_) {
        list.append(network.first.toString() + u'/' + QString::number(network.second));
    }
    return list;
}

SenderFilter ReadSenderFilter(const IniDocument& ini) {
    QStringList invalid;
    SenderFilter filter = SenderFilter::FromSettings(ini, &invalid);
    for (const QString& entry : invalid) {
        qCWarning(lcConfig, "[%s]: \"%s\" is neither an address nor a network; ignored",
                  qUtf8Printable(settings::Expediteurs.text()), qUtf8Printable(entry));
    }
    // The open filter logs nothing. A restricted one whose entries were all invalid describes an
    // empty list, which is logged as "nobody".
    if (filter.restricted()) {
        const QStringList allowed = filter.describe();
        qCInfo(lcConfig, "only these senders may register and command: %s",
               allowed.isEmpty() ? "nobody" : qUtf8Printable(allowed.join(QStringLiteral(", "))));
    }
    return filter;
}

void SenderGate::setFilter(SenderFilter filter) {
    QMutexLocker lock(&mutex_);
    filter_ = std::move(filter);
}

bool SenderGate::admit(const sockaddr* sender) {
    QMutexLocker lock(&mutex_);
    if (filter_.allows(sender)) return true;
    // A null sockaddr is reported as a null address.
    refuse(sender != nullptr ? QHostAddress(sender) : QHostAddress());
    return false;
}

bool SenderGate::admit(const QHostAddress& sender) {
    QMutexLocker lock(&mutex_);
    if (filter_.allows(sender)) return true;
    refuse(sender);
    return false;
}

void SenderGate::refuse(const QHostAddress& sender) {
    ++refused_;
    ++refusedSinceLine_;
    const qint64 now = QDeadlineTimer::current().deadline();
    // lastLineMs_ starts at -1, so the first refusal logs at once. For example, refusals at 0 s,
    // 10 s and 61 s give lines at 0 s and 61 s, and the second line reports 2.
    if (lastLineMs_ < 0 || now - lastLineMs_ >= kRefusalLineIntervalMs) {
        qCWarning(lcConfig,
                  "refused %lld datagram(s) from senders not in [%s] since the last line; "
                  "the latest from %s",
                  refusedSinceLine_, qUtf8Printable(settings::Expediteurs.text()),
                  qUtf8Printable(sender.toString()));
        lastLineMs_ = now;
        refusedSinceLine_ = 0;
    }
}

long long SenderGate::refused() const {
    // The counter is read under the mutex because admit may update it from another thread.
    QMutexLocker lock(&mutex_);
    return refused_;
}

}  // namespace bv5
