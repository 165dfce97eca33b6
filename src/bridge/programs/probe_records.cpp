#include "bridge/programs/probe_records.hpp"

namespace brind::bridge {

nlohmann::ordered_json bridge_model_json(const BridgeModel& model) {
    return {{"value", model.value},
            {"label", model.label},
            {"description", model.description},
            {"efforts", model.efforts},
            {"fast", model.fast}};
}

}  // namespace brind::bridge
