// The Modbus backend alone, without the program around it: how soon an input
// change on the module reaches the backend's wake-up, and how soon a word
// handed to writePort reaches the module's coils. Against the pymodbus
// stand-in of tests/modbus, over loopback TCP or, with --rtu BAUD, a serial
// line of pseudo-terminals whose relay holds each byte for its wire time.
// Nothing passes or fails: it prints figures.
//
//   bench_modbus_backend [--rtu BAUD] [--poll MS] [--samples N]

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "ModbusBackend.h"
#include "ModbusSpec.h"

namespace {

// Nanoseconds on CLOCK_MONOTONIC. Both input samples are stamped with it, and the coil figure
// subtracts a stamp reported by the module from it, so that figure is a latency only if the module
// stamps on the same monotonic clock.
std::int64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A helper script of tests/modbus, driven over its stdin.
class Script {
  public:
    // Runs the named script from BV5_MODBUS_TEST_DIR under python3 and waits up to 20 s for its
    // first line. Only a line starting with "ready " counts as started; otherwise that line and
    // the script's stderr are printed.
    bool start(const QString& name, const QStringList& arguments) {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments(QStringList{QString::fromUtf8(BV5_MODBUS_TEST_DIR "/") + name} +
                              arguments);
        process_.start();
        const QString first = line(20000);
        if (!first.startsWith(QStringLiteral("ready "))) {
            std::fprintf(stderr, "%s did not start: %s %s\n", qPrintable(name), qPrintable(first),
                         process_.readAllStandardError().constData());
            return false;
        }
        // Skips the six characters of "ready " and keeps the rest split on spaces, so "ready 5020"
        // gives ready() == {"5020"}.
        ready_ = first.mid(6).split(u' ');
        return true;
    }
    // Sends one command line and returns the one reply line, or an empty string if none arrives
    // within 5 s.
    QString command(const QString& text) {
        process_.write((text + u'\n').toUtf8());
        return line(5000);
    }
    const QStringList& ready() const { return ready_; }
    // A running script is asked to quit and its stdin closed; if it has not finished within 5 s it
    // is killed.
    ~Script() {
        if (process_.state() != QProcess::NotRunning) {
            process_.write("quit\n");
            process_.closeWriteChannel();
            if (!process_.waitForFinished(5000)) process_.kill();
        }
    }

  private:
    // Data can arrive in pieces, so this waits until a whole line is buffered before reading. Each
    // wait may take the full timeout.
    QString line(int timeoutMs) {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(timeoutMs)) return {};
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    QProcess process_;
    QStringList ready_;
};

// Nearest rank with the index truncated and clamped to the last sample: for 300 samples p50 is
// index 150 and p99 index 297.
std::string Percentiles(std::vector<double> ms) {
    if (ms.empty()) return "no sample";
    std::sort(ms.begin(), ms.end());
    const auto pick = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "n=%zu min=%.2f p50=%.2f p90=%.2f p99=%.2f max=%.2f ms",
                  ms.size(), ms.front(), pick(0.5), pick(0.9), pick(0.99), ms.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int baud = 0;
    int poll = 10;
    int samples = 300;
    const QStringList args = app.arguments();
    // Options are read in flag–value pairs. A trailing flag without a value is ignored, and a
    // value that does not parse as a number becomes 0, so a bad --rtu value falls back to TCP.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--rtu")) baud = args[i + 1].toInt();
        if (args[i] == QStringLiteral("--poll")) poll = args[i + 1].toInt();
        if (args[i] == QStringLiteral("--samples")) samples = args[i + 1].toInt();
    }

