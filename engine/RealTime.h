#pragma once
// Real-time scheduling for the threads on the event path, opt-in (--realtime,
// or [Carte] TempsReel=1). On a machine whose processors are kept busy (the
// audio player beside the program), a thread at normal priority that wakes up
// may wait milliseconds for a processor; a SCHED_FIFO thread takes one at
// once. The threads that carry an input change or a command from its arrival
// to its effect ask for it: the event loop's thread (Start) and the threads
// that wake it, the datagram receiver, the card's watcher and the Modbus
// worker (EventPathThread).
//
// - The priority is modest (kPriority), below the audio servers' own
//   real-time threads, and every thread it applies to blocks in its loop (a
//   poll, a futex, a timed wait), never spins.
// - The kernel's real-time throttling is left as the system has it.
// - A CPU-time limit (RLIMIT_RTTIME) bounds how long a real-time thread may
//   run without waiting: past kBudget the kernel sends SIGXCPU, and every
//   thread of the program goes back to normal priority for the rest of the
//   run, with one line on standard error; past kHardBudget (the handler did
//   not run) the kernel kills the program. A limit the system set lower is
//   kept.
// - Memory is locked (mlockall, pages locked as they are first touched) when
//   the memlock limit is unlimited or the process may lock memory anyway; not
//   otherwise, as a finite limit would make later allocations fail.
// - Threads and processes these threads start begin at normal priority
//   (SCHED_RESET_ON_FORK): Qt's helper threads, name lookups, and so on.
// Where the system refuses, one line says so and what to set, and the program
// runs as it does without the option.

#include <QString>
#include <chrono>

namespace bv5::realtime {

inline constexpr int kPriority = 10;
inline constexpr std::chrono::milliseconds kBudget{200};
inline constexpr std::chrono::milliseconds kHardBudget{1000};

enum class State {
    Off,      // not asked for, or refused
    On,       // the event path runs SCHED_FIFO
    Demoted,  // was on; a thread ran past the budget, every thread is back to normal
};

struct Outcome {
    bool scheduled = false;     // the calling thread runs SCHED_FIFO at kPriority
    bool memoryLocked = false;  // mlockall succeeded
    // The one line that says what was granted, or what was refused and what
    // to set; logged by Start (a warning when something was refused).
    QString line;
};

// Asks for real-time scheduling for the calling thread, the event loop's,
// once, before the other threads of the event path start. Logs its line.
Outcome Start();

// The state of the run.
State CurrentState();

// A thread on the event path, for its whole life: it names the calling thread
// (at most 15 characters) and, while the run is real-time, moves it to
// SCHED_FIFO at kPriority; it leaves the list of such threads when destroyed.
// Construct it first thing in the thread's function, on that thread.
class EventPathThread {
  public:
    explicit EventPathThread(const char* name);
    ~EventPathThread();
    EventPathThread(const EventPathThread&) = delete;
    EventPathThread& operator=(const EventPathThread&) = delete;

  private:
    int slot_ = -1;
};

}  // namespace bv5::realtime
