// The Debian package that CPack builds from this tree: unpacked into a throwaway root, its server starts
// from there against a real database and serves its files; the systemd unit passes systemd's own check.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_client/http_client.hpp"
#include "tests/support/server_process/server_process.hpp"
#include "tests/support/testdb/testdb.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, for exact comparisons. A file that cannot be opened gives an empty
// string, so comparing two files says something only when one of them is known to exist and hold
// content.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The name goes into the shell command unquoted, so pass a plain program name.
bool onPath(const std::string& program) {
    return testserver::Shell("command -v " + program + " >/dev/null").status == 0;
}

// The package version the build gives a build version (cmake/package_version.cmake).
std::string packageVersion(const std::string& version) {
    // cmake runs the mapping script by itself, without a build tree; the definition has to come
    // before -P to be visible in the script. Only the first line of output is used, and a failure
    // returns text that equals no version, so cmake's message shows up in the failed comparison.
    const testserver::ShellOutcome mapped =
        testserver::Shell("cmake -DKELT_VERSION=" + testserver::Quoted(version) + " -P " +
                          testserver::Quoted(testserver::SourceDir() + "/cmake/package_version.cmake"));
    return mapped.status == 0 ? mapped.output.substr(0, mapped.output.find('\n')) : "failed: " + mapped.output;
}

// One package for the suite: cpack runs the install rules of the build tree, dpkg -x unpacks it.
class PackageTest : public ::testing::Test {
  protected:
    // googletest calls this once before the suite's first test. A failed ASSERT returns from here
    // and leaves the later pointers null, which TearDownTestSuite allows for.
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // string holds the real directory name afterwards.
        std::string pattern = (fs::temp_directory_path() / "kelt-package-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        work_ = new fs::path(pattern);
        // cpack reads its configuration from the directory it is started in, hence the cd to the
        // build tree; -B sends the result to the throwaway directory.
        const testserver::ShellOutcome packed =
            testserver::Shell("cd " + testserver::Quoted(testserver::BuildDir()) + " && cpack -G DEB -B " +
                              testserver::Quoted((*work_ / "out").string()));
        ASSERT_EQ(packed.status, 0) << packed.output;
        // The package's file name contains its version and architecture, so it is found by its
        // extension instead of being spelled out.
        for (const auto& entry : fs::directory_iterator(*work_ / "out")) {
            if (entry.path().extension() == ".deb") deb_ = new fs::path(entry.path());
        }
        ASSERT_NE(deb_, nullptr) << packed.output;
        // This only unpacks the files: it needs no root rights, runs no maintainer scripts and
        // leaves the system's package database alone.
        const testserver::ShellOutcome unpacked = testserver::Shell(
            "dpkg -x " + testserver::Quoted(deb_->string()) + " " + testserver::Quoted((*work_ / "root").string()));
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
        // The prefix the tree was configured with, as the package's paths show it.
        const testserver::ShellOutcome prefix =
            testserver::Shell("dpkg-deb -c " + testserver::Quoted(deb_->string()) +
                              " | sed -n 's|.* \\./\\(.*\\)/bin/kelt-server$|/\\1|p'");
        ASSERT_EQ(prefix.status, 0) << prefix.output;
        // A listing entry that ends in ./usr/bin/kelt-server comes out of the sed expression as
        // /usr, with the leading slash that installed() relies on.
        prefix_ = new std::string(prefix.output.substr(0, prefix.output.find('\n')));
        // sed succeeds even if no entry matched, so an empty result has to be caught separately.
        ASSERT_FALSE(prefix_->empty()) << "no bin/kelt-server in the package";
    }
    // Also runs after a setup that stopped halfway, so each pointer may be null. The error code
    // keeps a failed removal from throwing, and resetting the pointers lets a repeated run of the
    // suite begin from the same state.
    static void TearDownTestSuite() {
        std::error_code ec;
        if (work_ != nullptr) fs::remove_all(*work_, ec);
        delete work_;
        delete deb_;
        delete prefix_;
        work_ = nullptr;
        deb_ = nullptr;
        prefix_ = nullptr;
    }

    // Where a path of the installed system lies in the throwaway root.
    static fs::path installed(const std::string& path) { return *work_ / "root" / path.substr(1); }

