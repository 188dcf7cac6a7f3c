// Cold start of the application: from process start to the landing page finished, and
// the resident memory then, of the application process alone and with the WebKit
// processes it started. Each run is a new process on a private Xvfb display, with a home
// of its own (next paragraph).
//
// Usage: cold_start_benchmark [--runs N] [probe...]. Several probes (builds of the
// application to compare, for example before and after a change) run in turns, one run of
// each in every round, so that the load of the machine falls on all of them alike. The
// first round fills the file system cache and is not counted; N rounds are (10 unless
// given). Besides the total, the benchmark shows when the moments a probe marks
// ("mark <what> <ms>" on the monotonic clock: main entered, the load started, the first
// draw, the session key ready...) came, as medians from the process start.
//
// The probes run with HOME and the XDG configuration, cache, data and state directories
// in one temporary directory, removed at the end: what they and the processes they start
// write there (the user defaults, WebKit's cache and data, dconf's file, a launched
// session bus's address file) never reaches the user's home.
#include "support/TestEnvironment.h"

#include "support/XvfbDisplay.h"

#include <dirent.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {


// A field of /proc/<pid>/<file> in kilobytes: "VmRSS" of status (resident set, shared
// library pages included) or "Pss" of smaps_rollup (shared pages divided among sharers).
long kilobytes(pid_t pid, const char* file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

long residentKilobytes(pid_t pid) { return kilobytes(pid, "status", "VmRSS"); }
long proportionalKilobytes(pid_t pid) { return kilobytes(pid, "smaps_rollup", "Pss"); }

pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<pid_t> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0) all.push_back(pid);
        }
        ::closedir(proc);
    }
    std::set<pid_t> family{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (pid_t pid : all) {
            if (!family.contains(pid) && family.contains(parentOf(pid))) grew = family.insert(pid).second;
        }
    }
    family.erase(root);
    return {family.begin(), family.end()};
}

struct Run {
    double milliseconds = 0;
    std::vector<std::pair<std::string, double>> marks;  // what, milliseconds from the start
    long applicationKilobytes = 0;
    long applicationProportional = 0;
    long withWebKitProportional = 0;
};

// The marks in the text so far ("mark <what> <ms>" lines), as milliseconds from the start.
std::vector<std::pair<std::string, double>> marksIn(const std::string& text, std::chrono::steady_clock::time_point start) {
    const double origin = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
    std::vector<std::pair<std::string, double>> marks;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, what;
        double at = 0;
        if (words >> word >> what >> at && word == "mark") marks.emplace_back(what, at - origin);
    }
    return marks;
}

bool runOnce(const std::string& probe, const std::string& bundle, Run& run) {
    int out[2];
    if (::pipe(out) != 0) return false;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(probe.c_str(), probe.c_str(), bundle.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    pollfd wait{out[0], POLLIN, 0};
    while (seen.find("landing page finished") == std::string::npos && ::poll(&wait, 1, 30000) > 0) {
        char buffer[256];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    const bool finished = seen.find("landing page finished") != std::string::npos;
    run.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.applicationKilobytes = residentKilobytes(pid);
    run.applicationProportional = proportionalKilobytes(pid);
    run.withWebKitProportional = run.applicationProportional;
    for (pid_t child : descendantsOf(pid)) run.withWebKitProportional += proportionalKilobytes(child);
    // A probe that waits for the session key is read on until the key is ready, at most 10 s.
    if (finished && seen.find("mark session-key-asked ") != std::string::npos) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.find("session-key-ready") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               ::poll(&wait, 1, 1000) > 0) {
            char buffer[256];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(got));
        }
    }
    run.marks = marksIn(seen, start);

    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    return finished;
}

