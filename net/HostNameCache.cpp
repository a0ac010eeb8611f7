#include "HostNameCache.h"

#include <netdb.h>

#include <QUrl>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace bv5 {

namespace {

using Clock = std::chrono::steady_clock;

// The name as the resolver takes it, or empty when it cannot be a host name: a
// host name holds no blanks or control characters (a NUL would even cut it
// short in the resolver and reach another host).
std::string ResolverName(const QString& name) {
    for (QChar c : name) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F) return {};
    }
    const QByteArray ace = QUrl::toAce(name);
    return std::string(ace.constData(), static_cast<std::size_t>(ace.size()));
}

}  // namespace

// Lives as long as the cache or the last lookup thread, whichever ends later.
struct HostNameCache::Shared {
    struct Entry {
        bool resolved = false;
        SocketAddress address;
        int error = 0;  // last failure while never resolved; 0 while pending
        bool inFlight = false;
        Clock::time_point nextLookup{};  // the epoch: at once
        Clock::time_point lastAsked{};
    };

    const ResolveFunction resolve;
    const Times times;
    std::mutex mutex;
    std::function<void()> answered;  // cleared by the cache's destructor
    std::unordered_map<std::string, Entry> entries;
    int inFlight = 0;

    Shared(ResolveFunction r, Times t) : resolve(std::move(r)), times(t) {}

    // Runs on the lookup thread.
    static void Finish(const std::shared_ptr<Shared>& self, const std::string& name, int rc,
                       const SocketAddress& address) {
        const std::lock_guard lock(self->mutex);
        --self->inFlight;
        self->record(name, rc, address);
        // Told under the mutex, so that it never runs after the destructor.
        if (self->answered) self->answered();
    }

    // Called with the mutex held.
    void record(const std::string& name, int rc, const SocketAddress& address) {
        const auto it = entries.find(name);
        if (it == entries.end()) return;  // forgotten meanwhile
        Entry& e = it->second;
        e.inFlight = false;
        if (rc == 0) {
            e.resolved = true;
            e.address = address;
            e.error = 0;
            e.nextLookup = Clock::now() + times.refresh;
        } else {
            // A name that resolved before keeps its last address.
            if (!e.resolved) e.error = rc;
            e.nextLookup = Clock::now() + times.retry;
        }
    }

    // Called with the mutex held.
    void start(const std::shared_ptr<Shared>& self, const std::string& name, Entry& e) {
        if (inFlight >= kMaxLookupsInFlight) return;
        try {
            // Detached: nothing ever waits for a lookup. The thread holds the
            // shared state, so an answer after the cache is gone lands nowhere.
            std::thread([self, name] {
                SocketAddress address;
                const int rc = self->resolve(name, address);
                Finish(self, name, rc, address);
            }).detach();
        } catch (const std::system_error&) {
            return;  // no thread now: a later call tries again
        }
        e.inFlight = true;
        ++inFlight;
    }

    void forgetOldest() {
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (oldest == entries.end() || it->second.lastAsked < oldest->second.lastAsked) {
                oldest = it;
            }
        }
        if (oldest != entries.end()) entries.erase(oldest);
    }
};

int HostNameCache::SystemResolve(const std::string& name, SocketAddress& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) return rc;
    int result = EAI_NONAME;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(out.storage)) {
            continue;
        }
        out = SocketAddress{};
        std::memcpy(&out.storage, a->ai_addr, a->ai_addrlen);
        out.length = a->ai_addrlen;
        result = 0;
        break;
    }
    freeaddrinfo(found);
    return result;
}

HostNameCache::HostNameCache(ResolveFunction resolve, Times times, std::function<void()> answered)
    : shared_(std::make_shared<Shared>(std::move(resolve), times)) {
    shared_->answered = std::move(answered);
}

HostNameCache::~HostNameCache() {
    const std::lock_guard lock(shared_->mutex);
    shared_->answered = nullptr;
}

HostNameCache::Answer HostNameCache::lookup(const QString& name) {
    const std::string key = ResolverName(name);
    if (key.empty()) return {State::Failed, {}, EAI_NONAME};

    const std::lock_guard lock(shared_->mutex);
    auto it = shared_->entries.find(key);
    if (it == shared_->entries.end()) {
        if (static_cast<int>(shared_->entries.size()) >= kMaxNames) shared_->forgetOldest();
        it = shared_->entries.emplace(key, Shared::Entry{}).first;
    }
    Shared::Entry& e = it->second;
    const auto now = Clock::now();
    e.lastAsked = now;
    if (!e.inFlight && now >= e.nextLookup) shared_->start(shared_, key, e);

    if (e.resolved) return {State::Resolved, e.address, 0};
    if (e.error != 0) return {State::Failed, {}, e.error};
    return {};
}

}  // namespace bv5
