// One long-lived application object for every test of the executable, so that
// sockets, timers and the event pump work as in the program.
#include <gtest/gtest.h>

#ifdef BV5_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
#ifdef BV5_TEST_WIDGETS
    // The test list is also read at build time, outside ctest's environment:
    // widget tests never need a display, so choose the offscreen platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
