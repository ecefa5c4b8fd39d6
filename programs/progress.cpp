// Drawing and erasing of the progress display.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vrak {

// Initialised at compile time where the library's strings allow it, so that
// the signal handler never meets it half made; compilers that cannot build
// strings at compile time initialise it before main instead.
#if defined(__clang__) && __clang_major__ < 15
Progress file_progress;
#else
constinit Progress file_progress;
#endif

namespace {

constexpr int64_t first_draw_ns = 1000000000;  // nothing for inputs done within a second
constexpr int64_t redraw_ns = 250000000;       // then four times a second at most
constexpr int default_cols = 80;
constexpr int min_name_cols = 8;

int64_t ns_between(const timespec& a, const timespec& b) {
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

// Columns that text takes from the start of a line (tabs to the next
// multiple of 8; bytes that continue a UTF-8 character take none).
int columns(const std::string& text) {
    int col = 0;
    for (unsigned char ch : text) {
        if (ch == '\t') {
            col = (col / 8 + 1) * 8;
        } else if ((ch & 0xc0) != 0x80) {
            col++;
        }
    }
    return col;
}

int terminal_columns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return default_cols;
}

// "  123 B", "  4.5 KiB", " 67.8 MiB", ...: mostly the same width.
std::string human_bytes(double v) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char buf[32];
    if (v < 1024) {
        snprintf(buf, sizeof buf, "%5d B", static_cast<int>(v));
        return buf;
    }
    int u = 0;
    v /= 1024;
    while (v >= 1024 && u + 1 < static_cast<int>(std::size(units))) {
        v /= 1024;
        u++;
    }
    snprintf(buf, sizeof buf, "%5.1f %s", v, units[u]);
    return buf;
}

// "m:ss", or "h:mm:ss" from an hour on.
std::string duration(int64_t s) {
    char buf[32];
    if (s >= 3600) {
        snprintf(buf, sizeof buf, "%lld:%02d:%02d", static_cast<long long>(s / 3600),
                 static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    } else {
        snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
    }
    return buf;
}

// The name as it can go on the display: control characters as '?', and, when
// it is wider than room, only its end behind "...".
std::string shown_name(const std::string& name, int room) {
    std::string s;
    for (unsigned char ch : name)
        s.push_back(ch < 0x20 || ch == 0x7f ? '?' : static_cast<char>(ch));
    if (columns(s) <= room) return s;
    size_t from = 0;
    while (from < s.size() && columns(s.substr(from)) > room - 3) from++;
    // Never start inside a UTF-8 character.
    while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xc0) == 0x80) from++;
    return std::string("...").append(s, from);
}

void put(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stderr);
    fflush(stderr);
}

}  // namespace

void Progress::start(const char* name, int64_t total, int64_t done, const char* line_prefix) {
    running_ = true;
    terminal_ = isatty(STDERR_FILENO) != 0;
    name_ = name;
    prefix_ = line_prefix;
    prefix_cols_ = columns(prefix_);
    total_ = total;
    shown_cols_ = 0;
    count_from(done);
}

void Progress::rewind() { count_from(0); }

void Progress::count_from(int64_t done) {
    done_ = done;
    pending_ = 0;
    reads_ = 0;
    start_done_ = done;
    clock_gettime(CLOCK_MONOTONIC, &start_);
    history_[0] = {start_, done_};
    history_len_ = history_next_ = 1;
}

void Progress::check() {
    pending_ = 0;
    reads_ = 0;
    if (!terminal_) return;
    int saved_errno = errno;  // the caller may still want a failed read's
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ns_between(start_, now) >= first_draw_ns &&
        (shown_cols_ == 0 || ns_between(last_draw_, now) >= redraw_ns)) {
        draw(now);
    }
    errno = saved_errno;
}

void Progress::draw(const timespec& now) {
    // Not over the shell of a job that runs in the background.
    if (tcgetpgrp(STDERR_FILENO) != getpgrp()) return;
    last_draw_ = now;

    const Sample& oldest = history_[history_len_ < history_size ? 0 : history_next_];
    double seconds = static_cast<double>(ns_between(oldest.when, now)) / 1e9;
    double speed = seconds > 0 ? static_cast<double>(done_ - oldest.done) / seconds : 0;
    history_[history_next_] = {now, done_};
    history_next_ = (history_next_ + 1) % history_size;
    if (history_len_ < history_size) history_len_++;
    std::string fields;
    bool known = total_ > 0 && done_ <= total_;
    if (known) {
        char pct[8];
        snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(done_ * 100 / total_));
        fields += "  ";
        fields += pct;
    }
    fields += "  " + human_bytes(static_cast<double>(done_));
    fields += "  " + human_bytes(speed) + "/s";
    // The time left from the mean speed since the start: the speed of the
    // last seconds swings with the data and with what else the machine runs.
    double since_start = static_cast<double>(ns_between(start_, now)) / 1e9;
    double mean_speed =
        since_start > 0 ? static_cast<double>(done_ - start_done_) / since_start : 0;
    if (known && mean_speed > 0) {
        fields += "  " +
                  duration(static_cast<int64_t>(
                      static_cast<double>(total_ - done_) / mean_speed + 0.5)) +
                  " left";
    }

    // One line, short of the last column, on the line the prefix is on.
    int cols = terminal_columns();
    int room = cols - 2 - columns(fields);
    if (prefix_cols_ >= cols || room < min_name_cols) return;
    std::string line = shown_name(name_, room) + ":" + fields;
    int line_cols = columns(line);
    int pad = shown_cols_ > line_cols ? shown_cols_ - line_cols : 0;
    if (line_cols > shown_cols_) shown_cols_ = line_cols;
    std::string out(1, '\r');
    out.append(line).append(static_cast<size_t>(pad), ' ');
    put(out);
}

void Progress::erase() {
    if (shown_cols_ == 0) return;
    int saved_errno = errno;
    std::string out(1, '\r');
    out.append(static_cast<size_t>(shown_cols_), ' ').append(1, '\r').append(prefix_);
    put(out);
    shown_cols_ = 0;
    errno = saved_errno;
}

void Progress::suspend() {
    erase();
    running_ = false;
}

void Progress::erase_from_signal() const {
    static constexpr char blanks[] = "                                ";
    int cols = shown_cols_;
    if (cols == 0) return;
    ssize_t ignored = write(STDERR_FILENO, "\r", 1);
    while (cols > 0) {
        int n =
            cols < static_cast<int>(sizeof blanks - 1) ? cols : static_cast<int>(sizeof blanks - 1);
        ignored = write(STDERR_FILENO, blanks, static_cast<size_t>(n));
        cols -= n;
    }
    ignored = write(STDERR_FILENO, "\r", 1);
    (void)ignored;
}

}  // namespace vrak
