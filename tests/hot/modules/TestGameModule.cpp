// A small game module: one component type, needing the four metadata modules.
#include <string>

#include "engine/hot/ModuleContext.h"
#include "engine/scene/Component.h"
#include "engine/scene/Fields.h"
#include "probe/HotProbe.h"

namespace {

struct StaticMark {
    StaticMark() { ++hot_probe_static_inits; }
};
const StaticMark mark;

class HotGreeter : public engine::Component {
public:
    void deserialize(const engine::Fields& fields) override { fields.get("greeting", m_greeting); }
    void awake() override {
        ++hot_probe_awakes;
        hot_probe_last_greeting() = m_greeting;
    }

private:
    std::string m_greeting;
};

}  // namespace

TORVA_MODULE_REGISTER(context) {
    ++hot_probe_registrations;
    context.require_metadata("corelib.dll");
    context.require_metadata("corelib.system.dll");
    context.require_metadata("corelib.system.core.dll");
    context.require_metadata("tasks.dll");
    context.add<HotGreeter>("HotGreeter");
}
