// What a run finds of an earlier run on the same set, on a small folder:
// a journal of a commit that died during its renames is finished, or undone
// when it cannot be, or when it was being undone; a torn journal is
// dropped; the temporaries and links of the set's files go, and nothing
// else does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "messages.h"
#include "output_lock.h"

namespace {

namespace fs = std::filesystem;

struct RecoveryCase {
    const char* name;
    const char* journal_name;  // hidden file the journal is in
    const char* journal;
    std::map<std::string, std::string> before;  // file -> bytes ("/" : a folder)
    std::map<std::string, std::string> after;   // every file left, hidden ones too
    const char* warning;                        // part of the line said, or "" for none
};

// out_m1.raw and out_m2.raw replaced (their temporaries .out_m1.raw.tmp-A
// and .out_m2.raw.tmp-B, the earlier files kept as .old-C and .old-D), the
// earlier out_m1.prj removed (kept as .old-E).
const char* const kJournal =
    "talveron commit 2\n"
    "R .out_m1.raw.tmp-AAAAAA out_m1.raw .out_m1.raw.old-CCCCCC\n"
    "R .out_m2.raw.tmp-BBBBBB out_m2.raw .out_m2.raw.old-DDDDDD\n"
    "D out_m1.prj .out_m1.prj.old-EEEEEE\n"
    "end\n";

const RecoveryCase kCases[] = {
    // Died after the first rename: the second one and the removal are done.
    {"FinishedAfterTheFirstRename", ".out.commit", kJournal,
     {{"out_m1.raw", "new1"}, {".out_m1.raw.old-CCCCCC", "old1"}, {"out_m2.raw", "old2"},
      {".out_m2.raw.tmp-BBBBBB", "new2"}, {".out_m2.raw.old-DDDDDD", "old2"}, {"out_m1.prj", "oldp"},
      {".out_m1.prj.old-EEEEEE", "oldp"}},
     {{"out_m1.raw", "new1"}, {"out_m2.raw", "new2"}},
     "the outputs SET of an interrupted run were completed: its commit is finished"},
    // Died while undoing a failed rename: the first rename is undone from
    // its link, the second never happened.
    {"UndoneFromTheRollback", ".out.rollback", kJournal,
     {{"out_m1.raw", "new1"}, {".out_m1.raw.old-CCCCCC", "old1"}, {"out_m2.raw", "old2"},
      {".out_m2.raw.tmp-BBBBBB", "new2"}, {".out_m2.raw.old-DDDDDD", "old2"}, {"out_m1.prj", "oldp"},
      {".out_m1.prj.old-EEEEEE", "oldp"}},
     {{"out_m1.raw", "old1"}, {"out_m2.raw", "old2"}, {"out_m1.prj", "oldp"}},
     "the outputs SET of an interrupted run were put back as they were before it"},
    // A folder took the second final name: the commit cannot be finished
    // and is undone instead.
    {"UndoneWhenARenameFails", ".out.commit", kJournal,
     {{"out_m1.raw", "new1"}, {".out_m1.raw.old-CCCCCC", "old1"}, {"out_m2.raw", "/"},
      {"out_m2.raw/x", "x"}, {".out_m2.raw.tmp-BBBBBB", "new2"}, {"out_m1.prj", "oldp"},
      {".out_m1.prj.old-EEEEEE", "oldp"}},
     {{"out_m1.raw", "old1"}, {"out_m2.raw", "/"}, {"out_m2.raw/x", "x"}, {"out_m1.prj", "oldp"}},
     "of an interrupted run could not be completed ("},
    // A journal without its end was never put in place whole: dropped, the
    // set's temporaries and links removed, the earlier files left.
    {"TornJournalDropped", ".out.commit", "talveron commit 2\nR .out_m1.raw.tmp-AAAAAA out_m1.raw -\n",
     {{"out_m1.raw", "old1"}, {".out_m1.raw.tmp-AAAAAA", "new1"}, {".out_m1.raw.old-CCCCCC", "old1"},
      {".out.journal", "talveron commit 2\n"}},
     {{"out_m1.raw", "old1"}},
     ""},
    // No journal: only the hidden files of the set's own names go.
    {"NoJournal", nullptr, nullptr,
     {{"out_m4.txt", "t"}, {".out_m4.txt.tmp-QQQQQQ", "t"}, {".out_m4.txt.tmp-QQQQQQ.aux.xml", "x"},
      {".other_m4.txt.tmp-QQQQQQ", "o"}, {".out_m9.raw.tmp-QQQQQQ", "o"}, {".out.lock", ""}},
     {{"out_m4.txt", "t"}, {".other_m4.txt.tmp-QQQQQQ", "o"}, {".out_m9.raw.tmp-QQQQQQ", "o"}, {".out.lock", ""}},
     ""},
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        files[name] = e.is_directory() ? std::string("/") : e2e::read_file(e.path());
    }
    return files;
}

class SetRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(SetRecovery, LeavesTheEarlierOrTheNewSetAndNoHiddenFileOfIt) {
    const RecoveryCase& c = GetParam();
    e2e::ScratchDir scratch;
    const fs::path dir = scratch.path();
    for (const auto& [name, bytes] : c.before) {
        if (bytes == "/") fs::create_directory(dir / name);
        else e2e::write_file(dir / name, bytes);
    }
    if (c.journal_name != nullptr) e2e::write_file(dir / c.journal_name, c.journal);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const bool was_quiet = quiet();
    set_quiet(false);  // an earlier run in this process may have left -q
    testing::internal::CaptureStderr();
    recover_set(dir_fd, "out", {"_m1.raw", "_m2.raw", "_m4.raw", "_m4.txt", "_m1.prj"}, "SET");
    const std::string said = testing::internal::GetCapturedStderr();
    set_quiet(was_quiet);
    close(dir_fd);
    EXPECT_EQ(contents(dir), c.after);
    if (*c.warning == '\0') {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_NE(said.find(c.warning), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;  // one line
    }
}

INSTANTIATE_TEST_SUITE_P(Journals, SetRecovery, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

// The locks a claim takes come in one order whatever order the outputs are
// named in, and a further output that is a file of the set, or named twice,
// is locked once.
TEST(SetLocks, OneOrderAndOneLockAFile) {
    e2e::ScratchDir scratch;
    const fs::path a = scratch.path() / "a";
    const fs::path b = scratch.path() / "b";
    fs::create_directory(a);
    fs::create_directory(b);
    struct stat set_dir {};
    ASSERT_EQ(stat(a.c_str(), &set_dir), 0);
    const std::string in_a = a.string() + "/";
    const std::vector<std::string> suffixes = {"_m1.raw", "_relief.png"};
    auto names = [&](const std::vector<std::string>& also) {
        std::vector<std::string> n;
        for (const WantedLock& w : locks_to_take(set_dir, in_a, "out", suffixes, also)) {
            n.push_back(w.folder + w.lock + (w.set ? " set" : ""));
        }
        return n;
    };
    const std::vector<std::string> also = {b.string() + "/map.tif", in_a + "out_relief.png", in_a + "z.png",
                                           b.string() + "/map.tif", (scratch.path() / "none" / "x.tif").string()};
    const std::vector<std::string> reversed(also.rbegin(), also.rend());
    const std::vector<std::string> got = names(also);
    EXPECT_EQ(got, names(reversed));
    EXPECT_EQ(got.size(), 3u);  // the set's, z.png's and map.tif's
    int set_locks = 0;
    for (const std::string& n : got) set_locks += n == in_a + ".out.lock set";
    EXPECT_EQ(set_locks, 1);
}

}  // namespace
