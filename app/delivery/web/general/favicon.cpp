#include <filesystem>

#include "app/delivery/web/general/general.hpp"

namespace general {

namespace {
constexpr const char* kPublicDir = "assets/public";
constexpr const char* kIconFile = "img/favicon.ico";
}  // namespace

http::Handler Favicon(const config::Config& cfg) {
    return [path = AssetPath(cfg, std::string(kPublicDir) + "/" + kIconFile)](http::Ctx& ctx) -> errors::Status {
        std::error_code ec;
        // The error names the file relative to the public directory, not the working directory.
        if (!std::filesystem::is_regular_file(path, ec)) {
            return http::NewError(404, std::string("sendfile: file ") + kIconFile + " not found");
        }
        return ctx.SendFile(path);
    };
}

}  // namespace general
