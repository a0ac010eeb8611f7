/*
 * Drives ReadMqttSettings on an IniDocument built from bytes, with an MqttEnvironment giving the
 * host name and a credentials directory, and checks what it returns: configured, usable, a
 * one-line error, and the settings. The cases cover a missing section, defaults derived from the
 * host name, every key taken, a password file found through the credentials directory, a value
 * refused with its key named, and a password that never shows in an error. Each Read builds a new
 * document, so cases share nothing.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "IniDocument.h"
#include "MqttSettings.h"

using namespace bv5;

namespace {

// The host name holds a space and a dot, both of which become underscores in the default prefix
// and client id. The empty second member means no credentials directory.
const MqttEnvironment kEnvironment{QStringLiteral("studio pc.lan"), {}};

MqttSettingsRead Read(const QByteArray& section,
                      const MqttEnvironment& environment = kEnvironment) {
    IniDocument ini;
    // An [Ecoute] section always comes first, so [MQTT] is read from among other sections.
    ini.setBytes("[Ecoute]\r\nPort=5000\r\n" + section);
    return ReadMqttSettings(ini, environment);
}

void Write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Comparing sizes catches a short write before the file is used.
    ASSERT_EQ(f.write(bytes), bytes.size());
}

}  // namespace

TEST(MqttSettings, WithoutTheSectionTheInterfaceIsOffAndSaysNothing) {
    // Other sections without [MQTT] leave the interface unconfigured with an empty error.
    const MqttSettingsRead read = Read("[Carte]\r\nReactif=1\r\n");
    EXPECT_FALSE(read.configured);
    EXPECT_FALSE(read.usable);
    EXPECT_TRUE(read.error.isEmpty());
}

TEST(MqttSettings, AServerAloneTakesTheDefaults) {
    const MqttSettingsRead read = Read("[MQTT]\r\nServeur=mqtt://192.0.2.7\r\n");
    ASSERT_TRUE(read.usable) << read.error.toStdString();
    const MqttSettings& s = read.settings;
    EXPECT_EQ(s.host, QStringLiteral("192.0.2.7"));
    EXPECT_EQ(s.port, 1883);
    EXPECT_FALSE(s.tls);
    // The host name, made a single topic level.
    EXPECT_EQ(s.prefix, QStringLiteral("bv5_tools_r8u8/studio_pc_lan"));
    EXPECT_EQ(s.clientId, QStringLiteral("bv5_tools_r8u8-studio_pc_lan"));
    // The node id is "bv5_" before the client id, with its '-' turned to '_'.
    EXPECT_EQ(s.nodeId(), QStringLiteral("bv5_bv5_tools_r8u8_studio_pc_lan"));
    EXPECT_EQ(s.keepaliveSeconds, 30);
    EXPECT_TRUE(s.user.isEmpty());
    EXPECT_TRUE(s.password.isEmpty());
    EXPECT_TRUE(s.discovery);
    EXPECT_EQ(s.discoveryPrefix, QStringLiteral("homeassistant"));
    EXPECT_FALSE(s.commands);  // off unless asked for
    // The broker string carries the default port even when the address had none.
    EXPECT_EQ(s.broker(), QStringLiteral("mqtt://192.0.2.7:1883"));
}

TEST(MqttSettings, EveryKeyIsTaken) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ca = dir.filePath(QStringLiteral("ca.pem"));
    const QString password = dir.filePath(QStringLiteral("password"));
    Write(ca, "-----BEGIN CERTIFICATE-----\n");
    Write(password, "s3cret pass\r\nsecond line\n");
    // A lowercase section and key names, an uppercase scheme and a bracketed IPv6 host are all
    // taken; the host drops its brackets and broker() puts them back.
    const MqttSettingsRead read = Read(
        "[mqtt]\r\nserveur=MQTTS://[fd00::5]:8884\r\nFichierCA=" + ca.toUtf8() +
        "\r\nPrefixe=salle/b\r\nIdClient=b-io\r\nKeepalive=5\r\nUtilisateur=bv5\r\n"
        "FichierMotDePasse=" +
        password.toUtf8() + "\r\nDecouverte=0\r\nPrefixeDecouverte=ha/test\r\nCommandes=1\r\n");
    ASSERT_TRUE(read.usable) << read.error.toStdString();
    const MqttSettings& s = read.settings;
    EXPECT_EQ(s.host, QStringLiteral("fd00::5"));
    EXPECT_EQ(s.port, 8884);
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.caFile, ca);
    EXPECT_EQ(s.prefix, QStringLiteral("salle/b"));
    EXPECT_EQ(s.clientId, QStringLiteral("b-io"));
    EXPECT_EQ(s.keepaliveSeconds, 5);
    EXPECT_EQ(s.user, QStringLiteral("bv5"));
    // The first line, without its line end.
    EXPECT_EQ(s.password, QByteArray("s3cret pass"));
    EXPECT_FALSE(s.discovery);
    EXPECT_EQ(s.discoveryPrefix, QStringLiteral("ha/test"));
    EXPECT_TRUE(s.commands);
    EXPECT_EQ(s.broker(), QStringLiteral("mqtts://[fd00::5]:8884"));
    // mqtts without a port defaults to 8883.
    EXPECT_EQ(Read("[MQTT]\r\nServeur=mqtts://broker.lan\r\n").settings.port, 8883);
}

TEST(MqttSettings, APasswordNamedByItsCredentialIsReadFromTheServiceManagersFolder) {
    QTemporaryDir credentials;
    ASSERT_TRUE(credentials.isValid());
    Write(credentials.filePath(QStringLiteral("mqtt-password")), "from-systemd\n");
    const QByteArray section =
        "[MQTT]\r\nServeur=mqtt://h\r\nUtilisateur=u\r\nFichierMotDePasse=mqtt-password\r\n";
    // A password file name without a slash is looked up in the credentials directory; with none
    // given the error names CREDENTIALS_DIRECTORY.
    const MqttSettingsRead read = Read(section, {QStringLiteral("h"), credentials.path()});
    ASSERT_TRUE(read.usable) << read.error.toStdString();
    EXPECT_EQ(read.settings.password, QByteArray("from-systemd"));

    const MqttSettingsRead without = Read(section);  // no $CREDENTIALS_DIRECTORY
    EXPECT_FALSE(without.usable);
    EXPECT_TRUE(without.error.contains(QStringLiteral("CREDENTIALS_DIRECTORY")));
}

TEST(MqttSettings, AValueThatCannotBeTakenIsOneLineNamingItsKeyAndTheInterfaceStaysOff) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray emptyFile = dir.filePath(QStringLiteral("empty")).toUtf8();
    Write(QString::fromUtf8(emptyFile), "");
    struct Case {
        // named is text the error must contain; for the empty password file it is "is empty"
        // rather than the key.
        QByteArray keys;  // after Serveur= unless they name it
        const char* named;
    } cases[] = {
        {"Serveur=\r\nPrefixe=a", "Serveur="},
        {"Serveur=http://h", "Serveur=http://h"},
        {"Serveur=h:1883", "Serveur=h:1883"},
        {"Serveur=mqtt://", "Serveur="},
        {"Serveur=mqtt://h:0", "Serveur=mqtt://h:0"},
        {"Serveur=mqtt://h/topic", "Serveur=mqtt://h/topic"},
        {"Serveur=mqtt://h\r\nFichierCA=/etc/hostname", "FichierCA=/etc/hostname"},
        {"Serveur=mqtts://h\r\nFichierCA=/nowhere/ca.pem", "FichierCA=/nowhere/ca.pem"},
        {"Serveur=mqtts://h\r\nFichierCA=ca.pem", "FichierCA=ca.pem"},
        {"Serveur=mqtt://h\r\nPrefixe=a/+/b", "Prefixe=a/+/b"},
        {"Serveur=mqtt://h\r\nPrefixe=a/#", "Prefixe=a/#"},
        {"Serveur=mqtt://h\r\nPrefixe=/a", "Prefixe=/a"},
        {"Serveur=mqtt://h\r\nPrefixe=a//b", "Prefixe=a//b"},
        {"Serveur=mqtt://h\r\nPrefixe=$SYS/a", "Prefixe=$SYS/a"},
        {"Serveur=mqtt://h\r\nKeepalive=4", "Keepalive=4"},
        {"Serveur=mqtt://h\r\nKeepalive=3601", "Keepalive=3601"},
        {"Serveur=mqtt://h\r\nKeepalive=1m", "Keepalive=1m"},
        {"Serveur=mqtt://h\r\nFichierMotDePasse=/etc/hostname", "FichierMotDePasse=/etc/hostname"},
        {"Serveur=mqtt://h\r\nUtilisateur=u\r\nFichierMotDePasse=conf/pw",
         "FichierMotDePasse=conf/pw"},
        {"Serveur=mqtt://h\r\nUtilisateur=u\r\nFichierMotDePasse=/nowhere/pw",
         "FichierMotDePasse=/nowhere/pw"},
        {"Serveur=mqtt://h\r\nUtilisateur=u\r\nFichierMotDePasse=" + emptyFile, "is empty"},
        {"Serveur=mqtt://h\r\nDecouverte=yes", "Decouverte=yes"},
        {"Serveur=mqtt://h\r\nPrefixeDecouverte=", "PrefixeDecouverte="},
        {"Serveur=mqtt://h\r\nCommandes=2", "Commandes=2"},
    };
    for (const Case& c : cases) {
        const MqttSettingsRead read = Read("[MQTT]\r\n" + c.keys + "\r\n");
        EXPECT_TRUE(read.configured) << c.keys.constData();
        EXPECT_FALSE(read.usable) << c.keys.constData();
        // Each error starts with "[MQTT] ", contains the named text and holds no line break.
        // Keepalive 4 and 3601 are refused while 5 is taken elsewhere.
        EXPECT_TRUE(read.error.startsWith(QStringLiteral("[MQTT] ")) &&
                    read.error.contains(QString::fromUtf8(c.named)) && !read.error.contains(u'\n'))
            << c.keys.constData() << " -> " << read.error.toStdString();
    }
}

TEST(MqttSettings, CredentialsNeverReachTheErrorLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString password = dir.filePath(QStringLiteral("password"));
    Write(password, "hunter2\n");
    const QStringList errors = {
        // A password in the address is refused without being repeated.
        Read("[MQTT]\r\nServeur=mqtt://bv5:hunter2@h\r\n").error,
        // A bad value after the password was read.
        Read("[MQTT]\r\nServeur=mqtt://h\r\nUtilisateur=u\r\nFichierMotDePasse=" +
             password.toUtf8() + "\r\nCommandes=x\r\n")
            .error,
    };
    for (const QString& error : errors) {
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(error.contains(QStringLiteral("hunter2"))) << error.toStdString();
    }
    const MqttSettingsRead refused = Read(
        "[MQTT]\r\nServeur=mqtt://h\r\nUtilisateur=u\r\nFichierMotDePasse=" + password.toUtf8() +
        "\r\nCommandes=x\r\n");
    // After a refusal the settings may keep a password, but never this one.
    EXPECT_TRUE(refused.settings.password.isEmpty() ||
                !refused.settings.password.contains("hunter2"));
}
