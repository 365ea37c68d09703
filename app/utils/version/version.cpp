/*
 * Answers which build is running. GetInfo hands resolve the link-time values and, uncalled, the
 * git reader, which runs only when the version is empty, "unknown" or "(devel)". getGitInfo finds
 * the working directory, and gitInfoAt collects HEAD's first-parent line there and picks a tag
 * whose own line meets it. A read that fails yields empty strings or the short hash in place of an
 * error. String and tag_invoke render an Info as text and as JSON.
 */
#include "app/utils/version/version.hpp"

#include <git2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "build_info.hpp"
#include "platform/async/async.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace version {

namespace {

// libgit2's global state, set up once for the process. Ownership of the checkout is not checked: the
// service account seldom owns it, and nothing here runs a program named in the repository's
// configuration (no hooks, no filters), it only reads references and commits.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    });
}

// Deleters for the handles libgit2 gives out: an early return then frees whatever was opened,
// commits and references before the repository they came from.
struct RepositoryFree {
    void operator()(git_repository* r) const { git_repository_free(r); }
};
struct CommitFree {
    void operator()(git_commit* c) const { git_commit_free(c); }
};
struct ReferenceIteratorFree {
    void operator()(git_reference_iterator* i) const { git_reference_iterator_free(i); }
};
struct ReferenceFree {
    void operator()(git_reference* r) const { git_reference_free(r); }
};
using Repository = std::unique_ptr<git_repository, RepositoryFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;
using ReferenceIterator = std::unique_ptr<git_reference_iterator, ReferenceIteratorFree>;
using Reference = std::unique_ptr<git_reference, ReferenceFree>;

std::string hex(const git_oid& oid) {
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &oid);
    return text;
}

// Null when the object is missing or is no commit, so a loop over its ancestors simply does not
// start.
Commit lookupCommit(git_repository* repo, const git_oid& oid) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &oid) != 0) return nullptr;
    return Commit(commit);
}

// Null at a root commit and also when the parent cannot be read; both end a walk. Only parent 0 is
// followed, so a merge's other parents are left out.
Commit firstParent(const git_commit* commit) {
    if (git_commit_parentcount(commit) == 0) return nullptr;
    git_commit* parent = nullptr;
    if (git_commit_parent(&parent, commit, 0) != 0) return nullptr;
    return Commit(parent);
}

// Tag names with the commit each points at directly (nullopt when the reference is not a direct one).
struct TagRef {
    std::string name;
    std::optional<git_oid> target;
};

std::optional<std::vector<TagRef>> listTags(git_repository* repo) {
    git_reference_iterator* it = nullptr;
    if (git_reference_iterator_glob_new(&it, repo, "refs/tags/*") != 0) return std::nullopt;
    ReferenceIterator iterator(it);
    std::vector<TagRef> tags;
    for (;;) {
        git_reference* ref = nullptr;
        int rc = git_reference_next(&ref, iterator.get());
        if (rc == GIT_ITEROVER) break;
        // A failure halfway discards the tags read so far: nullopt means unreadable, an empty
        // vector means no tags.
        if (rc != 0) return std::nullopt;
        Reference owned(ref);
        // Name and id are copied out, since both pointers belong to the reference, which is freed
        // at the end of this pass.
        TagRef tag{git_reference_name(ref), std::nullopt};
        if (const git_oid* target = git_reference_target(ref)) tag.target = *target;
        tags.push_back(std::move(tag));
    }
    return tags;
}

}  // namespace

LinkValues linkValues() { return {build::kVersion, build::kCommit, build::kBuildDate}; }

std::pair<std::string, std::string> gitInfoAt(const std::string& dir) {
    initLibrary();
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return {};
    Repository repo(raw);

    git_oid head{};
    if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0) return {};
    const std::string shortHash = hex(head).substr(0, 7);

    auto tags = listTags(repo.get());
    if (!tags) return {shortHash, shortHash};
    Commit headCommit = lookupCommit(repo.get(), head);
    if (!headCommit) return {shortHash, shortHash};

    std::unordered_set<std::string> ancestry;
    for (Commit c = std::move(headCommit); c; c = firstParent(c.get())) ancestry.insert(hex(*git_commit_id(c.get())));

    std::optional<std::string> chosen;
    for (const auto& tag : *tags) {
        if (!tag.target) continue;
        // An annotated tag's reference points at the tag object, which is no commit: such tags are skipped.
        for (Commit c = lookupCommit(repo.get(), *tag.target); c; c = firstParent(c.get())) {
            // With HEAD's line C, B, A and a tag on D whose parent is B, D is not in the set but B
            // is, so the tag counts although HEAD does not contain D.
            if (!ancestry.count(hex(*git_commit_id(c.get())))) continue;
            std::string name = tag.name.rfind("refs/tags/", 0) == 0 ? tag.name.substr(10) : tag.name;
            // Bytes are compared, not numbers: v1.9 beats v1.10, because '9' is greater than '1'.
            if (!chosen || name > *chosen) chosen = std::move(name);
            break;
        }
    }
    if (chosen) return {*chosen, shortHash};
    return {shortHash, shortHash};
}

std::pair<std::string, std::string> getGitInfo() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // Only a short buffer is worth another try: it doubles from 4096 bytes up to 2 MiB.
        // Failure at that size, or another error such as a removed directory, gives empty strings,
        // which resolve takes as nothing read.
        if (errno != ERANGE || buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
    // libgit2 reads the repository from disk with blocking calls.
    return async::Blocking([&] { return gitInfoAt(buf.data()); });
}

std::string formatBuildDate(std::chrono::system_clock::time_point now) { return timefmt::RFC3339(now, false); }

Info GetInfo() { return resolve(linkValues(), getGitInfo, std::chrono::system_clock::now()); }

std::string String() {
    Info info = GetInfo();
    return fmt::format("Version: {}\nCommit: {}\nBuild Date: {}\n", info.Version, info.Commit, info.BuildDate);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Info& info) {
    out = boost::json::object{{"version", info.Version}, {"commit", info.Commit}, {"build_date", info.BuildDate}};
}

}  // namespace version