    // Static because googletest makes a new fixture object for each test, while the package is
    // built once for all of them. Pointers let the setup create the values and the teardown
    // destroy them at set times.
    static fs::path* work_;
    static fs::path* deb_;
    static std::string* prefix_;
};

fs::path* PackageTest::work_ = nullptr;
fs::path* PackageTest::deb_ = nullptr;
std::string* PackageTest::prefix_ = nullptr;

TEST_F(PackageTest, HoldsTheServerItsFilesAndTheUnit) {
    // With two field names dpkg-deb prints each as "Name: value"; asked for a single one, as in
    // the version test, it prints just the value.
    const testserver::ShellOutcome fields =
        testserver::Shell("dpkg-deb -f " + testserver::Quoted(deb_->string()) + " Package Depends");
    ASSERT_EQ(fields.status, 0) << fields.output;
    EXPECT_NE(fields.output.find("Package: kelt-server"), std::string::npos) << fields.output;
    // The shared libraries it links come in as dependencies.
    EXPECT_NE(fields.output.find("libmariadb3"), std::string::npos) << fields.output;

    // Paths are written as on the installed system, starting with a slash. installed() strips that
    // slash, because joining an absolute path would throw away the temporary root in front of it.
    const std::string data = *prefix_ + "/share/kelt-server";
    for (const std::string& file :
         {data + "/assets/public/dist/index.html", data + "/assets/public/img/favicon.ico",
          data + "/app/api/swagger/assets/index.html", data + "/db/schema.sql", data + "/db/seed.sql",
          *prefix_ + "/share/doc/kelt-server/kelt-server.env.example", *prefix_ + "/share/doc/kelt-server/copyright",
          *prefix_ + "/share/doc/kelt-server/changelog.gz", *prefix_ + "/share/man/man1/kelt-server.1.gz",
          *prefix_ + "/lib/systemd/system/kelt-server.service"}) {
        EXPECT_TRUE(fs::is_regular_file(installed(file))) << file;
    }
    EXPECT_EQ(readFile(installed(data + "/db/schema.sql")),
              readFile(fs::path(testserver::SourceDir()) / "db/schema.sql"));
    // The loop takes its list from the source tree, so a new migration is covered without a change
    // here. A file missing from the package reads as empty and differs from its source; the
    // counter shows that there was something to compare.
    size_t migrations = 0;
    for (const auto& file : fs::directory_iterator(fs::path(testserver::SourceDir()) / "db/migrations")) {
        ++migrations;
        const std::string name = file.path().filename().string();
        EXPECT_EQ(readFile(installed(data + "/db/migrations/" + name)), readFile(file.path())) << name;
    }
    EXPECT_GT(migrations, 0u);

    const std::string unit = readFile(installed(*prefix_ + "/lib/systemd/system/kelt-server.service"));
    // The newlines at both ends make this match a whole line, so extra arguments or a
    // commented-out entry do not pass.
    EXPECT_NE(unit.find("\nExecStart=" + *prefix_ + "/bin/kelt-server\n"), std::string::npos) << unit;
    // A configuration the check fails, or a port that is taken, fails the unit instead of starting a server
    // without a listener.
    EXPECT_NE(unit.find("\nExecStartPre=" + *prefix_ + "/bin/kelt-server -check\n"), std::string::npos) << unit;
    // The assets and the working directory are the same place in the unit, the data directory of
    // the package under its configured prefix.
    EXPECT_NE(unit.find("\nEnvironment=ASSETS_DIR=" + data + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironmentFile="), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=NO_COLOR=1\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWorkingDirectory=" + data + "\n"), std::string::npos) << unit;
    for (const char* line :
         {"\nDynamicUser=yes\n", "\nRestart=on-failure\n", "\nProtectSystem=strict\n", "\nNoNewPrivileges=yes\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }

    // The example holds placeholders, never a secret that would work.
    const std::string example = readFile(installed(*prefix_ + "/share/doc/kelt-server/kelt-server.env.example"));
    // Whole lines again: a value other than the placeholder, or anything after it, would not be
    // found.
    for (const char* key :
         {"\nDB_PASSWORD=CHANGE_ME\n", "\nAUTH_JWT_SECRET=CHANGE_ME\n", "\nEMAIL_SMTP_PASSWORD=CHANGE_ME\n"}) {
        EXPECT_NE(example.find(key), std::string::npos) << key;
    }
}

// The package follows Debian's policy as lintian checks it: errors and warnings fail, the overrides the
// package carries (each with its reason) apply.
TEST_F(PackageTest, PassesLintian) {
    // A missing lintian fails the test, unlike a missing systemd-analyze further down, which skips
    // its test.
    ASSERT_TRUE(onPath("lintian")) << "lintian not installed (scripts/lib.sh installs it)";
    const testserver::ShellOutcome checked =
        testserver::Shell("lintian --fail-on error,warning " + testserver::Quoted(deb_->string()));
    EXPECT_EQ(checked.status, 0) << checked.output;
    // Besides the exit status, the output is searched for error and warning lines, so each one is
    // reported by itself.
    std::istringstream lines(checked.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
    }
}

// A start in the unit's working directory finds the package's .env there, so it logs no missing one.
TEST_F(PackageTest, InstalledServerRunsInTheUnitsWorkingDirectoryWithoutAnEnvError) {
    // The directory is read from the unit and not put together from the prefix, so the test starts
    // where systemd would.
    const std::string unit = readFile(installed(*prefix_ + "/lib/systemd/system/kelt-server.service"));
    const std::string key = "\nWorkingDirectory=";
    const size_t at = unit.find(key);
    // Has to stop the test here: going on from npos would make the start position wrap around.
    ASSERT_NE(at, std::string::npos) << unit;
    // The key is 18 characters long, newline included, so the value begins at + 18 and ends before
    // the next newline, for example /usr/share/kelt-server.
    const size_t start = at + key.size();
    const std::string dir = unit.substr(start, unit.find('\n', start) - start);

    // The binary lies in the throwaway root as well, so both the directory and the program are
    // mapped there; -version makes it print and exit, so no port or database is needed.
    const testserver::ShellOutcome run =
        testserver::Shell("cd " + testserver::Quoted(installed(dir).string()) + " && " +
                          testserver::Quoted(installed(*prefix_ + "/bin/kelt-server").string()) + " -version");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Version: "), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
}

// The binary shows the version and commit the tree was configured with from any directory, / included,
// and the package's version is that version in dpkg's form.
TEST_F(PackageTest, CarriesTheVersionOfItsBuild) {
    // The expected values come from the build tree's cache, where entries read KEY:STRING=value,
    // so the test follows whatever version was configured.
    const std::string cache = readFile(fs::path(testserver::BuildDir()) / "CMakeCache.txt");
    // The newline in front anchors the key to the start of a line, so a longer key with the same
    // ending is not taken for it. An absent key gives an empty string.
    auto cached = [&](const std::string& key) {
        const size_t at = cache.find("\n" + key + ":STRING=");
        if (at == std::string::npos) return std::string();
        const size_t start = cache.find('=', at) + 1;
        return cache.substr(start, cache.find('\n', start) - start);
    };
    const std::string version = cached("KELT_VERSION");
    const std::string commit = cached("KELT_COMMIT");

    const testserver::ShellOutcome field =
        testserver::Shell("dpkg-deb -f " + testserver::Quoted(deb_->string()) + " Version");
    ASSERT_EQ(field.status, 0) << field.output;
    // dpkg-deb ends its output with a newline, which packageVersion has cut off, so it is added
    // back for the comparison.
    EXPECT_EQ(field.output, packageVersion(version) + "\n");

    // Started from the root directory, the binary cannot pick up its version from a checkout
    // around it.
    const testserver::ShellOutcome root = testserver::Shell(
        "cd / && " + testserver::Quoted(installed(*prefix_ + "/bin/kelt-server").string()) + " -version");
    EXPECT_EQ(root.status, 0) << root.output;
    EXPECT_NE(root.output.find("Version: " + version + "\nCommit: " + commit + "\n"), std::string::npos) << root.output;
}

TEST_F(PackageTest, InstalledServerServesFromItsOwnDirectory) {
    auto db = testdb::Create("e2e_package", /*with_seed=*/true);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    testserver::Options o;
    // Runs the unpacked binary instead of the one in the build tree; database and port handling
    // stay those of the other end-to-end tests.
    o.binary = installed(*prefix_ + "/bin/kelt-server").string();
    o.env = testserver::DatabaseEnv(db.value());
    // The unit sets the same; the working directory holds nothing.
    o.env.emplace_back("ASSETS_DIR", installed(*prefix_ + "/share/kelt-server").string());
    o.with_assets = false;
    auto p = testserver::Process::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    const uint16_t port = p.value()->Port();

    auto health = testhttp::Request(port, "GET", "/health");
    ASSERT_TRUE(health.ok()) << health.error().Message();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"app":"Torvel Manager","status":"ok","version":"1.0.0"})");

    // Ready: the database answers and the seed's translations are loaded.
    auto ready = testhttp::Request(port, "GET", "/health/ready");
    ASSERT_TRUE(ready.ok()) << ready.error().Message();
    EXPECT_EQ(ready->status, 200) << ready->body;
    EXPECT_EQ(ready->body, R"({"checks":{"database":"ok","translations":"ok"},"status":"ready"})");
    auto langs = testhttp::Request(port, "GET", "/api/v1/langs");
    ASSERT_TRUE(langs.ok()) << langs.error().Message();
    EXPECT_EQ(langs->status, 200) << langs->body;
    // The language list comes from the seeded database, so this shows that the installed server
    // can query it and not just ping it.
    EXPECT_NE(langs->body.find("\"iso_code\":\"en\""), std::string::npos) << langs->body;

    // No such file exists; the server answers client-side routes with the front end's start page,
    // which must be the source tree's page byte for byte.
    auto front = testhttp::Request(port, "GET", "/some/client/route");
    ASSERT_TRUE(front.ok()) << front.error().Message();
    EXPECT_EQ(front->status, 200);
    EXPECT_EQ(front->body, readFile(fs::path(testserver::SourceDir()) / "assets/public/dist/index.html"));

    // The viewer's files travel with the package when the build had fetched them.
    const bool fetched = fs::is_directory(fs::path(testserver::SourceDir()) / "assets/swagger-ui/5.11.0");
    auto page = testhttp::Request(port, "GET", "/swagger/index.html");
    ASSERT_TRUE(page.ok()) << page.error().Message();
    // Compares two yes-or-no values: with the viewer's files fetched the page must contain no
    // https address, and without them it must contain one.
    EXPECT_EQ(page->body.find("https://") == std::string::npos, fetched) << page->body;
    if (fetched) {
        auto bundle = testhttp::Request(port, "GET", "/swagger-ui/5.11.0/swagger-ui-bundle.js");
        ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
        EXPECT_EQ(bundle->status, 200);
        // Comparing the whole content catches a truncated or different bundle that a status of 200
        // would let through.
        EXPECT_EQ(bundle->body,
                  readFile(fs::path(testserver::SourceDir()) / "assets/swagger-ui/5.11.0/swagger-ui-bundle.js"));
    }
    EXPECT_EQ(p.value()->Stop(), 0) << p.value()->Stderr();
}

