/*
 * Carries out one account command from the command line: it shows or lists accounts, or changes a
 * single one. Run first has the arguments parsed into a Command, so a wrong command line ends with
 * the usage before any database is opened. It then opens a pool of its own, builds the account
 * service on it and passes both to act, which calls the service and prints the outcome. Results go
 * to standard output as plain lines or JSON, problems go to standard error, and the exit status is
 * 0 or 1.
 */
#include "app/cmd/user.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "app/config/config.hpp"
#include "app/db/db.hpp"
#include "app/service/authService/authService.hpp"
#include "platform/json/json.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace user {
namespace {

// Doubles as the mark for "no limit given": parse compares with it to refuse a limit on actions
// other than list.
constexpr uint64_t kDefaultListLimit = 50;

constexpr std::string_view kUsage =
    "usage: kelt-server -user show EMAIL|ID\n"
    "       kelt-server -user list [--unconfirmed|--inactive] [--limit N]\n"
    "       kelt-server -user disable|enable|revoke-sessions|confirm EMAIL|ID\n"
    "       add --json for one JSON object per line\n";

// What parse hands to act. Once parse succeeds, the action is a known one, and operands is empty
// for list and holds exactly one account otherwise.
struct Command {
    std::string action;
    std::vector<std::string> operands;
    bool json = false;
    authService::AuthService::AccountFilter filter;
    uint64_t limit = kDefaultListLimit;
};

// Flushes standard output first so that lines already printed come before the message. Returns 1
// so that a caller can report and leave in one statement.
int failure(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "user: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

// The command, or the problem with it.
std::optional<Command> parse(const std::vector<std::string>& args, std::string& problem) {
    Command command;
    // Options and words may come in any order: "list --limit 5" and "--limit 5 list" give the same
    // command.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--json" || arg == "-json") {
            command.json = true;
        } else if (arg == "--unconfirmed" || arg == "-unconfirmed") {
            command.filter.unconfirmedOnly = true;
        } else if (arg == "--inactive" || arg == "-inactive") {
            command.filter.inactiveOnly = true;
        } else if (arg == "--limit" || arg == "-limit") {
            // Takes the next argument as the value and steps over it; when --limit comes last the
            // value stays empty and is refused below.
            std::string_view value = i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view();
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), command.limit);
            // The whole text must be one number: "10x" stops at the x, "-5" fails because the type
            // is unsigned, and a number too large for 64 bits sets ec.
            if (value.empty() || ec != std::errc() || end != value.data() + value.size() || command.limit == 0) {
                problem = "--limit needs a whole number above 0";
                return std::nullopt;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here: it is taken as an action or an operand.
            problem = "unknown option " + std::string(arg);
            return std::nullopt;
        } else if (command.action.empty()) {
            command.action = arg;
        } else {
            command.operands.emplace_back(arg);
        }
    }
    const bool list = command.action == "list";
    const bool oneAccount = command.action == "show" || command.action == "disable" || command.action == "enable" ||
                            command.action == "revoke-sessions" || command.action == "confirm";
    if (!list && !oneAccount) {
        problem = command.action.empty() ? "no action given" : "unknown action " + command.action;
        return std::nullopt;
    }
    // The first test catches both list with an account (true != false) and another action without
    // one (false != true). The second catches two or more accounts, as in "show 7 8".
    if (list != command.operands.empty() || command.operands.size() > 1) {
        problem = list ? "list takes no account" : command.action + " takes one EMAIL or ID";
        return std::nullopt;
    }
    // Options of list are refused with other actions instead of being silently ignored. The limit
    // counts as given when it differs from the default.
    if (!list &&
        (command.filter.unconfirmedOnly || command.filter.inactiveOnly || command.limit != kDefaultListLimit)) {
        problem = "--unconfirmed, --inactive and --limit go with list";
        return std::nullopt;
    }
    return command;
}

// A time that is not set becomes "-", in JSON as well, where the field stays a string rather than
// null.
std::string timeText(const std::optional<model::Time>& t) { return t ? timefmt::RFC3339(*t, false) : "-"; }

