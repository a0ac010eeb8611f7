// Widget tests never need a display. The test runner sets the offscreen
// platform, but the test list is also read at build time, outside the runner,
// and the application object cannot start without a platform: choose the
// offscreen one before main() unless a platform is set already.
#include <QByteArray>
#include <QtGlobal>

namespace {
void UseOffscreenPlatform() {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
}
}  // namespace
Q_CONSTRUCTOR_FUNCTION(UseOffscreenPlatform)
