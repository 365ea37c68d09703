// kelt-server: loads the configuration, reads the command line, initialises the other process-wide objects,
// then sets up and runs the HTTP server until SIGINT or SIGTERM (or, with -check, checks what a start needs).

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cmd/check.hpp"
#include "app/cmd/migrate.hpp"
#include "app/cmd/user.hpp"
#include "app/config/config.hpp"
#include "app/db/db.hpp"
#include "app/delivery/web/init.hpp"
#include "app/service/authService/authService.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/utils/i18n/store.hpp"
#include "app/utils/version/version.hpp"
#include "platform/log/log.hpp"

namespace {

enum class Parsed { Run, ShowVersion, Check, Migrate, MigrateStatus, User, Help, Invalid };

void printUsage(const char* program) {
    std::fprintf(
        stderr,
        "Usage of %s:\n  -check\n    \tCheck the configuration, the listening address, the database and the "
        "mail server, then exit\n  -h, -help\n    \tShow this help\n  -migrate\n    \tApply the pending schema "
        "migrations, then exit\n  -status\n    \tWith -migrate: list the migrations and which are applied, then "
        "exit\n  -user ACTION ...\n    \tShow, list, disable, enable, revoke-sessions or confirm accounts, then exit "
        "(see the README)\n  -version\n    \tShow version information\n\nEvery setting is an environment variable (a "
        ".env "
        "file in the working directory may supply them): see \"Configuration reference\" in the README "
        "(share/doc/kelt-server/README.md where the package is installed).\n",
        program);
}

bool parseBool(std::string_view text, bool& out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) {
            out = true;
            return true;
        }
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) {
            out = false;
            return true;
        }
    }
    return false;
}

// Options start with "-" or "--"; "--" or the first argument that is no option ends them. The one
// options, check and version, are boolean and also take "=value"; h and help ask for the usage.
Parsed parseCommandLine(int argc, char** argv, std::vector<std::string>& userArgs) {
    bool version = false;
    bool check = false;
    bool migrate = false;
    bool status = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
            return Parsed::Invalid;
        }
        std::string_view value;
        bool has_value = false;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "version" || name == "check" || name == "migrate" || name == "status") {
            bool& flag = name == "version" ? version : name == "check" ? check : name == "migrate" ? migrate : status;
            if (!has_value) {
                flag = true;
            } else if (!parseBool(value, flag)) {
                std::fprintf(stderr, "invalid boolean value \"%.*s\" for -%.*s: parse error\n",
                             static_cast<int>(value.size()), value.data(), static_cast<int>(name.size()), name.data());
                return Parsed::Invalid;
            }
        } else if (name == "user" && !has_value) {
            // Everything after it belongs to the account command.
            userArgs.assign(argv + i + 1, argv + argc);
            return Parsed::User;
        } else if (name == "h" || name == "help") {
            return Parsed::Help;
        } else {
            std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
            return Parsed::Invalid;
        }
    }
    if (version) return Parsed::ShowVersion;
    if (status && !migrate) {
        std::fprintf(stderr, "-status needs -migrate\n");
        return Parsed::Invalid;
    }
    if (migrate) return status ? Parsed::MigrateStatus : Parsed::Migrate;
    return check ? Parsed::Check : Parsed::Run;
}

// A guessable secret lets anyone sign an access token for any user: production does not start with one;
// elsewhere it is logged, and -check fails on it everywhere.
bool secretAllowsStart(const config::Config& cfg) {
    std::optional<std::string> problem = config::JWTSecretProblem(cfg.Auth.JWTSecret);
    if (!problem) return true;
    if (cfg.App.Production()) {
        logging::Error(*problem + ": not starting with APP_ENVIRONMENT=production; set a random value of at least " +
                       std::to_string(config::kMinJWTSecretBytes) +
                       " bytes (for example the output of: openssl rand -hex 32)");
        return false;
    }
    logging::Error(*problem + (cfg.Auth.JWTSecret.empty()
                                   ? ": access tokens will be neither issued nor accepted"
                                   : ": anyone who guesses it can sign access tokens for any user"));
    return true;
}

// The server lives until the process ends; it is never torn down.
web::Server* theServer = nullptr;

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: every thread started later inherits the blocked stop signals, and one
    // watcher receives them, ending the process while it starts up and shutting the server down once it runs.
    web::WatchStopSignals();
    // A peer or a log reader that went away shows up as a failed write, never as the end of the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The command line is read before the database is opened: the version and the usage never wait on a
    // database, and -check opens its own with a time limit on each wait.
    config::Init();
    std::vector<std::string> userArgs;
    switch (parseCommandLine(argc, argv, userArgs)) {
        case Parsed::ShowVersion:
            logging::Plain(version::String());
            return 0;
        case Parsed::Check:
            return check::Run();
        case Parsed::Migrate:
            return migrate::Run(false);
        case Parsed::MigrateStatus:
            return migrate::Run(true);
        case Parsed::User:
            return user::Run(userArgs);
        case Parsed::Help:
            printUsage(argv[0]);
            return 0;
        case Parsed::Invalid:
            printUsage(argv[0]);
            return 2;
        case Parsed::Run:
            break;
    }
    if (!secretAllowsStart(config::Cfg())) return 1;

    db::Init();
    i18n::Init();
    langsService::Init();

    migrate::AtStart();
    theServer = web::New().release();
    if (auto setup = theServer->Setup(); !setup) {
        logging::Plain("Failed to setup server: " + setup.error().Message());
        return 1;
    }

    // With shared reloads the generation is noted before the load: a reload elsewhere from then on is seen.
    (void)langsService::LangSrv().CheckForReload();
    if (auto loaded = langsService::LangSrv().LoadTranslations(); !loaded) {
        logging::Plain("Warning: Failed to load translations on startup: " + loaded.error().Message());
    } else {
        logging::Plain("Translations loaded successfully on startup");
    }
    // A database that was not there at start may come later: then the refresh-token table is brought up
    // to date and the translations are loaded, as a start with the database would have done.
    db::StartConnectRetry(config::Cfg().Database.ConnectRetry, [] {
        migrate::AtStart();
        (void)authService::NewAuthService();
        (void)langsService::LangSrv().CheckForReload();
        if (auto loaded = langsService::LangSrv().LoadTranslations(); !loaded) {
            logging::Plain("Warning: Failed to load translations after connecting: " + loaded.error().Message());
        } else {
            logging::Plain("Translations loaded successfully after connecting");
        }
    });

    if (auto run = theServer->Run(); !run) {
        logging::Plain("Failed to start server: " + run.error().Message());
        return 1;
    }
    return 0;
}
