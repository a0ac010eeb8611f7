#include "IniFile.h"

#include "IniDocument.h"

namespace bv5 {

QString CheckRep(const QString& path) {
    if (path.isEmpty() || path.endsWith(u'/')) return path;
    return path + u'/';
}

QString LectureIni(const QString& file, const QString& section, const QString& key,
                   const QString& defaultValue) {
    IniDocument document;
    document.load(file);  // an unreadable file reads as a missing one
    return document.value(section, key, defaultValue);
}

bool EcritureIni(const QString& file, const QString& section, const QString& key,
                 const QString& value) {
    IniDocument document;
    // Rewriting a file that could not be read would lose its content.
    if (document.load(file) == IniDocument::LoadStatus::Unreadable) return false;
    if (!document.setValue(section, key, value)) return false;
    return WriteFileAtomically(file, document.toBytes()).ok();
}

}  // namespace bv5