boost::json::object accountJSON(const model::Customer& c) {
    boost::json::object o;
    o["id"] = c.ID;
    o["email"] = c.Email;
    o["first_name"] = c.FirstName;
    o["last_name"] = c.LastName;
    o["role"] = c.Role;
    o["provider"] = c.Provider;
    o["is_active"] = c.IsActive;
    o["email_verified"] = c.EmailVerified;
    o["lang"] = c.Lang;
    o["created_at"] = timeText(c.CreatedAt);
    o["last_login_at"] = timeText(c.LastLoginAt);
    return o;
}

std::string accountLine(const model::Customer& c) {
    return "id=" + std::to_string(c.ID) + " email=" + c.Email + " active=" + (c.IsActive ? "yes" : "no") +
           " confirmed=" + (c.EmailVerified ? "yes" : "no") + " provider=" + c.Provider + " role=" + c.Role +
           " lang=" + c.Lang + " created_at=" + timeText(c.CreatedAt) + " last_login_at=" + timeText(c.LastLoginAt);
}

// Each account ends its own line, so list with --json gives one object per line and no enclosing
// array.
void print(const Command& command, const model::Customer& c) {
    std::string line = command.json ? json::Serialize(accountJSON(c)) : accountLine(c);
    std::printf("%s\n", line.c_str());
}

// What an action did to the account, as a line or as {"action", "id", "email"}.
void printDone(const Command& command, std::string_view done, const model::Customer& c) {
    // The two forms word the action differently: disabling account 7 gives "disabled id=7 ..." as
    // text, but "action":"disable", the word as typed, in JSON.
    std::string line;
    if (command.json) {
        boost::json::object o;
        o["action"] = command.action;
        o["id"] = c.ID;
        o["email"] = c.Email;
        line = json::Serialize(o);
    } else {
        line = std::string(done) + " id=" + std::to_string(c.ID) + " email=" + c.Email;
    }
    std::printf("%s\n", line.c_str());
}

// Relies on the checks in parse: operands.front() needs the one account, and the last else below
// can only mean confirm.
int act(const Command& command, const authService::AuthService& accounts) {
    if (command.action == "list") {
        auto found = accounts.ListAccounts(command.filter, command.limit);
        if (!found) return failure(found.error().Message());
        // No match prints nothing and still counts as success.
        for (const auto& customer : *found) print(command, customer);
        return 0;
    }
    // The account is looked up first, so every change below works by ID whether an email or an ID
    // was typed, and an unknown account ends here unchanged.
    auto customer = accounts.FindAccount(command.operands.front());
    if (!customer) return failure(customer.error().Message() + ": " + command.operands.front());
    if (command.action == "show") {
        print(command, *customer);
        return 0;
    }
    errors::Status done = errors::Ok();
    std::string_view doneText;
    if (command.action == "disable" || command.action == "enable") {
        // The comparison is the wanted state: true for enable, false for disable.
        done = accounts.SetActive(customer->ID, command.action == "enable");
        doneText = command.action == "enable" ? "enabled" : "disabled";
    } else if (command.action == "revoke-sessions") {
        done = accounts.RevokeSessions(customer->ID);
        doneText = "sessions revoked";
    } else {
        done = accounts.ConfirmAddress(customer->ID);
        doneText = "confirmed";
    }
    if (!done) return failure(done.error().Message());
    // This customer was read before the change, so its active and confirmed flags may be out of
    // date; printDone shows only the ID and the email.
    printDone(command, doneText, *customer);
    return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
    std::string problem;
    auto command = parse(args, problem);
    if (!command) {
        // A string_view carries its length and promises no closing zero byte, hence the explicit
        // size.
        std::fprintf(stderr, "user: %s\n%.*s", problem.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
        return 1;
    }
    // As -migrate does: the command line is read before the process-wide handle is opened.
    auto opened = db::newMySQLDB(config::Cfg().Database);
    if (!opened) return failure(opened.error().Message());
    const authService::AuthService accounts(*opened, config::Cfg());
    int status = act(*command, accounts);
    std::fflush(stdout);
    return status;
}

}  // namespace user
