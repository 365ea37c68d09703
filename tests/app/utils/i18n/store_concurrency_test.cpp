// Reloads racing with readers: every result must come wholly from one generation of the table, and the
// replaced tables must not outlive the reads that use them.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/utils/i18n/i18n.hpp"
#include "app/utils/i18n/store.hpp"

namespace {

constexpr uint64_t kLanguages = 3;
constexpr int kScopes = 2, kComponents = 3, kKeys = 20;
constexpr size_t kTexts = kLanguages * kScopes * kComponents * kKeys;

// Every text of generation g is "g<g>:<address>", at the same addresses in each generation. A table that
// readers could see half rebuilt would show texts of both generations, or fewer than kTexts.
std::vector<model::Translation> generation(int g) {
    std::vector<model::Translation> rows;
    for (uint64_t lang = 1; lang <= kLanguages; ++lang) {
        for (int s = 0; s < kScopes; ++s) {
            for (int c = 0; c < kComponents; ++c) {
                for (int k = 0; k < kKeys; ++k) {
                    model::Translation t;
                    t.LangID = lang;
                    t.Scope.Name = s == 0 ? "Backend" : "Frontend";
                    t.Component.Name = c == 0 ? "be" : "c" + std::to_string(c);
                    t.Key = "k" + std::to_string(k);
                    t.Data =
                        "g" + std::to_string(g) + ":" + std::to_string(lang) + t.Scope.Name + t.Component.Name + t.Key;
                    rows.push_back(std::move(t));
                }
            }
        }
    }
    return rows;
}

// The generation all texts of the result carry, or -1 when they are mixed or the count is wrong.
int generationOf(const i18n::TranslationResponse& result) {
    int seen = 0;
    size_t count = 0;
    for (const auto& [lang, scopes] : result.Languages) {
        for (const auto& [scope, components] : *scopes) {
            for (const auto& [component, keys] : *components) {
                for (const auto& [key, text] : *keys) {
                    int g = text.rfind("g1:", 0) == 0 ? 1 : text.rfind("g2:", 0) == 0 ? 2 : -1;
                    if (g < 0 || (seen != 0 && g != seen)) return -1;
                    seen = g;
                    ++count;
                }
            }
        }
    }
    return count == kTexts ? seen : -1;
}

TEST(TranslationsStoreConcurrency, ReadersSeeWholeGenerations) {
    auto& store = i18n::TransStore();
    const auto first = generation(1), second = generation(2);
    ASSERT_TRUE(store.LoadTranslations(first));

    constexpr int kReaders = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> readersDone{0};  // readers that have seen both generations
    std::atomic<int> failures{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            bool saw[3] = {false, false, false};
            bool counted = false;
            std::vector<i18n::TranslationResponse> kept;  // results held across reloads must stay intact
            while (!stop.load()) {
                auto all = store.GetTranslations(0, "", {});
                int g = all ? generationOf(*all) : -1;
                if (g < 0) {
                    ++failures;
                    break;
                }
                saw[g] = true;
                if (kept.size() < 16) kept.push_back(std::move(*all));

                std::string text = i18n::T_id(1 + r % kLanguages, "k3");
                if (text.rfind("g1:", 0) != 0 && text.rfind("g2:", 0) != 0) ++failures;
                std::string other = i18n::T_id(2, "c1.k7");
                if (other != "g1:2Backendc1k7" && other != "g2:2Backendc1k7") ++failures;

                if (saw[1] && saw[2] && !counted) {
                    counted = true;
                    ++readersDone;
                }
            }
            for (const auto& result : kept) {
                if (generationOf(result) < 0) ++failures;
            }
        });
    }

    // Reload until every reader has met both generations (bounded, in case readers stop early).
    for (int i = 0; i < 200000 && readersDone.load() < kReaders && failures.load() == 0; ++i) {
        ASSERT_TRUE(store.LoadTranslations(i % 2 == 0 ? second : first));
    }
    stop = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(readersDone.load(), kReaders);
    ASSERT_TRUE(store.LoadTranslations({}));
}

// The tables of every load so far, to count the ones still alive: through a scope table, which results of
// GetTranslations share, and through the arena that holds the load's texts, which every key table shares.
struct LoadTracker {
    std::vector<std::weak_ptr<const i18n::ScopeTable>> tables;
    std::vector<std::weak_ptr<const i18n::TextArena>> arenas;