    QTemporaryDir dir;
    Script line;
    Script module;
    std::string cardArgs;
    // For RTU the serial line's ready words name its two pseudo-terminal ends: the module server
    // gets the second, and the backend the first.
    if (baud > 0) {
        if (!line.start(QStringLiteral("serial_line.py"),
                        {QStringLiteral("--dir"), dir.path(), QStringLiteral("--baud"),
                         QString::number(baud)})) {
            return 1;
        }
        if (!module.start(QStringLiteral("modbus_server.py"),
                          {QStringLiteral("--serial"), line.ready().value(1)})) {
            return 1;
        }
        cardArgs = line.ready().value(0).toStdString() + ",baud=" + std::to_string(baud);
    } else {
        // Over TCP the module's first ready word is its port on loopback.
        if (!module.start(QStringLiteral("modbus_server.py"), {})) return 1;
        cardArgs = "127.0.0.1:" + module.ready().value(0).toStdString();
    }
    cardArgs += ",timeout=500,poll=" + std::to_string(poll);
    std::string error;
    const auto spec =
        baud > 0 ? bv5::ParseModbusRtuSpec(cardArgs, error) : bv5::ParseModbusSpec(cardArgs, error);
    if (!spec) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s, poll=%d ms, %d samples each\n", spec->endpoint().c_str(), poll, samples);

    bv5::ModbusBackend backend(*spec);
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<std::int64_t> wakes;
    // Each wake-up is stamped under the mutex that the measuring loop waits on.
    backend.setInputWake([&] {
        std::lock_guard lock(mutex);
        wakes.push_back(MonotonicNs());
        woken.notify_all();
    });
    if (!backend.open().ok()) {
        std::fprintf(stderr, "the backend did not open\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Input change on the module -> the backend's wake-up with the new word.
    QRandomGenerator random(1);
    std::vector<double> inputs;
    std::uint32_t word = 0;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random.bounded(20, 60)));
        // Flips one of the 16 input bits, so each sample is a change from the previous word.
        word ^= 1u << random.bounded(16);
        {
            std::lock_guard lock(mutex);
            wakes.clear();
        }
        const std::int64_t start = MonotonicNs();
        // The word goes to the module in hex: 0x5 is sent as "di 5".
        module.command(QStringLiteral("di %1").arg(word, 0, 16));
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so a wake-up arriving meanwhile waits for it.
        // The sample ends only once some wake has come and readPort returns the new word, and it
        // uses the latest wake's stamp. Samples that time out after 3 s are dropped without being
        // counted.
        const bool seen = woken.wait_for(lock, std::chrono::seconds(3), [&] {
            std::uint32_t now = 0;
            return !wakes.empty() && backend.readPort(0, 0, now).ok() && now == word;
        });
        if (seen) inputs.push_back((wakes.back() - start) / 1e6);
    }

    // writePort -> the coil write on the module (its own clock stamp).
    std::vector<double> commands;
    // Its answer is discarded.
    module.command(QStringLiteral("twrites"));
    std::uint32_t coils = 0;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random.bounded(5, 40)));
        coils ^= 1u << random.bounded(16);
        const std::int64_t start = MonotonicNs();
        backend.writePort(0, 0, coils);
        std::int64_t stamp = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Asks for the module's recorded writes every millisecond, for up to 3 s, and takes the
        // stamp of the item for the current coil word. For coils 0x12 that is the item
        // "c:12@<ns>".
        while (stamp == 0 && std::chrono::steady_clock::now() < deadline) {
            const QString answer = module.command(QStringLiteral("twrites"));
            for (const QString& item : answer.split(u' ')) {
                const QStringList parts = item.split(u'@');
                if (parts.size() == 2 && parts[0] == QStringLiteral("c:%1").arg(coils, 0, 16)) {
                    stamp = parts[1].toLongLong();
                }
            }
            if (stamp == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Converted from nanoseconds to milliseconds; a word never seen adds no sample.
        if (stamp != 0) commands.push_back((stamp - start) / 1e6);
    }
    backend.close();
    std::printf("input change on the module -> wake-up: %s\n", Percentiles(inputs).c_str());
    std::printf("writePort -> coil write on the module: %s\n", Percentiles(commands).c_str());
    return 0;
}
