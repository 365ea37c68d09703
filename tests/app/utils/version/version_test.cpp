/*
 * Checks where the version report takes its version, commit and build date from, and how it is
 * written as text and JSON. The repository tests build a real git repository in a new temporary
 * directory and read it back through version::gitInfoAt, which gives a version name and a short
 * commit hash. The test of version::resolve puts counting lambdas in place of the git reading, so
 * it needs no repository and can also tell whether git was asked at all.
 */
#include "app/utils/version/version.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "platform/json/json.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch git repository built with the git command.
class GitRepo : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable string, and
        // the path is stored only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "kelt-version-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs git in the repository and returns its output without the final line feed.
    std::string git(const std::string& args) {
        // Each call is a shell of its own and must change directory again. The -c settings make
        // the result independent of the machine's git configuration: commits need an identity,
        // later checkouts rely on the branch name main, and signing would need a key. The
        // arguments reach the shell as they are, so callers quote them.
        std::string cmd = "cd '" + dir_.string() +
                          "' && git -c user.name=Tester -c user.email=tester@example.com -c init.defaultBranch=main "
                          "-c commit.gpgsign=false -c tag.gpgsign=false " +
                          args + " 2>/dev/null";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return out;
        std::array<char, 256> buf{};
        while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        // The error text of git is discarded, so a failed command shows up only here, by its exit
        // status and arguments. The failure is not fatal and the test goes on.
        EXPECT_EQ(::pclose(p), 0) << args;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // A new commit on the current branch; returns its full hash.
    std::string commit(const std::string& message) {
        // Commits without files are enough, because only the history and the tags matter. The
        // message stands in single quotes and must not contain one.
        git("commit -q --allow-empty -m '" + message + "'");
        return git("rev-parse HEAD");
    }
    std::pair<std::string, std::string> read() { return version::gitInfoAt(dir_.string()); }

    fs::path dir_;
};

TEST_F(GitRepo, NoRepositoryOrNoCommitGivesNothing) {
    EXPECT_EQ(read(), (std::pair<std::string, std::string>{}));
    git("init -q");
    EXPECT_EQ(read(), (std::pair<std::string, std::string>{}));  // HEAD names a branch without commits
    commit("first");
    git("tag v1");
    // Parent directories are never searched.
    fs::create_directory(dir_ / "sub");
    // The parent holds a commit and a tag by now, so a search upwards would return v1 here.
    EXPECT_EQ(version::gitInfoAt((dir_ / "sub").string()), (std::pair<std::string, std::string>{}));
}

TEST_F(GitRepo, WithoutTagsTheShortHashTwice) {
    git("init -q");
    commit("first");
    // The expected short hash is the first seven characters of the full one, taken from the second
    // commit because that is where HEAD stands.
    std::string head = commit("second").substr(0, 7);
    EXPECT_EQ(read(), std::make_pair(head, head));
}

TEST_F(GitRepo, ByteWiseGreatestLightweightTag) {
    git("init -q");
    commit("first");
    git("tag rel-10");
    std::string head = commit("second").substr(0, 7);
    git("tag rel-9");
    // Two rules meet here. Byte by byte rel-9 is greater than rel-10, since 9 comes after 1 in the
    // fifth character, although 10 is the larger number. The tag zz-annotated would be greater
    // than both but is left out for being annotated.
    git("tag -a zz-annotated -m 'not a candidate'");
    EXPECT_EQ(read(), std::make_pair(std::string("rel-9"), head));
}

TEST_F(GitRepo, OnlyAnnotatedTagsGiveTheShortHash) {
    git("init -q");
    std::string head = commit("first").substr(0, 7);
    git("tag -a v1.0.0 -m release");
    EXPECT_EQ(read(), std::make_pair(head, head));
}

TEST_F(GitRepo, TagsOnSideBranchesAndLaterCommitsAreCandidates) {
    git("init -q");
    std::string base = commit("base");
    git("checkout -q -b side");
    commit("side work");
    git("tag b-side");
    git("checkout -q main");
    std::string head = commit("main work").substr(0, 7);
    // The side branch forks from base, a commit on HEAD's line, so its tag counts although HEAD
    // does not contain the tagged commit.
    EXPECT_EQ(read(), std::make_pair(std::string("b-side"), head));

    // A tag on a commit after HEAD on the same line also meets HEAD's line.
    commit("later");
    git("tag c-later");
    // HEAD now stands on the oldest commit, with both tags on commits after it. Of b-side and
    // c-later the second is greater, while the hash still comes from HEAD.
    git("checkout -q " + base);
    EXPECT_EQ(read(), std::make_pair(std::string("c-later"), base.substr(0, 7)));
}

