// Placeholder definitions while the checkpoint is written; replaced by its own file.
#include "threads/run_checkpoint.hpp"

namespace brind::threads {

Result<std::optional<std::string>> checkpoint_before_change(const std::filesystem::path&, std::string_view,
                                                            std::span<const std::filesystem::path>) {
    return std::optional<std::string>{};
}
Result<void> checkpoint_record_move(const std::filesystem::path&, std::string_view, const std::filesystem::path&,
                                    const std::filesystem::path&) {
    return {};
}
void checkpoint_record_written(const std::filesystem::path&, std::string_view, const std::filesystem::path&) {}
Result<std::uint64_t> restore_run_checkpoint(const std::filesystem::path&, std::string_view) {
    return std::uint64_t{0};
}
Result<void> discard_run_checkpoint(const std::filesystem::path&, std::string_view) { return {}; }

}  // namespace brind::threads