TEST_F(PackageTest, InstalledServerMigratesWithTheFilesItCarries) {
    // The database starts without tables, so the migrations have to build the schema from the
    // first file on.
    auto db = testdb::CreateEmpty("e2e_package_migrate");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    testserver::Options o;
    o.binary = installed(*prefix_ + "/bin/kelt-server").string();
    o.env = testserver::DatabaseEnv(db.value());
    o.env.emplace_back("ASSETS_DIR", installed(*prefix_ + "/share/kelt-server").string());
    o.with_assets = false;
    o.args = {"-migrate"};
    // With -migrate the process does its work and ends without opening a port, so waiting for a
    // listener would be waiting for something that does not happen.
    o.wait_until_listening = false;
    auto p = testserver::Process::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // Wait lets the process finish by itself, where Stop would interrupt it; the output is read
    // afterwards, when it is complete.
    EXPECT_EQ(p.value()->Wait(), 0) << p.value()->Stdout() << p.value()->Stderr();
    EXPECT_NE(p.value()->Stdout().find("applied 0001_initial.sql"), std::string::npos) << p.value()->Stdout();
    EXPECT_NE(p.value()->Stdout().find(": up to date\n"), std::string::npos) << p.value()->Stdout();
}

// systemd-analyze checks that the binary the unit names exists, so the unit is checked where
// `cmake --install` put it together with the binary.
TEST(Unit, PassesSystemdVerify) {
    if (!onPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
    std::string pattern = (fs::temp_directory_path() / "kelt-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path prefix = fs::path(pattern) / "usr";
    // --prefix overrides the prefix the tree was configured with, and the next check makes sure
    // the unit's text follows it: the binary it names must be the one just installed.
    const testserver::ShellOutcome installed =
        testserver::Shell("cmake --install " + testserver::Quoted(testserver::BuildDir()) + " --prefix " +
                          testserver::Quoted(prefix.string()));
    ASSERT_EQ(installed.status, 0) << installed.output;
    const fs::path unit = prefix / "lib/systemd/system/kelt-server.service";
    EXPECT_NE(readFile(unit).find("\nExecStart=" + (prefix / "bin/kelt-server").string() + "\n"), std::string::npos);
    // Manual pages are left out of the check, since those under this temporary prefix are not
    // where man looks.
    const testserver::ShellOutcome verified =
        testserver::Shell("systemd-analyze verify --man=no " + testserver::Quoted(unit.string()));
    EXPECT_EQ(verified.status, 0) << verified.output;
    // systemd-analyze can print a warning and still exit with 0, so the output has to be empty as
    // well.
    EXPECT_EQ(verified.output, "");
    std::error_code ec;
    fs::remove_all(pattern, ec);
}

// dpkg needs a leading digit and takes the last hyphen for the start of a revision: every build version
// becomes one that sorts where it belongs.
TEST(PackageVersion, IsABuildVersionInDpkgsForm) {
    // A leading v is dropped, a release candidate is joined with a tilde, and commits after a tag
    // with a plus: v1.2.3-rc1-2-g1234abc becomes 1.2.3~rc1+2.g1234abc. Names without a usable
    // version go behind 0.0.0+, and 1234567 shows that a hash of digits alone is not mistaken for
    // a version.
    const struct {
        std::string build;
        std::string package;
    } cases[] = {
        {"v1.2.3", "1.2.3"},
        {"v1.2.3-4-gabc1234", "1.2.3+4.gabc1234"},
        {"v1.2.3-4-gabc1234-dirty", "1.2.3+4.gabc1234.dirty"},
        {"v1.2.3-dirty", "1.2.3+dirty"},
        {"v1.2.3-rc1", "1.2.3~rc1"},
        {"v1.2.3-rc1-2-g1234abc", "1.2.3~rc1+2.g1234abc"},
        {"abc1234", "0.0.0+gabc1234"},
        {"1234567", "0.0.0+g1234567"},
        {"abc1234-dirty", "0.0.0+gabc1234.dirty"},
        {"release-3-gabc1234", "0.0.0+release.3.gabc1234"},
        {"0.0.0~unknown", "0.0.0~unknown"},
        {"", "0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packageVersion(c.build), c.package) << c.build;
        // Checks the table itself too: each expected form must be one dpkg accepts.
        EXPECT_EQ(testserver::Shell("dpkg --validate-version " + testserver::Quoted(c.package)).status, 0) << c.package;
    }
    // Ascending in dpkg's order, where a tilde sorts before the end of the string and a plus after
    // it: 1.2.3~rc1 comes before 1.2.3, and 1.2.3+4.gabc1234 after it.
    const std::string order[] = {"0.0.0~unknown",          "0.0.0+gabc1234", "1.2.3~rc1",
                                 "1.2.3~rc1+2.g1234abc",   "1.2.3",          "1.2.3+4.gabc1234",
                                 "1.2.3+4.gabc1234.dirty", "1.2.4"};
    // Comparing neighbours is enough, as the order is transitive; eight versions take seven
    // comparisons.
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        EXPECT_EQ(testserver::Shell("dpkg --compare-versions " + testserver::Quoted(order[i]) + " lt " +
                                    testserver::Quoted(order[i + 1]))
                      .status,
                  0)
            << order[i] << " < " << order[i + 1];
    }
}

// The version scripts/package.sh builds with comes from the source tree's own checkout only, and is never
// empty.
TEST(PackageVersion, ComesFromTheSourceTreesOwnCheckout) {
    std::string pattern = (fs::temp_directory_path() / "kelt-version-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path work(pattern);
    const std::string lib = testserver::Quoted(testserver::SourceDir() + "/scripts/lib.sh");
    // Sources lib.sh in a bash of its own and calls one function with the directory. The
    // underscore fills $0, so the library is $1 and the directory $2. KELT_VERSION is unset first
    // so that a value in the caller's environment cannot decide the result; env is put before bash
    // and must end in a blank.
    auto script = [&](const std::string& function, const fs::path& dir, const std::string& env = "") {
        const testserver::ShellOutcome out =
            testserver::Shell("unset KELT_VERSION; " + env + "bash -c '. \"$1\" && " + function + " \"$2\"' _ " + lib +
                              " " + testserver::Quoted(dir.string()));
        return out.output;
    };
    // The identity and branch name are given on the command line, so the commits work on a machine
    // without any git configuration. Returns the first line of output, which the rev-parse calls
    // below need without its newline.
    auto git = [&](const fs::path& dir, const std::string& args) {
        const testserver::ShellOutcome out =
            testserver::Shell("git -C " + testserver::Quoted(dir.string()) +
                              " -c user.name=kelt -c user.email=kelt@example.com -c init.defaultBranch=main " + args);
        EXPECT_EQ(out.status, 0) << args << ": " << out.output;
        return out.output.substr(0, out.output.find('\n'));
    };

    // No checkout at all, and a tree unpacked inside another checkout: that checkout's history is not its.
    fs::create_directories(work / "plain");
    EXPECT_EQ(script("build_version", work / "plain"), "0.0.0~unknown\n");
    EXPECT_EQ(script("build_commit", work / "plain"), "unknown\n");
    fs::create_directories(work / "outer/tree");
    // The outer checkout gets a commit and a tag, so a git call that climbs to the parent
    // directory would report v9.9.9 for the inner tree.
    git(work / "outer", "init -q");
    git(work / "outer", "commit -q --allow-empty -m outer");
    git(work / "outer", "tag v9.9.9");
    EXPECT_EQ(script("build_version", work / "outer/tree"), "0.0.0~unknown\n");

    const fs::path repo = work / "repo";
    fs::create_directories(repo);
    git(repo, "init -q");
    std::ofstream(repo / "file") << "one\n";
    git(repo, "add file");
    git(repo, "commit -q -m one");
    // The hash differs from run to run, so it is read back from git and built into the expected
    // values.
    const std::string first = git(repo, "rev-parse --short HEAD");
    // Without any tag the version is the bare short hash, which the package form then puts behind
    // 0.0.0+g.
    EXPECT_EQ(script("build_version", repo), first + "\n");
    EXPECT_EQ(packageVersion(first), "0.0.0+g" + first);
    git(repo, "tag v1.2.3");
    EXPECT_EQ(script("build_version", repo), "v1.2.3\n");
    // A second commit after the tag gives the form with a distance: one commit past v1.2.3, then
    // the new commit's hash behind a g.
    std::ofstream(repo / "file") << "two\n";
    git(repo, "commit -q -am two");
    const std::string second = git(repo, "rev-parse --short HEAD");
    EXPECT_EQ(script("build_version", repo), "v1.2.3-1-g" + second + "\n");
    EXPECT_EQ(script("build_commit", repo), second + "\n");
    // Changes a tracked file without committing it, which adds the dirty suffix while tag,
    // distance and hash stay as they were.
    std::ofstream(repo / "file") << "three\n";
    EXPECT_EQ(script("build_version", repo), "v1.2.3-1-g" + second + "-dirty\n");
    EXPECT_EQ(packageVersion("v1.2.3-1-g" + second + "-dirty"), "1.2.3+1.g" + second + ".dirty");
    // A version given to the script wins over the checkout's.
    EXPECT_EQ(script("build_version", repo, "KELT_VERSION=2.0.0 "), "2.0.0\n");

    // The error code version does not throw, so a leftover that cannot be removed does not fail
    // the test.
    std::error_code ec;
    fs::remove_all(work, ec);
}

}  // namespace
