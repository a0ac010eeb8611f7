#pragma once
// Which senders may register and command. The protocol has no authentication:
// anyone who reaches the listening port can fill the reply table and switch
// the outputs. The settings may therefore name the addresses and networks
// allowed to, in a section of their own:
//
//   [Expediteurs]
//   Autorises=192.168.1.20, 10.0.0.0/24, fd00::/8
//
// Every key of the section counts (one line holds at most 254 characters, so
// a long list goes on several keys); entries are separated by commas,
// semicolons or blanks. No entry at all allows everyone. Entries that are
// neither an address nor a network (a host name, say: names are never
// resolved) allow nobody and are logged once when the list is read.

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <utility>

#include "Messaging.h"

struct sockaddr;

namespace bv5 {

class IniDocument;

class SenderFilter {
  public:
    // Allows everyone.
    SenderFilter() = default;
    // The list from the entries; the ones that do not parse go to invalid.
    static SenderFilter FromEntries(const QStringList& entries, QStringList* invalid = nullptr);
    // The list of the settings' section "Expediteurs".
    static SenderFilter FromSettings(const IniDocument& ini, QStringList* invalid = nullptr);

    // Whether a list is in force (otherwise everyone is allowed).
    bool restricted() const { return restricted_; }
    bool allows(const QHostAddress& sender) const;
    // The same for a socket address as the system gives it.
    bool allows(const sockaddr* sender) const;
    // The networks in force, for the log ("10.0.0.0/24").
    QStringList describe() const;

  private:
    bool restricted_ = false;
    QList<std::pair<QHostAddress, int>> networks_;
};

// Reads the sender list from the settings file and logs it: one line with the
// list in force, one per entry that was ignored. An unreadable file gives
// the open filter (the defaults, as for every other setting).
SenderFilter ReadSenderFilter(const IniDocument& ini);

// The filter as the listener applies it: refused datagrams are dropped and
// counted, and logged at most once a minute (the first one at once), so a
// stranger's flood costs no line per datagram. May be called from any thread.
class SenderGate final : public SenderCheck {
  public:
    explicit SenderGate(SenderFilter filter = {}) : filter_(std::move(filter)) {}
    void setFilter(SenderFilter filter);
    bool admit(const sockaddr* sender) override;
    // The same for an interface's peer (a web page's client, an OSC sender).
    bool admit(const QHostAddress& sender);
    long long refused() const override;

  private:
    void refuse(const QHostAddress& sender);  // with the mutex held

    SenderFilter filter_;
    mutable QMutex mutex_;
    long long refused_ = 0;
    long long refusedSinceLine_ = 0;
    qint64 lastLineMs_ = -1;
};

}  // namespace bv5
