/*
 * Builds the SELECT statements for the language tables from the column lists in the header, runs
 * them on the shared database handle and turns the rows into records. Single-language lookups go
 * through firstLanguage and list reads through Query, but both take their text from
 * selectLanguages and their field mapping from fillLanguage. Translations can be read two ways:
 * GetAllTranslations collects the rows and then attaches the related records, while
 * EachTranslation loads the names first and hands out one reused record. A missing handle or a
 * failed query ends a method early with the error.
 */
#include "app/langs/langs.hpp"

#include <set>
#include <string>
#include <unordered_map>

#include "app/db/db.hpp"
#include "platform/sql/sql.hpp"

namespace langs_repo {
namespace {

// fillLanguage reads the columns by position, found at compile time, so that no row searches its columns by
// name.
consteval size_t column(std::string_view name) { return sql::ColumnIndex(kLanguageColumns, name); }

// The text is built on the first call and kept for the life of the process, so the returned
// reference stays valid.
const std::string& languageColumns() {
    static const std::string columns = sql::ColumnList(kLanguageColumns);
    return columns;
}

// Both readers of this statement take the columns by literal position (lang_id 0, scope_id 1,
// component_id 2, key 3, data 4), so a change to the order of kTranslationColumns has to be made
// in them too.
const std::string& selectTranslations() {
    static const std::string statement = "SELECT " + sql::ColumnList(kTranslationColumns) + " FROM kelt_translations";
    return statement;
}

// "SELECT id, name FROM table" for kelt_scopes or kelt_components.
std::string selectNames(std::string_view table) {
    // A table name cannot be bound as a parameter, so it is spliced into the text; the callers
    // here pass only literals.
    return "SELECT " + sql::ColumnList(kNameColumns) + " FROM " + std::string(table);
}

// A template because view::Language and model::Language are separate types with the same field
// names. The row must come from a statement that selects kLanguageColumns in order, as
// selectLanguages does.
template <typename Record>
void fillLanguage(const sql::Row& row, Record& l) {
    l.ID = row.Uint(column("id"));
    // A NULL created_at becomes a default-constructed time, since the field is not optional.
    l.CreatedAt = row.TimeOpt(column("created_at")).value_or(sql::Time{});
    l.UpdatedAt = row.TimeOpt(column("updated_at"));
    l.DeletedAt = row.TimeOpt(column("deleted_at"));
    l.Name = row.String(column("name"));
    l.ISOCode = row.String(column("iso_code"));
    l.LangCode = row.String(column("lang_code"));
    l.DateFormat = row.String(column("date_format"));
    l.DateFormatShort = row.String(column("date_format_short"));
    l.RTL = row.Bool(column("rtl"));
    l.IsDefault = row.Bool(column("is_default"));
    l.Active = row.Bool(column("active"));
    l.Flag = row.String(column("flag"));
}

view::Language toView(const sql::Row& row) {
    view::Language l;
    fillLanguage(row, l);
    return l;
}

// The condition lands verbatim behind WHERE, so it may also carry ORDER BY and LIMIT. Its values
// belong in "?" placeholders, with the parameters in the same order.
std::string selectLanguages(std::string_view condition) {
    std::string statement = "SELECT ";
    statement += languageColumns();
    statement += " FROM kelt_language WHERE ";
    statement += condition;
    return statement;
}

// Finding no row leaves through the same return as a failed query; only the error itself tells the
// two apart.
errors::Result<view::Language> firstLanguage(std::string_view condition, std::vector<sql::Param> params) {
    const auto& handle = db::DB();
    if (!handle) return db::ErrNoDatabase();
    auto row = handle->First(selectLanguages(condition), std::move(params));
    if (!row) return row.error();
    return toView(*row);
}

// "id IN (?, ?, ...)" for the ids, and their parameters.
std::string inList(std::string_view column, const std::set<uint64_t>& ids, std::vector<sql::Param>& params) {
    std::string text(column);
    text += " IN (";
    bool first = true;
    // The ids {3, 7} give "id IN (?, ?)" and append 3 and 7 to params. An empty set would give "IN
    // ()", which is not valid SQL, so callers need at least one id.
    for (uint64_t id : ids) {
        text += first ? "?" : ", ?";
        first = false;
        params.emplace_back(id);
    }
    text += ")";
    return text;
}

}  // namespace

errors::Result<std::vector<view::Language>> LangsRepo::GetActive() const {
    const auto& handle = db::DB();
    if (!handle) return db::ErrNoDatabase();
    auto rows = handle->Query(selectLanguages("active = ? AND deleted_at IS NULL"), {true});
    if (!rows) return rows.error();
    std::vector<view::Language> languages;
    languages.reserve(rows->size());
    for (const auto& row : *rows) languages.push_back(toView(row));
    return languages;
}

errors::Status LangsRepo::EachTranslation(const std::function<void(model::Translation&)>& each) const {
    const auto& handle = db::DB();
    if (!handle) return db::ErrNoDatabase();
    // The names first, from their small tables, then the translations alone in their key order: the
    // server sends them faster than it joins the names in. A row whose scope or component is gone keeps
    // an empty name.
    auto names = [&](std::string_view statement) -> errors::Result<std::unordered_map<uint64_t, std::string>> {
        std::unordered_map<uint64_t, std::string> byID;
        auto read = handle->QueryEach(statement, {}, [&](sql::Row& row) { byID.emplace(row.Uint(0), row.Text(1)); });
        if (!read) return read.error();
        return byID;
    };
    auto scopes = names(selectNames("kelt_scopes"));
    if (!scopes) return scopes.error();
    auto components = names(selectNames("kelt_components"));
    if (!components) return components.error();
    // The view points into the map's own string, so the map must outlive it; the loop below copies
    // the name at once.
    auto nameOf = [](const std::unordered_map<uint64_t, std::string>& byID, uint64_t id) -> std::string_view {
        auto it = byID.find(id);
        return it == byID.end() ? std::string_view() : std::string_view(it->second);
    };

    // One record for every row: assigning keeps the strings' storage, so a row allocates nothing.
    model::Translation t;
    // The callback refers to t and to both maps in this stack frame, so it may run only until
    // QueryEach returns.
    return handle->QueryEach(selectTranslations(), {}, [&](sql::Row& row) {
        t.LangID = row.Uint(0);
        t.ScopeID = row.Uint(1);
        t.ComponentID = row.Uint(2);
        t.Key.assign(row.Text(3));
        // The record still holds the previous row's text, so a NULL has to clear it. Rows "a",
        // NULL, "b" take emplace, reset, emplace; "a", "b" take emplace, assign.
        if (row.IsNull(4)) {
            t.Data.reset();
        } else if (t.Data) {
            t.Data->assign(row.Text(4));
        } else {
            t.Data.emplace(row.Text(4));
        }
        t.Scope.ID = t.ScopeID;
        t.Scope.Name.assign(nameOf(*scopes, t.ScopeID));
        t.Component.ID = t.ComponentID;
        t.Component.Name.assign(nameOf(*components, t.ComponentID));
        // The receiver may change the record or move strings out of it, because the fields set
        // above are written anew for the next row. Whatever it wants to keep it must copy or move
        // out during the call.
        each(t);
    });
}

errors::Result<std::vector<view::Language>> LangsRepo::GetAll() const {
    const auto& handle = db::DB();
    if (!handle) return db::ErrNoDatabase();
    // LanguageCache depends on this order: its search by id is a binary one, and its other lookups
    // take the first match as the one with the smallest id.
    auto rows = handle->Query(selectLanguages("deleted_at IS NULL ORDER BY id"));
    if (!rows) return rows.error();
    std::vector<view::Language> languages;
    languages.reserve(rows->size());
    for (const auto& row : *rows) languages.push_back(toView(row));
    return languages;
}

errors::Result<uint64_t> LangsRepo::GetTranslationGeneration() const {
    const auto& handle = db::DB();
    if (!handle) return db::ErrNoDatabase();
    auto row = handle->First("SELECT generation FROM kelt_translation_generation WHERE id = 1");
    if (!row) return row.error();
    return row->Uint(0);
}

errors::Result<uint64_t> LangsRepo::NextTranslationGeneration() const {
    const auto& handle = db::DB();
    if (!handle) return db::ErrNoDatabase();
    // LAST_INSERT_ID(expr) sends the new value back with the update's own reply: a second read could
    // already see a later count made through another instance.
    auto counted =
        handle->Exec("UPDATE kelt_translation_generation SET generation = LAST_INSERT_ID(generation + 1) WHERE id = 1");
    if (!counted) return counted.error();
    // An UPDATE that matches no row still succeeds, so only the affected count shows that there
    // was nothing to count up.
    if (counted->affected_rows != 1) return errors::Error::New("kelt_translation_generation has no row 1");
    // With 41 stored, the update writes 42 and this returns 42.
    return counted->last_insert_id;
}

errors::Result<view::Language> LangsRepo::GetDefault() const {
    // The ordering keeps the answer stable when several rows are flagged as default.
    return firstLanguage("is_default = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {true});
}

errors::Result<view::Language> LangsRepo::GetByISOCode(std::string_view isoCode) const {
    return firstLanguage("iso_code = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {isoCode});
}

errors::Result<view::Language> LangsRepo::GetById(uint64_t id) const {
    return firstLanguage("id = ? AND deleted_at IS NULL LIMIT 1", {id});
}

errors::Result<std::vector<model::Translation>> LangsRepo::GetAllTranslations() const {
    const auto& handle = db::DB();
    if (!handle) return db::ErrNoDatabase();
    auto rows = handle->Query(selectTranslations());
    if (!rows) return rows.error();

    std::vector<model::Translation> translations;
    translations.reserve(rows->size());
    // Sets drop the repeats: rows with scopes 4, 4 and 9 ask for two ids, not three.
    std::set<uint64_t> scopeIDs, componentIDs, langIDs;
    for (const auto& row : *rows) {
        model::Translation t;
        t.LangID = row.Uint(0);
        t.ScopeID = row.Uint(1);
        t.ComponentID = row.Uint(2);
        t.Key = row.String(3);
        // Data stays nullopt for NULL, which keeps it distinct from an empty text.
        if (!row.IsNull(4)) t.Data = row.String(4);
        scopeIDs.insert(t.ScopeID);
        componentIDs.insert(t.ComponentID);
        langIDs.insert(t.LangID);
        translations.push_back(std::move(t));
    }
    // Without rows the id sets are empty and inList would build an invalid "IN ()", so this return
    // must come before the related queries.
    if (translations.empty()) return translations;

    // The related records, one query per relation for all the ids at once.
    auto names = [&](std::string_view table,
                     const std::set<uint64_t>& ids) -> errors::Result<std::unordered_map<uint64_t, std::string>> {
        std::vector<sql::Param> params;
        std::string statement = selectNames(table);
        statement += " WHERE ";
        statement += inList("id", ids, params);
        auto found = handle->Query(statement, std::move(params));
        if (!found) return found.error();
        std::unordered_map<uint64_t, std::string> byID;
        for (const auto& row : *found) byID.emplace(row.Uint(0), row.String(1));
        return byID;
    };
    auto scopes = names("kelt_scopes", scopeIDs);
    if (!scopes) return scopes.error();
    auto components = names("kelt_components", componentIDs);
    if (!components) return components.error();

    std::vector<sql::Param> params;
    // Deleted languages are filtered out here, so their translations find no entry in the map
    // below.
    std::string condition = inList("id", langIDs, params) + " AND deleted_at IS NULL";
    auto languageRows = handle->Query(selectLanguages(condition), std::move(params));
    if (!languageRows) return languageRows.error();
    std::unordered_map<uint64_t, model::Language> languages;
    for (const auto& row : *languageRows) {
        model::Language l;
        fillLanguage(row, l);
        languages.emplace(l.ID, std::move(l));
    }

    for (auto& t : translations) {
        // A row whose scope is gone keeps a Scope with ID 0, whereas EachTranslation sets the ID
        // and leaves only the name empty.
        if (auto it = scopes->find(t.ScopeID); it != scopes->end()) t.Scope = {t.ScopeID, it->second};
        if (auto it = components->find(t.ComponentID); it != components->end()) {
            t.Component = {t.ComponentID, it->second};
        }
        // Copied rather than moved, because many translations share one language.
        if (auto it = languages.find(t.LangID); it != languages.end()) t.Language = it->second;
    }
    return translations;
}

}  // namespace langs_repo