// The service account seldom owns the checkout it runs in; the repository is read all the same.
TEST_F(GitRepo, ARepositoryOfAnotherUserIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the repository to another user needs root";
    git("init -q");
    std::string head = commit("first").substr(0, 7);
    git("tag v1");
    // The git commands all come before this loop, because git by default refuses a repository
    // owned by someone else. The iterator does not yield the top directory itself, which is why
    // that one is changed separately, and lchown changes a symbolic link rather than its target.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(), std::make_pair(std::string("v1"), head));
}

TEST_F(GitRepo, TagsOffTheFirstParentLineAreLeftOut) {
    git("init -q");
    git("checkout -q --orphan other");
    commit("unrelated root");
    git("tag z-unrelated");
    // An orphan branch starts without a parent, so the two histories share no commit. Were
    // z-unrelated a candidate, it would be the name returned instead of the hash.
    git("checkout -q --orphan main");
    std::string head = commit("root").substr(0, 7);
    EXPECT_EQ(read(), std::make_pair(head, head));
}

TEST(Resolve, LinkTimeValuesAndTheirFallbacks) {
    // The time is taken once and handed to resolve as well, so the default build date can be
    // compared exactly even when a second passes during the test.
    auto now = std::chrono::system_clock::now();
    const std::string today = version::formatBuildDate(now);
    int gitReads = 0;
    auto fromGit = [&] {
        ++gitReads;
        return std::pair<std::string, std::string>{"v2", "abc1234"};
    };
    auto noGit = [&] {
        ++gitReads;
        return std::pair<std::string, std::string>{};
    };
    struct Case {
        version::LinkValues link;
        bool gitAnswers;
        std::string version, commit, buildDate;
        int reads;
    };
    // A linked version wins unless it is empty, unknown or (devel) in exactly that spelling;
    // Unknown and (Devel) count as real versions. When it wins, git is not read and the linked
    // commit stays even if empty. Otherwise git is read once and replaces version and commit
    // together, so linked gives way to abc1234; if git has nothing, the linked values stay. The
    // build date is settled apart from this: the linked one, or else the current time.
    const std::vector<Case> cases = {
        {{"1.2.3", "", ""}, true, "1.2.3", "", today, 0},
        {{"Unknown", "c", "2024-01-01"}, true, "Unknown", "c", "2024-01-01", 0},
        {{"(Devel)", "", ""}, true, "(Devel)", "", today, 0},
        {{"", "", ""}, true, "v2", "abc1234", today, 1},
        {{"unknown", "linked", ""}, true, "v2", "abc1234", today, 1},
        {{"(devel)", "linked", "2024-01-01T00:00:00Z"}, true, "v2", "abc1234", "2024-01-01T00:00:00Z", 1},
        {{"unknown", "linked", ""}, false, "unknown", "linked", today, 1},
        {{"", "", ""}, false, "", "", today, 1},
    };
    for (const auto& c : cases) {
        // Both lambdas count into the same variable, so it starts again at zero for each case.
        gitReads = 0;
        version::Info info =
            c.gitAnswers ? version::resolve(c.link, fromGit, now) : version::resolve(c.link, noGit, now);
        EXPECT_EQ(info.Version, c.version) << c.link.Version;
        EXPECT_EQ(info.Commit, c.commit) << c.link.Version;
        EXPECT_EQ(info.BuildDate, c.buildDate) << c.link.Version;
        EXPECT_EQ(gitReads, c.reads) << c.link.Version;
    }
    // The date and time take 19 characters; a closing Z makes 20, and a numeric offset such as
    // +02:00 makes 25.
    EXPECT_EQ(today.size(), std::string("2006-01-02T15:04:05").size() + (today.back() == 'Z' ? 1 : 6)) << today;
}

TEST(Info, StringAndJSON) {
    // Three labelled lines, each ending in a line feed (the date is the time of the call).
    std::string text = version::String();
    version::Info info = version::GetInfo();
    const std::string head = "Version: " + info.Version + "\nCommit: " + info.Commit + "\nBuild Date: ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Only the length of the date is compared, since the two calls may fall in different seconds.
    // The extra 1 is the closing line feed.
    EXPECT_EQ(text.size(), head.size() + info.BuildDate.size() + 1) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(json::Serialize(boost::json::value_from(version::Info{"v<1>", "abc1234", "2024-05-06T07:08:09Z"})),
              R"({"version":"v\u003c1\u003e","commit":"abc1234","build_date":"2024-05-06T07:08:09Z"})");
}

}  // namespace
