// The [Web] section: off without it, loopback unless an address is written,
// each bad value named by its key, and the token read from its file, never
// shown.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "IniDocument.h"
#include "WebOptions.h"

namespace bv5 {
namespace {

// Each test writes its files into a fresh temporary folder. It reads [Web] options from INI text
// with that folder as the base for relative paths.
class WebOptionsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }

    void file(const QString& name, const QByteArray& bytes) {
        QFile f(folder_.filePath(name));
        // An ASSERT in a void helper returns from the helper only, so a failed open leaves the
        // file missing and a later check fails on that.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    WebOptions read(const QByteArray& text) {
        IniDocument ini;
        ini.setBytes(text);
        return ReadWebOptions(ini, folder_.path());
    }

    QTemporaryDir folder_;
};

TEST_F(WebOptionsTest, OffWithoutTheSectionLoopbackByDefault) {
    // A [Web] header with no keys under it counts as no section: the page stays off and no problem
    // is reported.
    const WebOptions none = read("[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=5000\r\n[Web]\r\n");
    EXPECT_FALSE(none.enabled);
    EXPECT_TRUE(none.problems.isEmpty());

    // One key is enough to turn the page on. The rest take their defaults: loopback, port 8080, no
    // TLS.
    const WebOptions defaults = read("[Web]\r\nInactivite=10\r\n");
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.address, QHostAddress(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(defaults.port, 8080);
    EXPECT_TRUE(defaults.token.isEmpty());
    EXPECT_FALSE(defaults.tls());
    EXPECT_EQ(defaults.url(), QStringLiteral("http://127.0.0.1:8080/"));

    // Section and key names match in any letter case, and an IPv6 address is put in brackets in
    // the URL.
    const WebOptions any = read("[web]\r\nadresse=::\r\nport=8443\r\n");
    EXPECT_TRUE(any.enabled);
    EXPECT_EQ(any.address, QHostAddress(QStringLiteral("::")));
    EXPECT_EQ(any.url(), QStringLiteral("http://[::]:8443/"));
}

TEST_F(WebOptionsTest, BadValuesAreNamedAndLeaveThePageOff) {
    // Only a certificate header is written, because these cases test whether the pair is present,
    // not its content. key.pem is never written.
    file(QStringLiteral("cert.pem"), "-----BEGIN CERTIFICATE-----\n");
    struct Case {
        QByteArray section;
        const char* named;
    } cases[] = {
        {"Adresse=localhost", "[Web] Adresse=localhost"},
        {"Adresse=", "[Web] Adresse=:"},
        {"Adresse=fe80::1%eth0", "[Web] Adresse=fe80::1%eth0"},
        {"Port=0", "[Web] Port=0"},
        {"Port=65536", "[Web] Port=65536"},
        {"Port=http", "[Web] Port=http"},
        {"Inactivite=0", "[Web] Inactivite=0"},
        {"Inactivite=3601", "[Web] Inactivite=3601"},
        {"Certificat=cert.pem", "[Web] Cle is missing"},
        {"Cle=key.pem", "[Web] Certificat is missing"},
        {"Certificat=cert.pem\r\nCle=key.pem", "[Web] Cle=key.pem: no such file"},
    };
    // Each bad value yields exactly one problem. The problem starts with the key and value as
    // written and ends by saying the page is off; for example, Port=65536 is one past the largest
    // port.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section.toStdString());
        const WebOptions o = read("[Web]\r\n" + c.section + "\r\n");
        EXPECT_FALSE(o.enabled);
        ASSERT_EQ(o.problems.size(), 1) << o.problems.join(u'\n').toStdString();
        EXPECT_TRUE(o.problems[0].startsWith(QString::fromUtf8(c.named)))
            << o.problems[0].toStdString();
        EXPECT_TRUE(o.problems[0].endsWith(QStringLiteral("the page is off")));
    }
}

TEST_F(WebOptionsTest, TokenComesFromItsFileAndABadOneOnlyTurnsSwitchingOff) {
    // The token is trimmed of a trailing newline, surrounding spaces and CRLF. Its path resolves
    // against the settings folder or stands as an absolute path.
    const QByteArray secret = "s3cret-Token_42";
    file(QStringLiteral("jeton.txt"), secret + "\n");
    QDir(folder_.path()).mkpath(QStringLiteral("sub"));
    file(QStringLiteral("sub/jeton"), "  " + secret + "  \r\n");
    file(QStringLiteral("court.txt"), "abc\n");
    file(QStringLiteral("blanc.txt"), "two words here\n");
    file(QStringLiteral("long.txt"), QByteArray(300, 'x'));

    EXPECT_EQ(read("[Web]\r\nFichierJeton=jeton.txt\r\n").token, secret);
    EXPECT_EQ(read("[Web]\r\nFichierJeton=sub/jeton\r\n").token, secret);
    EXPECT_EQ(read("[Web]\r\nFichierJeton=" +
                   folder_.filePath(QStringLiteral("jeton.txt")).toUtf8() + "\r\n")
                  .token,
              secret);

    // A missing file, a three-character token, one with spaces, a 300-character one and a
    // directory each keep the page on with an empty token and one problem. The problem never
    // echoes the file's content.
    for (const char* bad : {"absent.txt", "court.txt", "blanc.txt", "long.txt", "sub"}) {
        SCOPED_TRACE(bad);
        const WebOptions o = read(QByteArray("[Web]\r\nFichierJeton=") + bad + "\r\n");
        EXPECT_TRUE(o.enabled);
        EXPECT_TRUE(o.token.isEmpty());
        ASSERT_EQ(o.problems.size(), 1);
        EXPECT_TRUE(o.problems[0].startsWith(QStringLiteral("[Web] FichierJeton=")));
        EXPECT_TRUE(o.problems[0].endsWith(QStringLiteral("switching from the page is off")));
        EXPECT_FALSE(o.problems[0].contains(QStringLiteral("two words")));
    }
}

}  // namespace
}  // namespace bv5
