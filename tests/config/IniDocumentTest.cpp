#include <gtest/gtest.h>

#include <QStringList>

#include "IniDocument.h"

namespace bv5 {
namespace {

QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A name matches a line by the line's code page reading or, for a name in
// UTF-8, by its UTF-8 reading, without regard to case either way.
TEST(IniDocumentTest, NamesMatchByEitherReadingWithoutRegardToCase) {
    const struct {
        const char* name;
        QByteArray file;
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"code page letters fold", "[a]\n\x8A=caron\n", "A", "š", "caron"},
        {"UTF-8 section, other case",
         "[\xC3\x89"
         "cran]\nx=1\n",
         "écran", "X", "1"},
        {"UTF-8 key folding to ASCII", "[a]\n\xE2\x84\xAA=kelvin\n", "a", "k", "kelvin"},
        {"code page reading of UTF-8 bytes", "[a]\n\xC3\xA9=both\n", "a", "Ã©", "both"},
        {"character outside the code page", "[a]\n?=q\n", "a", "ő", "q"},
        {"blanks around the names asked", "[a]\nk=v\n", " a\t", "\tk ", "v"},
        {"first line wins, UTF-8 first", "[a]\n\xC3\xA9=utf8\n\xE9=cp\n", "a", "é", "utf8"},
        {"first line wins, code page first", "[a]\n\xE9=cp\n\xC3\xA9=utf8\n", "a", "É", "cp"},
        {"an ASCII name is no accented one", "[a]\ne=plain\n", "a", "é", "DEF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IniDocument doc;
        doc.setBytes(c.file);
        EXPECT_EQ(doc.value(U(c.section), U(c.key), QStringLiteral("DEF")), U(c.expected));
        // The line found is the one replaced, in place.
        if (QByteArray(c.expected) != "DEF") {
            ASSERT_TRUE(doc.setValue(U(c.section), U(c.key), QStringLiteral("new")));
            EXPECT_EQ(doc.value(U(c.section), U(c.key), QString()), QStringLiteral("new"));
            EXPECT_EQ(doc.toBytes().size(), c.file.size() - qstrlen(c.expected) + 3);
        }
    }
}

// Lines added or changed in memory are found exactly as the same bytes read
// afresh, including sections that did not exist when last asked for.
TEST(IniDocumentTest, ChangesInMemoryReadLikeTheirBytesReadAfresh) {
    IniDocument doc;
    doc.setBytes("[Ecoute]\nPort=1\n[Reponse]\n[ecoute]\nAdresse=2\n");
    const QStringList sections{QStringLiteral("Ecoute"), QStringLiteral("Reponse"),
                               QStringLiteral("Divers")};
    const QStringList keys{QStringLiteral("Port"), QStringLiteral("Adresse"),
                           QStringLiteral("Nouveau")};
    const auto expectSameAsFresh = [&] {
        IniDocument fresh;
        fresh.setBytes(doc.toBytes());
        for (const QString& s : sections) {
            EXPECT_EQ(doc.sectionValues(s), fresh.sectionValues(s)) << qPrintable(s);
            for (const QString& k : keys) {
                EXPECT_EQ(doc.value(s, k, QStringLiteral("DEF")),
                          fresh.value(s, k, QStringLiteral("DEF")))
                    << qPrintable(s) << " " << qPrintable(k);
            }
        }
    };
    EXPECT_EQ(doc.value(QStringLiteral("Divers"), QStringLiteral("Nouveau"), QStringLiteral("DEF")),
              QStringLiteral("DEF"));
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } steps[] = {
        {"Divers", "Nouveau", "a"},  // a new section, asked for just before
        {"DIVERS", "Port", "b"},     // a new key in it
        {"Ecoute", "Nouveau", "c"},  // a new key in the first of two occurrences
        {"ecoute", "Adresse", "d"},  // a key of the second occurrence
        {"Reponse", "Port", "e"},    // a section that had no keys
        {"Ecoute", "Port", "f"},     // in place
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.section + std::string(" ") + step.key);
        ASSERT_TRUE(doc.setValue(U(step.section), U(step.key), U(step.value)));
        EXPECT_EQ(doc.value(U(step.section), U(step.key), QString()), U(step.value));
        expectSameAsFresh();
    }
    EXPECT_EQ(doc.toBytes(),
              QByteArray("[Ecoute]\nPort=f\nNouveau=c\n[Reponse]\nPort=e\n[ecoute]\nAdresse=d\n"
                         "[Divers]\nNouveau=a\nPort=b\n"));
}

}  // namespace
}  // namespace bv5
