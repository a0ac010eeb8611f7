#pragma once
// A network namespace of the test's own, joined to the host by a veth pair:
// a program started in it (exec()) reaches the host through the pair only, so
// cut() takes its link down while everything on the host side keeps running.
// Needs root (CAP_NET_ADMIN) and the ip tool (iproute2); made() says why not.
// Removed, with its pair, when the object goes.

#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>

namespace bv5::test {

class NetworkNamespace {
  public:
    NetworkNamespace() {
        const int n = static_cast<int>(::getpid() % 250) + 1;
        name_ = QStringLiteral("bv5t%1").arg(::getpid());
        hostSide_ = QStringLiteral("bv5h%1").arg(::getpid());
        innerSide_ = QStringLiteral("bv5n%1").arg(::getpid());
        hostAddress_ = QStringLiteral("10.231.%1.1").arg(n);
        innerAddress_ = QStringLiteral("10.231.%1.2").arg(n);
        if (::geteuid() != 0) {
            why_ = QStringLiteral("a network namespace needs root");
            return;
        }
        const QString prefix = QStringLiteral("/30");
        made_ =
            ip({QStringLiteral("netns"), QStringLiteral("add"), name_}) &&
            ip({QStringLiteral("link"), QStringLiteral("add"), hostSide_, QStringLiteral("type"),
                QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                innerSide_}) &&
            ip({QStringLiteral("link"), QStringLiteral("set"), innerSide_, QStringLiteral("netns"),
                name_}) &&
            ip({QStringLiteral("addr"), QStringLiteral("add"), hostAddress_ + prefix,
                QStringLiteral("dev"), hostSide_}) &&
            ip({QStringLiteral("link"), QStringLiteral("set"), hostSide_, QStringLiteral("up")}) &&
            ip({QStringLiteral("-n"), name_, QStringLiteral("addr"), QStringLiteral("add"),
                innerAddress_ + prefix, QStringLiteral("dev"), innerSide_}) &&
            ip({QStringLiteral("-n"), name_, QStringLiteral("link"), QStringLiteral("set"),
                innerSide_, QStringLiteral("up")}) &&
            ip({QStringLiteral("-n"), name_, QStringLiteral("link"), QStringLiteral("set"),
                QStringLiteral("lo"), QStringLiteral("up")});
    }
    ~NetworkNamespace() {
        ip({QStringLiteral("link"), QStringLiteral("del"), hostSide_});
        ip({QStringLiteral("netns"), QStringLiteral("del"), name_});
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool made() const { return made_; }
    const QString& why() const { return why_; }
    // The host's end of the pair, as seen from inside, and the inside's.
    const QString& hostAddress() const { return hostAddress_; }
    const QString& innerAddress() const { return innerAddress_; }

    // The program and arguments that run a command inside.
    QString execProgram() const { return QStringLiteral("/usr/sbin/ip"); }
    QStringList execArguments(const QString& program, const QStringList& arguments) const {
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), name_, program} +
               arguments;
    }

    // The link goes down: nothing crosses any more, and nobody is told.
    bool cut() {
        return ip(
            {QStringLiteral("link"), QStringLiteral("set"), hostSide_, QStringLiteral("down")});
    }

  private:
    bool ip(const QStringList& arguments) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("/usr/sbin/ip"), arguments);
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            why_ = QStringLiteral("ip %1: %2")
                       .arg(arguments.join(u' '), QString::fromUtf8(p.readAll()).trimmed());
            return false;
        }
        return true;
    }

    QString name_;
    QString hostSide_;
    QString innerSide_;
    QString hostAddress_;
    QString innerAddress_;
    bool made_ = false;
    QString why_;
};

}  // namespace bv5::test
