// Progress on stderr, as GDAL's utilities show it.
#ifndef TALVERON_PROGRESS_LINE_H
#define TALVERON_PROGRESS_LINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

// Progress on stderr as GDAL's utilities show it: a number at every tenth,
// a dot at every 2.5 %, and " - done." at the end.
class ProgressLine {
public:
    explicit ProgressLine(bool on) : on_(on) {}
    void to(double fraction) {
        if (!started_) return;
        const int step = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 40 + 1e-9));
        while (shown_ < step) {
            ++shown_;
            if (shown_ % 4 == 0) std::fprintf(stderr, "%d", shown_ / 4 * 10);
            else std::fputc('.', stderr);
        }
        if (step == 40 && !done_) {
            std::fputs(" - done.\n", stderr);
            done_ = true;
        }
        std::fflush(stderr);
        last_ = fraction;
    }
    void start() {
        if (!on_) return;
        std::fputc('0', stderr);
        std::fflush(stderr);
        started_ = true;
    }
    // Progress within the last part of the run, from where it stands to 1.
    std::function<void(double)> rest() {
        const double from = last_;
        return [this, from](double f) { to(from + (1 - from) * f); };
    }
    // Ends an unfinished line of progress.
    void break_line() {
        if (started_ && !done_) std::fputc('\n', stderr);
        done_ = true;
    }

private:
    bool on_;
    bool started_ = false;
    int shown_ = 0;
    bool done_ = false;
    double last_ = 0;
};

#endif
