#include "app/delivery/middleware/cors/cors.hpp"

namespace middleware {

http::Handler CORSMiddleware() {
    return [](http::Ctx& ctx) -> errors::Status {
        ctx.SetHeader("Access-Control-Allow-Origin", "*");
        ctx.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        ctx.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
        if (ctx.Method() == "OPTIONS") {
            // Preflight: nothing behind this middleware runs, whatever the path.
            ctx.Status(200);
            return ctx.Send("OK");
        }
        return ctx.Next();
    };
}

}  // namespace middleware
