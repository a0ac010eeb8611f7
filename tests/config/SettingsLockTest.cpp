#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "SettingsLock.h"

namespace bv5 {
namespace {

// Two holders of one folder in this process stand for two programs: the
// locks are per open file and per socket, not per process.
TEST(SettingsLockTest, OneHolderPerFolderWhicheverPathLeadsToIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("Local/BV5_Tools_R8U8"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(
        QFile::link(dir.filePath(QStringLiteral("Local")), dir.filePath(QStringLiteral("alias"))));

    auto first = std::make_unique<SettingsLock>();
    ASSERT_EQ(first->lock(folder + u'/'), SettingsLock::Result::Locked);
    const QString paths[] = {folder, dir.filePath(QStringLiteral("alias/BV5_Tools_R8U8")),
                             dir.filePath(QStringLiteral("Local/./BV5_Tools_R8U8/"))};
    for (const QString& path : paths) {
        SettingsLock second;
        EXPECT_EQ(second.lock(path), SettingsLock::Result::Busy) << path.toStdString();
    }
    // Another folder is free; the folder is free again once the holder is gone.
    SettingsLock other;
    EXPECT_EQ(other.lock(dir.filePath(QStringLiteral("Local"))), SettingsLock::Result::Locked);
    first.reset();
    SettingsLock again;
    EXPECT_EQ(again.lock(folder), SettingsLock::Result::Locked);
}

// A folder made on the first save: held before it exists, and still held
// once the holder has made it.
TEST(SettingsLockTest, AFolderThatDoesNotExistYetIsHeldToo) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("state/BV5_Tools_R8U8"));
    SettingsLock first;
    ASSERT_EQ(first.lock(folder), SettingsLock::Result::Locked);
    SettingsLock second;
    EXPECT_EQ(second.lock(folder), SettingsLock::Result::Busy);
    ASSERT_TRUE(QDir().mkpath(folder));
    SettingsLock third;
    EXPECT_EQ(third.lock(folder), SettingsLock::Result::Busy);
    EXPECT_EQ(third.lockedFolder(), QDir(folder).canonicalPath());
    // A sibling that does not exist either is another folder.
    SettingsLock sibling;
    EXPECT_EQ(sibling.lock(dir.filePath(QStringLiteral("state/Other"))),
              SettingsLock::Result::Locked);
}

}  // namespace
}  // namespace bv5
