#pragma once
// Addresses of host names, looked up away from the caller so that a slow or
// absent name service never holds the polling cycle or the shut-down.
//
// A name asked for the first time is looked up on a thread of its own and
// reads as pending until the answer is in; the caller goes on without it. An
// answer is kept and looked up again in the background once it is older than
// the refresh time; meanwhile the last address keeps serving, also when the
// new lookup fails. A name that does not resolve is tried again after the
// retry time. Destroying the cache never waits: a lookup in progress ends on
// its own thread and its answer is dropped. Whoever waits for a name may ask
// to be told when a lookup ends, instead of asking again and again.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "SocketAddress.h"

namespace bv5 {

// How long an answer serves before it is looked up again in the background, and
// how long after a failure a name is tried again.
struct HostNameTimes {
    std::chrono::milliseconds refresh{std::chrono::minutes(5)};
    std::chrono::milliseconds retry{std::chrono::seconds(10)};
};

class HostNameCache {
  public:
    // Looks up one name (ASCII, internationalised names in their ACE form) and
    // returns 0 with its first IPv4 or IPv6 address (port 0), or a getaddrinfo
    // error code (EAI_...). It may block as long as the name service takes, and
    // it runs on lookup threads, several at a time.
    using ResolveFunction = std::function<int(const std::string& name, SocketAddress& out)>;

    using Times = HostNameTimes;

    // Lookups running at once; a name beyond them waits for a later call.
    static constexpr int kMaxLookupsInFlight = 16;
    // Names kept; the one asked for least recently goes first.
    static constexpr int kMaxNames = 64;

    enum class State { Pending, Resolved, Failed };
    struct Answer {
        State state = State::Pending;
        SocketAddress address;  // when Resolved; port 0
        int error = 0;          // when Failed: the EAI_... code
    };

    // The system's getaddrinfo.
    static int SystemResolve(const std::string& name, SocketAddress& out);

    // answered, when given, runs on a lookup thread each time a lookup ends
    // (with or without an address); it must only post. It is never called
    // once the destructor has returned.
    explicit HostNameCache(ResolveFunction resolve = SystemResolve, Times times = {},
                           std::function<void()> answered = {});
    ~HostNameCache();
    HostNameCache(const HostNameCache&) = delete;
    HostNameCache& operator=(const HostNameCache&) = delete;

    // Never waits. Starts a lookup when the name has none running and its
    // answer is missing or due again.
    Answer lookup(const QString& name);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace bv5
