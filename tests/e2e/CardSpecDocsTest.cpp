// Every card spec the documentation shows is one the program takes: the
// examples in the README, docs/, the manual pages, the service unit and
// --help are found by backend name (the names --help lists under "Card
// specs", so a new backend is covered once it is listed) and handed to the
// program's card factory, which parses them without touching any hardware.
// Then, through the built program: malformed GPIO specs end with status 2
// and one line, and --list-cards takes a chip alone.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CardFactory.h"
#include "ProgramUnderTest.h"

namespace {

using bv5::test::Finished;
using bv5::test::ProgramUnderTest;

// Runs a copy of the program alone, in a home of its own, to its end.
Finished RunProgram(const QStringList& arguments) {
    ProgramUnderTest program(ProgramUnderTest::Settings::Home);
    if (!program.ready()) {
        ADD_FAILURE() << "no copy of the program to run";
        return {};
    }
    return program.run(arguments);
}

// A manual page's text as it reads: macros that join their words with
// alternating fonts (.BI, .BR ...) join them without spaces, and escapes are
// taken out, so that ".BR Spec=gpio:x )," reads "Spec=gpio:x),".
QString RoffText(const QString& source) {
    QStringList lines;
    static const QRegularExpression words(QStringLiteral(R"re("([^"]*)"|(\S+))re"));
    for (const QString& line : source.split(u'\n')) {
        if (!line.startsWith(u'.')) {
            lines << line;
            continue;
        }
        const qsizetype space = line.indexOf(u' ');
        if (space < 0) {
            lines << QString();  // keeps the line numbers
            continue;
        }
        const QString macro = line.mid(1, space - 1);
        QStringList args;
        for (auto it = words.globalMatch(line.mid(space + 1)); it.hasNext();) {
            const auto match = it.next();
            args << (match.hasCaptured(1) ? match.captured(1) : match.captured(2));
        }
        const bool alternating = macro.size() == 2 && QStringLiteral("BIR").contains(macro[0]) &&
                                 QStringLiteral("BIR").contains(macro[1]);
        lines << args.join(alternating ? QString() : QStringLiteral(" "));
    }
    QString text = lines.join(u'\n');
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.remove(QRegularExpression(QStringLiteral(R"(\\f[BIRP])")));
    return text;
}

struct Example {
    std::string spec;
    std::string where;  // file:line
};

// The part after "NAME:" is a syntax form, not an example, when it holds a
// placeholder: "...", "…", an optional part, a choice, or a first field in
// capitals (CHIP, HOST, MAP).
bool IsSyntaxForm(const QString& args) {
    static const QRegularExpression capitals(QStringLiteral(R"(^[A-Z_]+(?:[,:]|$))"));
    return args.contains(QStringLiteral("...")) || args.contains(QChar(0x2026)) ||
           args.contains(u'[') || args.contains(u'|') || args.contains(u'<') ||
           capitals.match(args).hasMatch();
}

// Every example of the backends named in a text: "NAME:ARGS" anywhere, and
// "NAME" alone after --card or Spec=.
std::vector<Example> FindExamples(const QString& text, const QString& source,
                                  const QStringList& backends) {
    std::vector<Example> found;
    const QStringList lines = text.split(u'\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString& line = lines[n];
        const std::string where = source.toStdString() + ':' + std::to_string(n + 1);
        for (const QString& backend : backends) {
            const QString name = QRegularExpression::escape(backend);
            // ARGS ends at a space, a quote, a backtick, a closing bracket
            // or a backslash (a shell's printf escape).
            const QRegularExpression withArgs(
                QStringLiteral(R"re((?<![\w./-])%1:([^\s"'`)\]\\]+))re").arg(name));
            for (auto it = withArgs.globalMatch(line); it.hasNext();) {
                QString args = it.next().captured(1);
                while (!args.isEmpty() && QStringLiteral(".,;:").contains(args.back())) {
                    args.chop(1);
                }
                if (args.isEmpty() || IsSyntaxForm(args)) continue;
                found.push_back({(backend + u':' + args).toStdString(), where});
            }
            const QRegularExpression alone(
                QStringLiteral(R"re((?:--card[ =]|Spec=)"?%1(?=$|[\s"'`)\],.;]))re").arg(name));
            if (alone.match(line).hasMatch()) found.push_back({backend.toStdString(), where});
        }
    }
    return found;
}

TEST(CardSpecDocsTest, EveryDocumentedCardSpecIsOneTheProgramTakes) {
    const Finished help = RunProgram({QStringLiteral("--help")});
    ASSERT_EQ(help.status, 0) << help.err.toStdString();
    // The backends: the first word of each line under "Card specs:", up to
    // its colon; those left out of this build cannot be checked here.
    QStringList backends, leftOut;
    const QStringList helpLines = help.out.split(u'\n');
    const auto section =
        std::find(helpLines.begin(), helpLines.end(), QStringLiteral("Card specs:"));
    ASSERT_NE(section, helpLines.end()) << help.out.toStdString();
    for (auto it = section + 1; it != helpLines.end() && !it->trimmed().isEmpty(); ++it) {
        const QString entry = it->trimmed();
        const QString name = entry.section(u' ', 0, 0).section(u':', 0, 0);
        (entry.endsWith(QStringLiteral("left out of this build")) ? leftOut : backends) << name;
    }
    ASSERT_FALSE(backends.isEmpty()) << help.out.toStdString();

    std::vector<Example> examples = FindExamples(help.out, QStringLiteral("--help"), backends);
    const QDir root(QStringLiteral(BV5_SOURCE_DIR));
    QStringList files{QStringLiteral("README.md")};
    // Every page of docs/: the backends, the service and the settings each
    // show card specs, and a page added later is covered without a change here.
    const QStringList docs = QDir(root.filePath(QStringLiteral("docs")))
                                 .entryList({QStringLiteral("*.md")}, QDir::Files);
    ASSERT_FALSE(docs.isEmpty()) << "no docs/*.md under " << root.path().toStdString();
    for (const QString& doc : docs) files << QStringLiteral("docs/") + doc;
    for (const QString& pattern : {QStringLiteral("*.1"), QStringLiteral("*.service")}) {
        for (const QString& file :
             QDir(root.filePath(QStringLiteral("packaging"))).entryList({pattern}, QDir::Files)) {
            files << QStringLiteral("packaging/") + file;
        }
    }
    for (const QString& file : files) {
        QFile in(root.filePath(file));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << file.toStdString();
        QString text = QString::fromUtf8(in.readAll());
        if (file.endsWith(QStringLiteral(".1"))) text = RoffText(text);
        const auto more = FindExamples(text, file, backends);
        examples.insert(examples.end(), more.begin(), more.end());
    }

    std::map<std::string, int> perBackend;
    for (const Example& example : examples) {
        std::string error;
        const auto backend = bv5::CreateCardBackend(example.spec, error);
        EXPECT_TRUE(backend) << example.where << ": " << example.spec << " is refused: " << error;
        std::printf("%s  %s\n", example.where.c_str(), example.spec.c_str());
        if (backend) ++perBackend[backend->name()];
    }
    // Each backend of the build is shown with at least one example.
    for (const QString& name : backends) {
        EXPECT_GT(perBackend[name.toStdString()], 0)
            << "no example of the backend " << name.toStdString() << " in --help or "
            << files.join(QStringLiteral(", ")).toStdString();
    }
    for (const QString& name : leftOut) {
        std::printf("backend %s is left out of this build: its examples are not checked\n",
                    qUtf8Printable(name));
    }
}

TEST(CardSpecDocsTest, MalformedGpioSpecsEndWithStatusTwoAndOneLineNamingTheBadPart) {
    const struct {
        const char* spec;
        const char* named;
    } cases[] = {
        {"gpio:gpiochip0,in=-1", "\"in=-1\": bad line \"-1\""},
        {"gpio:gpiochip0,in=3--1", "\"in=3--1\": bad range \"3--1\""},
        {"gpio:gpiochip0,in=\u0661", "\"in=\u0661\": bad line \"\u0661\""},
        {"gpio:gpiochip0,in=0,debounce=5ms", "\"debounce=5ms\": bad debounce"},
    };
    for (const auto& c : cases) {
        for (const bool listing : {false, true}) {
            QStringList arguments{QStringLiteral("--card"), QString::fromUtf8(c.spec)};
            if (listing) arguments.prepend(QStringLiteral("--list-cards"));
            SCOPED_TRACE(arguments.join(u' ').toStdString());
            const Finished bad = RunProgram(arguments);
            EXPECT_EQ(bad.status, 2);
            EXPECT_EQ(bad.out, QString());
            EXPECT_EQ(bad.err.count(u'\n'), 1) << bad.err.toStdString();
            EXPECT_TRUE(bad.err.contains(QString::fromUtf8(c.named))) << bad.err.toStdString();
        }
    }
}

TEST(CardSpecDocsTest, ListingTakesAGpioChipAlone) {
    // Whatever chips this machine has: the listing runs and says it.
    const Finished listed = RunProgram({QStringLiteral("--list-cards"), QStringLiteral("--card"),
                                        QStringLiteral("gpio:gpiochip0")});
    EXPECT_EQ(listed.status, 0) << listed.err.toStdString();
    EXPECT_TRUE(listed.out.contains(QStringLiteral("gpio"))) << listed.out.toStdString();
}

}  // namespace
