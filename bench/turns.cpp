// Runs programs in turns, one run of each per round, and prints one line per
// program: wall time per run (median and mean, from the moment it is started
// to the moment it is reaped), user and system CPU time per run (means, the
// kernel's account of the finished process), minor page faults (median) and
// context switches (voluntary and involuntary, means). Times in us. Standard
// output and error of the programs go to /dev/null. Started with
// posix_spawn, so that the shell's own fork is not timed with them. After
// each run the next waits a tenth of that run's time: the kernel finishes
// some of a program's work after its end (closing its serial ports, for
// one), which is not to be timed with the next program. The wait spins, as
// a sleep would let the processor idle and slow whatever comes next.
//
//   trelk-bench-turns ROUNDS -- PROGRAM ARG... [-- PROGRAM ARG...]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

struct Run {
    long long wall_us, user_us, system_us, faults, voluntary, involuntary;
};

long long us(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; }

template <class Field>
long long median(std::vector<Run> runs, Field field) {
    std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return field(a) < field(b); });
    const std::size_t n = runs.size();
    return n % 2 ? field(runs[n / 2]) : (field(runs[n / 2 - 1]) + field(runs[n / 2])) / 2;
}

template <class Field>
double mean(const std::vector<Run>& runs, Field field) {
    double sum = 0;
    for (const Run& r : runs) sum += static_cast<double>(field(r));
    return sum / static_cast<double>(runs.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fputs("usage: trelk-bench-turns ROUNDS -- PROGRAM ARG... [-- PROGRAM ARG...]...\n", stderr);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    std::vector<std::vector<char*>> programs;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            programs.emplace_back();
            continue;
        }
        programs.back().push_back(argv[i]);
    }
    for (auto& p : programs) {
        if (p.empty()) return 2;
        p.push_back(nullptr);
    }
    const int null = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);

    std::vector<std::vector<Run>> runs(programs.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const auto start = std::chrono::steady_clock::now();
            pid_t pid;
            if (posix_spawn(&pid, programs[k][0], &actions, nullptr, programs[k].data(), environ) != 0) {
                std::fprintf(stderr, "cannot start %s\n", programs[k][0]);
                return 1;
            }
            int status;
            rusage usage{};
            if (wait4(pid, &status, 0, &usage) != pid) return 1;
            const auto end = std::chrono::steady_clock::now();
            runs[k].push_back({std::chrono::duration_cast<std::chrono::microseconds>(end - start).count(),
                               us(usage.ru_utime), us(usage.ru_stime), usage.ru_minflt, usage.ru_nvcsw,
                               usage.ru_nivcsw});
            const auto settled = end + (end - start) / 10;
            while (std::chrono::steady_clock::now() < settled) {
            }
        }
    }
    for (const auto& r : runs)
        std::printf("%lld %.0f %.0f %.0f %lld %.1f %.1f\n", median(r, [](const Run& x) { return x.wall_us; }),
                    mean(r, [](const Run& x) { return x.wall_us; }),
                    mean(r, [](const Run& x) { return x.user_us; }),
                    mean(r, [](const Run& x) { return x.system_us; }),
                    median(r, [](const Run& x) { return x.faults; }),
                    mean(r, [](const Run& x) { return x.voluntary; }),
                    mean(r, [](const Run& x) { return x.involuntary; }));
    return 0;
}
