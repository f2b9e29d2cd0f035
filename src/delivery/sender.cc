// Event delivery of a Sender. The backend and gallery steps are not built yet: a delivery task is
// started with all of its inputs and ends here.
#include "capture/vdo_ring.h"
#include "core/config.h"

namespace quillfen {

void Sender::SendDetection(SharedBytes, std::shared_ptr<const Observation>, int64_t,
                           const std::string&, int64_t, int64_t, std::vector<VDOFrame>,
                           std::shared_ptr<const std::string>) const {}

void Sender::SendRuleEvent(Detection, const std::string&, SharedBytes,
                           std::shared_ptr<const Observation>, int64_t, const std::string&, int64_t,
                           int64_t, std::vector<VDOFrame>,
                           std::shared_ptr<const std::string>) const {}

}  // namespace quillfen
