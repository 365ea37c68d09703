#pragma once
// Which build is running: the values the build sets at link time, or, when it leaves the version open,
// the version read from the git repository of the working directory.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

namespace version {

struct Info {
    std::string Version;    // "version"
    std::string Commit;     // "commit"
    std::string BuildDate;  // "build_date"
};

// Computed anew on every call; never fails.
Info GetInfo();
// "Version: %s\nCommit: %s\nBuild Date: %s\n" with the fields of GetInfo().
std::string String();

// For boost::json::value_from: {"version", "commit", "build_date"} in that order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Info& info);

// The values fixed by the build (empty when it sets none).
struct LinkValues {
    std::string_view Version;
    std::string_view Commit;
    std::string_view BuildDate;
};
LinkValues linkValues();

// Version and commit read from the repository at exactly dir (no search upwards): the byte-wise greatest
// lightweight tag whose first-parent line meets HEAD's, else HEAD's 7-character hash, as version; HEAD's
// short hash as commit. Both empty when no repository or HEAD can be read.
std::pair<std::string, std::string> gitInfoAt(const std::string& dir);
// gitInfoAt the process's working directory.
std::pair<std::string, std::string> getGitInfo();

// The decision of GetInfo over given link-time values, repository reader and clock.
template <class GitReader>
Info resolve(const LinkValues& link, GitReader&& readGit, std::chrono::system_clock::time_point now);

std::string formatBuildDate(std::chrono::system_clock::time_point now);

template <class GitReader>
Info resolve(const LinkValues& link, GitReader&& readGit, std::chrono::system_clock::time_point now) {
    Info info{std::string(link.Version), std::string(link.Commit), std::string(link.BuildDate)};
    if (info.Version.empty() || info.Version == "unknown" || info.Version == "(devel)") {
        auto [gitVersion, gitCommit] = readGit();
        if (!gitVersion.empty()) {
            info.Version = std::move(gitVersion);
            info.Commit = std::move(gitCommit);
        }
    }
    if (info.BuildDate.empty()) info.BuildDate = formatBuildDate(now);
    return info;
}

}  // namespace version
