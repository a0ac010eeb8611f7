/* bench_floor: the latency floor of this machine for what the program does in
 * reactive mode, measured with nothing of the program in the way.
 *
 *   bench_floor [SAMPLES] [--observer-rt PRIO] [--subject-rt PRIO]
 *     SAMPLES              per figure (default 300)
 *     --observer-rt PRIO   the measuring process runs SCHED_FIFO at PRIO, so
 *                          that its own wake-ups do not count on a busy machine
 *     --subject-rt PRIO    the other process (where the program would be)
 *                          runs SCHED_FIFO at PRIO; at normal priority without
 *                          it
 *
 * Two processes share one anonymous mapping:
 *   wake -> datagram: this process bumps a futex word and wakes the other,
 *     which sends one UDP datagram to a loopback socket of this process; the
 *     time from the wake to the datagram's arrival (the kernel's stamp).
 *   datagram -> wake: this process sends one UDP datagram to the other, which
 *     bumps a second futex word and wakes this process; the time from the send
 *     to this process seeing the word change.
 * Prints one line per figure: "floor NAME p50_ns=... p99_ns=... count=...". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct shared {
    _Atomic uint32_t wake;  /* bumped by the parent: send a datagram */
    _Atomic uint32_t seen;  /* bumped by the child: a datagram arrived */
    _Atomic uint32_t stop;
};

static int64_t now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long futex(_Atomic uint32_t* word, int op, uint32_t value, const struct timespec* timeout) {
    return syscall(SYS_futex, (uint32_t*)word, op, value, timeout, NULL, 0);
}

static int bind_udp(const char* address, struct sockaddr_in* where) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    memset(where, 0, sizeof *where);
    where->sin_family = AF_INET;
    inet_pton(AF_INET, address, &where->sin_addr);
    socklen_t length = sizeof *where;
    if (fd < 0 || bind(fd, (struct sockaddr*)where, sizeof *where) != 0 ||
        getsockname(fd, (struct sockaddr*)where, &length) != 0) {
        perror("bench_floor: socket");
        exit(1);
    }
    return fd;
}

static void child(struct shared* s, int in_fd, const struct sockaddr_in* to) {
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(out, (const struct sockaddr*)to, sizeof *to);
    uint32_t seen_wake = atomic_load(&s->wake);
    /* Phase 1: datagrams on wake-ups, until the parent moves on. */
    while (!atomic_load(&s->stop)) {
        uint32_t w = atomic_load(&s->wake);
        if (w != seen_wake) {
            seen_wake = w;
            send(out, "x", 1, 0);
            continue;
        }
        futex(&s->wake, FUTEX_WAIT, w, NULL);
    }
    /* Phase 2: wake-ups on datagrams. */
    char byte;
    while (recv(in_fd, &byte, 1, 0) == 1) {
        if (byte == 'q') break;
        atomic_fetch_add(&s->seen, 1);
        futex(&s->seen, FUTEX_WAKE, INT_MAX, NULL);
    }
    _exit(0);
}

static int cmp(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

static void report(const char* name, int64_t* v, int n) {
    qsort(v, (size_t)n, sizeof *v, cmp);
    if (n == 0) {
        printf("floor %s count=0\n", name);
        return;
    }
    printf("floor %s p50_ns=%lld p99_ns=%lld min_ns=%lld max_ns=%lld count=%d\n", name,
           (long long)v[n / 2], (long long)v[(n * 99) / 100 < n ? (n * 99) / 100 : n - 1],
           (long long)v[0], (long long)v[n - 1], n);
}

/* SCHED_FIFO at priority for this process, or a line saying why not. */
static void real_time(int priority, const char* who) {
    if (priority <= 0) return;
    struct sched_param param = {.sched_priority = priority};
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        fprintf(stderr, "bench_floor: %s SCHED_FIFO %d refused: %s\n", who, priority,
                strerror(errno));
    }
}

int main(int argc, char** argv) {
    int samples = 300;
    int observer_rt = 0;
    int subject_rt = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--observer-rt") == 0 && i + 1 < argc) {
            observer_rt = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--subject-rt") == 0 && i + 1 < argc) {
            subject_rt = atoi(argv[++i]);
        } else {
            samples = atoi(argv[i]);
        }
    }
    if (samples < 1) samples = 1;
    struct shared* s = mmap(NULL, sizeof *s, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                            -1, 0);
    if (s == MAP_FAILED) return 1;
    struct sockaddr_in here, there;
    int in_fd = bind_udp("127.0.0.3", &here);   /* this process receives here */
    int child_fd = bind_udp("127.0.0.4", &there); /* the child receives here */
    int on = 1;
    setsockopt(in_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

    pid_t pid = fork();
    if (pid == 0) {
        close(in_fd);
        real_time(subject_rt, "subject");
        child(s, child_fd, &here);
    }
    real_time(observer_rt, "observer");
    close(child_fd);
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(out, (struct sockaddr*)&there, sizeof there);

    int64_t* a = calloc((size_t)samples, sizeof *a);
    int64_t* b = calloc((size_t)samples, sizeof *b);
    int na = 0, nb = 0;
    struct timespec gap = {0, 20 * 1000 * 1000}; /* 20 ms apart, as an idle machine's events */
    for (int i = 0; i < samples; ++i) {
        nanosleep(&gap, NULL);
        const int64_t offset = now_ns(CLOCK_REALTIME) - now_ns(CLOCK_MONOTONIC);
        const int64_t t0 = now_ns(CLOCK_MONOTONIC);
        atomic_fetch_add(&s->wake, 1);
        futex(&s->wake, FUTEX_WAKE, INT_MAX, NULL);
        char byte;
        char control[CMSG_SPACE(sizeof(struct timespec))];
        struct iovec iov = {&byte, 1};
        struct msghdr msg = {0};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(in_fd, &msg, 0) != 1) continue;
        int64_t arrived = now_ns(CLOCK_MONOTONIC);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                struct timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                arrived = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec - offset;
            }
        }
        a[na++] = arrived - t0;
    }
    atomic_store(&s->stop, 1);
    futex(&s->wake, FUTEX_WAKE, INT_MAX, NULL);
    for (int i = 0; i < samples; ++i) {
        nanosleep(&gap, NULL);
        const uint32_t before = atomic_load(&s->seen);
        const int64_t t0 = now_ns(CLOCK_MONOTONIC);
        send(out, "x", 1, 0);
        struct timespec limit = {2, 0};
        while (atomic_load(&s->seen) == before) {
            if (futex(&s->seen, FUTEX_WAIT, before, &limit) != 0 && errno == ETIMEDOUT) break;
        }
        if (atomic_load(&s->seen) != before) b[nb++] = now_ns(CLOCK_MONOTONIC) - t0;
    }
    send(out, "q", 1, 0);
    waitpid(pid, NULL, 0);
    report("wake->datagram", a, na);
    report("datagram->wake", b, nb);
    return 0;
}
