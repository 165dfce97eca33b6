#pragma once
// The crew: the run splits one job into 2 to 16 independent pieces, each done by a helper
// at the same time as the others. The plan is checked, each piece's files are reserved for
// its helper, the helpers get a share of the run's remaining steps and run a few at a time,
// and one report collects what every helper did, with the instruction to verify it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/model_step.hpp"
#include "agent/step/tool_executor.hpp"

namespace brind::agent {

inline constexpr std::size_t k_crew_min_pieces = 2;
inline constexpr std::size_t k_crew_max_pieces = 16;
inline constexpr std::uint32_t k_crew_min_piece_steps = 6;
inline constexpr std::size_t k_crew_report_chars = 14'500;
inline constexpr std::string_view k_crew_not_started = "ERROR: the run was stopped before this helper started";
inline constexpr std::string_view k_crew_next =
    "A report is a claim, not proof: read what matters, run the project's own check once, fix what does not fit "
    "together, then reply.";

enum class PieceSize { small = 0, medium = 1, large = 2 };

struct CrewPiece {
    std::string name;
    std::string brief;
    std::string prompt;
    std::vector<std::string> files;
    PieceSize size = PieceSize::medium;
    bool operator==(const CrewPiece&) const = default;
};

struct CrewSolo {
    std::string reason;
    bool operator==(const CrewSolo&) const = default;
};
struct CrewRefusal {
    std::string text;
    bool operator==(const CrewRefusal&) const = default;
};
using CrewPlan = std::variant<CrewSolo, std::vector<CrewPiece>, CrewRefusal>;

// Reads the plan. Unless `skip_file_check`, a file named by two pieces (compared as claim
// keys against `project`) refuses it, naming the file as the user reads it.
CrewPlan parse_crew_plan(const nlohmann::json& arguments, bool skip_file_check,
                         const std::optional<std::filesystem::path>& project = std::nullopt);

// The most steps a piece of this size gets.
std::uint32_t piece_step_cap(PieceSize size);
// Each piece's steps from the `pool` left to the run: max(pool / (pieces + 1), 6), then at
// most its size's cap.
std::vector<std::uint32_t> crew_step_budgets(std::uint32_t pool, const std::vector<CrewPiece>& pieces);
// How many members run at once.
std::uint32_t crew_worker_limit(const StepContext& ctx, std::size_t members);

// The `crew` call: the refusals, the solo answer or the crew's run and report.
llm::ProviderResult<tools::ToolOutcome> run_crew(const SubagentAllowance& allowance, const StepContext& ctx,
                                                 const llm::ToolCall& call, const ToolServices& services);

}  // namespace brind::agent