// The probes' home. Declared before the display, so it is removed after the display,
// and with it what the probes started on it, has gone.
class ProbeHome {
public:
    ProbeHome() : path_(makeTemporaryDirectory("cold-start-home")) {
        ::setenv("HOME", path_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (path_ / ".cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path_ / ".local" / "share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (path_ / ".local" / "state").c_str(), 1);
        // Without a runtime directory libpulse makes one of its own under TMPDIR and leaves
        // it there; the probes' goes here.
        if (!std::getenv("XDG_RUNTIME_DIR") && !std::getenv("PULSE_RUNTIME_PATH")) {
            ::setenv("PULSE_RUNTIME_PATH", (path_ / "pulse").c_str(), 1);
        }
    }
    ~ProbeHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ProbeHome(const ProbeHome&) = delete;
    ProbeHome& operator=(const ProbeHome&) = delete;

private:
    std::filesystem::path path_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 11;
    std::vector<std::string> probes;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
            runs = std::max(2, std::atoi(argv[++i]) + 1);
            continue;
        }
        probes.emplace_back(argv[i]);
    }
    // By default the application against a bare GTK window with one WebKitGTK view loading
    // the same page, the measure the application's start is held to.
    if (probes.empty()) {
        probes.emplace_back(OMBRIX_COLD_START_PROBE);
        probes.emplace_back(OMBRIX_BARE_WEB_VIEW_PROBE);
    }

    const ProbeHome home;
    XvfbDisplay display;

    struct Series {
        std::vector<double> times, application, applicationProportional, withWebKit;
        std::vector<std::string> markOrder;
        std::map<std::string, std::vector<double>> marks;
    };
    std::vector<Series> series(probes.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t p = 0; p < probes.size(); ++p) {
            Run run;
            if (!runOnce(probes[p], OMBRIX_BUNDLE_DIR, run)) {
                std::fprintf(stderr, "%s, run %d: the landing page did not finish\n", probes[p].c_str(), i + 1);
                return 1;
            }
            // The first run also fills the file system cache; it is shown but not counted.
            std::printf("%s run %d: %.0f ms; application RSS %.1f MiB, PSS %.1f MiB; with WebKit processes PSS %.1f MiB%s\n",
                        probes.size() > 1 ? ("[" + std::to_string(p + 1) + "]").c_str() : "", i + 1, run.milliseconds,
                        run.applicationKilobytes / 1024.0, run.applicationProportional / 1024.0,
                        run.withWebKitProportional / 1024.0, i == 0 ? " (warm-up)" : "");
            if (i == 0) continue;
            series[p].times.push_back(run.milliseconds);
            for (const auto& [what, at] : run.marks) {
                auto& seen = series[p].marks[what];
                if (seen.empty() && std::find(series[p].markOrder.begin(), series[p].markOrder.end(), what) ==
                                        series[p].markOrder.end())
                    series[p].markOrder.push_back(what);
                seen.push_back(at);
            }
            series[p].application.push_back(static_cast<double>(run.applicationKilobytes));
            series[p].applicationProportional.push_back(static_cast<double>(run.applicationProportional));
            series[p].withWebKit.push_back(static_cast<double>(run.withWebKitProportional));
        }
    }
    for (std::size_t p = 0; p < probes.size(); ++p) {
        if (probes.size() > 1) std::printf("[%zu] %s\n", p + 1, probes[p].c_str());
        std::printf("cold start to landing page finished: median %.0f ms over %zu runs\n", median(series[p].times),
                    series[p].times.size());
        if (!series[p].markOrder.empty()) {
            std::printf("marks (medians, ms from the process start):");
            for (const auto& what : series[p].markOrder)
                std::printf(" %s %.0f", what.c_str(), median(series[p].marks[what]));
            std::printf("\n");
        }
        std::printf("memory then (medians): application RSS %.1f MiB, PSS %.1f MiB; with its WebKit processes PSS %.1f MiB\n",
                    median(series[p].application) / 1024.0, median(series[p].applicationProportional) / 1024.0,
                    median(series[p].withWebKit) / 1024.0);
    }
    if (probes.size() == 2 && probes[1] == OMBRIX_BARE_WEB_VIEW_PROBE) {
        std::printf("application / bare web view: %.2f\n", median(series[0].times) / median(series[1].times));
    }
    return 0;
}