    void Track(const i18n::TranslationsStore& store) {
        auto table = store.Snapshot();
        tables.push_back(table->at(1));
        arenas.push_back(table->at(1)->at("Backend")->at("be")->Arena());
    }
    template <typename Pointers>
    static size_t count(const Pointers& pointers) {
        size_t n = 0;
        for (const auto& p : pointers) n += p.expired() ? 0 : 1;
        return n;
    }
    // The larger of the two counts: a table whose arena outlived it would show here.
    size_t Alive() const { return std::max(count(tables), count(arenas)); }
};

// Threads that read once and then sit idle (as most request threads do between reloads) must not keep the
// table they last read: after any number of loads only the published table and the ones that are being
// read stay alive.
TEST(TranslationsStoreConcurrency, LoadsKeepOnlyThePublishedTableAndTheOnesBeingRead) {
    auto store = i18n::newTranslationsStore();
    const auto first = generation(1), second = generation(2);
    LoadTracker tracker;
    auto load = [&](const std::vector<model::Translation>& rows) {
        ASSERT_TRUE(store->LoadTranslations(rows));
        tracker.Track(*store);
    };
    auto alive = [&] { return tracker.Alive(); };
    load(first);

    constexpr int kReaders = 6;
    std::atomic<bool> stop{false}, pause{false};
    std::atomic<int> paused{0}, failures{0};
    std::array<std::atomic<uint64_t>, kReaders> rounds{};  // reads each reader has finished
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (;; rounds[r].fetch_add(1)) {
                if (stop.load()) break;
                if (pause.load()) {
                    ++paused;
                    while (pause.load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    --paused;
                    continue;
                }
                std::string text;
                if (!store->Lookup(1 + r % kLanguages, "Backend", "be", "k1", text)) ++failures;
                if (!store->Get(2, "Frontend", "c2", "k5").ok()) ++failures;
                if (!store->GetTranslations(r % 2 == 0 ? 0 : 1, "", {})) ++failures;
            }
        });
    }

    // Every reader finishes two reads after each load, the second wholly after it, so that each load meets
    // reads under way and the next finds the tables of finished ones: a replaced table that stayed behind
    // would add up within a few loads.
    auto readersGoOn = [&] {
        std::array<uint64_t, kReaders> seen{};
        for (int r = 0; r < kReaders; ++r) seen[r] = rounds[r].load();
        for (int r = 0; r < kReaders; ++r) {
            while (rounds[r].load() < seen[r] + 2 && failures.load() == 0) std::this_thread::yield();
        }
    };
    for (int i = 0; i < 40; ++i) {
        load(i % 2 == 0 ? second : first);
        readersGoOn();
        // Each reader holds at most one table while it reads.
        ASSERT_LE(alive(), size_t{1 + kReaders}) << "after load " << i;
    }

    pause = true;
    while (paused.load() < kReaders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    load(second);
    EXPECT_EQ(alive(), 1u);  // every reader has read before, none reads now
    store.reset();
    EXPECT_EQ(alive(), 0u);  // a store that is gone leaves nothing in the threads that read it

    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A result keeps the texts of its own load readable after any number of loads (one component holds the
// whole load's arena), and nothing else of the replaced tables.
TEST(TranslationsStoreConcurrency, AResultKeepsItsLoadsTextsAndNothingMore) {
    auto store = i18n::newTranslationsStore();
    const auto first = generation(1), second = generation(2);
    LoadTracker tracker;
    ASSERT_TRUE(store->LoadTranslations(first));
    tracker.Track(*store);
    auto kept = store->GetTranslations(1, "Frontend", {"c1"});
    ASSERT_TRUE(kept);
    std::thread reloader([&] {
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(store->LoadTranslations(i % 2 == 0 ? second : first));
            tracker.Track(*store);
        }
    });
    reloader.join();

    EXPECT_EQ(tracker.count(tracker.arenas), 2u);  // the published one and the one the result holds
    EXPECT_FALSE(tracker.arenas.front().expired());
    const auto& keys = *kept->Languages.at(1)->at("Frontend")->at("c1");
    ASSERT_EQ(keys.size(), size_t{kKeys});
    for (const auto& [key, text] : keys) EXPECT_EQ(text, "g1:1Frontendc1" + std::string(key));
    kept = errors::Error::New("dropped");
    EXPECT_EQ(tracker.Alive(), 1u);
}

}  // namespace
