/*
 * SIGINT and SIGTERM handlers write the signal number as one byte into a non-blocking pipe; a
 * notifier on its read end emits received from the event loop.
 */
#include "TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace bv5 {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signo) {
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // If pipe2 fails, no handler is installed and notifier_ stays null.
    if (g_signalPipe[0] == -1 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    notifier_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Drains every pending byte, so several signals give one emission.
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        Q_EMIT received();
    });
}

TerminationSignals::~TerminationSignals() = default;

}  // namespace bv5
