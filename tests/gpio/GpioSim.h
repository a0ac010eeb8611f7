#pragma once
// A chip of the kernel's GPIO simulator (gpio-sim), made through configfs:
// the outside world of a GPIO backend under test. pull() is a contact or a
// signal on an input line, value() what an output line drives. Needs a kernel
// with gpio-sim and configfs mounted at /sys/kernel/config (the test VM).

#include <fcntl.h>
#include <gpiod.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bv5::gpio::test {

class GpioSimChip {
  public:
    // A chip of `lines` lines labelled `label`, some lines named; live at once.
    GpioSimChip(const std::string& device, unsigned lines, const std::string& label,
                const std::map<unsigned, std::string>& names = {})
        : dir_("/sys/kernel/config/gpio-sim/" + device), lines_(lines) {
        if (!make(dir_) || !make(dir_ + "/bank0")) return;
        if (!put(dir_ + "/bank0/num_lines", std::to_string(lines)) ||
            !put(dir_ + "/bank0/label", label)) {
            return;
        }
        for (const auto& [offset, name] : names) {
            const std::string line = dir_ + "/bank0/line" + std::to_string(offset);
            if (!make(line) || !put(line + "/name", name)) return;
            named_.push_back(line);
        }
        setLive(true);
    }

    ~GpioSimChip() {
        if (live_) setLive(false);
        for (const std::string& line : named_) ::rmdir(line.c_str());
        ::rmdir((dir_ + "/bank0").c_str());
        ::rmdir(dir_.c_str());
    }

    GpioSimChip(const GpioSimChip&) = delete;
    GpioSimChip& operator=(const GpioSimChip&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // gpiochipN of the live chip (it may change when it comes back).
    const std::string& chipName() const { return chipName_; }

    // Plugs the chip in or out.
    bool setLive(bool live) {
        if (!put(dir_ + "/live", live ? "1" : "0")) return false;
        live_ = live;
        if (live) {
            device_ = get(dir_ + "/dev_name");
            chipName_ = get(dir_ + "/bank0/chip_name");
        }
        return true;
    }

    // Pulls an input line up or down from outside.
    bool pull(unsigned line, bool up) {
        return put(lineDir(line) + "/pull", up ? "pull-up" : "pull-down");
    }
    // The file that pull() writes, opened for writing (-1 on failure): a
    // benchmark writes "pull-up" or "pull-down" to it, so that the edge is
    // one write call with nothing else timed around it.
    int openPull(unsigned line) {
        const int fd = ::open((lineDir(line) + "/pull").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail("open " + lineDir(line) + "/pull");
        return fd;
    }
    // The file that value() reads, opened for reading (-1 on failure); a
    // pread at offset 0 reads the level afresh.
    int openValue(unsigned line) {
        const int fd = ::open((lineDir(line) + "/value").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("open " + lineDir(line) + "/value");
        return fd;
    }
    // The level a line has on the outside: 1 or 0 (-1 when unreadable).
    int value(unsigned line) {
        const std::string text = get(lineDir(line) + "/value");
        return text.empty() ? -1 : (text == "1" ? 1 : 0);
    }
    // Whether any line of the chip is requested by anyone.
    bool anyUsed() {
        gpiod_chip* chip = gpiod_chip_open(("/dev/" + chipName_).c_str());
        if (chip == nullptr) return false;
        bool used = false;
        for (unsigned i = 0; i < lines_ && !used; ++i) {
            used = gpiod_line_is_used(gpiod_chip_get_line(chip, i));
        }
        gpiod_chip_close(chip);
        return used;
    }

  private:
    std::string lineDir(unsigned line) const {
        return "/sys/devices/platform/" + device_ + "/" + chipName_ + "/sim_gpio" +
               std::to_string(line);
    }
    bool make(const std::string& path) {
        if (::mkdir(path.c_str(), 0755) == 0) return true;
        fail("mkdir " + path);
        return false;
    }
    bool put(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text << '\n';
        out.flush();
        if (out) return true;
        fail("write " + path);
        return false;
    }
    std::string get(const std::string& path) {
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        if (!in) fail("read " + path);
        return text;
    }
    void fail(const std::string& what) {
        if (error_.empty()) error_ = "gpio-sim: " + what + ": " + std::strerror(errno);
    }

    std::string dir_;
    unsigned lines_;
    std::vector<std::string> named_;
    bool live_ = false;
    std::string device_, chipName_, error_;
};

}  // namespace bv5::gpio::test
