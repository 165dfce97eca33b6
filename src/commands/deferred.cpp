#include "commands/deferred.hpp"

#include "commands/reply_text.hpp"
#include "platform/runtime.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace brind::commands {

Result<nlohmann::ordered_json> settle_from_blocking_job(const CommandContext& context, BlockingJob job) {
    runtime::spawn_blocking([reply = context.defer(), job = std::move(job)]() mutable {
        Result<nlohmann::ordered_json> result = [&]() -> Result<nlohmann::ordered_json> {
            try {
                return job();
            } catch (const std::exception& e) {
                return fail(std::string("the blocking task failed: ") + e.what());
            } catch (...) {
                return fail("the blocking task failed");
            }
        }();
        if (result)
            reply.ok(std::move(*result));
        else
            reply.error(reply_text(result.error()));
    });
    return nlohmann::ordered_json(nullptr);
}

}  // namespace brind::commands
