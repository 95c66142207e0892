// Starts a program with its standard output on a pipe, waits for the first line it writes,
// then kills it and reaps it.
//   firstline PROGRAM [ARGS...]          once; timing this command times a whole start-up
//   firstline -n RUNS PROGRAM [ARGS...]  RUNS times; prints the median and the least time from
//                                        the spawn to the end of that line, in milliseconds
// Built static, so that its own start costs little beside the program's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

double nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs argv once; returns the milliseconds until its first line, or a negative value when it
// ended without one.
double once(char** argv) {
    int fds[2];
    if (pipe(fds) < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const double start = nowMs();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    bool line = false;
    char buf[512];
    ssize_t n;
    while (!line && (n = read(fds[0], buf, sizeof buf)) > 0)
        line = std::find(buf, buf + n, '\n') != buf + n;
    const double took = nowMs() - start;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    return line ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 0;
    if (argc > 2 && std::string_view(argv[1]) == "-n") {
        runs = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: firstline [-n RUNS] PROGRAM [ARGS...]\n");
        return 2;
    }
    if (runs == 0) return once(argv + 1) >= 0 ? 0 : 1;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double t = once(argv + 1);
        if (t < 0) {
            std::fprintf(stderr, "firstline: no line from %s\n", argv[1]);
            return 1;
        }
        times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    double median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
    std::printf("%.2f %.2f\n", median, times.front());
    return 0;
}
