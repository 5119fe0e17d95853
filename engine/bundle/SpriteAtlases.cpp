/*
 * Keeps one process-wide list of handlers and passes each atlas request to all of them in turn.
 * Nothing here locks, so subscribing, removing and requesting must stay on one thread.
 */
#include "engine/bundle/SpriteAtlases.h"

#include <vector>

namespace engine {

namespace {
struct Subscription {
    int id;
    SpriteAtlases::Handler handler;
};
struct Registry {
    std::vector<Subscription> handlers;
    int next_id = 1;
};
Registry& registry() {
    static Registry instance;
    return instance;
}
}  // namespace

int SpriteAtlases::on_request(Handler handler) {
    auto& r = registry();
    r.handlers.push_back({r.next_id, std::move(handler)});
    // The counter only moves forward here, so removing a handler does not free its id for another.
    return r.next_id++;
}

void SpriteAtlases::remove(int id) {
    auto& handlers = registry().handlers;
    std::erase_if(handlers, [id](const Subscription& s) { return s.id == id; });
}

bool SpriteAtlases::request(const std::string& tag, const Callback& callback) {
    // A handler may subscribe or unsubscribe while it runs: work on a copy.
    auto handlers = registry().handlers;
    for (auto& subscription : handlers) subscription.handler(tag, callback);
    // Tells whether anyone was asked, not whether anyone answered.
    return !handlers.empty();
}

std::size_t SpriteAtlases::handler_count() { return registry().handlers.size(); }

void SpriteAtlases::reset_for_tests() { registry() = Registry{}; }

}  // namespace engine
