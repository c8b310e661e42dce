/*
 * Turns the steps of a commit into journal text and back, stores that text, and carries the steps
 * forward or back on disk. journal_text and parse_journal mirror each other through journal_word
 * and name_of_word, and the parsed vector is what redo_steps and undo_steps work through. Neither
 * of those keeps a record of its progress: they judge it by which temporaries and links still
 * exist. Relative names are resolved against dir_fd, while the *at calls ignore it for an absolute
 * path, which is how outputs in other folders are reached.
 */
#include "commit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>

bool exists_at(int dir_fd, const std::string& name) {
    struct stat st {};
    // A failure of fstatat for another reason than a missing name also counts as absent.
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Keeps a name one word for the `>>` of parse_journal, and keeps a newline in it from ending the
// step: "my dem" becomes "my%20dem" and "50%" becomes "50%25". The unsigned cast keeps bytes above
// 0x7F from turning negative, so they pass unchanged.
std::string journal_word(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string w;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '%') {
            w += '%';
            w += hex[c >> 4];
            w += hex[c & 15];
        } else {
            w += ch;
        }
    }
    return w;
}

std::string name_of_word(const std::string& w) {
    std::string name;
    for (std::size_t k = 0; k < w.size(); ++k) {
        // A '%' without two hex digits after it stays as it is; '%' itself was written as %25, so
        // decoding gives back the exact name.
        if (w[k] == '%' && k + 2 < w.size() && std::isxdigit(static_cast<unsigned char>(w[k + 1])) &&
            std::isxdigit(static_cast<unsigned char>(w[k + 2]))) {
            name += static_cast<char>(std::stoi(w.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            name += w[k];
        }
    }
    return name;
}

}  // namespace

std::string journal_text(const std::vector<Step>& steps) {
    std::string t = "talveron commit 2\n";
    for (const Step& st : steps) {
        if (st.remove) {
            t += "D " + journal_word(st.final_name) + " " + journal_word(st.backup) + "\n";
        } else {
            t += "R " + journal_word(st.temp) + " " + journal_word(st.final_name) + " " + journal_word(st.backup) +
                 "\n";
        }
    }
    // The closing line lets parse_journal tell a whole text from one cut short.
    return t + "end\n";
}

// The steps of a journal; false when it is not a whole one.
bool parse_journal(const std::string& text, std::vector<Step>& steps) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || (line != "talveron commit 1" && line != "talveron commit 2")) return false;
    // Version 1 names are taken literally: a "%20" in one belongs to the name and must not be
    // decoded.
    const bool escaped = line == "talveron commit 2";
    while (std::getline(in, line)) {
        if (line == "end") return true;
        std::istringstream l(line);
        std::string kind;
        Step st;
        l >> kind;
        if (kind == "R") {
            l >> st.temp >> st.final_name >> st.backup;
        } else if (kind == "D") {
            st.remove = true;
            l >> st.final_name >> st.backup;
        } else {
            return false;
        }
        // A line with too few words, such as "R a b", leaves the stream failed and is refused
        // here.
        if (!l || st.final_name.empty() || st.backup.empty()) return false;
        if (escaped) {
            st.temp = name_of_word(st.temp);
            st.final_name = name_of_word(st.final_name);
            st.backup = name_of_word(st.backup);
        }
        // Steps are appended as they are read, so after a false return the vector may hold those
        // before the bad line.
        steps.push_back(st);
    }
    return false;
}

bool read_at(int dir_fd, const std::string& name, std::string& text) {
    // With O_NONBLOCK, opening a FIFO of this name returns at once instead of waiting for a
    // writer; the S_ISREG test then turns it away.
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        close(fd);
        return false;
    }
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    close(fd);
    if (n < 0) return false;
    text.resize(static_cast<std::size_t>(n));
    return true;
}

bool write_synced_at(int dir_fd, const std::string& name, const std::string& text) {
    const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // EINVAL and EROFS mean that the file system cannot sync this file, not that data was lost, so
    // they count as success.
    const bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    // close may change errno, which the caller reads for the reason, so it is saved across the
    // call.
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

namespace {

// The folders of the steps named by absolute paths (outputs outside the
// set's folder), synced.
void sync_other_folders(const std::vector<Step>& steps) {
    for (const Step& st : steps) {
        if (st.final_name.empty() || st.final_name[0] != '/') continue;
        // "/out/relief.tif" gives "/out"; for "/relief.tif" rfind gives 0, and the minimum length
        // of 1 keeps "/".
        const std::string folder = st.final_name.substr(0, std::max<std::size_t>(1, st.final_name.rfind('/')));
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
}

}  // namespace

// Steps 0 .. done - 1 undone (in reverse), and every step's temporary and
// link removed.  For a journal found by a later run, `done` is the number of
// steps: whether a step was done is told by its temporary being gone.
void undo_steps(int dir_fd, const std::vector<Step>& steps, std::size_t done) {
    for (std::size_t n = steps.size(); n-- > 0;) {
        const Step& st = steps[n];
        // Must be worked out before the next line removes the temporary, since a missing temporary
        // is the sign that the rename took place.
        const bool happened = n < done && (st.remove || !exists_at(dir_fd, st.temp));
        if (!st.remove && exists_at(dir_fd, st.temp)) unlinkat(dir_fd, st.temp.c_str(), 0);
        const bool linked = st.backup != "-" && st.backup != "!";
        if (happened) {
            // Renaming the link puts the earlier file back over the new one in a single step. With
            // "!" there is no link to restore from, so neither branch applies and the new file
            // stays.
            if (linked && exists_at(dir_fd, st.backup)) {
                renameat(dir_fd, st.backup.c_str(), dir_fd, st.final_name.c_str());
            } else if (st.backup == "-" && !st.remove) {
                unlinkat(dir_fd, st.final_name.c_str(), 0);  // there was no earlier file
            }
        } else if (linked) {
            unlinkat(dir_fd, st.backup.c_str(), 0);
        }
    }
    fsync(dir_fd);
    sync_other_folders(steps);
}

// The steps a later run finds done or not, finished; false (errno set) when
// one cannot be.
bool redo_steps(int dir_fd, const std::vector<Step>& steps) {
    for (const Step& st : steps) {
        if (st.remove) {
            // ENOENT means that the interrupted run had already removed the file, so the step
            // counts as done.
            if (unlinkat(dir_fd, st.final_name.c_str(), 0) != 0 && errno != ENOENT) return false;
        } else if (exists_at(dir_fd, st.temp)) {
            if (renameat(dir_fd, st.temp.c_str(), dir_fd, st.final_name.c_str()) != 0) return false;
        }
    }
    fsync(dir_fd);
    sync_other_folders(steps);
    return true;
}

void drop_links(int dir_fd, const std::vector<Step>& steps) {
    for (const Step& st : steps) {
        // "-" and "!" are markers in the backup field, not file names.
        if (st.backup != "-" && st.backup != "!") unlinkat(dir_fd, st.backup.c_str(), 0);
    }
}
