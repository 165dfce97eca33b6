#include "desktop/access_requests.hpp"

namespace brind::desktop {

// Placeholder bodies until the requests are written: every named-control path answers that
// it cannot reach the window's controls.
namespace {
Error not_reached() { return Error("the accessibility requests are not available in this build yet"); }
}  // namespace

Result<std::vector<a11y::ListedControl>> request_control_list(std::uint32_t) { return fail(not_reached()); }
Result<a11y::TypedControl> request_type_into_control(std::uint32_t, std::string_view, std::optional<std::string>,
                                                     std::string_view) {
    return fail(not_reached());
}
Result<InvokeResult> request_invoke_control(std::uint32_t, std::string_view, std::optional<std::string>) {
    return fail(not_reached());
}
PointResult request_control_at_point(double x, double y) { return PointResult{std::nullopt, x, y, false}; }

}  // namespace brind::desktop
