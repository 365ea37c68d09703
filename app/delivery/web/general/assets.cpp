/*
 * Prefixes a path with the assets directory, or "." when unset, adding a slash only if missing.
 */
#include "app/delivery/web/general/general.hpp"

namespace general {

std::string AssetPath(const config::Config& cfg, std::string_view relative) {
    std::string path = cfg.App.AssetsDir.empty() ? std::string(".") : cfg.App.AssetsDir;
    if (path.back() != '/') path += '/';
    path += relative;
    return path;
}

}  // namespace general
